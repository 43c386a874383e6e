// Paths from descriptors and parent hints that other systems wrote: the
// splitting, absolute-path and lock-name functions must take any text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/file.h"
#include "lib/file/fileLock.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

std::string Take(char *s) {
  Check(s != nullptr);
  std::string r = s;
  free(s);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path(reinterpret_cast<const char *>(data), size);
  path = path.c_str();  // the functions take NUL-terminated texts
  char *v, *f, *n;
  File_SplitName(path.c_str(), &v, &f, &n);
  std::string volume = Take(v), folder = Take(f), name = Take(n);
  // Every piece is a piece of the path, and they don't overlap.
  Check(volume.size() + folder.size() + name.size() <= path.size());
  Check(path.compare(0, volume.size(), volume) == 0 || volume.empty());
  Check(path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0);
  Check(path.find(folder) != std::string::npos);
  char *pf, *pn;
  File_GetPathName(path.c_str(), &pf, &pn);
  Check(Take(pn) == name);
  Take(pf);
  if (path.size() < 4096) {
    std::string full = Take(File_FullPath(path.c_str()));
    Check(!full.empty() && full[0] == '/');
    Check(full.find("/./") == std::string::npos && full.find("/../") == std::string::npos);
    Check(full.find("//") == std::string::npos);
    char *lock = FileLock_LockFileName(path.c_str());
    if (lock != nullptr) Take(lock);
  }
  File_IsFullPath(path.c_str());
  File_IsRelativePath(path.c_str());
  File_IsDevicePath(path.c_str());
  return 0;
}
