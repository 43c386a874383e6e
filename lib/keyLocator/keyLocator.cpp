#include "lib/keyLocator/keyLocator.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/cryptoDict.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/crypto/cryptoText.h"
#include "lib/kseMiscStubs/configStub.h"
#include "lib/misc/base64.h"
#include "lib/public/memwipe.h"
#include "lib/log/log.h"

namespace {

// Passed to RVX_NOT_REACHED to name where an impossible type was met.
constexpr char kKeyLocatorFile[] = "lib/keyLocator/keyLocator.cpp";
// Every written text starts with this and '/'; the reader compares it case-insensitively over
// exactly its length.
constexpr char kKeyLocatorScheme[] = "ravlen:key";
// Stands for a NULL string; the reader turns it back into NULL only for fields read with
// allowNull.
constexpr char kKeyLocatorNullMarker[] = "<RAVLEN-NULL>";
// Stands for a NULL or zero-length value, because an empty field is refused by
// KeyLocator_ReadField.
constexpr char kKeyLocatorEmptyMarker[] = "<RAVLEN-EMPTYSTRING>";

struct KeyLocatorTypeName {
  uint32_t type;
  const char *name;
};

// Searched linearly in both directions; KeyLocator_TypeFromName matches names case-insensitively
// and returns 0 for an unknown name, which the parser treats as malformed.
constexpr KeyLocatorTypeName kKeyLocatorTypeNames[] = {
    {KEYLOCATOR_TYPE_NULL, "null"},     {KEYLOCATOR_TYPE_RAWKEY, "rawkey"},
    {KEYLOCATOR_TYPE_PHRASE, "phrase"}, {KEYLOCATOR_TYPE_LDAP, "ldap"},
    {KEYLOCATOR_TYPE_SCRIPT, "script"}, {KEYLOCATOR_TYPE_ROLE, "role"},
    {KEYLOCATOR_TYPE_LIST, "list"},     {KEYLOCATOR_TYPE_PAIR, "pair"},
};

// Indexed by role.
constexpr const char *kKeyLocatorRoleNames[] = {"obfuscation", "adminIdent", "adminRecovery"};

// An unlisted type value stops the process through RVX_NOT_REACHED instead of returning a name.
const char *KeyLocatorTypeName(uint32_t type) {
  for (const auto &t : kKeyLocatorTypeNames) {
    if (t.type == type) {
      return t.name;
    }
  }
  RVX_NOT_REACHED(kKeyLocatorFile);
}

// Texts and data of locators may come from key material (a raw key's
// wrapped export) or be handed to a password callback: wipe them all.
void KeyLocatorFreeString(char *s) {
  // NULL is ignored; the wipe covers strlen(s) bytes of the text.
  if (s != nullptr) {
    Mem_WipeFree(s, strlen(s));
  }
}

// A copy of s; *ok is false only when the copy failed (NULL copies as NULL).
char *KeyLocatorCopyString(const char *s, bool *ok) {
  // *ok is left untouched on success and on NULL input, so callers set it true once, chain several
  // copies and test it at the end.
  if (s == nullptr) {
    return nullptr;
  }
  size_t n = strlen(s);
  auto *copy = static_cast<char *>(malloc(n + 1));
  if (copy == nullptr) {
    *ok = false;
    return nullptr;
  }
  memcpy(copy, s, n + 1);
  return copy;
}

// A zero size still allocates one byte, so a non-NULL empty input gives a non-NULL copy; only a
// NULL input yields NULL without failure.
uint8_t *KeyLocatorCopyBytes(const uint8_t *data, size_t size, bool *ok) {
  if (data == nullptr) {
    return nullptr;
  }
  auto *copy = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
  if (copy == nullptr) {
    *ok = false;
    return nullptr;
  }
  if (size != 0) {
    memcpy(copy, data, size);
  }
  return copy;
}

// ASCII ranges only, independent of locale; these 62 characters are the only bytes the writer
// leaves unescaped.
bool KeyLocatorIsAlnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Accepts both cases, so "%2F" and "%2f" read the same; -1 marks a non-hex character.
int KeyLocatorHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length must equal the marker's exactly, then case is ignored: "<ravlen-null>" matches,
// "<RAVLEN-NULL>x" does not.
bool KeyLocatorIsMarker(const char *text, size_t length, const char *marker) {
  return length == strlen(marker) && strncasecmp(text, marker, length) == 0;
}

// ---- Tree helpers ----------------------------------------------------------------

void KeyLocatorIndirectFree(KeyLocatorIndirect *ind) {
  if (ind == nullptr) {
    return;
  }
  // The id belongs to every indirect type, so it is freed before the per-type fields.
  KeyLocatorFreeString(ind->id);
  switch (ind->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      // params is wiped over paramsLength bytes before it is released.
      Mem_WipeFree(ind->phrase.params, ind->phrase.paramsLength);
      break;
    case KEYLOCATOR_TYPE_LDAP:
      KeyLocatorFreeString(ind->ldap.textA);
      KeyLocatorFreeString(ind->ldap.textB);
      KeyLocatorFreeString(ind->ldap.textC);
      break;
    case KEYLOCATOR_TYPE_SCRIPT:
      KeyLocatorFreeString(ind->script.text);
      Mem_WipeFree(ind->script.data, ind->script.dataLength);
      break;
    default:
      break;
  }
  // The whole record is wiped so no pointer, role or number stays in freed memory.
  Mem_Wipe(ind, sizeof *ind);
  free(ind);
}

void KeyLocatorPairFree(KeyLocatorPair *pair) {
  if (pair == nullptr) {
    return;
  }
  // The inner locator is freed recursively; the MAC pointer is not owned here.
  KeyLocator_Free(pair->inner);
  Mem_WipeFree(pair->data, pair->dataSize);
  free(pair);
}

// Copies every field of src into the zeroed record dst (same type).
bool KeyLocatorIndirectClone(const KeyLocatorIndirect *src, KeyLocatorIndirect *dst) {
  // Fields copied before a failure stay in dst, where KeyLocator_Free releases them when
  // KeyLocator_Clone drops the copy.
  bool ok = true;
  dst->id = KeyLocatorCopyString(src->id, &ok);
  switch (src->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      if (src->phrase.params != nullptr) {
        // params is a terminated text of paramsLength bytes.
        auto *p = static_cast<char *>(malloc(size_t{src->phrase.paramsLength} + 1));
        if (p == nullptr) {
          ok = false;
        } else {
          memcpy(p, src->phrase.params, src->phrase.paramsLength);
          p[src->phrase.paramsLength] = '\0';
          dst->phrase.params = p;
          dst->phrase.paramsLength = src->phrase.paramsLength;
        }
      }
      break;
    case KEYLOCATOR_TYPE_LDAP:
      dst->ldap.textA = KeyLocatorCopyString(src->ldap.textA, &ok);
      dst->ldap.textB = KeyLocatorCopyString(src->ldap.textB, &ok);
      dst->ldap.textC = KeyLocatorCopyString(src->ldap.textC, &ok);
      dst->ldap.number = src->ldap.number;
      dst->ldap.flag = src->ldap.flag;
      break;
    case KEYLOCATOR_TYPE_SCRIPT:
      dst->script.text = KeyLocatorCopyString(src->script.text, &ok);
      dst->script.data = KeyLocatorCopyBytes(src->script.data, src->script.dataLength, &ok);
      // A NULL copy gets a zero length so the pair of fields stays consistent for the later wipe.
      dst->script.dataLength = dst->script.data != nullptr ? src->script.dataLength : 0;
      break;
    case KEYLOCATOR_TYPE_ROLE:
      dst->role = src->role;
      break;
    default:
      break;
  }
  return ok;
}

// Members are copied in order; on failure the copies already linked into dst are freed with dst by
// the caller.
KeyLocatorResult KeyLocatorListClone(const KeyLocator *src, KeyLocator *dst) {
  for (KeyLocator *m = KeyLocator_ListFirst(src); m != nullptr;
       m = KeyLocator_ListNext(src, m)) {
    KeyLocator *copy = nullptr;
    KeyLocatorResult r = KeyLocator_Clone(m, &copy);
    if (r != kKeyLocatorSuccess) {
      return r;
    }
    // The result is ignored because dst was allocated with the list type, for which adding does
    // not fail.
    KeyLocator_ListAddLast(dst, copy);
  }
  return kKeyLocatorSuccess;
}

// The inner locator is optional; the MAC descriptor pointer is shared with src, not duplicated.
KeyLocatorResult KeyLocatorPairClone(const KeyLocatorPair *src, KeyLocatorPair *dst) {
  if (src->inner != nullptr) {
    KeyLocatorResult r = KeyLocator_Clone(src->inner, &dst->inner);
    if (r != kKeyLocatorSuccess) {
      return r;
    }
  }
  dst->mac = src->mac;
  bool ok = true;
  dst->data = KeyLocatorCopyBytes(src->data, src->dataSize, &ok);
  if (!ok) {
    return kKeyLocatorMem;
  }
  // dataSize is zero whenever no data was copied.
  dst->dataSize = dst->data != nullptr ? src->dataSize : 0;
  return kKeyLocatorSuccess;
}

// ---- Writing --------------------------------------------------------------------------

bool KeyLocatorUrlAppendEscaped(CryptoText &t, const uint8_t *data, size_t size) {
  // Every byte outside [0-9a-zA-Z] becomes '%' and two lowercase hex digits, e.g. '/' (0x2f)
  // becomes "%2f" and ',' becomes "%2c", so a field never holds a separator.
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < size; i++) {
    uint8_t c = data[i];
    bool ok;
    if (KeyLocatorIsAlnum(c)) {
      ok = t.Append(static_cast<char>(c));
    } else {
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      ok = t.Append(esc, 3);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The writing and reading steps keep the names of the text form's parts.
bool KeyLocatorUrl_AppendData(CryptoText &t, const uint8_t *data, size_t size) {
  // NULL and zero-length data both write the empty marker, so they read back as the same empty
  // text.
  if (data == nullptr || size == 0) {
    return t.Append(kKeyLocatorEmptyMarker);
  }
  return KeyLocatorUrlAppendEscaped(t, data, size);
}

bool KeyLocatorUrl_AppendString(CryptoText &t, const char *s) {
  // Only NULL writes the null marker; an empty string goes through the empty-marker path.
  if (s == nullptr) {
    return t.Append(kKeyLocatorNullMarker);
  }
  return KeyLocatorUrl_AppendData(t, reinterpret_cast<const uint8_t *>(s), strlen(s));
}

bool KeyLocatorUrl_WriteType(CryptoText &t, uint32_t type) {
  // Appends the type name, e.g. "phrase", and the '/' that the reader looks for first.
  return t.Append(KeyLocatorTypeName(type)) && t.Append('/');
}

KeyLocatorResult KeyLocatorUrl_WriteLeaf(CryptoText &t, const KeyLocator *node) {
  // The null leaf's body is the escaped empty marker; the reader unescapes it, recognises the
  // marker and gets the empty field that KeyLocatorUrl_ParseLeaf requires for this type.
  if (node->type == KEYLOCATOR_TYPE_NULL) {
    const auto *m = reinterpret_cast<const uint8_t *>(kKeyLocatorEmptyMarker);
    return KeyLocatorUrlAppendEscaped(t, m, strlen(kKeyLocatorEmptyMarker)) ? kKeyLocatorSuccess
                                                                            : kKeyLocatorMem;
  }
  // A rawkey node without a key has nothing to export.
  if (node->key == nullptr) {
    // Only a rawkey node reaches here, and it needs a key to export.
    return kKeyLocatorCrypto;
  }
  // The wrapping password is fetched for each write and wiped as soon as the export is done.
  char *password = KeyLocator_GetRawKeyPassword();
  if (password == nullptr) {
    return kKeyLocatorMem;
  }
  char *text = nullptr;
  uint32_t length = 0;
  CryptoResult cr = CryptoKey_Export(node->key, password, &text, &length);
  KeyLocatorFreeString(password);
  if (cr != kCryptoSuccess) {
    // Only an out-of-memory export maps to kKeyLocatorMem; every other crypto failure maps to
    // kKeyLocatorCrypto.
    return cr == kCryptoMem ? kKeyLocatorMem : kKeyLocatorCrypto;
  }
  // The wrapped export is escaped like any other field, then its plain copy is wiped.
  bool ok = KeyLocatorUrl_AppendData(t, reinterpret_cast<const uint8_t *>(text), length);
  Mem_WipeFree(text, length);
  return ok ? kKeyLocatorSuccess : kKeyLocatorMem;
}

KeyLocatorResult KeyLocatorUrl_WriteIndirect(CryptoText &t, const KeyLocator *node) {
  const KeyLocatorIndirect *ind = node->indirect;
  // The id always comes first, whatever the indirect type.
  bool ok = KeyLocatorUrl_AppendString(t, ind->id) && t.Append('/');
  switch (node->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      ok = ok && KeyLocatorUrl_AppendData(t, reinterpret_cast<const uint8_t *>(ind->phrase.params),
                                          ind->phrase.paramsLength);
      break;
    case KEYLOCATOR_TYPE_LDAP: {
      char number[16];
      // 16 bytes hold any int32 in decimal: "-2147483648" is 11 characters plus the terminator.
      snprintf(number, sizeof number, "%d", ind->ldap.number);
      // LDAP fields are written as textA/textB/number/TRUE-or-FALSE/textC; the reader accepts the
      // NULL marker for textA and textB only.
      ok = ok && KeyLocatorUrl_AppendString(t, ind->ldap.textA) && t.Append('/') &&
           KeyLocatorUrl_AppendString(t, ind->ldap.textB) && t.Append('/') &&
           t.Append(number) && t.Append('/') &&
           t.Append(ind->ldap.flag ? "TRUE" : "FALSE") && t.Append('/') &&
           KeyLocatorUrl_AppendString(t, ind->ldap.textC);
      break;
    }
    case KEYLOCATOR_TYPE_SCRIPT:
      ok = ok && KeyLocatorUrl_AppendString(t, ind->script.text) && t.Append('/') &&
           KeyLocatorUrl_AppendData(t, ind->script.data, ind->script.dataLength);
      break;
    case KEYLOCATOR_TYPE_ROLE:
      // A role beyond the three names is written as the null marker, which the role reader
      // refuses.
      ok = ok && t.Append(ind->role < 3 ? kKeyLocatorRoleNames[ind->role] : kKeyLocatorNullMarker);
      break;
    default:
      break;
  }
  return ok ? kKeyLocatorSuccess : kKeyLocatorMem;
}

KeyLocatorResult KeyLocatorUrl_WriteNode(CryptoText &t, const KeyLocator *node) {
  if (!KeyLocatorUrl_WriteType(t, node->type)) {
    return kKeyLocatorMem;
  }
  // Leaves and indirect nodes end after their fields; only composites continue to the bracketed
  // form below.
  switch (KeyLocatorLL_Class(node->type)) {
    case KEYLOCATOR_CLASS_LEAF:
      return KeyLocatorUrl_WriteLeaf(t, node);
    case KEYLOCATOR_CLASS_INDIRECT:
      return KeyLocatorUrl_WriteIndirect(t, node);
    default:
      break;
  }
  if (!t.Append('(')) {
    return kKeyLocatorMem;
  }
  // An empty list writes "()", which reads back as an empty list because the member loop finds no
  // content.
  if (node->type == KEYLOCATOR_TYPE_LIST) {
    for (KeyLocator *m = KeyLocator_ListFirst(node); m != nullptr;
         m = KeyLocator_ListNext(node, m)) {
      // Separates members with ',' before every member but the first.
      if (m != KeyLocator_ListFirst(node) && !t.Append(',')) {
        return kKeyLocatorMem;
      }
      KeyLocatorResult r = KeyLocatorUrl_WriteNode(t, m);
      if (r != kKeyLocatorSuccess) {
        return r;
      }
    }
  } else {
    const KeyLocatorPair *pair = node->pair;
    // A pair lacking its inner locator or MAC cannot be written in a readable form, so the write
    // fails.
    if (pair->inner == nullptr || pair->mac == nullptr) {
      return kKeyLocatorCrypto;
    }
    KeyLocatorResult r = KeyLocatorUrl_WriteNode(t, pair->inner);
    if (r != kKeyLocatorSuccess) {
      return r;
    }
    char *b64 = nullptr;
    // The pair data is base64-encoded and then escaped, since base64 may contain '+', '/' and '=';
    // "ab/=" is written as "ab%2f%3d".
    if (!Base64_EasyEncode(pair->data, pair->dataSize, &b64)) {
      return kKeyLocatorMem;
    }
    bool ok = t.Append(',') && t.Append(pair->mac->name) && t.Append(',') &&
              KeyLocatorUrlAppendEscaped(t, reinterpret_cast<const uint8_t *>(b64), strlen(b64));
    free(b64);
    if (!ok) {
      return kKeyLocatorMem;
    }
  }
  // Every composite closes with ')', which the reader's bracket matching needs.
  return t.Append(')') ? kKeyLocatorSuccess : kKeyLocatorMem;
}

// ---- Reading ------------------------------------------------------------------------------

// What is left of the text being read.
struct KeyLocatorCursor {
  // Next character to read.
  const char *pos;
  // One past the last readable character; all reads stop here rather than at a terminator.
  const char *end;
};

// Reads one field ending at sep or at the end. In a nested node no field may
// hold ',' or '/' (escaping removes both), so a field that does is a
// misplaced separator. *out is the unescaped text (NULL for the NULL marker
// where allowed, "" for the empty marker); the caller frees it.
KeyLocatorResult KeyLocator_ReadField(KeyLocatorCursor *cur, char sep, bool nested,
                                      bool allowNull, char **out, size_t *outLength) {
  *out = nullptr;
  *outLength = 0;
  const char *start = cur->pos;
  // Without sep the field runs to the cursor's end.
  const char *stop = static_cast<const char *>(memchr(start, sep, cur->end - start));
  if (stop == nullptr) {
    stop = cur->end;
  }
  size_t size = stop - start;
  // An empty field is malformed, which is why empty values travel as the empty marker.
  if (size == 0) {
    return kKeyLocatorMalformed;
  }
  if (nested && (memchr(start, ',', size) != nullptr || memchr(start, '/', size) != nullptr)) {
    return kKeyLocatorMalformed;
  }
  // Unescaping never lengthens text, so size bytes plus a terminator are enough.
  auto *text = static_cast<char *>(malloc(size + 1));
  if (text == nullptr) {
    return kKeyLocatorMem;
  }
  size_t length = 0;
  if (!KeyLocator_Unescape(start, size, reinterpret_cast<uint8_t *>(text), &length)) {
    Mem_WipeFree(text, size + 1);
    return kKeyLocatorMalformed;
  }
  text[length] = '\0';
  // Fields are held as C strings. A zero byte may end one (script data is
  // written with its terminator, "%00"), but one inside would cut the text
  // short without a word: two different ids would name one cached key, and
  // "<RAVLEN-NULL>%00x" would read as a text that writes back as the marker.
  size_t textLength = strlen(text);
  // Only a trailing zero byte is allowed: "ab%00" unescapes to 3 bytes with strlen 2 and passes (2
  // + 1 = 3), while "a%00b" has strlen 1 and 1 + 1 < 3 rejects it.
  if (textLength + 1 < length) {
    Mem_WipeFree(text, size + 1);
    return kKeyLocatorMalformed;
  }
  length = textLength;
  // Markers are checked after unescaping, so an escaped marker is recognised too.
  if (KeyLocatorIsMarker(text, length, kKeyLocatorNullMarker)) {
    Mem_WipeFree(text, size + 1);
    if (!allowNull) {
      return kKeyLocatorMalformed;
    }
    text = nullptr;
  } else if (KeyLocatorIsMarker(text, length, kKeyLocatorEmptyMarker)) {
    // The empty marker keeps the buffer but as "", so the caller still owns an allocation.
    text[0] = '\0';
    length = 0;
  }
  // Steps past the separator when one was found, leaving the cursor at the next field.
  cur->pos = stop < cur->end ? stop + 1 : stop;
  *out = text;
  *outLength = length;
  return kKeyLocatorSuccess;
}

// A '(' ... ')' field with nesting; the matching ')' must end the text or be
// followed by sep. The content is taken as it is.
KeyLocatorResult KeyLocator_ReadBracketed(KeyLocatorCursor *cur, char sep,
                                          KeyLocatorCursor *content) {
  // The field must start with '('; an empty or other field is malformed.
  const char *p = cur->pos;
  if (p >= cur->end || *p != '(') {
    return kKeyLocatorMalformed;
  }
  // Counts depth from the opening '(': in "(a(b)c),x" the ')' at offset 6 brings depth back to
  // zero and is the match.
  uint32_t depth = 0;
  const char *close = nullptr;
  for (const char *q = p; q < cur->end; q++) {
    if (*q == '(') {
      depth++;
    } else if (*q == ')' && --depth == 0) {
      close = q;
      break;
    }
  }
  if (close == nullptr) {
    return kKeyLocatorMalformed;
  }
  const char *after = close + 1;
  // The matching ')' must end the text or be followed directly by sep, so "(a)x" is malformed.
  if (after < cur->end && *after != sep) {
    return kKeyLocatorMalformed;
  }
  content->pos = p + 1;
  content->end = close;
  size_t size = close - (p + 1);
  // A composite cannot be NULL, so a literal null marker as content is refused; the content is not
  // unescaped, so only the literal marker counts.
  if (KeyLocatorIsMarker(content->pos, size, kKeyLocatorNullMarker)) {
    return kKeyLocatorMalformed;
  }
  if (KeyLocatorIsMarker(content->pos, size, kKeyLocatorEmptyMarker)) {
    // The empty marker as content means no content, e.g. an empty list.
    content->pos = content->end;
  }
  // Moves the outer cursor past ')' and its separator.
  cur->pos = after < cur->end ? after + 1 : after;
  return kKeyLocatorSuccess;
}

// Declared ahead because composites parse their members through it recursively.
KeyLocatorResult KeyLocatorUrl_ParseNode(KeyLocatorCursor *cur, bool nested, uint32_t depth,
                                         KeyLocator **node);

// A signed decimal that fits in 32 bits, nothing else.
bool KeyLocatorParseInt32(const char *text, int32_t *out) {
  // Accepts an optional '-' and at least one digit; "", "-" and "+1" are refused.
  const char *p = text;
  bool negative = *p == '-';
  if (negative) {
    p++;
  }
  if (*p == '\0') {
    return false;
  }
  int64_t v = 0;
  for (; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    v = v * 10 + (*p - '0');
    // The early bound keeps v from overflowing on long digit runs and still admits 2147483648,
    // which only "-2147483648" can use.
    if (v > int64_t{INT32_MAX} + 1) {
      return false;
    }
  }
  if (negative) {
    v = -v;
  }
  // Positive 2147483648 passes the loop but is refused here.
  if (v > INT32_MAX || v < INT32_MIN) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

KeyLocatorResult KeyLocatorUrl_ParseLeaf(KeyLocatorCursor *cur, bool nested, KeyLocator *node) {
  // A leaf is the last field of its node, so it ends at ',' inside brackets and at '/' at top
  // level.
  char lastSep = nested ? ',' : '/';
  char *field = nullptr;
  size_t length = 0;
  // The NULL marker is refused for a leaf; its body must be a key text or the empty marker.
  KeyLocatorResult r = KeyLocator_ReadField(cur, lastSep, nested, false, &field, &length);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  if (node->type == KEYLOCATOR_TYPE_NULL) {
    // A null leaf accepts only an empty body, i.e. the empty marker.
    r = length == 0 ? kKeyLocatorSuccess : kKeyLocatorMalformed;
  } else {
    char *password = KeyLocator_GetRawKeyPassword();
    if (password == nullptr) {
      r = kKeyLocatorMem;
    } else {
      // The key text is unwrapped with the same configured password the writer uses, so texts
      // written under another password fail here with kKeyLocatorCrypto.
      CryptoResult cr = CryptoKey_ImportAny(field, static_cast<uint32_t>(length), password,
                                            &node->key);
      r = cr == kCryptoSuccess ? kKeyLocatorSuccess : kKeyLocatorCrypto;
      KeyLocatorFreeString(password);
    }
  }
  // The field held the wrapped key text and is wiped before release.
  Mem_WipeFree(field, length);
  return r;
}

KeyLocatorResult KeyLocatorUrl_ParseIndirect(KeyLocatorCursor *cur, bool nested,
                                             KeyLocator *node) {
  char lastSep = nested ? ',' : '/';
  KeyLocatorIndirect *ind = node->indirect;
  size_t length = 0;
  // Fields are read straight into the node's record, so on any later failure KeyLocator_Free in
  // the caller releases what was already read.
  KeyLocatorResult r = KeyLocator_ReadField(cur, '/', nested, false, &ind->id, &length);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  switch (node->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      r = KeyLocator_ReadField(cur, lastSep, nested, false, &ind->phrase.params, &length);
      if (r == kKeyLocatorSuccess) {
        // paramsLength comes from the terminated text, so it never counts a trailing zero byte.
        ind->phrase.paramsLength = static_cast<uint32_t>(strlen(ind->phrase.params));
      }
      return r;
    case KEYLOCATOR_TYPE_LDAP: {
      // textA and textB may be the NULL marker; the number, flag and textC fields may not.
      r = KeyLocator_ReadField(cur, '/', nested, true, &ind->ldap.textA, &length);
      if (r == kKeyLocatorSuccess) {
        r = KeyLocator_ReadField(cur, '/', nested, true, &ind->ldap.textB, &length);
      }
      char *number = nullptr;
      if (r == kKeyLocatorSuccess) {
        r = KeyLocator_ReadField(cur, '/', nested, false, &number, &length);
        // The number field must be a plain 32-bit signed decimal; anything else makes the node
        // malformed.
        if (r == kKeyLocatorSuccess && !KeyLocatorParseInt32(number, &ind->ldap.number)) {
          r = kKeyLocatorMalformed;
        }
        free(number);
      }
      char *flag = nullptr;
      if (r == kKeyLocatorSuccess) {
        r = KeyLocator_ReadField(cur, '/', nested, false, &flag, &length);
        if (r == kKeyLocatorSuccess) {
          // The flag is read case-insensitively, so "true" and "False" are accepted and written
          // back in upper case.
          if (strcasecmp(flag, "TRUE") == 0) {
            ind->ldap.flag = 1;
          } else if (strcasecmp(flag, "FALSE") == 0) {
            ind->ldap.flag = 0;
          } else {
            r = kKeyLocatorMalformed;
          }
        }
        free(flag);
      }
      if (r == kKeyLocatorSuccess) {
        r = KeyLocator_ReadField(cur, lastSep, nested, false, &ind->ldap.textC, &length);
      }
      return r;
    }
    case KEYLOCATOR_TYPE_SCRIPT: {
      r = KeyLocator_ReadField(cur, '/', nested, false, &ind->script.text, &length);
      char *data = nullptr;
      if (r == kKeyLocatorSuccess) {
        r = KeyLocator_ReadField(cur, lastSep, nested, false, &data, &length);
      }
      if (r == kKeyLocatorSuccess) {
        ind->script.data = reinterpret_cast<uint8_t *>(data);
        // The stored length counts the terminator, matching the "%00" the writer then emits.
        ind->script.dataLength = static_cast<uint32_t>(strlen(data) + 1);
      }
      return r;
    }
    case KEYLOCATOR_TYPE_ROLE: {
      char *role = nullptr;
      r = KeyLocator_ReadField(cur, lastSep, nested, false, &role, &length);
      // Role names are matched case-insensitively against the three names in order, giving indices
      // 0 to 2.
      if (r == kKeyLocatorSuccess && !KeyLocator_RoleFromName(role, &ind->role)) {
        r = kKeyLocatorMalformed;
      }
      free(role);
      return r;
    }
    default:
      // Only indirect types reach this function, so another type stops the process.
      RVX_NOT_REACHED(kKeyLocatorFile);
  }
}

KeyLocatorResult KeyLocatorUrl_ParseComposite(KeyLocatorCursor *cur, bool nested,
                                              uint32_t depth, KeyLocator *node) {
  KeyLocatorCursor content{};
  // The closing ')' must be followed by ',' when this node is a member and by '/' at top level.
  KeyLocatorResult r = KeyLocator_ReadBracketed(cur, nested ? ',' : '/', &content);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  if (node->type == KEYLOCATOR_TYPE_LIST) {
    // Members are parsed as nested nodes one after another until the bracket content is consumed.
    while (content.pos < content.end) {
      KeyLocator *member = nullptr;
      r = KeyLocatorUrl_ParseNode(&content, true, depth + 1, &member);
      if (r != kKeyLocatorSuccess) {
        return r;
      }
      // A node of list type accepts members; on refusal the parsed member is freed here since
      // nothing owns it yet.
      if (!KeyLocator_ListAddLast(node, member)) {
        KeyLocator_Free(member);
        return kKeyLocatorDeclined;
      }
    }
    return kKeyLocatorSuccess;
  }
  KeyLocatorPair *pair = node->pair;
  // Pair content is inner locator, then MAC name, then the base64 data, separated by ','.
  r = KeyLocatorUrl_ParseNode(&content, true, depth + 1, &pair->inner);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  char *mac = nullptr;
  size_t length = 0;
  r = KeyLocator_ReadField(&content, ',', true, false, &mac, &length);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  // The MAC is named by text and resolved to a descriptor; an unknown name fails as
  // kKeyLocatorCrypto.
  CryptoResult cr = CryptoKeyedHash_FromString(mac, &pair->mac);
  free(mac);
  if (cr != kCryptoSuccess) {
    return kKeyLocatorCrypto;
  }
  // The rest of the content is the data; no separator may follow it.
  char *b64 = nullptr;
  // KeyLocatorUrl_ParseLength cut the text at its first zero byte, so a '\0' separator is never
  // found and the field is the rest of the content; the nested check refuses any further ',' or
  // '/'.
  r = KeyLocator_ReadField(&content, '\0', true, false, &b64, &length);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  size_t size = 0;
  // The decoded size must fit the 32-bit dataSize field.
  bool ok = strlen(b64) == length && Base64_EasyDecode(b64, &pair->data, &size) &&
            size <= UINT32_MAX;
  free(b64);
  if (!ok) {
    // Any failure here, including bad base64, discards partial data and reports kKeyLocatorMem.
    free(pair->data);
    pair->data = nullptr;
    return kKeyLocatorMem;
  }
  pair->dataSize = static_cast<uint32_t>(size);
  return kKeyLocatorSuccess;
}

KeyLocatorResult KeyLocatorUrl_ParseNode(KeyLocatorCursor *cur, bool nested, uint32_t depth,
                                         KeyLocator **node) {
  *node = nullptr;
  // The top-level node is depth 0 and each bracket level adds one, so nesting deeper than
  // kKeyLocatorMaxDepth is refused before any allocation.
  if (depth > kKeyLocatorMaxDepth) {
    Log_Info("KeyLocatorUrl_Parse: nesting deeper than %u levels\n", kKeyLocatorMaxDepth);
    return kKeyLocatorMalformed;
  }
  const char *slash = static_cast<const char *>(memchr(cur->pos, '/', cur->end - cur->pos));
  if (slash == nullptr) {
    return kKeyLocatorMalformed;
  }
  // The type name runs from the cursor to the first '/'; an unknown name gives 0 and is malformed.
  uint32_t type = KeyLocator_TypeFromName(cur->pos, slash - cur->pos);
  if (type == 0) {
    return kKeyLocatorMalformed;
  }
  cur->pos = slash + 1;
  KeyLocator *n = nullptr;
  KeyLocatorResult r = KeyLocator_Alloc(type, &n);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  switch (KeyLocatorLL_Class(type)) {
    case KEYLOCATOR_CLASS_LEAF:
      r = KeyLocatorUrl_ParseLeaf(cur, nested, n);
      break;
    case KEYLOCATOR_CLASS_INDIRECT:
      r = KeyLocatorUrl_ParseIndirect(cur, nested, n);
      break;
    default:
      r = KeyLocatorUrl_ParseComposite(cur, nested, depth, n);
      break;
  }
  // A half-read node is freed with all fields already stored in it, and *node stays NULL.
  if (r != kKeyLocatorSuccess) {
    KeyLocator_Free(n);
    return r;
  }
  *node = n;
  return kKeyLocatorSuccess;
}

}  // namespace

// ---- Raw-key password ---------------------------------------------------------

char *KeyLocator_GetRawKeyPassword() {
  // Read without a default: the store logs a policy value that differs from
  // the caller's default, and this value is a secret.
  char *password = ConfigStub_StoreGetString(nullptr, kKeyLocatorRawKeyPasswordSetting);
  // Falls back to a copy of the built-in default; NULL then means strdup failed, which callers map
  // to kKeyLocatorMem.
  if (password == nullptr) {
    password = strdup(kKeyLocatorRawKeyPasswordDefault);
  }
  return password;
}

// ---- Tree -------------------------------------------------------------------------

uint32_t KeyLocatorLL_Class(uint32_t type) {
  // Unknown types stop the process here, so Alloc, Free and Clone never handle one.
  switch (type) {
    case KEYLOCATOR_TYPE_NULL:
    case KEYLOCATOR_TYPE_RAWKEY:
      return KEYLOCATOR_CLASS_LEAF;
    case KEYLOCATOR_TYPE_PHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE:
      return KEYLOCATOR_CLASS_INDIRECT;
    case KEYLOCATOR_TYPE_LIST:
    case KEYLOCATOR_TYPE_PAIR:
      return KEYLOCATOR_CLASS_COMPOSITE;
    default:
      RVX_NOT_REACHED(kKeyLocatorFile);
  }
}

bool KeyLocatorLL_IsIndirect(uint32_t type) {
  // A range test; it matches the indirect class above only if phrase, ldap, script and role have
  // consecutive type values from PHRASE to ROLE.
  return type >= KEYLOCATOR_TYPE_PHRASE && type <= KEYLOCATOR_TYPE_ROLE;
}

// The node and its record are zeroed, so every pointer field starts NULL and can be freed
// unconditionally.
KeyLocatorResult KeyLocator_Alloc(uint32_t type, KeyLocator **node) {
  *node = nullptr;
  uint32_t cls = KeyLocatorLL_Class(type);
  auto *n = static_cast<KeyLocator *>(calloc(1, sizeof(KeyLocator)));
  if (n == nullptr) {
    return kKeyLocatorMem;
  }
  n->type = type;
  // Both link heads are initialised: links for membership in a parent list, list for the members
  // of a list node.
  DblLnkLst_Init(&n->links);
  DblLnkLst_Init(&n->list);
  if (cls == KEYLOCATOR_CLASS_INDIRECT) {
    n->indirect = static_cast<KeyLocatorIndirect *>(calloc(1, sizeof(KeyLocatorIndirect)));
    if (n->indirect == nullptr) {
      free(n);
      return kKeyLocatorMem;
    }
    // The record keeps its own type so KeyLocatorIndirectFree can pick its fields without the
    // node.
    n->indirect->type = type;
  } else if (type == KEYLOCATOR_TYPE_PAIR) {
    n->pair = static_cast<KeyLocatorPair *>(calloc(1, sizeof(KeyLocatorPair)));
    if (n->pair == nullptr) {
      free(n);
      return kKeyLocatorMem;
    }
  }
  *node = n;
  return kKeyLocatorSuccess;
}

void KeyLocator_Free(KeyLocator *node) {
  if (node == nullptr) {
    return;
  }
  // Frees by class; leaves drop their key reference, which may be NULL.
  switch (KeyLocatorLL_Class(node->type)) {
    case KEYLOCATOR_CLASS_LEAF:
      CryptoKey_Free(node->key);
      break;
    case KEYLOCATOR_CLASS_INDIRECT:
      KeyLocatorIndirectFree(node->indirect);
      break;
    default:
      if (node->type == KEYLOCATOR_TYPE_LIST) {
        // Members are unlinked one at a time before being freed, so each member sees itself
        // unlinked.
        while (DblLnkLst_IsLinked(&node->list)) {
          DblLnkLst_Links *first = node->list.next;
          DblLnkLst_Unlink(first);
          KeyLocator_Free(DblLnkLst_Container(first, KeyLocator, links));
        }
      } else {
        KeyLocatorPairFree(node->pair);
      }
      break;
  }
  // A node still in a parent's list takes itself out, so the parent never holds a freed link.
  if (DblLnkLst_IsLinked(&node->links)) {
    DblLnkLst_Unlink(&node->links);
  }
  free(node);
}

// Deep copy of the tree, except that leaf keys gain a reference and pair MAC descriptors are
// shared.
KeyLocatorResult KeyLocator_Clone(const KeyLocator *node, KeyLocator **copy) {
  *copy = nullptr;
  KeyLocator *c = nullptr;
  KeyLocatorResult r = KeyLocator_Alloc(node->type, &c);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  switch (KeyLocatorLL_Class(node->type)) {
    case KEYLOCATOR_CLASS_LEAF:
      if (node->key != nullptr) {
        c->key = CryptoKey_Ref(node->key);
      }
      break;
    case KEYLOCATOR_CLASS_INDIRECT:
      r = KeyLocatorIndirectClone(node->indirect, c->indirect) ? kKeyLocatorSuccess
                                                              : kKeyLocatorMem;
      break;
    default:
      r = node->type == KEYLOCATOR_TYPE_LIST ? KeyLocatorListClone(node, c)
                                             : KeyLocatorPairClone(node->pair, c->pair);
      break;
  }
  // A partly built copy is freed as a whole; *copy stays NULL.
  if (r != kKeyLocatorSuccess) {
    KeyLocator_Free(c);
    return r;
  }
  *copy = c;
  return kKeyLocatorSuccess;
}

// The node takes its own reference, so the caller keeps and must still release its key.
KeyLocatorResult KeyLocator_CreateKey(CryptoKey *key, KeyLocator **node) {
  KeyLocatorResult r = KeyLocator_Alloc(KEYLOCATOR_TYPE_RAWKEY, node);
  if (r == kKeyLocatorSuccess && key != nullptr) {
    (*node)->key = CryptoKey_Ref(key);
  }
  return r;
}

KeyLocatorResult KeyLocator_CreateList(KeyLocator **node) {
  return KeyLocator_Alloc(KEYLOCATOR_TYPE_LIST, node);
}

// The inner locator is cloned and data is encrypted with key under HMAC-SHA1; the key itself is
// not stored in the node.
KeyLocatorResult KeyLocator_CreatePair(const KeyLocator *inner, const CryptoKey *key,
                                       const uint8_t *data, uint32_t size, KeyLocator **node) {
  *node = nullptr;
  if (key == nullptr) {
    return kKeyLocatorCrypto;
  }
  KeyLocator *n = nullptr;
  KeyLocatorResult r = KeyLocator_Alloc(KEYLOCATOR_TYPE_PAIR, &n);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  r = KeyLocator_Clone(inner, &n->pair->inner);
  if (r == kKeyLocatorSuccess) {
    n->pair->mac = &kCryptoKeyedHashHmacSha1;
    CryptoResult cr = CryptoKey_EncryptWithMAC(key, n->pair->mac, data, size, &n->pair->data,
                                               &n->pair->dataSize);
    r = cr == kCryptoSuccess ? kKeyLocatorSuccess : kKeyLocatorCrypto;
  }
  if (r != kKeyLocatorSuccess) {
    KeyLocator_Free(n);
    return r;
  }
  *node = n;
  return kKeyLocatorSuccess;
}

KeyLocatorResult KeyLocator_GetKey(const KeyLocator *node, CryptoKey **key) {
  *key = nullptr;
  // A non-rawkey node gives kKeyLocatorWrongType; a rawkey node without a key gives
  // kKeyLocatorMem.
  if (node->type != KEYLOCATOR_TYPE_RAWKEY) {
    return kKeyLocatorWrongType;
  }
  if (node->key == nullptr) {
    return kKeyLocatorMem;
  }
  *key = CryptoKey_Ref(node->key);
  return kKeyLocatorSuccess;
}

KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *node) {
  // NULL for any other type, which KeyLocator_UnwrapPair turns into kKeyLocatorWrongType.
  return node->type == KEYLOCATOR_TYPE_PAIR ? node->pair : nullptr;
}

bool KeyLocator_ListIsEmpty(const KeyLocator *node) {
  // False for a node that is not a list, even though it has no members.
  return node->type == KEYLOCATOR_TYPE_LIST && !DblLnkLst_IsLinked(&node->list);
}

KeyLocator *KeyLocator_ListFirst(const KeyLocator *list) {
  // A non-list or an empty list has no first member.
  if (list->type != KEYLOCATOR_TYPE_LIST || !DblLnkLst_IsLinked(&list->list)) {
    return nullptr;
  }
  return DblLnkLst_Container(list->list.next, KeyLocator, links);
}

KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member) {
  // The walk ends when the member's next link is the list head itself.
  if (list->type != KEYLOCATOR_TYPE_LIST || member->links.next == &list->list) {
    return nullptr;
  }
  return DblLnkLst_Container(member->links.next, KeyLocator, links);
}

bool KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *member) {
  if (list->type != KEYLOCATOR_TYPE_LIST) {
    return false;
  }
  // Links the member at the head; the member should not already be in another list.
  DblLnkLst_Link(&list->list, &member->links);
  return true;
}

bool KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *member) {
  if (list->type != KEYLOCATOR_TYPE_LIST) {
    return false;
  }
  DblLnkLst_LinkLast(&list->list, &member->links);
  return true;
}

// ---- Text form ----------------------------------------------------------------------

uint32_t KeyLocator_TypeFromName(const char *name, size_t length) {
  // Exact-length, case-insensitive match against the type table; 0 when no name matches.
  for (const auto &t : kKeyLocatorTypeNames) {
    if (KeyLocatorIsMarker(name, length, t.name)) {
      return t.type;
    }
  }
  return 0;
}

bool KeyLocator_RoleFromName(const char *name, uint32_t *role) {
  // Index i doubles as the role value, so the name table's order fixes the numbering.
  for (uint32_t i = 0; i < 3; i++) {
    if (strcasecmp(name, kKeyLocatorRoleNames[i]) == 0) {
      *role = i;
      return true;
    }
  }
  return false;
}

// With out NULL only the size is counted: "a/b" needs 5 characters, since '/' takes three; no
// terminator is written.
size_t KeyLocator_Escape(const uint8_t *in, size_t size, char *out) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < size; i++) {
    uint8_t c = in[i];
    if (KeyLocatorIsAlnum(c)) {
      if (out != nullptr) out[n] = static_cast<char>(c);
      n++;
    } else {
      if (out != nullptr) {
        out[n] = '%';
        out[n + 1] = kHex[c >> 4];
        out[n + 2] = kHex[c & 0xF];
      }
      n += 3;
    }
  }
  return n;
}

// out needs room for size bytes; "%2F" gives 0x2f, while a '%' without two hex digits after it, as
// in "%2", fails with *outSize 0.
bool KeyLocator_Unescape(const char *in, size_t size, uint8_t *out, size_t *outSize) {
  size_t n = 0;
  for (size_t i = 0; i < size; i++) {
    if (in[i] != '%') {
      out[n++] = static_cast<uint8_t>(in[i]);
      continue;
    }
    // Bounds are checked before peeking, so a trailing '%' never reads past size.
    int hi = i + 1 < size ? KeyLocatorHexValue(in[i + 1]) : -1;
    int lo = i + 2 < size ? KeyLocatorHexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      *outSize = 0;
      return false;
    }
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  *outSize = n;
  return true;
}

KeyLocatorResult KeyLocatorUrl_Serialize(const KeyLocator *node, char **text) {
  *text = nullptr;
  CryptoText t;
  // Every serialised text begins with the scheme and '/', which KeyLocatorUrl_ParseLength demands.
  if (!t.Append(kKeyLocatorScheme) || !t.Append('/')) {
    return kKeyLocatorMem;
  }
  KeyLocatorResult r = KeyLocatorUrl_WriteNode(t, node);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  uint32_t length = 0;
  // On success the caller owns *text; on failure it stays NULL.
  return t.Detach(text, &length) ? kKeyLocatorSuccess : kKeyLocatorMem;
}

KeyLocatorResult KeyLocatorUrl_ParseLength(const char *text, size_t length, KeyLocator **node) {
  *node = nullptr;
  // Reading stops at the first zero byte inside length, so later bytes are ignored.
  const char *nul = static_cast<const char *>(memchr(text, '\0', length));
  KeyLocatorCursor cur{text, nul != nullptr ? nul : text + length};
  const char *slash = static_cast<const char *>(memchr(cur.pos, '/', cur.end - cur.pos));
  // The scheme is the text up to the first '/', compared case-insensitively.
  if (slash == nullptr || !KeyLocatorIsMarker(text, slash - text, kKeyLocatorScheme)) {
    return kKeyLocatorMalformed;
  }
  cur.pos = slash + 1;
  return KeyLocatorUrl_ParseNode(&cur, false, 0, node);
}

KeyLocatorResult KeyLocatorUrl_Parse(const char *text, KeyLocator **node) {
  // text must be terminated; its length is taken with strlen.
  return KeyLocatorUrl_ParseLength(text, strlen(text), node);
}

// ---- Context and cache -------------------------------------------------------------

bool KeyLocatorContext_Init(KeyLocatorContext *context, KeyLocatorPasswordCallback callback,
                            void *callbackData, bool cacheEnabled) {
  // The cache starts empty; the result is the mutex set-up, and on false the context must not be
  // locked.
  context->held.store(false);
  context->callback = callback;
  context->callbackData = callbackData;
  context->cacheEnabled = cacheEnabled ? 1 : 0;
  context->cacheCount = 0;
  DblLnkLst_Init(&context->cache);
  // The caller must not use the context if this returns false.
  return SyncMutex_Init(&context->mutex, nullptr);
}

namespace {

void KeyLocatorCacheEntryFree(KeyLocatorCacheEntry *entry) {
  KeyLocatorFreeString(entry->name);
  CryptoKey_Free(entry->key);
  free(entry);
}

}  // namespace

void KeyLocatorContext_Destroy(KeyLocatorContext *context) {
  DblLnkLst_Links *cur;
  DblLnkLst_Links *next;
  // Each entry is unlinked before it is freed; the mutex is destroyed last.
  DblLnkLst_ForEachSafe(cur, next, &context->cache) {
    DblLnkLst_Unlink(cur);
    KeyLocatorCacheEntryFree(DblLnkLst_Container(cur, KeyLocatorCacheEntry, links));
  }
  context->cacheCount = 0;
  SyncMutex_Destroy(&context->mutex);
}

bool KeyLocatorContext_Lock(KeyLocatorContext *context) {
  if (!SyncMutex_Lock(&context->mutex)) {
    return false;
  }
  // held is set only after the mutex is owned.
  context->held.store(true);
  return true;
}

void KeyLocatorContext_Unlock(KeyLocatorContext *context) {
  // held is cleared while the mutex is still owned.
  context->held.store(false);
  SyncMutex_Unlock(&context->mutex);
}

namespace {

// Linear, case-insensitive name match; the caller must hold the mutex.
KeyLocatorCacheEntry *KeyLocatorCacheLookup(KeyLocatorContext *context, const char *name) {
  DblLnkLst_Links *cur;
  DblLnkLst_Links *next;
  DblLnkLst_ForEachSafe(cur, next, &context->cache) {
    auto *entry = DblLnkLst_Container(cur, KeyLocatorCacheEntry, links);
    if (strcasecmp(entry->name, name) == 0) {
      return entry;
    }
  }
  return nullptr;
}

}  // namespace

// With lock false the caller already holds the mutex; the result is a new key reference, or NULL
// when not found, disabled or unlockable.
CryptoKey *KeyLocatorCache_Find(KeyLocatorContext *context, bool lock, const char *name) {
  if (lock && !KeyLocatorContext_Lock(context)) {
    return nullptr;
  }
  CryptoKey *key = nullptr;
  if (context->cacheEnabled) {
    KeyLocatorCacheEntry *entry = KeyLocatorCacheLookup(context, name);
    if (entry != nullptr) {
      key = CryptoKey_Ref(entry->key);
    }
  }
  if (lock) {
    KeyLocatorContext_Unlock(context);
  }
  return key;
}

// Results are kKeyLocatorNoCache when disabled, kKeyLocatorCached when the name is present (the
// old key is kept) and kKeyLocatorMem when an allocation or the lock fails.
KeyLocatorResult KeyLocatorCache_Add(KeyLocatorContext *context, bool lock, const char *name,
                                     CryptoKey *key) {
  if (lock && !KeyLocatorContext_Lock(context)) {
    return kKeyLocatorMem;
  }
  KeyLocatorResult r = kKeyLocatorSuccess;
  if (!context->cacheEnabled) {
    r = kKeyLocatorNoCache;
  } else if (KeyLocatorCacheLookup(context, name) != nullptr) {
    r = kKeyLocatorCached;
  } else {
    auto *entry = static_cast<KeyLocatorCacheEntry *>(calloc(1, sizeof(KeyLocatorCacheEntry)));
    bool ok = entry != nullptr;
    if (ok) {
      entry->name = KeyLocatorCopyString(name, &ok);
      if (!ok) {
        free(entry);
      }
    }
    if (!ok) {
      r = kKeyLocatorMem;
    } else {
      DblLnkLst_Init(&entry->links);
      entry->key = CryptoKey_Ref(key);
      // At the cap the oldest entry is dropped and the count stays the same; otherwise the count
      // grows.
      if (context->cacheCount >= kKeyLocatorCacheMax) {
        // Newest first, so the oldest is last.
        DblLnkLst_Links *oldest = context->cache.prev;
        DblLnkLst_Unlink(oldest);
        KeyLocatorCacheEntryFree(DblLnkLst_Container(oldest, KeyLocatorCacheEntry, links));
      } else {
        context->cacheCount++;
      }
      // New entries go to the head, which keeps the list newest first.
      DblLnkLst_Link(&context->cache, &entry->links);
    }
  }
  if (lock) {
    KeyLocatorContext_Unlock(context);
  }
  return r;
}

// ---- Unlocking ----------------------------------------------------------------------

KeyLocatorResult KeyLocator_UnlockPassphrase(KeyLocatorContext *context,
                                             const KeyLocator *locator,
                                             KeyLocatorPasswordCallback callback,
                                             void *callbackData, KeyLocator **out) {
  *out = nullptr;
  char *password = nullptr;
  uint32_t passwordLength = 0;
  // The callback must both succeed and return a password; anything else is declined.
  if (!callback(context, callbackData, locator->indirect, &password, &passwordLength) ||
      password == nullptr) {
    free(password);
    return kKeyLocatorDeclined;
  }
  const KeyLocatorPhrase &phrase = locator->indirect->phrase;
  CryptoDict *dict = nullptr;
  CryptoKey *key = nullptr;
  uint8_t *salt = nullptr;
  uint32_t saltSize = 0;
  // A missing params text is parsed as empty, which then fails on the required names.
  CryptoResult cr = CryptoDict_FromString(phrase.params != nullptr ? phrase.params : "",
                                          phrase.paramsLength, &dict);
  if (cr == kCryptoSuccess) {
    const CryptoPass2KeyClass *kdf = nullptr;
    const CryptoCipher *cipher = nullptr;
    int32_t rounds = 0;
    // pass2key, cipher, rounds and salt must each resolve in that order; the first failure skips
    // the rest.
    cr = CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), &kdf);
    if (cr == kCryptoSuccess) {
      cr = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
    }
    if (cr == kCryptoSuccess) {
      cr = CryptoDict_GetRounds(dict, "rounds", &rounds);
    }
    if (cr == kCryptoSuccess) {
      cr = CryptoDict_GetBase64(dict, "salt", &salt, &saltSize);
    }
    if (cr == kCryptoSuccess) {
      size_t saltLength = saltSize;
      cr = CryptoPass2Key_MakeKey(kdf, cipher, rounds, reinterpret_cast<uint8_t *>(password),
                                  passwordLength, &salt, &saltLength, &key);
    }
  }
  // Password, dictionary and salt are released on every path, success or not.
  Mem_WipeFree(password, passwordLength);
  CryptoDict_Free(dict);
  Mem_WipeFree(salt, saltSize);
  if (cr != kCryptoSuccess) {
    return kKeyLocatorCrypto;
  }
  // The derived key is wrapped in a rawkey locator holding its own reference, so the local one is
  // dropped.
  KeyLocatorResult r = KeyLocator_CreateKey(key, out);
  CryptoKey_Free(key);
  return r;
}

KeyLocatorResult KeyLocator_UnlockOther(KeyLocatorContext *context, const KeyLocator *locator,
                                        KeyLocatorPasswordCallback callback, void *callbackData,
                                        KeyLocator **out) {
  *out = nullptr;
  char *text = nullptr;
  uint32_t length = 0;
  // Non-passphrase types expect the callback to answer with another locator text.
  if (!callback(context, callbackData, locator->indirect, &text, &length)) {
    free(text);
    return kKeyLocatorDeclined;
  }
  KeyLocatorResult r;
  // An empty answer or one whose last counted byte is a zero is malformed: "abc\0" with length 4
  // is refused.
  if (text == nullptr || length == 0 || text[length - 1] == '\0') {
    r = kKeyLocatorMalformed;
  } else {
    r = KeyLocatorUrl_ParseLength(text, length, out);
  }
  // The answer is wiped over its stated length before release.
  Mem_WipeFree(text, length);
  return r;
}

KeyLocatorResult KeyLocator_UnlockIndirect(KeyLocatorContext *context,
                                           const KeyLocator *locator,
                                           KeyLocatorPasswordCallback callback,
                                           void *callbackData, KeyLocator **out) {
  *out = nullptr;
  if (!KeyLocatorLL_IsIndirect(locator->type)) {
    return kKeyLocatorWrongType;
  }
  // An explicit callback wins; the context's callback is only a fallback.
  if (callback == nullptr && context != nullptr) {
    callback = context->callback;
    callbackData = context->callbackData;
  }
  if (callback == nullptr) {
    return kKeyLocatorNoCallback;
  }
  if (locator->type == KEYLOCATOR_TYPE_PHRASE) {
    return KeyLocator_UnlockPassphrase(context, locator, callback, callbackData, out);
  }
  return KeyLocator_UnlockOther(context, locator, callback, callbackData, out);
}

KeyLocatorResult KeyLocator_Unlock(KeyLocatorContext *context, const KeyLocator *locator,
                                   bool useCache, KeyLocatorPasswordCallback callback,
                                   void *callbackData, CryptoKey **key) {
  *key = nullptr;
  // Only an indirect locator with an id and a context uses the cache, keyed by that id.
  const char *cacheName = nullptr;
  if (context != nullptr && useCache && KeyLocatorLL_IsIndirect(locator->type)) {
    cacheName = locator->indirect->id;
  }
  if (cacheName != nullptr) {
    CryptoKey *cached = KeyLocatorCache_Find(context, true, cacheName);
    if (cached != nullptr) {
      *key = cached;
      return kKeyLocatorSuccess;
    }
  }
  KeyLocator *cur = nullptr;
  // The clone lets each step free the locator it has just resolved, including the first.
  KeyLocatorResult r = KeyLocator_Clone(locator, &cur);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  // A callback may answer with another indirect locator, even the same one
  // again: follow only so many.
  for (uint32_t steps = 0; cur->type != KEYLOCATOR_TYPE_RAWKEY; steps++) {
    // At most kKeyLocatorMaxIndirections callback steps are made before giving up.
    if (steps == kKeyLocatorMaxIndirections) {
      Log_Info("KeyLocator_Unlock: more than %u indirections\n", kKeyLocatorMaxIndirections);
      KeyLocator_Free(cur);
      return kKeyLocatorMalformed;
    }
    KeyLocator *next = nullptr;
    r = KeyLocator_UnlockIndirect(context, cur, callback, callbackData, &next);
    // Each resolved locator is freed whether its step succeeded or not.
    KeyLocator_Free(cur);
    if (r != kKeyLocatorSuccess) {
      return r;
    }
    cur = next;
  }
  // The loop ends on a rawkey node; one without a key fails here.
  r = KeyLocator_GetKey(cur, key);
  KeyLocator_Free(cur);
  if (r != kKeyLocatorSuccess) {
    return r;
  }
  if (cacheName != nullptr) {
    // The result is ignored: a disabled cache or an existing entry leaves the key returned but
    // uncached.
    KeyLocatorCache_Add(context, true, cacheName, *key);
  }
  return kKeyLocatorSuccess;
}

KeyLocatorResult KeyLocator_UnwrapPair(KeyLocatorContext *context, const KeyLocator *pair,
                                       CryptoKey *key, bool cache, uint8_t **data,
                                       uint32_t *size) {
  *data = nullptr;
  *size = 0;
  // Only pair nodes can be unwrapped.
  const KeyLocatorPair *p = KeyLocator_GetPair(pair);
  if (p == nullptr) {
    return kKeyLocatorWrongType;
  }
  // No key (a passphrase entry that was never derived) opens nothing; the
  // cipher is never called without one.
  if (key == nullptr || p->mac == nullptr || p->data == nullptr) {
    return kKeyLocatorCrypto;
  }
  // Decrypts and checks the MAC in one call; on failure nothing is returned or cached.
  if (CryptoKey_DecryptWithMAC(key, p->mac, p->data, p->dataSize, data, size) != kCryptoSuccess) {
    return kKeyLocatorCrypto;
  }
  // A key that opened the pair is cached under the inner indirect locator's id, so later unlocks
  // of that id skip the callback.
  if (context != nullptr && cache && p->inner != nullptr &&
      KeyLocatorLL_IsIndirect(p->inner->type) && p->inner->indirect->id != nullptr) {
    KeyLocatorCache_Add(context, true, p->inner->indirect->id, key);
  }
  return kKeyLocatorSuccess;
}
