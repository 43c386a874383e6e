// Path and file utilities of the file module: existence and kind tests,
// splitting paths, absolute paths, the writable-folder test, the temporary
// folder, volume facts, free space, and copying and renaming files with
// messages for the user and an overwrite prompt.
//
// Strings returned are newly allocated (malloc); the caller frees them.
// Paths are the host's; splitting also accepts '\' as a separator, for
// names that other systems wrote.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "lib/file/fileIO.h"

// How the file layer speaks to the user. It sits below the messages, which
// install their own operations when they are linked in (Msg_Append's and
// Msg_Question's formats, with their identifiers; "~" and "$NAME"
// expansion). Without them texts are dropped, a question takes its default
// button and names stay as written.
struct FileCallbacks {
  void (*appendV)(const char *format, va_list args);
  int (*questionV)(const char *const *buttons, int defaultButton, const char *format,
                   va_list args);
  char *(*expandString)(const char *text);  // malloc'd; NULL on failure
};
// Installs callbacks (nullptr removes them); returns the previous ones.
const FileCallbacks *File_SetCallbacks(const FileCallbacks *callbacks);

bool File_Exists(const char *path);
bool File_IsDirectory(const char *path);
bool File_IsFile(const char *path);
bool File_IsFullPath(const char *path);
bool File_IsRelativePath(const char *path);
// Shares named the other systems' way ("\\server\share\...") are remote;
// their volume is "\\server\share".
bool File_IsRemote(const char *path);
// True when the volume takes files of 2 GiB and more (the local volumes
// that can hold a virtual disk in one piece).
bool File_IsNTFS(const char *path);
bool File_IsWritableDir(const char *path);

// A whole device (a path under /dev/, or "\\.\PhysicalDrive<n>" as other
// systems wrote it), judged by its text alone.
bool File_IsDevicePath(const char *path);

char *File_FullPath(const char *path);
char *File_FullPathForDrive(const char *drive);
// Any output may be NULL.
void File_SplitName(const char *path, char **volume, char **folder, char **name);
void File_GetPathName(const char *path, char **folder, char **name);
char *File_GetVolumePath(const char *path);
char *File_GetUniqueVolumeId(const char *path);
// Bytes the caller may still write on path's volume, or UINT64_MAX.
uint64_t FileGetDiskFreeSpaceEx(const char *path);
char *File_GetTmpDir(bool useConf);

int64_t File_GetSize(const char *path);
int File_Unlink(const char *path);
bool File_Rename(const char *oldPath, const char *newPath);

// Answers for File_CreatePrompt and the copies.
enum : int {
  FILE_ANSWER_ASK = -1,
  FILE_ANSWER_RETRY = 0,
  FILE_ANSWER_OVERWRITE = 1,
  FILE_ANSWER_CANCEL = 2,
};
FileIOResult File_CreatePrompt(FileIODescriptor *fd, const char *path, FileIOOpenFlags flags,
                               int answer);

bool File_CopyFromFdToFd(FileIODescriptor *src, FileIODescriptor *dst);
bool File_CopyFromFdToName(FileIODescriptor *src, const char *dstPath, int answer);
bool File_CopyFromNameToName(const char *srcPath, const char *dstPath, int answer);
