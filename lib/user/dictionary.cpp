/*
 * Dictionaries are kept as an insertion-ordered list of entries, a hash index over their names,
 * and a list of the file's lines as read. Loading parses each line with DictLL_ReadLine, keeps
 * every line, and links an untyped entry to the line that defined it. Typed reads and sets later
 * convert an entry's text or value through DictionaryConvert and DictionaryValueToString. Writing
 * walks the kept lines and rewrites those whose entry the program changed. It appends program
 * entries that have no line, optionally seals everything after the leading comments, and replaces
 * the file atomically. Texts that may hold secrets are wiped before they are freed.
 */
#include "lib/user/dictionary.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/dict/dictLL.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/base64.h"
#include "lib/misc/dynbuf.h"
#include "lib/misc/err.h"
#include "lib/misc/hash.h"
#include "lib/public/memwipe.h"
#include "lib/log/log.h"
#include "lib/user/msg.h"
#include "os/atomicfile.h"
#include "os/error.h"
#include "os/file.h"
#include "lib/public/safeAlloc.h"

namespace {

constexpr char kDictFile[] = "lib/user/dictionary";
constexpr uint32_t kDictBuckets = 512;

// Values may be passwords or key-safe texts: wiped before they are freed.
void DictionaryFreeText(char *s) {
  if (s != nullptr) Mem_WipeFree(s, strlen(s));
}

// Maps an errno value to the platform's error code so that Err_Errno2String can word it.
const char *DictionarySystemError(int err) { return Err_Errno2String(plat::ErrnoToWin(err)); }

DictionaryEntry *DictionaryFindEntry(Dictionary *dict, const char *name) {
  void *value = nullptr;
  // The entry stored under name in the index, or NULL when there is none.
  return Hash_Lookup(dict->index, name, &value) ? static_cast<DictionaryEntry *>(value) : nullptr;
}

// Links a new entry that takes over name and (for strings and untyped
// entries) the text in value.
DictionaryEntry *DictionaryLinkEntry(Dictionary *dict, char *name, uint32_t type,
                                     DictionaryValue value, uint8_t origin) {
  auto *e = static_cast<DictionaryEntry *>(calloc(1, sizeof(DictionaryEntry)));
  if (e == nullptr) RVX_PANIC_MEM(kDictFile);
  e->name = name;
  e->type = type;
  e->value = value;
  // The origin field is four bits wide, so only the low four bits are kept.
  e->origin = origin & 0xF;
  // Appending at the tail keeps entries in creation order, which is the order in which new entries
  // are written out.
  if (dict->lastEntry != nullptr) {
    dict->lastEntry->next = e;
  } else {
    dict->firstEntry = e;
  }
  dict->lastEntry = e;
  // The index key is the entry's own name, so that name must stay allocated as long as the entry
  // is indexed.
  Hash_Insert(dict->index, e->name, e);
  return e;
}

// New untyped entry holding value's text.
DictionaryEntry *DictionaryAddRawEntry(Dictionary *dict, char *name, char *text, uint8_t origin) {
  DictionaryValue v{};
  v.stringValue = text;
  return DictionaryLinkEntry(dict, name, DICT_ANY, v, origin);
}

// Copies a typed value into a new value word (strings duplicated).
DictionaryValue DictionaryCopyValue(const void *pValue, uint32_t type) {
  DictionaryValue v{};
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      // pValue points at a char *, and the text it names is copied, so the caller keeps its own
      // string.
      v.stringValue = Util_SafeStrdup(*static_cast<char *const *>(pValue));
      break;
    case DICT_BOOL:
      v.boolValue = *static_cast<const bool *>(pValue);
      break;
    case DICT_LONG:
      // DICT_LONG and DICT_TRISTATE both read a 32-bit integer from pValue.
      v.longValue = *static_cast<const int32_t *>(pValue);
      break;
    case DICT_DOUBLE:
      v.doubleValue = *static_cast<const double *>(pValue);
      break;
    case DICT_TRISTATE:
      v.tristateValue = *static_cast<const int32_t *>(pValue);
      break;
    default:
      RVX_NOT_REACHED(kDictFile);
  }
  return v;
}

DictionaryEntry *DictionaryAddEntry(Dictionary *dict, const char *name, const void *pValue,
                                    uint32_t type, uint8_t origin) {
  return DictionaryLinkEntry(dict, Util_SafeStrdup(name), type, DictionaryCopyValue(pValue, type),
                             origin);
}

// Only these two types own a text in stringValue, which must be freed, wiped and compared as a
// string.
bool DictionaryTypeHasText(uint32_t type) { return type == DICT_ANY || type == DICT_STRING; }

// Matches words without regard to case, then exactly "1" and "0". For example, "Yes" gives true,
// while "2" fails and leaves *out false.
bool DictionaryParseBool(const char *text, bool *out) {
  static const char *const kTrue[] = {"true", "t", "yes", "y", "on", ""};
  static const char *const kFalse[] = {"false", "f", "no", "n", "off"};
  for (const char *w : kTrue) {
    if (strcasecmp(text, w) == 0) return *out = true, true;
  }
  for (const char *w : kFalse) {
    if (strcasecmp(text, w) == 0) return *out = false, true;
  }
  if (strcmp(text, "1") == 0) return *out = true, true;
  if (strcmp(text, "0") == 0) return *out = false, true;
  *out = false;
  return false;
}

// Boolean words come first. Then "default", "dontcare" or "auto" in any case give
// DICT_TRISTATE_UNSET, and a failure leaves DICT_TRISTATE_FALSE.
bool DictionaryParseTristate(const char *text, int32_t *out) {
  bool b;
  if (DictionaryParseBool(text, &b)) {
    *out = b ? DICT_TRISTATE_TRUE : DICT_TRISTATE_FALSE;
    return true;
  }
  for (const char *w : {"default", "dontcare", "auto"}) {
    if (strcasecmp(text, w) == 0) return *out = DICT_TRISTATE_UNSET, true;
  }
  *out = DICT_TRISTATE_FALSE;
  return false;
}

enum class DictIntResult { kOk, kNotInteger, kTooBig };

// A 32-bit integer: decimal, 0x hexadecimal or leading-0 octal; numbers up
// to 4294967295 keep their bit pattern, but only without a sign ("-1" is -1,
// "-4294967295" is too big).
DictIntResult DictionaryParseInt(const char *text, int32_t *out) {
  *out = 0;
  // errno is cleared first because strtoll sets it only on overflow, so a stale ERANGE would
  // otherwise read as too big.
  errno = 0;
  char *end = nullptr;
  // Base 0 lets strtoll take the 0x and leading-0 prefixes. The 64-bit result still holds unsigned
  // 32-bit values.
  long long v = strtoll(text, &end, 0);
  // No digits were consumed (e.g. "abc"), so *out stays 0.
  if (end == text) return DictIntResult::kNotInteger;
  if (errno == ERANGE) return DictIntResult::kTooBig;
  // Trailing characters, e.g. "12abc": *out gets 12, but the text is refused.
  if (*end != '\0') {
    *out = static_cast<int32_t>(v);  // what was read before the junk
    return DictIntResult::kNotInteger;
  }
  if (v >= INT32_MIN && v <= INT32_MAX) {
    *out = static_cast<int32_t>(v);
    return DictIntResult::kOk;
  }
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // The sign test skips leading whitespace as strtoll does. So " +3000000000" is too big, while
  // "3000000000" is stored as its bit pattern -1294967296, and "0xFFFFFFFF" as -1.
  if (*p != '+' && *p != '-' && v > 0 && v <= static_cast<long long>(UINT32_MAX)) {
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return DictIntResult::kOk;
  }
  return DictIntResult::kTooBig;
}

// Converts text to type into *out; a text that does not convert is posted
// as an error and what the conversion produced is stored all the same.
void DictionaryConvert(const char *name, const char *text, uint32_t type, DictionaryValue *out) {
  // A missing text converts as the empty text.
  if (text == nullptr) text = "";
  *out = DictionaryValue{};
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      out->stringValue = Util_SafeStrdup(text);
      return;
    case DICT_BOOL:
      if (!DictionaryParseBool(text, &out->boolValue)) {
        Msg_Post(MSG_ERROR,
                 "@&!*@*@(msg.dictionary.notBoolean)Value `%s' for variable `%s' is not a valid "
                 "boolean value.\n",
                 text, name);
      }
      return;
    case DICT_TRISTATE:
      if (!DictionaryParseTristate(text, &out->tristateValue)) {
        Msg_Post(MSG_ERROR,
                 "@&!*@*@(msg.dictionary.notTristate)Value `%s' for variable `%s' is not a valid "
                 "tristate value.\n",
                 text, name);
      }
      return;
    case DICT_LONG:
      // Both failures post an error but keep what the parser stored: 0 for no digits or too big,
      // and the leading number for trailing junk.
      switch (DictionaryParseInt(text, &out->longValue)) {
        case DictIntResult::kOk:
          break;
        case DictIntResult::kTooBig:
          Msg_Post(MSG_ERROR,
                   "@&!*@*@(msg.dictionary.integerTooBig)Value `%s' for variable `%s' is too "
                   "large.\n",
                   text, name);
          break;
        case DictIntResult::kNotInteger:
          Msg_Post(MSG_ERROR,
                   "@&!*@*@(msg.dictionary.notInteger)Value `%s' for variable `%s' is not a "
                   "valid integer value.\n",
                   text, name);
          break;
      }
      return;
    case DICT_DOUBLE: {
      char *end = nullptr;
      // strtod's result is stored even when the text fails; e.g. "1.5x" stores 1.5 and posts an
      // error.
      out->doubleValue = strtod(text, &end);
      if (end == text || *end != '\0') {
        Msg_Post(MSG_ERROR,
                 "@&!*@*@(msg.dictionary.notFloat)Value `%s' for variable `%s' is not a valid "
                 "floating-point value.\n",
                 text, name);
      }
      return;
    }
    default:
      RVX_NOT_REACHED(kDictFile);
  }
}

// The text form of a value, as it is written: a new string.
char *DictionaryValueToString(uint32_t type, const DictionaryValue &v) {
  // 64 bytes hold any %i or %.17g result.
  char buf[64];
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      // A NULL string is written as the empty text.
      return Util_SafeStrdup(v.stringValue != nullptr ? v.stringValue : "");
    case DICT_BOOL:
      return Util_SafeStrdup(v.boolValue ? "TRUE" : "FALSE");
    case DICT_LONG:
      snprintf(buf, sizeof buf, "%i", v.longValue);
      return Util_SafeStrdup(buf);
    case DICT_DOUBLE:
      // Enough digits that the value reads back exactly.
      snprintf(buf, sizeof buf, "%.17g", v.doubleValue);
      return Util_SafeStrdup(buf);
    case DICT_TRISTATE:
      // Any tristate value other than true or false, including DICT_TRISTATE_UNSET, is written as
      // DEFAULT.
      return Util_SafeStrdup(v.tristateValue == DICT_TRISTATE_TRUE    ? "TRUE"
                              : v.tristateValue == DICT_TRISTATE_FALSE ? "FALSE"
                                                                       : "DEFAULT");
    default:
      Log_Panic("Dictionary internal error - unknown parameter type\n");
  }
}

void DictionaryFreeValue(DictionaryEntry *e) {
  if (DictionaryTypeHasText(e->type)) {
    DictionaryFreeText(e->value.stringValue);
    // Cleared so that a later free or comparison of this entry cannot reach the freed text.
    e->value.stringValue = nullptr;
  }
}

// Gives the entry type by converting its value through its text form (an
// untyped entry's text, or a typed entry read under another type).
void DictionaryEntrySetType(DictionaryEntry *e, uint32_t type) {
  if (e->type == type) return;
  // A text-holding entry lends its own string, and any other type gets a newly built one. Either
  // way the text is freed after conversion, which releases the old value.
  char *text = DictionaryTypeHasText(e->type) ? e->value.stringValue
                                               : DictionaryValueToString(e->type, e->value);
  DictionaryValue converted;
  // A text that does not convert posts an error, yet the entry still takes the type with the
  // converted result; e.g. "maybe" read as DICT_BOOL becomes false.
  DictionaryConvert(e->name, text, type, &converted);
  DictionaryFreeText(text);
  e->type = type;
  e->value = converted;
}

bool DictionaryValueEquals(uint32_t type, const DictionaryValue &a, const DictionaryValue &b) {
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      // Two NULL strings are equal; a NULL and a non-NULL string are not.
      if (a.stringValue == nullptr || b.stringValue == nullptr) return a.stringValue == b.stringValue;
      return strcmp(a.stringValue, b.stringValue) == 0;
    case DICT_BOOL:
      return a.boolValue == b.boolValue;
    case DICT_LONG:
      return a.longValue == b.longValue;
    case DICT_DOUBLE:
      // Doubles are compared by their bits, so 0.0 and -0.0 differ, and a NaN equals another NaN
      // with the same bits.
      return memcmp(&a.doubleValue, &b.doubleValue, sizeof(double)) == 0;
    case DICT_TRISTATE:
      return a.tristateValue == b.tristateValue;
    default:
      RVX_NOT_REACHED(kDictFile);
  }
}

// Copies a typed value into the entry (strings duplicated), which takes
// that type.
void DictionaryEntrySetValue(DictionaryEntry *e, const void *pValue, uint32_t type) {
  // The copy is made before the old value is freed, so pValue may point at this entry's own text.
  DictionaryValue copy = DictionaryCopyValue(pValue, type);
  DictionaryFreeValue(e);
  e->type = type;
  e->value = copy;
}

// Stores a typed value; the entry is marked modified only when the value
// differs. An untyped entry is first converted to the value's type.
void DictionarySetValue(DictionaryEntry *e, const void *pValue, uint32_t type) {
  // An untyped entry is given the type first, so the comparison below is between two values of
  // that type. For example, a file text "0x10" set to 16 as DICT_LONG counts as unchanged.
  if (e->type == DICT_ANY && type != DICT_ANY) {
    DictionaryEntrySetType(e, type);
  } else if (e->type != type) {
    // A typed entry set under another type takes the new type.
    DictionaryEntrySetValue(e, pValue, type);
    e->modified = 1;
    return;
  }
  DictionaryValue incoming{};
  if (DictionaryTypeHasText(type)) {
    // The caller's string is only borrowed for the comparison and is copied only when it differs.
    incoming.stringValue = *static_cast<char *const *>(pValue);
  } else {
    incoming = DictionaryCopyValue(pValue, type);
  }
  if (DictionaryValueEquals(type, e->value, incoming)) return;
  DictionaryEntrySetValue(e, pValue, type);
  e->modified = 1;
}

// Appends a line to the kept-line list and, for a defining line, links the entry back to it. That
// back link is how the writer tells file entries from new ones.
void DictionaryKeepLine(Dictionary *dict, char *text, DictionaryEntry *entry) {
  auto *l = static_cast<DictionaryKeptLine *>(calloc(1, sizeof(DictionaryKeptLine)));
  if (l == nullptr) RVX_PANIC_MEM(kDictFile);
  l->text = text;
  l->entry = entry;
  if (dict->lastLine != nullptr) {
    dict->lastLine->next = l;
  } else {
    dict->firstLine = l;
  }
  dict->lastLine = l;
  if (entry != nullptr) entry->line = l;
}

// Whether a line without an entry is allowed: blank, or a comment.
bool DictionaryIsBlankOrComment(const char *line) {
  const char *p = line;
  while (*p == ' ' || *p == '\t') ++p;
  // Only spaces and tabs are skipped before the test.
  return *p == '\0' || *p == '#';
}

// One line read from a file. Takes over line, name and value. False on a
// syntax error (the load stops); *duplicate is set for a name already
// defined (the load goes on).
bool DictionaryParseLine(Dictionary *dict, char *line, char *name, char *value, int origin,
                         bool *duplicate) {
  // Counted before any check, so every message below names the 1-based line being parsed.
  dict->loadingLineNumber++;
  // DictLL_ReadLine gave no name, so the line holds no assignment.
  if (name == nullptr) {
    if (!DictionaryIsBlankOrComment(line)) {
      Msg_Append("@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax error.\n",
                 dict->loadingFileName, dict->loadingLineNumber);
      // A line with a syntax error is freed, not kept.
      DictionaryFreeText(line);
      return false;
    }
    DictionaryKeepLine(dict, line, nullptr);
    return true;
  }
  if (DictionaryFindEntry(dict, name) != nullptr) {
    Msg_Append(
        "@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable `%s' is already "
        "defined.\n",
        dict->loadingFileName, dict->loadingLineNumber, name);
    *duplicate = true;
    // The later definition is dropped. Its line is still kept, without an entry, so writing gives
    // it back unchanged.
    free(name);
    DictionaryFreeText(value);
    DictionaryKeepLine(dict, line, nullptr);
    return true;
  }
  // The entry stays untyped with the file's text until a typed read or set converts it.
  DictionaryEntry *e = DictionaryAddRawEntry(dict, name, value, static_cast<uint8_t>(origin));
  DictionaryKeepLine(dict, line, e);
  return true;
}

bool DictionaryReadLines(Dictionary *dict, FILE *stream, int origin) {
  bool ok = true;
  for (;;) {
    char *line;
    char *name;
    char *value;
    DictLLReadResult r = DictLL_ReadLine(stream, &line, &name, &value);
    if (r == DictLL_ReadEOF) break;
    if (r == DictLL_ReadError) {
      // errno is saved before Msg_Append can change it. The line number is one ahead because the
      // failing line was never counted.
      int err = errno;
      Msg_Append("@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                 dict->loadingFileName, dict->loadingLineNumber + 1, DictionarySystemError(err));
      return false;
    }
    bool duplicate = false;
    if (!DictionaryParseLine(dict, line, name, value, origin, &duplicate)) return false;
    // A duplicate makes the load report failure, but reading goes on to the end of the stream.
    if (duplicate) ok = false;
  }
  return ok;
}

void DictionaryPostBadName(const char *name) {
  Msg_Post(MSG_ERROR,
           "@&!*@*@(msg.dictionary.badName)Variable name `%s' cannot be stored in a "
           "configuration file.\n",
           name != nullptr ? name : "");
}

// Splits "name=value" (the value is empty without '=').
void DictionarySplitText(const char *text, char **name, char **value) {
  // Splits at the first '=', so "a=b=c" gives the value "b=c"; a text with no '=' is all name.
  const char *eq = strchr(text, '=');
  if (eq == nullptr) {
    *name = Util_SafeStrdup(text);
    *value = Util_SafeStrdup("");
  } else {
    *name = DictLL_Alloc(static_cast<size_t>(eq - text), text);
    *value = Util_SafeStrdup(eq + 1);
  }
}

void DictionaryAssert(const Dictionary *dict) { RVX_ASSERT_BUG(kDictFile, dict != nullptr, 0); }

bool DictionaryAppendEntry(DynBuf *out, const DictionaryEntry *e) {
  char *text = DictionaryValueToString(e->type, e->value);
  bool ok = DictLL_MarshalLine(out, e->name, text);
  DictionaryFreeText(text);
  return ok;
}

void DictionaryWipeDestroy(DynBuf *b) {
  // The whole allocation is wiped, not only the used bytes, because the buffer may hold entry
  // values.
  Mem_Wipe(DynBuf_Get(b), DynBuf_GetAllocatedSize(b));
  DynBuf_Destroy(b);
}

// The file's text: the leading comment lines into head; then into body the
// other kept lines, changed entries rewritten in place, and the new entries
// at the end.
bool DictionaryBuildOutput(const Dictionary *dict, DynBuf *head, DynBuf *body) {
  const DictionaryKeptLine *l = dict->firstLine;
  // Only the lines at the very top whose first character is '#' go to head. A comment after the
  // first other line stays in body.
  for (; l != nullptr && l->text[0] == '#'; l = l->next) {
    if (!DictLL_MarshalLine(head, nullptr, l->text)) return false;
  }
  const DictionaryKeptLine *lastWritten = nullptr;
  for (; l != nullptr; l = l->next) {
    const DictionaryEntry *e = l->entry;
    // A line is rewritten only when its entry is both modified and of program origin. Any other
    // line, including a duplicate's, is copied as read.
    bool ok = e != nullptr && e->modified && e->origin == DICT_ORIGIN_PROGRAM
                  ? DictionaryAppendEntry(body, e)
                  : DictLL_MarshalLine(body, nullptr, l->text);
    if (!ok) return false;
    lastWritten = l;
  }
  bool first = true;
  for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    // Entries of file or default origin are skipped here, as are program entries that already have
    // a kept line.
    if (e->origin != DICT_ORIGIN_PROGRAM || e->line != nullptr) continue;
    // A blank line separates the first appended entry from body text whose last line is not
    // already blank.
    if (first && lastWritten != nullptr && lastWritten->text[0] != '\0') {
      if (!DynBuf_Append(body, "\n", 1)) return false;
    }
    first = false;
    if (!DictionaryAppendEntry(body, e)) return false;
  }
  // An output with nothing in it is still written as a single newline.
  if (DynBuf_GetSize(head) == 0 && DynBuf_GetSize(body) == 0 && !DynBuf_Append(body, "\n", 1)) {
    return false;
  }
  return true;
}

// Replaces the clear body by the two lines of the sealed form. On failure
// *why says what went wrong.
bool DictionaryEncryptData(const Dictionary *dict, DynBuf *body, const char **why) {
  uint8_t *sealed = nullptr;
  uint32_t sealedSize = 0;
  // The whole clear body is encrypted under the data key with an HMAC-SHA1 MAC.
  CryptoResult cr = CryptoKey_EncryptWithMAC(dict->dataKey, &kCryptoKeyedHashHmacSha1,
                                             static_cast<const uint8_t *>(DynBuf_Get(body)),
                                             DynBuf_GetSize(body), &sealed, &sealedSize);
  if (cr != kCryptoSuccess) {
    *why = Crypto_ErrorString(cr);
    Log_Warning("DictionaryEncryptData: error encrypting data: %s.\n", *why);
    return false;
  }
  char *base64 = nullptr;
  bool encoded = Base64_EasyEncode(sealed, sealedSize, &base64);
  free(sealed);
  if (!encoded) RVX_NOT_REACHED(kDictFile);
  char *safeText = nullptr;
  uint32_t safeLength = 0;
  // The key safe is exported as text so the written file carries it beside the sealed data.
  KeySafeResult kr = KeySafe_Export(dict->keySafe, &safeText, &safeLength);
  if (kr != kKeySafeSuccess) {
    free(base64);
    *why = KeySafe_ErrorString(kr);
    Log_Warning("DictionaryEncryptData: error exporting key safe: %s.\n", *why);
    return false;
  }
  // The clear body is wiped before its buffer is reused for the two sealed lines.
  DictionaryWipeDestroy(body);
  DynBuf_Init(body);
  bool ok = DictLL_MarshalLine(body, "encryption.keySafe", safeText) &&
            DictLL_MarshalLine(body, "encryption.data", base64);
  free(safeText);
  free(base64);
  // A failure to marshal the lines is reported as lack of memory.
  if (!ok) *why = Err_Errno2String(plat::kErrNotEnoughMemory);
  return ok;
}

}  // namespace

Dictionary *Dictionary_Create() {
  auto *dict = static_cast<Dictionary *>(calloc(1, sizeof(Dictionary)));
  if (dict == nullptr) RVX_PANIC_MEM(kDictFile);
  // The index is created once here; Dictionary_Clear only empties it and Dictionary_Free frees it.
  dict->index = Hash_AllocStrings(kDictBuckets, nullptr);
  return dict;
}

void Dictionary_Clear(Dictionary *dict) {
  if (dict == nullptr) return;
  // The index is emptied before the entries it points at are freed.
  Hash_Clear(dict->index);
  for (DictionaryEntry *e = dict->firstEntry; e != nullptr;) {
    DictionaryEntry *next = e->next;
    DictionaryFreeValue(e);
    free(e->name);
    free(e);
    e = next;
  }
  for (DictionaryKeptLine *l = dict->firstLine; l != nullptr;) {
    DictionaryKeptLine *next = l->next;
    // Kept lines can contain values, so they are wiped as well.
    DictionaryFreeText(l->text);
    free(l);
    l = next;
  }
  dict->firstEntry = dict->lastEntry = nullptr;
  dict->firstLine = dict->lastLine = nullptr;
  KeySafe_Free(dict->keySafe);
  CryptoKey_Free(dict->dataKey);
  dict->keySafe = nullptr;
  dict->dataKey = nullptr;
}

void Dictionary_Free(Dictionary *dict) {
  if (dict == nullptr) return;
  Dictionary_Clear(dict);
  Hash_Free(dict->index);
  free(dict);
}

bool Dictionary_Load(Dictionary *dict, const char *path, int origin, bool clearFirst) {
  DictionaryAssert(dict);
  if (path == nullptr) {
    // A NULL path reads nothing and succeeds.
    if (clearFirst) Dictionary_Clear(dict);
    return true;
  }
  // The path "-" reads standard input, which is named "<stdin>" in messages.
  FILE *stream = stdin;
  const char *displayName = "<stdin>";
  if (strcmp(path, "-") != 0) {
    plat::FsFacts facts;
    if (!plat::FsFactsOf(path, true, &facts)) {
      Msg_Append(
          "@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about file \"%s\": "
          "%s.\n",
          path, Err_Errno2String(plat::GetLastError()));
      return false;
    }
    if (facts.kind == plat::FsKind::kDirectory) {
      Msg_Append("@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", path);
      return false;
    }
    stream = plat::FsOpenStream(path, "r");
    if (stream == nullptr) {
      Msg_Append("@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n", path,
                 Err_Errno2String(plat::GetLastError()));
      return false;
    }
    displayName = path;
  }
  // Clearing happens only after the path was checked and opened, so a file that cannot be read
  // leaves dict as it was.
  if (clearFirst) Dictionary_Clear(dict);
  dict->loadingFileName = displayName;
  dict->loadingLineNumber = 0;
  bool ok = DictionaryReadLines(dict, stream, origin);
  // Standard input is left open for the caller.
  if (stream != stdin) fclose(stream);
  // Reset so that no later message cites this file or a stale line.
  dict->loadingFileName = nullptr;
  dict->loadingLineNumber = 0;
  return ok;
}

bool Dictionary_ClearAndLoad(Dictionary *dict, const char *path, int origin) {
  return Dictionary_Load(dict, path, origin, true);
}

bool Dictionary_Write(Dictionary *dict, const char *path) {
  DictionaryAssert(dict);
  // A NULL path gets the open-failure message with an empty name.
  if (path == nullptr) {
    Msg_Append("@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n", "",
               Err_Errno2String(plat::kErrInvalidParameter));
    return false;
  }
  DynBuf head;
  DynBuf body;
  DynBuf_Init(&head);
  DynBuf_Init(&body);
  const char *why = nullptr;
  bool built = DictionaryBuildOutput(dict, &head, &body);
  if (!built) {
    why = Err_Errno2String(plat::kErrNotEnoughMemory);
  } else if (dict->keySafe != nullptr && dict->dataKey != nullptr) {
    built = DictionaryEncryptData(dict, &body, &why);
  }
  // The body goes after head, so the leading comments stay in the clear ahead of any sealed lines.
  if (built && !DynBuf_Append(&head, DynBuf_Get(&body), DynBuf_GetSize(&body))) {
    built = false;
    why = Err_Errno2String(plat::kErrNotEnoughMemory);
  }
  DictionaryWipeDestroy(&body);
  if (!built) {
    DictionaryWipeDestroy(&head);
    Msg_Append("@&!*@*@(msg.dictionary.write)Error writing to configuration file \"%s\": %s.\n",
               path, why);
    return false;
  }
  std::string_view text(static_cast<const char *>(DynBuf_Get(&head)), DynBuf_GetSize(&head));
  plat::AtomicWriteStage stage;
  // On failure, stage tells which step failed and picks one of the three messages below.
  bool ok = plat::WriteFileAtomically(path, text, 0666, &stage);
  DictionaryWipeDestroy(&head);
  if (!ok) {
    why = Err_ErrString();
    switch (stage) {
      case plat::AtomicWriteStage::kOpen:
        Msg_Append("@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n",
                   path, why);
        break;
      case plat::AtomicWriteStage::kWrite:
        Msg_Append("@&!*@*@(msg.dictionary.write)Error writing to configuration file \"%s\": %s.\n",
                   path, why);
        break;
      case plat::AtomicWriteStage::kClose:
        Msg_Append("@&!*@*@(msg.dictionary.close)Error closing configuration file \"%s\": %s.\n",
                   path, why);
        break;
    }
  }
  return ok;
}

void Dictionary_SetEncryption(Dictionary *dict, KeySafe *keySafe, CryptoKey *dataKey) {
  DictionaryAssert(dict);
  // Any earlier key safe and data key are freed before the new ones are taken over. With either
  // one NULL, writes are not encrypted.
  KeySafe_Free(dict->keySafe);
  CryptoKey_Free(dict->dataKey);
  dict->keySafe = keySafe;
  dict->dataKey = dataKey;
}

void *Dictionary_Get(Dictionary *dict, const void *pDefault, uint32_t type, const char *name) {
  DictionaryAssert(dict);
  // Only types up to DICT_TRISTATE are accepted.
  if (type > DICT_TRISTATE) RVX_NOT_REACHED(kDictFile);
  DictionaryEntry *e = DictionaryFindEntry(dict, name);
  if (e == nullptr) {
    // A default entry is neither modified nor of program origin, so writing never stores it.
    e = DictionaryAddEntry(dict, name, pDefault, type, DICT_ORIGIN_DEFAULT);
  } else if (e->type != type && !(type == DICT_ANY && e->type == DICT_STRING)) {
    // Never hand out a value word under a type it does not hold.
    DictionaryEntrySetType(e, type);
  }
  // Points into the entry itself, so a later set or type change replaces what it holds.
  return &e->value;
}

bool Dictionary_Set(Dictionary *dict, const void *pValue, uint32_t type, const char *name) {
  DictionaryAssert(dict);
  if (type > DICT_TRISTATE) RVX_NOT_REACHED(kDictFile);
  if (!DictLL_NameIsValid(name)) {
    DictionaryPostBadName(name);
    return false;
  }
  DictionaryEntry *e = DictionaryFindEntry(dict, name);
  if (e == nullptr) {
    e = DictionaryAddEntry(dict, name, pValue, type, DICT_ORIGIN_PROGRAM);
  } else {
    DictionarySetValue(e, pValue, type);
    // Even an entry read from a file takes program origin, so its kept line is rewritten on the
    // next write.
    e->origin = DICT_ORIGIN_PROGRAM;
  }
  // The entry is marked modified even when DictionarySetValue found the value unchanged.
  e->modified = 1;
  return true;
}

bool Dictionary_IsDefined(Dictionary *dict, const char *name) {
  DictionaryAssert(dict);
  return DictionaryFindEntry(dict, name) != nullptr;
}

bool Dictionary_IsModified(Dictionary *dict) {
  // A NULL dictionary counts as unmodified.
  if (dict == nullptr) return false;
  for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    if (e->modified) return true;
  }
  return false;
}

DictionaryEntry *Dictionary_AddString(Dictionary *dict, const char *text) {
  DictionaryAssert(dict);
  char *name;
  char *value;
  DictionarySplitText(text != nullptr ? text : "", &name, &value);
  if (!DictLL_NameIsValid(name)) {
    DictionaryPostBadName(name);
    free(name);
    DictionaryFreeText(value);
    return nullptr;
  }
  DictionaryEntry *e = DictionaryFindEntry(dict, name);
  if (e == nullptr) {
    e = DictionaryAddRawEntry(dict, name, value, DICT_ORIGIN_PROGRAM);
  } else {
    free(name);
    DictionaryValue converted;
    // The new text takes the entry's current type, and an untyped entry just keeps a copy of it. A
    // text that does not convert posts an error, but its converted result is still stored.
    DictionaryConvert(e->name, value, e->type, &converted);
    DictionaryFreeText(value);
    DictionaryFreeValue(e);
    e->value = converted;
    e->origin = DICT_ORIGIN_PROGRAM;
  }
  e->modified = 1;
  return e;
}

DictionaryEntry *Dictionary_SetString(Dictionary *dict, const char *text) {
  DictionaryAssert(dict);
  char *name;
  char *value;
  DictionarySplitText(text != nullptr ? text : "", &name, &value);
  DictionaryEntry *e = nullptr;
  if (!DictLL_NameIsValid(name)) {
    DictionaryPostBadName(name);
  } else if (DictionaryFindEntry(dict, name) != nullptr) {
    Msg_Post(MSG_ERROR,
             "@&!*@*@(msg.dictionary.alreadyDefined.string)Variable `%s' is already defined.\n",
             name);
  } else {
    // Origin file with no kept line, so the writer neither rewrites nor appends this entry.
    e = DictionaryAddRawEntry(dict, name, value, DICT_ORIGIN_FILE);
    return e;
  }
  // Reached only on refusal, which leaves the split name and value to be freed here.
  free(name);
  DictionaryFreeText(value);
  return nullptr;
}
