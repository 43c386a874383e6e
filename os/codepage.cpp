/*
 * Converts text between Windows code pages and UTF-16 in host byte order, and a zero destination
 * size means measure only. UTF-8 goes through the project's UTF-16 codec and CodePageFinish. Every
 * other code page is mapped to an iconv charset name by CodePageCharset and run through Convert.
 * MultiByteToUtf16 returns UTF-16 units, Utf16ToMultiByte returns bytes, and both return 0 with
 * the last error set on failure.
 */
#include "os/codepage.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "os/error.h"
#include "os/utf16.h"

namespace plat {

namespace {

struct CodePageName {
  uint32_t codePage;
  const char *charset;
};

// Windows code page numbers and their iconv names.
constexpr CodePageName kCodePageNames[] = {
    {437, "CP437"},          {737, "CP737"},          {775, "CP775"},
    {850, "CP850"},          {852, "CP852"},          {855, "CP855"},
    {857, "CP857"},          {860, "CP860"},          {861, "CP861"},
    {862, "CP862"},          {863, "CP863"},          {864, "CP864"},
    {865, "CP865"},          {866, "CP866"},          {869, "CP869"},
    {874, "CP874"},          {932, "CP932"},          {936, "CP936"},
    {949, "CP949"},          {950, "CP950"},          {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},      {1250, "WINDOWS-1250"},  {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"},  {1253, "WINDOWS-1253"},  {1254, "WINDOWS-1254"},
    {1255, "WINDOWS-1255"},  {1256, "WINDOWS-1256"},  {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"},  {12000, "UTF-32LE"},     {12001, "UTF-32BE"},
    {20127, "ASCII"},        {20866, "KOI8-R"},       {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},   {28592, "ISO-8859-2"},   {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},   {28595, "ISO-8859-5"},   {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},   {28598, "ISO-8859-8"},   {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},  {28605, "ISO-8859-15"},  {51932, "EUC-JP"},
    {54936, "GB18030"},      {65001, "UTF-8"},
};

constexpr const char *kUtf16Host = std::endian::native == std::endian::little ? "UTF-16LE"
                                                                              : "UTF-16BE";

// A linear search of the table; a number that is not listed becomes "CP<n>", so 1047 yields
// "CP1047", and iconv_open may refuse that name, which Convert reports as an invalid parameter.
std::string NumberedCharset(uint32_t codePage) {
  for (const auto &n : kCodePageNames) {
    if (n.codePage == codePage) return n.charset;
  }
  return "CP" + std::to_string(codePage);
}

// The ANSI or OEM charset: the variable's value, a name or a number.
std::string ConfiguredCharset(const char *variable, const char *fallback) {
  const char *v = getenv(variable);
  if (v == nullptr || *v == '\0') {
    return fallback;
  }
  char *end = nullptr;
  unsigned long n = strtoul(v, &end, 10);
  // Only a value that is all digits and above 1 counts as a number, so "1251" maps to
  // WINDOWS-1251, while "0", "1" and "1251x" pass through unchanged as charset names.
  if (*end == '\0' && n > 1 && n <= UINT32_MAX) {
    return NumberedCharset(static_cast<uint32_t>(n));
  }
  return v;
}

class Iconv {
 public:
  Iconv(const std::string &to, const std::string &from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv &) = delete;
  Iconv &operator=(const Iconv &) = delete;
  // iconv_open signals failure with (iconv_t)-1, so the destructor closes only a descriptor that
  // really opened.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

char16_t ReadUnit(const char *p) {
  char16_t u;
  // memcpy reads the unit without assuming alignment and in host order, which matches the
  // kUtf16Host source that the '?' replacement path sees.
  memcpy(&u, p, sizeof u);
  return u;
}

// Converts srcLength bytes; with dst NULL only counts. replaceUnmappable:
// the source is host UTF-16 and a character the target lacks becomes '?'.
// Returns the bytes produced, or 0 with the last error set.
size_t Convert(const std::string &to, const std::string &from, const char *src,
               size_t srcLength, char *dst, size_t dstLength, bool replaceUnmappable) {
  Iconv cd(to, from);
  if (!cd.ok()) {
    SetLastError(kErrInvalidParameter);
    return 0;
  }
  const bool counting = dst == nullptr;
  // In counting mode each pass overwrites this scratch buffer; only the running total is kept.
  char scratch[256];
  char *in = const_cast<char *>(src);
  size_t inLeft = srcLength;
  size_t total = 0;
  bool flushed = false;
  while (!flushed) {
    char *out = counting ? scratch : dst + total;
    size_t outRoom = counting ? sizeof scratch : dstLength - total;
    size_t outLeft = outRoom;
    size_t r;
    if (inLeft > 0) {
      r = iconv(cd.get(), &in, &inLeft, &out, &outLeft);
    } else {
      // Ends a stateful encoding's shift sequence.
      r = iconv(cd.get(), nullptr, nullptr, &out, &outLeft);
      // Flushing counts as done only on success, so in counting mode an E2BIG during the flush
      // loops once more with a fresh scratch buffer.
      flushed = r != static_cast<size_t>(-1);
    }
    // Added before the error check because iconv advances the output pointer past whatever it
    // converted before failing.
    total += outRoom - outLeft;
    if (r != static_cast<size_t>(-1)) {
      continue;
    }
    int err = errno;
    if (err == E2BIG) {
      // While counting, E2BIG only means scratch filled up, so the loop starts over with an empty
      // scratch.
      if (counting) continue;
      SetLastError(kErrInsufficientBuffer);
      return 0;
    }
    // At a character the target lacks, one '?' replaces the whole character: 2 bytes for a BMP
    // unit, 4 for a surrogate pair. A lone high or low surrogate leaves skip at 0 and falls
    // through to the error below.
    if (err == EILSEQ && replaceUnmappable && inLeft >= 2) {
      char16_t u = ReadUnit(in);
      size_t skip = 0;
      if (IsHighSurrogate(u)) {
        if (inLeft >= 4 && IsLowSurrogate(ReadUnit(in + 2))) skip = 4;
      } else if (!IsLowSurrogate(u)) {
        skip = 2;
      }
      if (skip != 0) {
        if (!counting) {
          // '?' bypasses iconv's output pointer, so its room has to be checked by hand.
          if (total >= dstLength) {
            SetLastError(kErrInsufficientBuffer);
            return 0;
          }
          dst[total] = '?';
        }
        total++;
        in += skip;
        inLeft -= skip;
        continue;
      }
    }
    // EILSEQ: invalid input; EINVAL: input ends inside a character.
    SetLastError(err == EILSEQ || err == EINVAL ? kErrNoUnicodeTranslation : ErrnoToWin(err));
    return 0;
  }
  // Input went in but no output bytes came out, so the call fails with 0 even though iconv
  // reported no error.
  if (total == 0) {
    // Only shift sequences, nothing the caller can see: treat as invalid.
    SetLastError(kErrNoUnicodeTranslation);
  }
  return total;
}

// UTF-8 through the project's own codec (utf16.h), which refuses bad input
// as iconv does: the bytes written (or needed, with dst NULL), or 0 with the
// last error set.
size_t CodePageFinish(const std::string &result, bool ok, char *dst, size_t dstLength) {
  if (!ok) {
    SetLastError(kErrNoUnicodeTranslation);
    return 0;
  }
  if (dst == nullptr) return result.size();
  if (result.size() > dstLength) {
    SetLastError(kErrInsufficientBuffer);
    return 0;
  }
  memcpy(dst, result.data(), result.size());
  return result.size();
}

}  // namespace

std::string CodePageCharset(uint32_t codePage) {
  switch (codePage) {
    case kCodePageAnsi: return ConfiguredCharset("RVX_ANSI_CODEPAGE", "WINDOWS-1252");
    case kCodePageOem: return ConfiguredCharset("RVX_OEM_CODEPAGE", "CP437");
    default: return NumberedCharset(codePage);
  }
}

size_t MultiByteToUtf16(uint32_t codePage, const char *src, size_t srcLength, char16_t *dst,
                        size_t dstCount) {
  if (src == nullptr || srcLength == 0) {
    SetLastError(kErrInvalidParameter);
    return 0;
  }
  // Clamps the byte capacity so that dstCount * 2 cannot overflow on a huge count.
  size_t dstBytes = dstCount > SIZE_MAX / 2 ? SIZE_MAX - 1 : dstCount * 2;
  if (codePage == kCodePageUtf8) {
    std::string le;
    bool ok = Utf16_Utf8ToLe(std::string_view(src, srcLength), Utf16BadInput::kFail, &le);
    if (std::endian::native != std::endian::little) {
      // The codec produces little-endian bytes; on a big-endian host each pair is swapped into
      // host order.
      for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
    }
    // CodePageFinish works in bytes; halving turns the byte count into UTF-16 units.
    return CodePageFinish(le, ok, dstCount == 0 ? nullptr : reinterpret_cast<char *>(dst),
                          dstBytes) / 2;
  }
  size_t n = Convert(kUtf16Host, CodePageCharset(codePage), src, srcLength,
                     dstCount == 0 ? nullptr : reinterpret_cast<char *>(dst), dstBytes, false);
  return n / 2;
}

size_t Utf16ToMultiByte(uint32_t codePage, const char16_t *src, size_t srcCount, char *dst,
                        size_t dstLength) {
  // The srcCount limit keeps the srcCount * 2 byte length below from overflowing.
  if (src == nullptr || srcCount == 0 || srcCount > SIZE_MAX / 2) {
    SetLastError(kErrInvalidParameter);
    return 0;
  }
  if (codePage == kCodePageUtf8) {
    std::string le;
    le.reserve(srcCount * 2);
    for (size_t i = 0; i < srcCount; ++i) {
      // Splits each host-order unit into low byte then high byte, so the codec gets little-endian
      // input on any host.
      le.push_back(static_cast<char>(src[i] & 0xFF));
      le.push_back(static_cast<char>(src[i] >> 8));
    }
    std::string utf8;
    bool ok = Utf16_LeToUtf8(le, Utf16BadInput::kFail, &utf8);
    // Unlike the iconv path there is no '?' replacement here; any bad UTF-16 fails the whole call.
    return CodePageFinish(utf8, ok, dstLength == 0 ? nullptr : dst, dstLength);
  }
  // Replacement is enabled only in this direction, where the source really is host UTF-16.
  return Convert(CodePageCharset(codePage), kUtf16Host, reinterpret_cast<const char *>(src),
                 srcCount * 2, dstLength == 0 ? nullptr : dst, dstLength, true);
}

}  // namespace plat
