// Replacing a file's whole contents so that a reader (or a crash) sees either
// the old file or the new one, never a mix: the new text goes to a temporary
// file in the same folder, is flushed to the disk and renamed over the old.
#pragma once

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

}  // namespace plat
