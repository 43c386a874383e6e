// Conversion of printf formats to the message formatter's "%n!spec!" form,
// so that message texts may number and reorder their arguments.
#pragma once

#include <cstddef>

constexpr int kFmtConvOk = 0;
constexpr int kFmtConvNoMemory = -1;
constexpr int kFmtConvMalformed = -2;
constexpr int kFmtConvUnsupported = -3;

// Receives a run of literal text (not terminated).
using FmtConvTextFn = int (*)(void *data, const char *text, size_t length);
// Receives one conversion: its argument number in decimal and its
// conversion text (flags, width, precision, size, letter; not terminated).
using FmtConvArgFn = int (*)(void *data, const char *number, size_t numberLength,
                             const char *spec, size_t specLength);

// Walks format, calling the callbacks in order. Returns 0, the first
// negative value a callback returned, or kFmtConvMalformed.
int FmtConv_Parse(FmtConvTextFn textFn, FmtConvArgFn argFn, void *data, const char *format);

// Converts a printf format into a malloc'd, NUL-terminated message-formatter
// text in *out. Returns 0, kFmtConvNoMemory, kFmtConvMalformed or
// kFmtConvUnsupported (floating point, "%n", '*' widths); *out is NULL on
// failure.
int FmtConv_Convert(const char *format, char **out);

// The callbacks FmtConv_Convert passes; data is a DynBuf. -1 when an
// append fails, kFmtConvUnsupported for a refused conversion.
int FmtConvAppendText(void *data, const char *text, size_t length);
int FmtConvAppendArg(void *data, const char *number, size_t numberLength, const char *spec,
                     size_t specLength);
