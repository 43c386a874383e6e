// Rights and private folders: whether the caller is an administrator, the
// identifiers of the current user and of the Administrators, whether a
// folder is private to them, how to make one, and a private temporary
// folder found once per process.
//
// On this host the current user is the thread's effective uid, the
// Administrators are root, and a folder is private when it is a real folder
// (not a link) owned by the user, with no rights for its group or others
// and no ACL entries or inheritable ACL beyond that.
//
// Texts and identifiers returned are malloc'd; the caller frees them.
#pragma once

#include <cstdint>

enum class UtilSidKind : uint8_t { kUser, kAdministrators };

// A security identifier: a user by uid, or the Administrators group.
struct UtilSid {
  UtilSidKind kind;
  uint32_t id;  // the uid of a user; 0 for the Administrators
};

// 1 when the caller is an administrator, 0 when not, -2 when the caller's
// identity can't be read.
int Util_IsAdmin();

// *sid is a new identifier, or NULL (and false) after a logged failure.
bool W32Util_GetCurrentUserSid(UtilSid **sid);
bool W32Util_GetLocalAdminGroupSid(UtilSid **sid);

// True when path (a trailing '/' ignored) is a private folder. Each refusal
// is logged at level 3.
bool W32Util_IsDirectorySafe(const char *path);
// Creates path (a trailing '/' ignored) as a private folder. False when it
// could not be made private; the thread's last error is 183 when path
// already existed.
bool W32Util_MakeSafeDirectory(const char *path);
// True when the volume holding path keeps an owner and rights per file
// (false for FAT-like volumes, and when the volume can't be asked).
bool W32Util_DoesVolumeSupportAcls(const char *path);

// The process's private temporary folder below File_GetTmpDir(useConf):
// "<tmp>/ravlen-<user>", or "<tmp>/ravlen-<user>-<random>" when that one is
// not safe. Found once; later calls return copies. NULL after a warning.
char *Util_GetSafeTmpDir(bool useConf);

// Test seam: forgets the folder found, so the next call looks again. Not
// for use while other threads may call Util_GetSafeTmpDir.
void Util_ForgetSafeTmpDirForTest();
