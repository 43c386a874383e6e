// Which file a path names, independent of the spelling of the path: two
// paths name the same file when their identities are equal (symbolic links
// followed, hard links included).
#pragma once

#include <cstdint>

namespace plat {

struct FileIdentity {
  uint64_t device;
  uint64_t inode;
  bool operator==(const FileIdentity &) const = default;
};

// False (with the thread's last error set) when path names nothing.
bool FileIdentityOf(const char *path, FileIdentity *id);

}  // namespace plat
