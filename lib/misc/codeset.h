// Code-page conversion between UTF-8, UTF-16 and the system's ANSI code
// page. Results are malloc'd and NUL-terminated (the caller frees them);
// lengths are in bytes and exclude the terminator. On failure the functions
// return false and leave the thread's last error set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/misc/dynbuf.h"

// Appends the UTF-16 form of byteLength bytes of text in codePage to buf.
bool CodeSet_AppendMultiByte(size_t byteLength, DynBuf *buf, uint32_t codePage, const char *text);
// Appends byteLength bytes of UTF-16 text, converted to codePage, to buf.
bool CodeSet_AppendWide(size_t byteLength, DynBuf *buf, const char16_t *text, uint32_t codePage);

// UTF-8 to UTF-16, terminated by a 16-bit zero.
bool CodeSet_Utf8ToWide(const char *text, size_t byteLength, char16_t **out,
                        size_t *outByteLength);
// UTF-16 to the ANSI code page, terminated by two zero bytes.
bool CodeSet_WideToCurrent(size_t *outLength, const char16_t *text, size_t byteLength,
                           char **out);
// Always false here: this system is never a Windows 9x platform.
bool CodeSet_IsWindows95();
// UTF-8 to the ANSI code page.
bool CodeSet_Utf8ToCurrent(const char *text, size_t byteLength, char **out, size_t *outLength);
