// Giving a finished file its final name without ever replacing a file that
// already bears that name.
#pragma once

#include <fcntl.h>

namespace plat {

// Renames from to `to` when nothing is named `to`; the check and the rename
// are one step (no other process can slip a file in between). On failure
// the thread's last error says why: kErrFileExists when `to` exists.
bool FsRenameNoReplace(const char *from, const char *to);

// The same for two names inside the folder dirFd (AT_FDCWD: the working
// folder). soleWriter: the caller alone creates names in that folder (a
// copy filling a folder it made), so on a volume that can neither rename
// without replacing nor link (FAT) the name is checked and then given.
bool FsRenameNoReplaceAt(int dirFd, const char *from, const char *to, bool soleWriter = false);

// Gives a file opened without a name (O_TMPFILE) the name `to` in the
// folder dirFd, never over a file that bears it (kErrFileExists).
bool FsNameUnnamedAt(int fd, int dirFd, const char *to);

}  // namespace plat
