// Formats from message catalogs are outside input: conversion and the
// message formatter must refuse what they can't handle without reading past
// the text or the arguments.
//
// Every argument is a pointer to zero bytes, which reads as an empty narrow
// or wide text, a pointer, or (its low bits) an integer, so any accepted
// conversion has a valid argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/fmtconv.h"
#include "lib/string/str.h"
#include "os/msgformat.h"

namespace {

alignas(8) const char kZeros[16] = {};

#define FUZZ_A10 kZeros, kZeros, kZeros, kZeros, kZeros, kZeros, kZeros, kZeros, kZeros, kZeros
#define FUZZ_A99                                                                        \
  FUZZ_A10, FUZZ_A10, FUZZ_A10, FUZZ_A10, FUZZ_A10, FUZZ_A10, FUZZ_A10, FUZZ_A10, FUZZ_A10, \
      kZeros, kZeros, kZeros, kZeros, kZeros, kZeros, kZeros, kZeros, kZeros

size_t FuzzFormatMessage(const char *format, char **out, ...) {
  va_list args;
  va_start(args, out);
  size_t n = plat::FormatMessageFromString(format, args, out);
  va_end(args);
  return n;
}

// Widths and precisions of many digits only make the output huge.
bool FuzzHasLongNumber(const std::string &s) {
  size_t run = 0;
  for (char c : s) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string format(reinterpret_cast<const char *>(data), size);
  format = format.c_str();  // up to the first NUL, as a C caller passes it
  if (FuzzHasLongNumber(format)) return 0;

  char *converted = nullptr;
  int r = FmtConv_Convert(format.c_str(), &converted);
  if (r != 0 && r != kFmtConvMalformed && r != kFmtConvUnsupported) abort();
  if ((r == 0) != (converted != nullptr)) abort();
  if (converted != nullptr) {
    char *text = nullptr;
    size_t n = FuzzFormatMessage(converted, &text, FUZZ_A99);
    if (text != nullptr && strlen(text) != n) abort();
    free(text);
    free(converted);
  }

  // The formatter on the raw text as well.
  char *text = nullptr;
  size_t n = FuzzFormatMessage(format.c_str(), &text, FUZZ_A99);
  if ((n == 0) != (text == nullptr)) abort();
  free(text);

  size_t len = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  char *s = Str_Asprintf(&len, format.c_str(), FUZZ_A99);
#pragma GCC diagnostic pop
  if (s != nullptr && strlen(s) > len) abort();
  free(s);
  return 0;
}
