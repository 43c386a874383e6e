// Giving a finished file its final name without ever replacing a file that
// already bears that name.
#pragma once

namespace plat {

// Renames from to `to` when nothing is named `to`; the check and the rename
// are one step (no other process can slip a file in between). On failure
// the thread's last error says why: kErrFileExists when `to` exists.
bool FsRenameNoReplace(const char *from, const char *to);

}  // namespace plat
