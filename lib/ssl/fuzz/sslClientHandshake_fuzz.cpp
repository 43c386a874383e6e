// Whatever a server answers a client handshake with, the socket object
// must end in a clean failure (or a verified session, which noise can't
// give): the bytes go through the library's socket transport and handshake
// loop.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "lib/ssl/ssl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    SSL_Init(nullptr, nullptr, nullptr);
    SSL_SetHandshakeTimeoutForTest(50);
    return true;
  }();
  (void)ready;
  if (size > 60000) return 0;  // what one socket buffer holds
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);
  SslSocket *s = SSL_New(sv[0], true);
  if (SSL_Connect(s, "localhost")) abort();  // nothing is trusted for noise
  if (!s->connectionFailed || s->sslCnx != nullptr) abort();
  SSL_Shutdown(s);
  close(sv[1]);
  return 0;
}
