// Feeds arbitrary bytes to the backup-stream writer, in pieces, into a
// scratch file; also decodes them as an attribute list.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "os/backupStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<plat::EaEntry> eas;
  plat::DecodeEaList({data, size}, &eas);
  char path[] = "/tmp/backup_stream_fuzz.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  unlink(path);
  {
    plat::BackupWriter w(fd, false, false);
    size_t step = size > 0 ? (data[0] % 31) + 1 : 1;
    for (size_t off = 0; off < size; off += step) {
      size_t n = size - off < step ? size - off : step;
      if (!w.Write({data + off, n})) break;
    }
    w.Finish();
  }
  close(fd);
  return 0;
}
