// Where the product's files and settings live (the product's registry key,
// the installation folder, the product data folder and the per-user
// application-data folder), expansion of environment references in paths,
// pipe I/O with time-outs and two XOR checksums.
//
// Results that are texts are malloc'd; the caller frees them.
#pragma once

#include <cstddef>
#include <cstdint>

// The product's key under HKEY_LOCAL_MACHINE and its values.
inline constexpr char kUtilProductKey[] = "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod";
inline constexpr char kUtilInstallPathValue[] = "InstallPath";
inline constexpr char kUtilAppDataPathValue[] = "AppDataPath";
// The folders below an application-data folder.
inline constexpr char kUtilCompanyFolder[] = "Ravlen";
inline constexpr char kUtilProductFolder[] = "Ravlen Kiv Divevuvod";

// The "InstallPath" value, or an empty text when it cannot be read.
char *W32UtilGetInstallPathValue();
// The installation folder, alone or joined with fileName by one '/'.
char *W32Util_GetInstallDir(const char *fileName);

// The user's application-data folder followed by "/Ravlen" (created when
// missing), or NULL when the folder cannot be found.
char *W32UtilGetUserAppDataFolder();
// "AppDataPath" (or, when it is missing or empty, the all-users
// application-data folder) followed by "/Ravlen/Ravlen Kiv Divevuvod", each
// level created when missing and required to be a folder. NULL on any
// failure, a path too long for the system included.
char *W32UtilGetProductDataFolder();
// The folder alone, or joined with name ('/' added when needed). NULL when
// the folder is not found.
char *W32Util_GetUserAppDataFilePath(const char *name);
char *W32Util_GetProductDataFilePath(const char *name);

// Expands "$NAME" references (environment variables, then PID and USER) in
// a new text; NULL with a pending message when the text has too many parts.
char *Util_ExpandString(const char *text);

// TRUE: the host counts as an NT system of version 5 or later.
bool IsWindows2000OrAbove();

// One read of up to length bytes from a pipe, or a write of all length
// bytes, waiting at most timeoutMs. A time-out fails with the last error 258.
bool W32Util_ReadPipe(int handle, void *buffer, uint32_t length, uint32_t *transferred,
                      uint32_t timeoutMs);
bool W32Util_WritePipe(int handle, const void *buffer, uint32_t length, uint32_t *transferred,
                       uint32_t timeoutMs);

// XOR of the buffer's 32-bit little-endian words (length a multiple of 4).
uint32_t Util_Checksum32(const void *buffer, size_t length);
// XOR of the whole words, then the 1 to 3 bytes left folded in.
uint32_t Util_Checksum(const void *buffer, size_t length);
