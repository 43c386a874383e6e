// The client fed arbitrary bytes as the server's side of a conversation:
// an open, a read across several requests, writes and a read that collects
// their replies. Whatever the bytes say, every call ends with a code, no
// read writes past its buffer, and the context closes cleanly.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/nbdClient/nbdClient.h"
#include "lib/nbdClient/nbdClientInt.h"
#include "lib/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    Log_SetCallback([](int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }, 5,
                    7);
    // Everything the peer will say is already waiting: no waits needed.
    NBD_SetReadTimeout(0);
    NBD_SetWriteTimeout(0);
    return true;
  }();
  (void)ready;
  if (size > 60000) return 0;  // what one socket buffer holds
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // Room for every request the client sends, so its writes never wait.
  int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);
  NBD_Context *c = nullptr;
  NbdDiskInfo info{};
  if (NbdOpenOnSocket(sv[0], "disk", 0, &c, &info) == NBD_ERR_SUCCESS) {
    DiskLibError dle = 0;
    std::vector<uint8_t> buffer(3 * 10240 + 64, 0xA5);
    IOVEntry e{buffer.data(), 3 * 10240};
    NBD_ReadV(c, 1, &e, 1, &dle);
    for (size_t i = 3 * 10240; i < buffer.size(); i++) {
      if (buffer[i] != 0xA5) abort();
    }
    IOVEntry w{buffer.data(), 2048};
    for (int i = 0; i < 3; i++) NBD_WriteV(c, 8, &w, 1, &dle);
    IOVEntry r{buffer.data(), 512};
    NBD_ReadV(c, 0, &r, 1, &dle);
    NBD_Close(c, &dle);
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
