// Guest files of the reconfiguration. A guest volume decides what its
// names are, never where they lead on the host: every path below the guest
// root is walked one component at a time, names matched without regard to
// case, refusing links and "..". Replacements never leave a system file
// missing: the original is kept as <name>.kiv (the first one only, so a
// re-run keeps the true original), and the new file is written beside the
// old one, flushed and renamed over it.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/core/uniqueFd.h"

namespace kiv {

// Test seam: called before each step of a replacement ("backup", "write",
// "rename", "setuplog-rename"); a nonzero errno fails that step. Returns
// the hook it replaces.
using ReconfigFaultHook = std::function<int(std::string_view step)>;
ReconfigFaultHook Reconfig_SetFaultHookForTest(ReconfigFaultHook hook);
int Reconfig_Fault(std::string_view step);

// The guest root held open for a run of work below it.
class GuestTree {
 public:
  // guestRoot: the mount folder followed by the system folder; the system
  // folder itself may not be a link either. False with errno.
  bool Open(const std::string &guestRoot);
  bool IsOpen() const { return root_.get() >= 0; }
  const std::string &Root() const { return rootText_; }

  // Opens rel ('\' or '/' separated) with flags (O_NOFOLLOW is implied);
  // -1 with errno.
  int OpenFile(std::string_view rel, int flags, mode_t mode = 0644) const;
  // The folder holding rel and the volume's spelling of its last component
  // (as given when it is missing). False with errno.
  bool OpenParent(std::string_view rel, engine::CoreFd *dir, std::string *leaf) const;
  // A regular file (not a link) at rel.
  bool IsFile(std::string_view rel, struct stat *st = nullptr) const;
  // The names of rel's entries that are folders (not links), in the
  // volume's order.
  bool ListFolders(std::string_view rel, std::vector<std::string> *names) const;
  // A path of the file open as fd for programs that take only paths.
  static std::string FdPath(int fd);

 private:
  std::string Base() const;
  engine::CoreFd root_;
  std::string rootText_;
};

// Reads all of fd, at most limit bytes (more fails with EFBIG).
bool Reconfig_ReadAll(int fd, size_t limit, std::string *out);
bool Reconfig_WriteAll(int fd, std::string_view data);

// Replaces rel with the contents of sourceFd. An existing file is first
// copied to rel.kiv unless that backup exists already. *kept tells whether
// an earlier backup was kept. False with *why; the guest file is then the
// original (or, after the rename, the complete new one).
bool Reconfig_ReplaceGuestFile(const GuestTree &tree, std::string_view rel, int sourceFd, bool *kept,
                               std::string *why);

}  // namespace kiv
