// NFC messages and a file server's answers from any bytes: the decoder
// takes exactly one message and nothing else; a session whose server
// answers with these bytes (then goes away) ends every exchange with a
// result, never reading past its buffers or waiting on announced lengths
// it did not ask for.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/nfclib/nfcLib.h"
#include "lib/nfclib/nfcMessage.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Log_SetCallback(&FuzzDiscard, 5, 7);
  static bool init = (NfcLib_Init(3, -1, -1, 1000, -1, nullptr, false), true);
  (void)init;

  NfcMessage m{};
  bool decoded = NfcMsg_Decode(std::span<const uint8_t>(data, size), &m);
  if (decoded != (size == kNfcMessageSize)) abort();

  if (size < 2) return 0;
  uint32_t readLength = (uint32_t{data[0]} | uint32_t{data[1]} << 8) & 0x1FFF;
  data += 2;
  size -= 2;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  shutdown(fds[1], SHUT_WR);
  NfcSession *session = nullptr;
  if (NfcNewSession(&session, false, false, fds[0]) != NFC_SUCCESS) abort();

  uint32_t diskError = 0;
  NfcMsgDiskOpenReply reply{};
  NfcFssrvr_DiskOpen(session, "[ds] disk.vmdk", 0, &reply, &diskError);
  std::vector<uint8_t> buffer(readLength);
  NfcFssrvr_DiskIo(session, false, 0, readLength, buffer.data(), &diskError);
  NfcFssrvr_Close(session, &diskError);
  NfcSessionClose(session);
  close(fds[1]);
  return 0;
}
