// Bounded string copies and formatting that stop the process instead of
// overflowing, and formatting into new allocations.
//
// Sizes are buffer sizes in bytes, terminator included. Formats accept the
// Windows size prefixes "I64", "I32" and "I" (for example "%I64u") as well
// as the standard ones; our own code uses the standard ones so that the
// compiler checks them.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/log/log.h"  // RVX_PRINTF

// Formats into buf. Returns the length written, or -1 when the text does not
// fit (also when it is exactly size characters long); the text is then cut
// to size-1 characters and terminated. args is consumed.
int Str_Vsnprintf(char *buf, size_t size, const char *format, va_list args) RVX_PRINTF(3, 0);
int Str_Snprintf(char *buf, size_t size, const char *format, ...) RVX_PRINTF(3, 4);

// As Str_Snprintf, but a text that does not fit (or a formatting failure) is
// a fatal stop "lib/string/str:<line> Buffer too small 0x<caller>".
int Str_Sprintf(char *buf, size_t size, const char *format, ...) RVX_PRINTF(3, 4);

// Copies src into dst; fatal stop when strlen(src) >= size. Returns dst.
char *Str_Strcpy(char *dst, const char *src, size_t size);

// Appends src to the text in dst; fatal stop when the result does not fit.
char *Str_Strcat(char *dst, const char *src, size_t size);

// Appends at most n characters of src and a terminator; fatal stop only when
// what would be appended does not fit.
char *Str_Strncat(char *dst, size_t size, const char *src, size_t n);

// Formats into a new malloc'd text (the caller frees it) and stores its
// length in *length when length is not NULL. Conversions may be numbered
// ("%2$s %1$s"); floating-point, "%n" and '*' widths are not supported.
// Returns NULL for such formats, malformed formats and out of memory.
// args is consumed: the caller may only va_end it afterwards.
char *Str_Vasprintf(size_t *length, const char *format, va_list args) RVX_PRINTF(2, 0);
char *Str_Asprintf(size_t *length, const char *format, ...) RVX_PRINTF(2, 3);
