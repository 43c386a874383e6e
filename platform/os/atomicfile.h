// Replacing a file's whole contents so that a reader (or a crash) sees either
// the old file or the new one, never a mix: the new text goes to a temporary
// file in the same folder, is flushed to the disk and renamed over the old.
#pragma once

#include <string_view>
#include <sys/types.h>

namespace plat {

// Writes data to path atomically. An existing file keeps its permission
// bits; a new one gets newMode. A symbolic link is followed, so the file it
// names is replaced, not the link. On failure the old file is untouched, the
// temporary file is removed and the thread's last error says why.
bool WriteFileAtomically(const char *path, std::string_view data, mode_t newMode);

}  // namespace plat
