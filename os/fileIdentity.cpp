/*
 * Resolves a path with stat, following symbolic links, to its device and inode; a null path or a
 * failed stat sets the last error.
 */
#include "os/fileIdentity.h"

#include <sys/stat.h>

#include <cerrno>

#include "os/error.h"

namespace plat {

bool FileIdentityOf(const char *path, FileIdentity *id) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    SetLastErrorFromErrno(path == nullptr ? EINVAL : errno);
    return false;
  }
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace plat
