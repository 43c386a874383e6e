// NFC's TCP transport: a socket object (TLS or not) with waits for each
// transfer, so a silent peer ends a receive with a time-out instead of
// hanging the caller.


#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/nfclib/nfcLib.h"
#include "lib/ssl/ssl.h"
#include "os/error.h"
#include "os/sockConnect.h"

namespace {

// A send fails at the 101st slice that finds the socket still not ready.
constexpr int kNfcWriteSlices = 100;
// Accept waits in 50 ms polls so it can notice the terminate flag between them.
constexpr int kNfcAcceptPollMs = 50;

// Copies through "%s" so a percent sign in text is not read as a format; text longer than 255
// characters is cut.
void NfcNetSetError(NfcNetHandle *h, const char *text) {
  snprintf(h->errorText, sizeof h->errorText, "%s", text);
}

// calloc leaves sock null and errorText empty; listenSock is set to kInvalidSock so NfcNetTcpFree
// closes only a socket that was really opened.
NfcNetHandle *NfcNetNewHandle() {
  auto *h = static_cast<NfcNetHandle *>(calloc(1, sizeof(NfcNetHandle)));
  if (h != nullptr) h->listenSock = plat::kInvalidSock;
  return h;
}

// Logs text and, when there is a handle, keeps it as the handle's error; with a null handle
// (allocation failure) only the log line remains.
NfcErrorCode NfcNetFail(NfcNetHandle *h, NfcErrorCode code, const char *text) {
  NfcError("%s", text);
  if (h != nullptr) NfcNetSetError(h, text);
  return code;
}

// Returns the bytes sent; a count short of size means failure with the reason in errorText, and
// NfcNet_Send and NfcFssrvrSend compare it with size.
size_t NfcNetTcpWrite(NfcNetHandle *h, const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  size_t sent = 0;
  int timedOut = 0;
  // Clamped so each wait gets a time-out of at least 1 ms even when the stored value is 0.
  int sliceMs = std::max(NfcLib_WriteSliceMs(), 1);
  if (h->sock == nullptr) {
    NfcNetSetError(h, "Socket not connected");
    return 0;
  }
  while (sent < size) {
    // Failed waits accumulate over the whole send and are not reset after progress; the send gives
    // up once the count passes kNfcWriteSlices.
    if (!plat::SockWait(h->sock->fd, false, sliceMs)) {
      ++timedOut;
      NfcError("NfcNetTcpWrite: timed out waiting for socket to be ready (%d)", timedOut);
      if (timedOut > kNfcWriteSlices) {
        NfcNetSetError(h, "Timed out waiting for the socket");
        return sent;
      }
      continue;
    }
    // SSL_Write takes an int length, so a buffer over INT_MAX bytes goes out in several calls.
    int chunk = static_cast<int>(std::min<size_t>(size - sent, INT_MAX));
    int n = SSL_Write(h->sock, bytes + sent, chunk);
    if (n < 0) {
      // Would-block is not treated as an error: the loop waits for the socket again and retries
      // from the same offset.
      if (plat::GetLastError() == plat::kErrWsaWouldBlock) continue;
      NfcNetSetError(h, NfcSysErrorText());
      NfcError("NfcNetTcpWrite: bWritten: %d", n);
      return sent;
    }
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Fills exactly size bytes or fails; *count tells how many arrived before a failure.
NfcErrorCode NfcNetTcpRead(NfcNetHandle *h, void *buffer, size_t size, size_t *count,
                           int32_t timeoutMs) {
  auto *bytes = static_cast<uint8_t *>(buffer);
  *count = 0;
  // A listener that has not accepted yet has nothing to read from.
  if (h->sock == nullptr) return NfcNetFail(h, NFC_NOT_CONNECTED, "NfcNetTcpRead: not connected");
  while (*count < size) {
    // Bytes TLS has already decrypted are not visible on the socket, so waiting on the descriptor
    // while SSL_Pending is nonzero could time out with data in hand; the time-out applies to each
    // wait, not to the whole read.
    if (SSL_Pending(h->sock) == 0 && !plat::SockWait(h->sock->fd, true, timeoutMs)) {
      return NfcNetFail(h, NFC_TIMEOUT, "NfcNetTcpRead: timed out waiting for data");
    }
    int chunk = static_cast<int>(std::min<size_t>(size - *count, INT_MAX));
    int n = SSL_Read(h->sock, bytes + *count, chunk);
    // Retries on would-block without counting it toward any limit.
    if (n < 0 && plat::GetLastError() == plat::kErrWsaWouldBlock) continue;
    if (n <= 0) {
      // An error, or the peer closed the connection mid-message.
      if (n == 0) plat::SetLastError(plat::kErrWsaConnReset);
      NfcNetSetError(h, NfcSysErrorText());
      NfcError("NfcNetTcpRead: bRead: %d", n);
      return NFC_SESSION_ERROR;
    }
    *count += static_cast<size_t>(n);
  }
  return NFC_SUCCESS;
}

// Null is ignored; the TLS object and any still-open listening socket are released, and the handle
// is zeroed before it is freed.
void NfcNetTcpFree(NfcNetHandle *h) {
  if (h == nullptr) return;
  SSL_Shutdown(h->sock);
  if (h->listenSock != plat::kInvalidSock) plat::SockClose(h->listenSock);
  memset(h, 0, sizeof *h);
  free(h);
}

const char *NfcNetTcpGetError(const NfcNetHandle *h) {
  // A null handle gets a fixed text instead of being dereferenced.
  return h != nullptr ? h->errorText : "Socket not open";
}

plat::SockHandle NfcNetTcpGetSockFd(const NfcNetHandle *h) {
  if (h == nullptr) {
    NfcDebug("NfcNetTcpGetSockFd: handle null ");
    return plat::kInvalidSock;
  }
  // The connected socket's descriptor, not the listening one; invalid before an accept.
  plat::SockHandle fd = h->sock != nullptr ? h->sock->fd : plat::kInvalidSock;
  NfcDebug("NfcNetTcpGetSockFd: sockFd = %d, sSockFd = %d ", fd, h->listenSock);
  return fd;
}

NfcErrorCode NfcNetTcpConnect(const NfcNetTarget *target, NfcNetHandle **out) {
  *out = nullptr;
  NfcNetHandle *h = NfcNetNewHandle();
  if (h == nullptr) return NfcNetFail(nullptr, NFC_NO_MEMORY, "NfcNetTcpConnect: calloc failed");
  // An absent host or a port outside 0 to 65535 is reported with the lookup failure text, and the
  // handle is freed since it was never returned.
  if (target->host == nullptr || target->port < 0 || target->port > 65535) {
    NfcNetFail(h, NFC_NETWORK_ERROR, "NfcNetTcpConnect: gethostbyname failed");
    free(h);
    return NFC_NETWORK_ERROR;
  }
  plat::SockConnectOptions options;
  // Asks for TCP keep-alive; failing to set it counts as a connect failure at the kOption stage.
  options.keepAlive = true;
  plat::SockConnectFailure failure;
  plat::SockHandle fd =
      plat::SockConnectTcp(target->host, static_cast<uint16_t>(target->port), options, &failure);
  if (fd == plat::kInvalidSock) {
    const char *text = "NfcNetTcpConnect: connect failed";
    // Picks the text by the stage that failed; any stage not listed keeps the generic connect
    // text.
    switch (failure.stage) {
      case plat::SockConnectStage::kLookup: text = "NfcNetTcpConnect: gethostbyname failed"; break;
      case plat::SockConnectStage::kSocket: text = "NfcNetTcpConnect: socket() failed"; break;
      case plat::SockConnectStage::kOption:
        text = "NfcNetTcpConnect: setsockopt() so_keepalive failed";
        break;
      default: break;
    }
    NfcNetFail(h, NFC_NETWORK_ERROR, text);
    free(h);
    return NFC_NETWORK_ERROR;
  }
  h->sock = SSL_New(fd, true);
  *out = h;
  return NFC_SUCCESS;
}

NfcErrorCode NfcNetTcpCreateListener(NfcNetTarget *target, NfcNetHandle **out) {
  *out = nullptr;
  NfcNetHandle *h = NfcNetNewHandle();
  if (h == nullptr) {
    return NfcNetFail(nullptr, NFC_NO_MEMORY, "NfcNetTcpCreateListener: calloc failed");
  }
  uint16_t bound = 0;
  plat::SockListenStage stage = plat::SockListenStage::kNone;
  // Port 0 asks the system for a free port, which comes back in bound.
  plat::SockHandle fd = plat::SockListenTcp(0, 0, &bound, &stage);
  if (fd == plat::kInvalidSock) {
    const char *failure = "NfcNetTcpCreateListener: listed failed";
    switch (stage) {
      case plat::SockListenStage::kSocket: failure = "NfcNetTcpCreateListener: socked failed"; break;
      case plat::SockListenStage::kBind: failure = "NfcNetTcpCreateListener: bind failed"; break;
      case plat::SockListenStage::kName:
        failure = "NfcNetTcpCreateListener: getsockname failed";
        break;
      default: break;
    }
    NfcNetFail(h, NFC_NETWORK_ERROR, failure);
    free(h);
    return NFC_NETWORK_ERROR;
  }
  // Written back so the caller can tell the peer which port to connect to.
  target->port = bound;
  NfcDebug("Bound to port %d", target->port);
  h->listenSock = fd;
  *out = h;
  return NFC_SUCCESS;
}

NfcErrorCode NfcNetTcpAccept(NfcNetHandle *h, const volatile bool *terminate,
                             int32_t timeoutSeconds) {
  // Counts only poll time, so the real wait may run a little past timeoutSeconds.
  int64_t waitedMs = 0;
  for (;;) {
    // Checked before every poll, so a termination request is seen within about 50 ms.
    if (terminate != nullptr && *terminate) {
      return NfcNetFail(h, NFC_SESSION_TERMINATE,
                        "NfcNetTcpWaitForAccept: termination requsted");
    }
    if (plat::SockWait(h->listenSock, true, kNfcAcceptPollMs)) break;
    waitedMs += kNfcAcceptPollMs;
    // Zero means no limit. The product is widened to 64 bits so large second counts cannot
    // overflow; e.g. 3 seconds ends after 60 empty polls.
    if (timeoutSeconds != 0 && waitedMs >= int64_t{timeoutSeconds} * 1000) {
      return NfcNetFail(h, NFC_NETWORK_ERROR, "Timeout waiting for accept");
    }
  }
  NfcDebug("NfcNetTcpWaitForAccept: ready to accept!");
  plat::SockHandle fd = plat::SockAcceptTcp(h->listenSock, true);
  if (fd == plat::kInvalidSock) {
    return NfcNetFail(h, NFC_NETWORK_ERROR, "NfcNetTcpWaitForAccept: accept failed");
  }
  // The accepted connection replaces the listening socket.
  plat::SockClose(h->listenSock);
  // Marked invalid so NfcNetTcpFree does not close it again; the handle then serves this one
  // connection only.
  h->listenSock = plat::kInvalidSock;
  h->sock = SSL_New(fd, true);
  return NFC_SUCCESS;
}

}  // namespace

// Initialized by position, so the order must follow NfcNetOps's fields: createListener, accept,
// connect, write, read, free, getError, getSockFd.
const NfcNetOps kNfcNetTcpOps = {
    &NfcNetTcpCreateListener, &NfcNetTcpAccept, &NfcNetTcpConnect,  &NfcNetTcpWrite,
    &NfcNetTcpRead,           &NfcNetTcpFree,   &NfcNetTcpGetError, &NfcNetTcpGetSockFd,
};

NfcErrorCode NfcNetTcpWrapSocket(plat::SockHandle socket, bool doHandshake, bool asServer,
                                 NfcNetHandle **out) {
  *out = nullptr;
  NfcNetHandle *h = NfcNetNewHandle();
  if (h == nullptr) return NFC_NO_MEMORY;
  // Both allocation failures report NFC_NO_MEMORY, which NfcNewSession passes on as its own
  // failure.
  h->sock = SSL_New(socket, true);
  if (h->sock == nullptr) {
    free(h);
    return NFC_NO_MEMORY;
  }
  // Without doHandshake the socket object is used as it is, as NfcNewAuthdConnectionEx does with
  // the authorization service's socket.
  if (doHandshake) {
    // A failed handshake closes the socket object: the first transfer fails.
    if (asServer) {
      SSL_Accept(h->sock);
    } else {
      SSL_Connect(h->sock);
    }
  }
  *out = h;
  return NFC_SUCCESS;
}
