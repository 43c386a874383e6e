// Replacing a file's whole contents so that a reader (or a crash) sees either
// the old file or the new one, never a mix: the new text goes to a temporary
// file in the same folder, is flushed to the disk and renamed over the old.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace plat {

// Which step of a replacement failed.
enum class AtomicWriteStage { kOpen, kWrite, kClose };

// Writes data to path atomically. An existing file keeps its permission
// bits; a new one gets newMode less the umask. A symbolic link is followed,
// so the file it names is replaced, not the link. On failure the old file is
// untouched, the temporary file is removed, the thread's last error says why
// and *failed (when given) which step it was: creating the temporary file,
// writing and flushing it, or closing and renaming it.
bool WriteFileAtomically(const char *path, std::string_view data, mode_t newMode,
                         AtomicWriteStage *failed = nullptr);

// The same replacement for contents written piece by piece (too large to
// hold in memory): Begin creates the temporary file, the caller writes to
// fd(), Commit flushes it and renames it over the target. Until Commit
// succeeds the target is untouched; a writer destroyed (or Discarded)
// before that removes its temporary file.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter() { Discard(); }
  AtomicFileWriter(const AtomicFileWriter &) = delete;
  AtomicFileWriter &operator=(const AtomicFileWriter &) = delete;

  // Rules as for WriteFileAtomically; false with the last error set.
  bool Begin(const char *path, mode_t newMode);
  int fd() const { return fd_; }
  // False with the last error set and *failed kWrite (the flush) or kClose.
  bool Commit(AtomicWriteStage *failed = nullptr);
  void Discard();

 private:
  int fd_ = -1;
  std::string target_;
  std::string tmp_;
};

// Removes the temporary files that replacements of path interrupted by a
// crash or a kill left beside it (only names of this module's own pattern).
// Call it only under a lock that every writer of path holds while writing,
// or a live writer's file would go.
void RemoveStaleAtomicTemporaries(const char *path);

}  // namespace plat
