// Stand-in for the Windows message formatter working from a string.
//
// Inserts are "%<n>" or "%<n>!<spec>!" with n from 1 to 99; spec is a
// printf conversion (flags, width, precision, size prefix incl. "I64",
// "I32", "I", letter), "s" when omitted. Escapes: "%%" '%', "%n" CR LF,
// "%r" CR, "%t" tab, "%." '.', "%!" '!', "% " blank, "%0" ends the text.
// A line feed of the text comes out as CR LF. '*' widths are refused.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace plat {

// Formats format with the arguments in args (read once, in number order).
// Returns the text's length with a malloc'd, NUL-terminated text in *out
// (the caller frees it). Returns 0 with *out NULL when the text is empty
// (last error 0) or on failure (last error kErrInvalidParameter for a bad
// format, kErrNotEnoughMemory when out of memory).
size_t FormatMessageFromString(const char *format, va_list args, char **out);

}  // namespace plat
