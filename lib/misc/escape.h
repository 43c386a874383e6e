// Byte escaping: "<esc>XX" hexadecimal escapes, CR LF to LF, URL escapes.
// Results are malloc'd and NUL-terminated (the caller frees them); the
// length, when asked for, excludes the terminator. NULL when out of memory.
#pragma once

#include <cstddef>

// Every byte whose flag in bytesToEscape[256] is non-zero becomes escChar
// followed by its two upper-case hexadecimal digits.
char *Escape_Do(char escChar, const int *bytesToEscape, const void *bytes, size_t length,
                size_t *outLength);

// escChar followed by two hexadecimal digits (either case) becomes that
// byte; an escape character without two digits is kept as it is.
char *Escape_Undo(char escChar, const void *bytes, size_t length, size_t *outLength);

// Drops each CR that is immediately followed by LF; other CRs stay.
char *Escape_StripCR(const void *bytes, size_t length, size_t *outLength);

// Letters and digits as they are, every other byte as "%xx" (lower case).
// Stops before a character when fewer than 4 bytes of room remain; always
// terminates dst (when dstSize > 0).
void Escape_Url(const char *src, char *dst, size_t dstSize);
