// The file receiver against any bytes from its peer: every transfer ends
// with a result, never reading past its buffers, waiting on lengths it did
// not ask for, or leaving a file outside the folder it chose; a failed
// transfer leaves no file in the folder either.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/disklib/diskLibNfc.h"
#include "lib/nfclib/nfcFileXfer.h"
#include "lib/nfclib/nfcLib.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

// Empties folder; the number of entries it held.
int FuzzEmpty(const std::string &folder) {
  int count = 0;
  DIR *d = opendir(folder.c_str());
  if (d == nullptr) abort();
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    ++count;
    unlink((folder + "/" + n).c_str());
  }
  closedir(d);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Log_SetCallback(&FuzzDiscard, 5, 7);
  static std::string root = [] {
    char tmpl[] = "/tmp/nfcFileReceive.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    std::string r = tmpl;
    if (mkdir((r + "/in").c_str(), 0700) != 0) abort();
    DiskLibNfc_HandDown();
    NfcLib_Init(0, -1, -1, 1000, -1, nullptr, true);
    return r;
  }();
  // What the socket pair holds without a reader.
  if (size > 64 * 1024) return 0;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  shutdown(fds[1], SHUT_WR);
  NfcSession *session = nullptr;
  if (NfcNewSession(&session, false, false, fds[0]) != NFC_SUCCESS) abort();
  session->connected = 0;

  std::string folder = root + "/in";
  char *path = nullptr;
  int32_t result = NfcFile_Receive(session, folder.c_str(), &path, nullptr, nullptr);
  NfcSessionClose(session);
  close(fds[1]);
  int left = FuzzEmpty(folder);
  if (result != NFC_SUCCESS && left != 0) abort();
  if (result == NFC_SUCCESS && std::string(path).rfind(folder + "/", 0) != 0) abort();
  free(path);
  // Nothing beside the folder.
  if (FuzzEmpty(root) != 1) abort();
  return 0;
}
