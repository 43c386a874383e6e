// The one way the libraries open a TCP connection: name lookup (IPv4 and
// IPv6), every address tried in turn, interrupted waits resumed, an optional
// time limit, and sockets that a started program does not inherit.
#pragma once

#include <cstdint>

#include "os/sockio.h"

namespace plat {

enum class SockFamily : uint8_t { kAny, kIPv4, kIPv6 };

struct SockConnectOptions {
  SockFamily family = SockFamily::kAny;
  // Longest wait for each address, in milliseconds; negative waits as long as
  // the system does.
  int timeoutMs = -1;
  bool keepAlive = false;    // SO_KEEPALIVE; failing to set it fails the call
  bool noDelay = false;      // TCP_NODELAY, best effort
  bool nonBlocking = false;  // hand the socket back in non-blocking mode
};

// Where a failed connect stopped.
enum class SockConnectStage : uint8_t { kNone, kLookup, kSocket, kOption, kConnect };

struct SockConnectFailure {
  SockConnectStage stage = SockConnectStage::kNone;
  int err = 0;        // errno of the last attempt (kSocket, kOption, kConnect)
  int lookupErr = 0;  // name-lookup code (kLookup); text from SockLookupErrorText
};

// The connected socket, or kInvalidSock with the thread's last error set in
// the Winsock numbering and *failure (when given) filled.
SockHandle SockConnectTcp(const char *host, uint16_t port, const SockConnectOptions &options = {},
                          SockConnectFailure *failure = nullptr);

const char *SockLookupErrorText(int lookupErr);

// A listening IPv4 socket on every interface (port 0: one of the system's
// choosing, written to *bound). kInvalidSock with the last error set and
// *stage naming the step that failed.
enum class SockListenStage : uint8_t { kNone, kSocket, kBind, kName, kListen };
SockHandle SockListenTcp(uint16_t port, int backlog, uint16_t *bound, SockListenStage *stage);

// accept() resumed after signals; the connection is close-on-exec, with
// TCP_NODELAY when noDelay (failing to set it fails the call). kInvalidSock
// with the last error set.
SockHandle SockAcceptTcp(SockHandle listener, bool noDelay);

}  // namespace plat
