// The C runtime's printf as the system's code expects it: formats may use
// the Windows size prefixes "I64", "I32" and "I" ("%I64u") besides the
// standard ones. The string and log modules format through here.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace plat {

// Returned by VsnprintfWindows when a long format could not be rewritten
// for lack of memory; the caller decides how to stop.
inline constexpr int kPrintfOutOfMemory = -2;

// vsnprintf with the Windows size prefixes read: the length the whole text
// needs (buf holds it cut and terminated when it does not fit), -1 when
// the format is bad, kPrintfOutOfMemory as above. Formats shorter than
// 1024 bytes never allocate.
int VsnprintfWindows(char *buf, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

}  // namespace plat
