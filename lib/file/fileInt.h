// Helpers shared by the file module's sources.
#pragma once

#include <cstddef>
#include <string>

#include "os/file.h"

// An aligned allocation that stops the process when memory runs out; file
// is the caller's source path from "lib/" on, for the fatal text.
void *FileSafeAlignedAlloc(size_t alignment, size_t size, const char *file, int line);

// The folder of path for tests of its writability: the folder part, "/"
// for names in the root folder and "." for bare names.
std::string FileFolderOf(const std::string &path);

// Owns a platform file for the length of a scope.
struct FilePlatCloser {
  plat::File *file;
  ~FilePlatCloser() {
    if (file != nullptr) plat::FileClose(file);
  }
};

// For a device path (File_IsDevicePath), the device's name after its
// prefix ("/dev/sdb" gives "sdb", "\\.\PhysicalDrive2" gives "2").
bool FileDeviceName(const char *path, std::string *name);
