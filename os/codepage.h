// Code-page conversion through iconv, in the manner of the Windows calls
// MultiByteToWideChar and WideCharToMultiByte.
//
// Code page 65001 is UTF-8, 1200 UTF-16LE; 0 (ANSI) is the charset named by
// the environment variable RVX_ANSI_CODEPAGE, else WINDOWS-1252, and 1 (OEM)
// the one named by RVX_OEM_CODEPAGE, else CP437 (a charset name or a code
// page number); other numbers are Windows code pages (1252 is WINDOWS-1252,
// 437 CP437, 932 CP932, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

constexpr uint32_t kCodePageAnsi = 0;
constexpr uint32_t kCodePageOem = 1;
constexpr uint32_t kCodePageUtf16Le = 1200;
constexpr uint32_t kCodePageUtf8 = 65001;

// The iconv name of codePage.
std::string CodePageCharset(uint32_t codePage);

// Converts srcLength bytes to UTF-16 units. With dstCount 0 returns the
// number of units needed. Returns the number written, or 0 with the last
// error set: kErrInsufficientBuffer (dst too small),
// kErrNoUnicodeTranslation (invalid input), kErrInvalidParameter (unknown
// code page). srcLength 0 is invalid, as in Windows.
size_t MultiByteToUtf16(uint32_t codePage, const char *src, size_t srcLength, char16_t *dst,
                        size_t dstCount);

// Converts srcCount UTF-16 units to codePage. A character the code page
// lacks becomes '?'; an unpaired surrogate is invalid input. With
// dstLength 0 returns the bytes needed; otherwise as MultiByteToUtf16.
size_t Utf16ToMultiByte(uint32_t codePage, const char16_t *src, size_t srcCount, char *dst,
                        size_t dstLength);

}  // namespace plat
