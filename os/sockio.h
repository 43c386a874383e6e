// Socket calls with the error conventions of Winsock, which the remote-disk
// code was written against: a failure returns -1 (SOCKET_ERROR) and leaves a
// Winsock error number (WSAEWOULDBLOCK, WSAECONNRESET, ...) as the thread's
// last error. Sockets are plain descriptors here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

using SockHandle = int;
inline constexpr SockHandle kInvalidSock = -1;

// errno of a failed socket call in the Winsock numbering (never 0).
uint32_t SockErrorFromErrno(int err);
// Maps err and stores it as the thread's last error; returns the number.
uint32_t SockSetLastErrorFromErrno(int err);

// recv/send: bytes moved (0 from recv at the peer's orderly close), or -1
// with the last error set. Writing to a connection the peer has closed
// fails with WSAESHUTDOWN-like errors instead of stopping the process with
// SIGPIPE, as it does on the system the code was written for.
long SockRecv(SockHandle s, void *buffer, size_t size);
long SockSend(SockHandle s, const void *data, size_t size);

// closesocket: 0, or -1 with the last error set.
int SockClose(SockHandle s);

// Switches O_NONBLOCK on or off; the previous state in *wasNonBlocking when
// given. False with the last error set.
bool SockSetNonBlocking(SockHandle s, bool on, bool *wasNonBlocking = nullptr);

// Waits up to timeoutMs for the socket to become readable (forRead) or
// writable; true when it is (or has an error to report).
bool SockWait(SockHandle s, bool forRead, int timeoutMs);

// True when s is a stream socket (a descriptor handed over by another
// process is checked before it is used as a connection).
bool SockIsStream(SockHandle s);

}  // namespace plat
