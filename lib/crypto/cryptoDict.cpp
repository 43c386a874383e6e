/*
 * Keeps a singly linked list of heap strings, as name and value pairs, and wipes every string and
 * node before freeing it. In text form each pair is written as name=value, with pairs split by ':'
 * or newlines and special bytes written as %hh. FromString creates a dictionary and feeds Parse,
 * which calls ParsePair, Unescape and then SetOwned. ToString first counts with Escape given a
 * null output, then fills one buffer. Allocation failures set a sticky error flag that callers
 * read through HasError.
 */
#include "lib/crypto/cryptoDict.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/cryptoHash.h"
#include "lib/misc/base64.h"
#include "lib/public/memwipe.h"
#include "lib/log/log.h"

const char kCryptoDictMissing[] = "";

namespace {

// These bytes are written as %hh so that the text splits cleanly on ':', '=' and line ends. For
// example, ':' (0x3A) becomes "%3a".
bool CryptoDictNeedsEscape(uint8_t c) {
  return c < 0x20 || c > 0x7E || c == '%' || c == ':' || c == '=';
}

int CryptoDictHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only strlen bytes are wiped, and a null pointer is ignored.
void CryptoDictFreeString(char *s) {
  if (s != nullptr) {
    Mem_WipeFree(s, strlen(s));
  }
}

// Returns nullptr when allocation fails, and every caller checks for it.
char *CryptoDictCopy(const char *s) {
  size_t n = strlen(s);
  auto *copy = static_cast<char *>(malloc(n + 1));
  if (copy != nullptr) {
    memcpy(copy, s, n + 1);
  }
  return copy;
}

// A linear scan that returns the first match. SetOwned replaces the value of an existing name, so
// each name appears once.
CryptoDictPair *CryptoDictFind(const CryptoDict *dict, const char *name) {
  for (CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
    if (strcmp(p->name, name) == 0) {
      return p;
    }
  }
  return nullptr;
}

// Reads an unsigned number of one base from [s, end): every character must be
// a digit of that base and the value must fit in 32 bits.
bool CryptoDictReadDigits(const char *s, const char *end, int base, uint32_t *out) {
  if (s == end) {
    return false;
  }
  // Because the value never exceeds UINT32_MAX before the next step, v*16+15 still fits in 64
  // bits. As an example, "4294967296" fails on its last digit.
  uint64_t v = 0;
  for (; s < end; s++) {
    int d = CryptoDictHexValue(*s);
    if (d < 0 || d >= base) {
      return false;
    }
    v = v * base + d;
    if (v > UINT32_MAX) {
      return false;
    }
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// C notation without sign or blanks: 0x hex, leading 0 octal (when allowed),
// otherwise decimal.
bool CryptoDictParseNumber(const char *text, bool allowOctal, uint32_t *out) {
  const char *end = text + strlen(text);
  // If nothing follows "0x", the range is empty and the read is refused.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return CryptoDictReadDigits(text + 2, end, 16, out);
  }
  // A lone "0" is read as decimal. "010" is octal 8 when octal is allowed and refused otherwise.
  if (text[0] == '0' && text[1] != '\0') {
    return allowOctal && CryptoDictReadDigits(text + 1, end, 8, out);
  }
  return CryptoDictReadDigits(text, end, 10, out);
}

}  // namespace

// ---- Dictionary ----------------------------------------------------------------

CryptoResult CryptoDict_Create(CryptoDict **dict) {
  *dict = static_cast<CryptoDict *>(calloc(1, sizeof(CryptoDict)));
  // calloc leaves the list empty and the error flag clear.
  return *dict != nullptr ? kCryptoSuccess : kCryptoMem;
}

void CryptoDict_Free(CryptoDict *dict) {
  if (dict == nullptr) {
    return;
  }
  CryptoDictPair *p = dict->first;
  while (p != nullptr) {
    CryptoDictPair *next = p->next;
    CryptoDictFreeString(p->name);
    CryptoDictFreeString(p->value);
    Mem_Wipe(p, sizeof *p);
    free(p);
    p = next;
  }
  Mem_Wipe(dict, sizeof *dict);
  free(dict);
}

const char *CryptoDict_Get(const CryptoDict *dict, const char *name) {
  CryptoDictPair *p = CryptoDictFind(dict, name);
  // A name that is not present gives the kCryptoDictMissing sentinel, which callers test with
  // CryptoDict_IsMissing.
  return p != nullptr ? p->value : kCryptoDictMissing;
}

CryptoResult CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8_t **bytes,
                                  uint32_t *size) {
  *bytes = nullptr;
  *size = 0;
  const char *value = CryptoDict_Get(dict, name);
  if (CryptoDict_IsMissing(value)) {
    return kCryptoName;
  }
  uint8_t *buf = nullptr;
  size_t decoded = 0;
  // The size check keeps the decoded length within *size. On failure the partial buffer is wiped.
  if (!Base64_EasyDecode(value, &buf, &decoded) || decoded > UINT32_MAX) {
    Log_Info("base-64 decoding failed\n");
    if (buf != nullptr) Mem_WipeFree(buf, decoded);
    return kCryptoFailed;
  }
  *bytes = buf;
  *size = static_cast<uint32_t>(decoded);
  return kCryptoSuccess;
}

namespace {

// The named value as a number (see CryptoDictParseNumber); *text is the
// value for the caller's messages.
CryptoResult CryptoDictGetUnsigned(const CryptoDict *dict, const char *name, bool allowOctal,
                                   uint32_t *number, const char **text) {
  *number = 0;
  *text = CryptoDict_Get(dict, name);
  if (CryptoDict_IsMissing(*text)) {
    return kCryptoName;
  }
  return CryptoDictParseNumber(*text, allowOctal, number) ? kCryptoSuccess : kCryptoFailed;
}

}  // namespace

CryptoResult CryptoDict_GetNumber(const CryptoDict *dict, const char *name, uint32_t *number) {
  const char *text = nullptr;
  // Octal is allowed here, so "0x10", "020" and "16" all give 16.
  CryptoResult r = CryptoDictGetUnsigned(dict, name, true, number, &text);
  if (r != kCryptoSuccess) {
    *number = 0;
  }
  return r;
}

CryptoResult CryptoDict_GetRounds(const CryptoDict *dict, const char *name, int32_t *rounds) {
  *rounds = 0;
  uint32_t v = 0;
  const char *text = nullptr;
  CryptoResult r = CryptoDictGetUnsigned(dict, name, false, &v, &text);
  if (r == kCryptoName) {
    return r;
  }
  // Only decimal or hex is accepted, in the range 1 to kCryptoPbkdf2MaxRounds. A missing name
  // returns kCryptoName above without writing to the log.
  if (r != kCryptoSuccess || v < 1 || v > static_cast<uint32_t>(kCryptoPbkdf2MaxRounds)) {
    Log_Info("crypto: key derivation round count '%s' refused (1 to %d allowed)\n", text,
             kCryptoPbkdf2MaxRounds);
    return kCryptoFailed;
  }
  *rounds = static_cast<int32_t>(v);
  return kCryptoSuccess;
}

// The dictionary takes both strings only on success. When the name is already present, the old
// name and value are freed and the new ones stored. When malloc fails, the caller still owns the
// strings and must free them. New pairs go at the tail, so ToString keeps the order of first
// insertion.
CryptoResult CryptoDict_SetOwned(CryptoDict *dict, char *name, char *value) {
  CryptoDictPair *p = CryptoDictFind(dict, name);
  if (p != nullptr) {
    CryptoDictFreeString(p->name);
    CryptoDictFreeString(p->value);
    p->name = name;
    p->value = value;
    return kCryptoSuccess;
  }
  p = static_cast<CryptoDictPair *>(malloc(sizeof(CryptoDictPair)));
  if (p == nullptr) {
    dict->error = 1;
    return kCryptoMem;
  }
  p->next = nullptr;
  p->name = name;
  p->value = value;
  CryptoDictPair **tail = &dict->first;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
  }
  *tail = p;
  return kCryptoSuccess;
}

CryptoResult CryptoDict_Set(CryptoDict *dict, const char *name, const char *value) {
  char *n = CryptoDictCopy(name);
  // The value is copied only after the name copy succeeds. On any failure both copies are freed,
  // since CryptoDictFreeString ignores null, and the error flag is set.
  char *v = n != nullptr ? CryptoDictCopy(value) : nullptr;
  CryptoResult r = v != nullptr ? CryptoDict_SetOwned(dict, n, v) : kCryptoMem;
  if (r != kCryptoSuccess) {
    dict->error = 1;
    CryptoDictFreeString(n);
    CryptoDictFreeString(v);
  }
  return r;
}

CryptoResult CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8_t *bytes,
                                  uint32_t size) {
  // SIZE_MAX means the input can't be encoded. The text is wiped after CryptoDict_Set has copied
  // it.
  size_t needed = Base64_EncodedLength(bytes, size);
  if (needed == SIZE_MAX) {
    Log_Info("base-64 encoding failed\n");
    return kCryptoFailed;
  }
  auto *text = static_cast<char *>(malloc(needed));
  if (text == nullptr) {
    dict->error = 1;
    return kCryptoMem;
  }
  size_t length = 0;
  CryptoResult r;
  if (!Base64_Encode(bytes, size, text, needed, &length)) {
    Log_Info("base-64 encoding failed\n");
    r = kCryptoFailed;
  } else {
    r = CryptoDict_Set(dict, name, text);
  }
  Mem_WipeFree(text, needed);
  return r;
}

CryptoResult CryptoDict_SetNumber(CryptoDict *dict, const char *name, uint32_t number) {
  char text[24];
  // A 32-bit number has at most 10 digits, so 24 bytes always suffice.
  snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
  return CryptoDict_Set(dict, name, text);
}

bool CryptoDict_HasError(const CryptoDict *dict) { return dict->error != 0; }

// ---- Text form ------------------------------------------------------------------

size_t CryptoDict_Escape(const char *in, size_t size, char *out) {
  // With a null out, only the length is counted, which is how ToString sizes its buffer. Hex
  // digits are written in lowercase.
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < size; i++) {
    auto c = static_cast<uint8_t>(in[i]);
    if (CryptoDictNeedsEscape(c)) {
      if (out != nullptr) {
        out[n] = '%';
        out[n + 1] = kHex[c >> 4];
        out[n + 2] = kHex[c & 0xF];
      }
      n += 3;
    } else {
      if (out != nullptr) {
        out[n] = static_cast<char>(c);
      }
      n++;
    }
  }
  return n;
}

size_t CryptoDict_Unescape(const char *in, size_t size, char *out) {
  size_t n = 0;
  for (size_t i = 0; i < size; i++) {
    int hi, lo;
    // A '%' without two hex digits after it is copied unchanged. The output is never longer than
    // size, so out needs size+1 bytes for the terminator.
    if (in[i] == '%' && i + 2 < size && (hi = CryptoDictHexValue(in[i + 1])) >= 0 &&
        (lo = CryptoDictHexValue(in[i + 2])) >= 0) {
      out[n++] = static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out[n++] = in[i];
    }
  }
  out[n] = '\0';
  return n;
}

CryptoResult CryptoDict_ParsePair(CryptoDict *dict, const char *piece, uint32_t length) {
  // Only the first '=' splits the piece. With no '=', the whole piece is the name and the value is
  // empty.
  const char *eq = static_cast<const char *>(memchr(piece, '=', length));
  size_t nameSize = eq != nullptr ? static_cast<size_t>(eq - piece) : length;
  size_t valueSize = eq != nullptr ? length - nameSize - 1 : 0;
  auto *name = static_cast<char *>(malloc(nameSize + 1));
  auto *value = static_cast<char *>(malloc(valueSize + 1));
  if (name == nullptr || value == nullptr) {
    free(name);
    free(value);
    dict->error = 1;
    return kCryptoMem;
  }
  CryptoDict_Unescape(piece, nameSize, name);
  // When there is no '=', valueSize is 0, so nothing is read from piece for the value.
  CryptoDict_Unescape(eq != nullptr ? eq + 1 : piece, valueSize, value);
  CryptoResult r = CryptoDict_SetOwned(dict, name, value);
  if (r != kCryptoSuccess) {
    CryptoDictFreeString(name);
    CryptoDictFreeString(value);
  }
  return r;
}

CryptoResult CryptoDict_Parse(CryptoDict *dict, const char *text, uint32_t length) {
  const char *end = text + length;
  // The text ends at the first NUL within length.
  const char *nul = static_cast<const char *>(memchr(text, '\0', length));
  if (nul != nullptr) {
    end = nul;
  }
  const char *p = text;
  while (p < end) {
    const char *q = p;
    // ':', '\n' and '\r' each end a pair, and the check below skips empty pieces such as those in
    // "\r\n" or "::". When q reaches end, p goes one past end and the loop stops.
    while (q < end && *q != ':' && *q != '\n' && *q != '\r') {
      q++;
    }
    if (q > p) {
      CryptoResult r = CryptoDict_ParsePair(dict, p, static_cast<uint32_t>(q - p));
      // Pairs parsed so far stay in the dictionary. FromString then frees the whole dictionary.
      if (r != kCryptoSuccess) {
        return r;
      }
    }
    p = q + 1;
  }
  return kCryptoSuccess;
}

CryptoResult CryptoDict_FromString(const char *text, uint32_t length, CryptoDict **dict) {
  *dict = nullptr;
  CryptoDict *d = nullptr;
  CryptoResult r = CryptoDict_Create(&d);
  if (r != kCryptoSuccess) {
    return r;
  }
  r = CryptoDict_Parse(d, text, length);
  if (r != kCryptoSuccess) {
    CryptoDict_Free(d);
    return r;
  }
  *dict = d;
  return kCryptoSuccess;
}

CryptoResult CryptoDict_ToString(const CryptoDict *dict, bool lines, char **text,
                                 uint32_t *length) {
  *text = nullptr;
  *length = 0;
  // The exact length first, then one buffer.
  uint64_t total = 0;
  // Each pair adds its escaped lengths plus '=' and one separator. Without lines, the last ':' is
  // dropped. For example, the single pair a=b gives 4 ("a=b\n") or 3 ("a=b").
  for (const CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
    total += CryptoDict_Escape(p->name, strlen(p->name), nullptr) + 1 +
             CryptoDict_Escape(p->value, strlen(p->value), nullptr) + 1;
  }
  if (!lines && total != 0) {
    total--;
  }
  // This keeps both total+1 and the final length within 32 bits.
  if (total >= UINT32_MAX) {
    return kCryptoMem;
  }
  auto *out = static_cast<char *>(malloc(total + 1));
  if (out == nullptr) {
    return kCryptoMem;
  }
  size_t n = 0;
  for (const CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
    n += CryptoDict_Escape(p->name, strlen(p->name), out + n);
    out[n++] = '=';
    n += CryptoDict_Escape(p->value, strlen(p->value), out + n);
    if (lines) {
      out[n++] = '\n';
    } else if (p->next != nullptr) {
      out[n++] = ':';
    }
  }
  // The terminator lies past the returned length.
  out[n] = '\0';
  *text = out;
  *length = static_cast<uint32_t>(n);
  return kCryptoSuccess;
}
