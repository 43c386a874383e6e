#include "os/printfWindows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

// Formats up to this length are rewritten on the stack, so that log lines
// and fatal stops never allocate.
constexpr size_t kPrintfStackFormat = 1024;

// Windows size prefixes in a printf format, rewritten to the forms glibc
// reads: "I64" -> "ll", "I32" -> "", "I" -> "z". glibc would take 'I' for its
// locale-digits flag and "64" for a width, and read the wrong argument.
class PrintfFormat {
 public:
  explicit PrintfFormat(const char *format) : text_(format) {
    if (format == nullptr || strchr(format, 'I') == nullptr) {
      return;
    }
    size_t len = strlen(format);
    char *out = stack_;
    if (len >= sizeof stack_) {
      heap_ = static_cast<char *>(malloc(len + 1));
      if (heap_ == nullptr) {
        text_ = nullptr;  // out of memory
        return;
      }
      out = heap_;
    }
    Rewrite(format, out);
    text_ = out;
  }
  ~PrintfFormat() { free(heap_); }
  PrintfFormat(const PrintfFormat &) = delete;
  PrintfFormat &operator=(const PrintfFormat &) = delete;

  const char *c_str() const { return text_; }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // The output is never longer than the input.
  static void Rewrite(const char *in, char *out) {
    while (*in != '\0') {
      if (*in != '%') {
        *out++ = *in++;
        continue;
      }
      *out++ = *in++;
      if (*in == '%') {
        *out++ = *in++;
        continue;
      }
      // Argument position, flags, width, precision: copied as they are.
      const char *q = in;
      while (IsDigit(*q)) q++;
      if (*q == '$') {
        while (in <= q) *out++ = *in++;
      }
      while (*in != '\0' && strchr("-+ #0'", *in) != nullptr) *out++ = *in++;
      while (IsDigit(*in) || *in == '*' || *in == '$') *out++ = *in++;
      if (*in == '.') {
        *out++ = *in++;
        while (IsDigit(*in) || *in == '*' || *in == '$') *out++ = *in++;
      }
      if (*in == 'I') {
        if (in[1] == '6' && in[2] == '4') {
          *out++ = 'l';
          *out++ = 'l';
          in += 3;
        } else if (in[1] == '3' && in[2] == '2') {
          in += 3;
        } else {
          *out++ = 'z';
          in += 1;
        }
      }
    }
    *out = '\0';
  }

  const char *text_;
  char stack_[kPrintfStackFormat];
  char *heap_ = nullptr;
};

}  // namespace

int VsnprintfWindows(char *buf, size_t size, const char *format, va_list args) {
  PrintfFormat fmt(format);
  if (fmt.c_str() == nullptr && format != nullptr) {
    return kPrintfOutOfMemory;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return vsnprintf(buf, size, fmt.c_str(), args);
#pragma GCC diagnostic pop
}

}  // namespace plat
