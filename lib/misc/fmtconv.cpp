/*
 * Turns a printf format into the message formatter's numbered form. FmtConv_Parse splits the
 * format into literal text runs and conversions, and hands each piece in order to two callbacks
 * that share one data pointer. FmtConv_Convert passes FmtConvAppendText and FmtConvAppendArg,
 * which write into a DynBuf, then terminates and trims the buffer and gives its memory to the
 * caller. A format must number all its conversions ("%2$d") or none ("%d"); a mix is malformed,
 * and unnumbered conversions are numbered 1, 2, 3 in the order they appear.
 */
#include "lib/misc/fmtconv.h"

#include <cstdint>
#include <cstring>

#include "lib/misc/dynbuf.h"

namespace {

bool FmtConvIsConversionLetter(char c) {
  // The NUL test is needed because strchr also finds the terminator, which would make the end of
  // the format count as a conversion letter.
  return c != '\0' && strchr("ACEFGSXacdefginopsux", c) != nullptr;
}

bool FmtConvIsDigit(char c) { return c >= '0' && c <= '9'; }

// Empty runs are not passed on, and any non-negative callback result is reported as 0.
int FmtConvEmitText(FmtConvTextFn textFn, void *data, const char *start, const char *end) {
  if (end == start) {
    return 0;
  }
  int r = textFn(data, start, static_cast<size_t>(end - start));
  return r < 0 ? r : 0;
}

// The message formatter numbers inserts 1 to 99.
constexpr size_t kFmtConvMaxNumberDigits = 2;

}  // namespace

int FmtConv_Parse(FmtConvTextFn textFn, FmtConvArgFn argFn, void *data, const char *format) {
  // The first conversion fixes kind, and every later conversion must use the same style.
  enum class Kind { kUnknown, kNumbered, kSequential } kind = Kind::kUnknown;
  unsigned sequence = 0;
  const char *textStart = format;
  const char *p = format;
  while (*p != '\0') {
    if (*p != '%') {
      p++;
      continue;
    }
    if (p[1] == '%') {
      // The text up to the first '%'; the second starts the next run, so
      // a literal '%' reaches the text callback.
      int r = FmtConvEmitText(textFn, data, textStart, p);
      if (r < 0) return r;
      textStart = p + 1;
      p += 2;
      continue;
    }
    const char *q = p + 1;
    const char *number = nullptr;
    size_t numberLength = 0;
    char sequenceText[16];
    // A leading digit 1-9 starts an explicit argument number, which must end in '$'. A '0' is read
    // as a flag instead, so "%05d" counts as sequential.
    if (*q >= '1' && *q <= '9') {
      number = q;
      while (FmtConvIsDigit(*q)) q++;
      if (*q != '$') {
        return kFmtConvMalformed;
      }
      numberLength = static_cast<size_t>(q - number);
      q++;
      if (kind == Kind::kSequential) {
        return kFmtConvMalformed;
      }
      kind = Kind::kNumbered;
    } else {
      if (kind == Kind::kNumbered) {
        return kFmtConvMalformed;
      }
      kind = Kind::kSequential;
      // Sequential conversions get their number here; the third "%s", for example, gets the text
      // "3".
      sequence++;
      // Decimal of an unsigned: never more than 10 digits.
      size_t n = 0;
      char rev[16];
      unsigned v = sequence;
      // Digits come out lowest first, so they are reversed into sequenceText: 12 gives rev "21",
      // then "12".
      do {
        rev[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      for (size_t i = 0; i < n; i++) sequenceText[i] = rev[n - 1 - i];
      number = sequenceText;
      numberLength = n;
    }
    const char *spec = q;
    while (*q != '\0' && !FmtConvIsConversionLetter(*q)) q++;
    if (*q == '\0') {
      return kFmtConvMalformed;
    }
    q++;
    // Text before the '%' is flushed first, so the callbacks receive the pieces in their order in
    // the format.
    int r = FmtConvEmitText(textFn, data, textStart, p);
    if (r < 0) return r;
    r = argFn(data, number, numberLength, spec, static_cast<size_t>(q - spec));
    if (r < 0) return r;
    p = q;
    textStart = q;
  }
  // This passes on the trailing run after the last conversion, or the whole format when it has
  // none.
  return FmtConvEmitText(textFn, data, textStart, p);
}

int FmtConvAppendText(void *data, const char *text, size_t length) {
  auto *buf = static_cast<DynBuf *>(data);
  const char *end = text + length;
  while (text < end) {
    const char *pct = static_cast<const char *>(memchr(text, '%', static_cast<size_t>(end - text)));
    // Each run ends just after a '%', which then gets a second '%': "5%" is written as "5%%".
    const char *runEnd = pct == nullptr ? end : pct + 1;
    if (!DynBuf_Append(buf, text, static_cast<size_t>(runEnd - text))) {
      return kFmtConvNoMemory;
    }
    // The formatter reads "%%" as one '%'.
    if (pct != nullptr && !DynBuf_Append(buf, "%", 1)) {
      return kFmtConvNoMemory;
    }
    text = runEnd;
  }
  return 0;
}

int FmtConvAppendArg(void *data, const char *number, size_t numberLength, const char *spec,
                     size_t specLength) {
  auto *buf = static_cast<DynBuf *>(data);
  if (specLength == 0) {
    return kFmtConvMalformed;
  }
  // The last byte is the conversion letter that the parse stopped at.
  char letter = spec[specLength - 1];
  // Floating point has no place in the formatter's inserts, and "%n" would
  // write through an argument.
  if (strchr("aAeEfFgGn", letter) != nullptr) {
    return kFmtConvUnsupported;
  }
  size_t bodyLength = specLength - 1;
  if (memchr(spec, '*', bodyLength) != nullptr) {
    return kFmtConvUnsupported;
  }
  // Only printf's flags, width, precision and sizes may stand before the
  // letter; anything else (a '!' above all) would break the insert apart.
  for (size_t i = 0; i < bodyLength; i++) {
    // strchr finds the terminator for '\0', hence the second test.
    if (strchr("-+ #0123456789.hlLjztI", spec[i]) == nullptr || spec[i] == '\0') {
      return kFmtConvMalformed;
    }
  }
  // Numbers of more than two digits, such as a 100th sequential argument, are refused.
  if (numberLength == 0 || numberLength > kFmtConvMaxNumberDigits) {
    return kFmtConvMalformed;
  }
  bool ok = DynBuf_Append(buf, "%", 1) && DynBuf_Append(buf, number, numberLength) &&
            DynBuf_Append(buf, "!", 1);
  // A trailing 'L' size becomes "I64", so spec "Lx" with number 3 is written "%3!I64x!", and "d"
  // with number 1 is written "%1!d!".
  if (ok && bodyLength > 0 && spec[bodyLength - 1] == 'L') {
    ok = DynBuf_Append(buf, spec, bodyLength - 1) && DynBuf_Append(buf, "I64", 3);
  } else if (ok) {
    ok = DynBuf_Append(buf, spec, bodyLength);
  }
  ok = ok && DynBuf_Append(buf, &letter, 1) && DynBuf_Append(buf, "!", 1);
  return ok ? 0 : kFmtConvNoMemory;
}

int FmtConv_Convert(const char *format, char **out) {
  *out = nullptr;
  DynBuf buf;
  DynBuf_Init(&buf);
  int r = FmtConv_Parse(FmtConvAppendText, FmtConvAppendArg, &buf, format);
  // The terminating NUL is appended inside the buffer, so the text handed out is a C string.
  if (r == 0 && !DynBuf_Append(&buf, "", 1)) {
    r = kFmtConvNoMemory;
  }
  if (r < 0) {
    DynBuf_Destroy(&buf);
    return r;
  }
  // A failed trim only leaves spare room behind the text.
  (void)DynBuf_Trim(&buf);
  *out = static_cast<char *>(DynBuf_Get(&buf));
  return 0;
}
