// The UTF-16 codec (utf16.h).

#include "os/utf16.h"

#include <cstdint>

#include "os/byteOrder.h"

namespace plat {
namespace {

// U+FFFD stands for each unit or byte that a kReplace or kEscape policy cannot carry over.
constexpr uint32_t kReplacement = 0xFFFD;

// Covers both halves: high surrogates D800–DBFF and low ones DC00–DFFF.
bool Utf16IsSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Appends one 16-bit unit low byte first, as UTF-16LE needs; unit must fit in 16 bits.
void Utf16PutUnit(std::string *out, uint32_t unit) {
  out->push_back(static_cast<char>(unit & 0xFF));
  out->push_back(static_cast<char>(unit >> 8));
}

// Expects cp at most 0x10FFFF; e.g. U+00E9 takes the two-byte branch and gives 0xC3, 0xA9.
void Utf16PutUtf8(std::string *out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code point of the UTF-8 sequence at text[i] and its length; 0 when
// the byte there starts no valid, complete sequence.
size_t Utf16ReadUtf8(std::string_view text, size_t i, uint32_t *cp) {
  uint8_t c = static_cast<uint8_t>(text[i]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0                ? 4
                                                   : 0;
  // A lead byte whose sequence would run past the end of text counts as bad; i must be below
  // text.size().
  if (len == 0 || len > text.size() - i) return 0;
  if (len == 1) {
    *cp = c;
    return 1;
  }
  // Keeps only the payload bits of the lead byte: 0x7F >> len is 0x1F, 0x0F or 0x07 for two, three
  // or four bytes.
  uint32_t v = c & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) {
    uint8_t t = static_cast<uint8_t>(text[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    v = v << 6 | (t & 0x3F);
  }
  // Overlong forms, encoded surrogates and values past U+10FFFF are not UTF-8.
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by len. For example, C0 80 decodes to 0, which is below 0x80 and refused; lead
  // bytes F5–F7 pass the length test but exceed 0x10FFFF here.
  if (v < kMin[len] || v > 0x10FFFF || Utf16IsSurrogate(v)) return 0;
  *cp = v;
  return len;
}

}  // namespace

bool Utf16_LeToUtf8(std::string_view bytes, Utf16BadInput policy, std::string *out) {
  out->clear();
  // An odd byte count is accepted only by kReplace, which adds one U+FFFD for the last byte at the
  // end.
  if (bytes.size() % 2 != 0 && policy != Utf16BadInput::kReplace) return false;
  const size_t n = bytes.size() / 2;
  auto unit = [&](size_t k) -> uint32_t {
    return Endian_LoadLE16(reinterpret_cast<const uint8_t *>(bytes.data()) + 2 * k);
  };
  for (size_t k = 0; k < n; ++k) {
    uint32_t cp = unit(k);
    // A high surrogate followed by a low one forms a pair. For example, D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and k then skips the low unit.
    if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 &&
        unit(k + 1) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
      ++k;
    } else if (Utf16IsSurrogate(cp)) {
      if (policy == Utf16BadInput::kFail) {
        out->clear();
        return false;
      }
      // Only DC80–DCFF can come from the encoder's escaping, since bytes below 0x80 always decode;
      // each goes back out as the raw byte, so the result need not be UTF-8.
      if (policy == Utf16BadInput::kEscape && cp >= 0xDC80 && cp <= 0xDCFF) {
        out->push_back(static_cast<char>(cp & 0xFF));  // an escaped byte
        continue;
      }
      cp = kReplacement;
    }
    Utf16PutUtf8(out, cp);
  }
  if (bytes.size() % 2 != 0) Utf16PutUtf8(out, kReplacement);  // kReplace only
  return true;
}

bool Utf16_Utf8ToLe(std::string_view text, Utf16BadInput policy, std::string *out) {
  out->clear();
  // Two output bytes per input byte always suffice: one to three UTF-8 bytes make one unit, and
  // four make two.
  out->reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = Utf16ReadUtf8(text, i, &cp);
    if (len == 0) {
      if (policy == Utf16BadInput::kFail) {
        out->clear();
        return false;
      }
      uint8_t c = static_cast<uint8_t>(text[i]);
      // Bad bytes are always 0x80 or above, so escapes land in DC80–DCFF, exactly the range the
      // decoder turns back into bytes.
      Utf16PutUnit(out, policy == Utf16BadInput::kEscape ? (0xDC00 | c) : kReplacement);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Example: U+1F600 minus 0x10000 is 0xF600, giving D800 | 0x3D = D83D and DC00 | 0x200 =
      // DE00.
      Utf16PutUnit(out, 0xD800 | (cp >> 10));
      Utf16PutUnit(out, 0xDC00 | (cp & 0x3FF));
    } else {
      Utf16PutUnit(out, cp);
    }
    i += len;
  }
  return true;
}

}  // namespace plat
