// The service's replies as they arrive on the socket: line reading, coded
// (multi-line) responses, the greeting's version and the ticket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "lib/connect/cnx.h"
#include "lib/ssl/ssl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;  // stays within the socket's buffer
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fds[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  Cnx_SetWaitTimeoutsForTest(10, 10);
  CnxConnection *c = Cnx_NewConnection();
  c->workingSocket = fds[0];
  c->sslSocket = SSL_New(fds[0], false);
  char text[1024];
  while (c->workingSocket != plat::kInvalidSock) {
    int32_t code = AuthdConnection_ReadResponse(c, text, sizeof text);
    if (code == 0) break;
    if (AuthdProtocol_CheckVersion(c, text)) (void)AuthdProtocol_DisplayProtocol(text);
    (void)AuthdProtocol_ParseTicket(c, text);
  }
  Cnx_FreeConnection(c);
  close(fds[1]);
  return 0;
}
