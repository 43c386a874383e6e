#include "os/msgformat.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/codepage.h"
#include "os/error.h"

namespace plat {

namespace {

constexpr int kMaxInsert = 99;

// How an insert's argument is read from the va_list. Inserts of the same
// number must agree on it; signedness does not matter to va_arg.
enum class ArgKind : uint8_t {
  kNone,       // not referenced: read as one pointer-sized slot
  kInt,        // int, and what promotes to it (char, short, char16_t)
  kLong,       // long
  kLongLong,   // long long ("ll", "I64")
  kIntMax,     // intmax_t ("j")
  kSize,       // size_t ("z", "I")
  kPtrDiff,    // ptrdiff_t ("t")
  kPointer,    // void * ("p")
  kString,     // const char *
  kWideString  // const char16_t *
};

union ArgValue {
  long long i;
  intmax_t m;
  const void *p;
};

enum class Size : uint8_t { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kI32 };

struct Insert {
  int number;
  std::string flags;  // flags, width and precision as written
  Size size;
  char letter;        // d i u x X o c p s, or 'S'/'C' for wide text
  ArgKind kind;
};

struct Piece {
  std::string text;  // literal text, used when insert < 0
  int insert = -1;   // index into the insert list
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses "flags width .precision size letter" of one insert (spec not
// terminated). Returns false for anything else.
bool ParseSpec(const char *spec, size_t len, Insert *ins) {
  size_t i = 0;
  while (i < len && strchr("-+ #0", spec[i]) != nullptr) i++;
  while (i < len && IsDigit(spec[i])) i++;
  if (i < len && spec[i] == '.') {
    i++;
    while (i < len && IsDigit(spec[i])) i++;
  }
  ins->flags.assign(spec, i);
  const char *s = spec + i;
  size_t rest = len - i;
  auto starts = [&](const char *p) {
    size_t n = strlen(p);
    return rest >= n && memcmp(s, p, n) == 0 ? n : 0;
  };
  size_t n;
  Size size = Size::kNone;
  bool wide = false;
  bool narrow = false;
  if ((n = starts("I64")) != 0) {
    size = Size::kLL;
  } else if ((n = starts("I32")) != 0) {
    size = Size::kI32;
  } else if ((n = starts("I")) != 0) {
    size = Size::kZ;
  } else if ((n = starts("hh")) != 0) {
    size = Size::kHH;
  } else if ((n = starts("h")) != 0) {
    size = Size::kH;
    narrow = true;
  } else if ((n = starts("ll")) != 0) {
    size = Size::kLL;
  } else if ((n = starts("l")) != 0) {
    size = Size::kL;
    wide = true;
  } else if ((n = starts("w")) != 0) {
    wide = true;
  } else if ((n = starts("j")) != 0) {
    size = Size::kJ;
  } else if ((n = starts("z")) != 0) {
    size = Size::kZ;
  } else if ((n = starts("t")) != 0) {
    size = Size::kT;
  }
  s += n;
  rest -= n;
  if (rest != 1) {
    return false;
  }
  char letter = *s;
  ins->size = size;
  switch (letter) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
      if (wide && size != Size::kL) return false;  // "w" is for text only
      ins->letter = letter;
      switch (size) {
        case Size::kNone: case Size::kHH: case Size::kH: case Size::kI32:
          ins->kind = ArgKind::kInt; break;
        case Size::kL: ins->kind = ArgKind::kLong; break;
        case Size::kLL: ins->kind = ArgKind::kLongLong; break;
        case Size::kJ: ins->kind = ArgKind::kIntMax; break;
        case Size::kZ: ins->kind = ArgKind::kSize; break;
        case Size::kT: ins->kind = ArgKind::kPtrDiff; break;
      }
      return true;
    case 'c': case 'C': case 's': case 'S': {
      if (size != Size::kNone && size != Size::kH && size != Size::kL) return false;
      if (letter == 'c' && !wide) {
        ins->kind = ArgKind::kInt;
        ins->letter = 'c';
        return true;
      }
      // As in the Windows formatter: 'S' and 'C' are wide unless 'h' says
      // narrow; 'l' and 'w' make 's' and 'c' wide.
      bool isWide = wide || ((letter == 'S' || letter == 'C') && !narrow);
      bool isChar = letter == 'c' || letter == 'C';
      ins->size = Size::kNone;
      if (isChar) {
        ins->kind = ArgKind::kInt;
        ins->letter = isWide ? 'C' : 'c';
      } else {
        ins->kind = isWide ? ArgKind::kWideString : ArgKind::kString;
        ins->letter = isWide ? 'S' : 's';
      }
      return true;
    }
    case 'p':
      if (size != Size::kNone) return false;
      ins->letter = 'p';
      ins->kind = ArgKind::kPointer;
      return true;
    default:
      return false;
  }
}

const char *SizeText(Size size) {
  switch (size) {
    case Size::kHH: return "hh";
    case Size::kH: return "h";
    case Size::kL: return "l";
    case Size::kLL: return "ll";
    case Size::kJ: return "j";
    case Size::kZ: return "z";
    case Size::kT: return "t";
    case Size::kNone: case Size::kI32: return "";
  }
  return "";
}

// Splits the format into literal pieces and inserts. false: bad format.
bool ParseFormat(const char *format, std::vector<Piece> *pieces, std::vector<Insert> *inserts) {
  std::string text;
  auto flush = [&] {
    if (!text.empty()) {
      pieces->push_back(Piece{std::move(text), -1});
      text.clear();
    }
  };
  const char *p = format;
  while (*p != '\0') {
    char c = *p;
    if (c == '\n') {
      text += "\r\n";
      p++;
      continue;
    }
    if (c == '\r' && p[1] == '\n') {
      text += "\r\n";
      p += 2;
      continue;
    }
    if (c != '%') {
      text += c;
      p++;
      continue;
    }
    char e = p[1];
    if (e >= '1' && e <= '9') {
      int number = e - '0';
      p += 2;
      if (IsDigit(*p)) {
        number = number * 10 + (*p - '0');
        p++;
      }
      Insert ins{number, "", Size::kNone, 's', ArgKind::kString};
      if (*p == '!') {
        const char *spec = p + 1;
        const char *end = strchr(spec, '!');
        if (end == nullptr || !ParseSpec(spec, static_cast<size_t>(end - spec), &ins)) {
          return false;
        }
        p = end + 1;
      }
      flush();
      inserts->push_back(std::move(ins));
      pieces->push_back(Piece{"", static_cast<int>(inserts->size() - 1)});
      continue;
    }
    switch (e) {
      case '0': flush(); return true;  // the text ends here
      case '%': text += '%'; break;
      case 'n': text += "\r\n"; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case '.': text += '.'; break;
      case '!': text += '!'; break;
      case ' ': text += ' '; break;
      default: return false;
    }
    p += 2;
  }
  flush();
  return true;
}

// Appends the text of one insert. false with the last error set.
bool FormatInsert(const Insert &ins, const ArgValue &v, std::string *out) {
  std::string spec = "%" + ins.flags;
  std::string narrowed;
  const char *str = nullptr;
  switch (ins.letter) {
    case 's':
      str = v.p != nullptr ? static_cast<const char *>(v.p) : "(null)";
      spec += 's';
      break;
    case 'S':
    case 'C': {
      // Wide text comes out in the ANSI code page, as from the ANSI
      // formatter.
      char16_t one[1];
      const char16_t *w;
      size_t count;
      if (ins.letter == 'C') {
        one[0] = static_cast<char16_t>(v.i);
        w = one;
        count = 1;
      } else if (v.p == nullptr) {
        w = u"(null)";
        count = 6;
      } else {
        w = static_cast<const char16_t *>(v.p);
        count = 0;
        while (w[count] != 0) count++;
      }
      if (count > 0) {
        size_t need = Utf16ToMultiByte(kCodePageAnsi, w, count, nullptr, 0);
        if (need == 0) return false;  // last error set by the conversion
        narrowed.resize(need);
        if (Utf16ToMultiByte(kCodePageAnsi, w, count, narrowed.data(), need) != need) {
          return false;
        }
      }
      // One character may take several bytes in the code page, so a wide
      // character is printed as a (short) text too.
      spec += 's';
      str = narrowed.c_str();
      break;
    }
    default:
      spec += SizeText(ins.size);
      spec += ins.letter;
      break;
  }
  char small[128];
  int n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  auto run = [&](char *buf, size_t size) {
    if (str != nullptr) return snprintf(buf, size, spec.c_str(), str);
    switch (ins.kind) {
      case ArgKind::kInt: return snprintf(buf, size, spec.c_str(), static_cast<int>(v.i));
      case ArgKind::kLong: return snprintf(buf, size, spec.c_str(), static_cast<long>(v.i));
      case ArgKind::kLongLong: return snprintf(buf, size, spec.c_str(), v.i);
      case ArgKind::kIntMax: return snprintf(buf, size, spec.c_str(), v.m);
      case ArgKind::kSize: return snprintf(buf, size, spec.c_str(), static_cast<size_t>(v.i));
      case ArgKind::kPtrDiff: return snprintf(buf, size, spec.c_str(), static_cast<ptrdiff_t>(v.i));
      case ArgKind::kPointer: return snprintf(buf, size, spec.c_str(), v.p);
      default: return -1;
    }
  };
#pragma GCC diagnostic pop
  n = run(small, sizeof small);
  if (n < 0) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
    return true;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  if (run(big.data(), big.size()) != n) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  out->append(big.data(), static_cast<size_t>(n));
  return true;
}

size_t Fail(uint32_t error, char **out) {
  *out = nullptr;
  SetLastError(error);
  return 0;
}

}  // namespace

size_t FormatMessageFromString(const char *format, va_list args, char **out) {
  *out = nullptr;
  if (format == nullptr) {
    return Fail(kErrInvalidParameter, out);
  }
  try {
    std::vector<Piece> pieces;
    std::vector<Insert> inserts;
    if (!ParseFormat(format, &pieces, &inserts)) {
      return Fail(kErrInvalidParameter, out);
    }
    // Each number's argument type first, then one pass over the list in
    // number order: the list can be read only once.
    ArgKind kinds[kMaxInsert + 1] = {};
    int highest = 0;
    for (const Insert &ins : inserts) {
      ArgKind &k = kinds[ins.number];
      if (k != ArgKind::kNone && k != ins.kind) {
        return Fail(kErrInvalidParameter, out);
      }
      k = ins.kind;
      if (ins.number > highest) highest = ins.number;
    }
    ArgValue values[kMaxInsert + 1] = {};
    if (highest > 0) {
      va_list ap;
      va_copy(ap, args);
      for (int i = 1; i <= highest; i++) {
        switch (kinds[i]) {
          case ArgKind::kInt: values[i].i = va_arg(ap, int); break;
          case ArgKind::kLong: values[i].i = va_arg(ap, long); break;
          case ArgKind::kLongLong: values[i].i = va_arg(ap, long long); break;
          case ArgKind::kIntMax: values[i].m = va_arg(ap, intmax_t); break;
          case ArgKind::kSize: values[i].i = static_cast<long long>(va_arg(ap, size_t)); break;
          case ArgKind::kPtrDiff: values[i].i = va_arg(ap, ptrdiff_t); break;
          case ArgKind::kNone:
          case ArgKind::kPointer:
          case ArgKind::kString:
          case ArgKind::kWideString: values[i].p = va_arg(ap, const void *); break;
        }
      }
      va_end(ap);
    }
    std::string text;
    for (const Piece &piece : pieces) {
      if (piece.insert < 0) {
        text += piece.text;
      } else {
        const Insert &ins = inserts[static_cast<size_t>(piece.insert)];
        if (!FormatInsert(ins, values[ins.number], &text)) {
          return Fail(GetLastError(), out);
        }
      }
    }
    if (text.empty()) {
      SetLastError(kErrSuccess);
      return 0;
    }
    auto *result = static_cast<char *>(malloc(text.size() + 1));
    if (result == nullptr) {
      return Fail(kErrNotEnoughMemory, out);
    }
    memcpy(result, text.c_str(), text.size() + 1);
    *out = result;
    return text.size();
  } catch (const std::bad_alloc &) {
    return Fail(kErrNotEnoughMemory, out);
  } catch (const std::length_error &) {
    return Fail(kErrNotEnoughMemory, out);
  }
}

}  // namespace plat
