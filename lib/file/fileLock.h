// Lock files: "<path>.lck" beside the file it guards, path with its
// symbolic links resolved (for devices, a "pd<name>.lck" in the temporary
// folder), locked whole with flock(2): shared for readers, exclusive for a
// writer, never waiting. Other processes that follow the same rule, the
// util-linux flock(1) tool included, see the same locks. An existing
// regular file is flocked itself as well, in the same mode, so that a
// hard link or another mount of its folder (names no resolution joins)
// can't let a second writer in.
//
// A lock file is removed only by a holder that can lock it exclusively,
// that is when nobody else holds it; a lock that was removed under a process
// that had just opened it is noticed and taken again on a fresh file.
#pragma once

// 1 locked, 0 refused (someone else holds a conflicting lock), -1 error.
int FileLock_Lock(const char *path, bool readOnly);

// Releases the lock taken by FileLock_Lock with the same path text (byte for
// byte); false when this process holds no such lock.
bool FileLock_Unlock(const char *path, bool readOnly);

// Removes the lock files in folder that nobody holds, together with the
// files they guarded. Files guarded by a live lock are never touched.
void FileLock_DeleteStaleLocks(const char *folder);

// The lock file's name for path (newly allocated), or NULL when it can't be
// built (no temporary folder for a device, no absolute path).
char *FileLock_LockFileName(const char *path);
