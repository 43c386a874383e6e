/*
 * Reads and writes single lines of the dictionary file. Byte-class tables built at compile time
 * drive a small scanner in DictLL_UnmarshalLine, which splits a line into its text, a name and an
 * unescaped value. DictLL_ReadLine pulls one line from a stream and passes it to that scanner.
 * DictLL_MarshalLine writes entries quoted and escaped with the same '|' escape, so they read back
 * unchanged. DictLL_NameIsValid accepts only names the scanner would read back whole.
 */
#include "lib/dict/dictLL.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/escape.h"
#include "lib/misc/stdioLine.h"
#include "lib/log/log.h"

namespace {

// Passed to the out-of-memory panics as the failing file's name.
constexpr char kDictLLFile[] = "lib/dict/dictll";

// Character classes of the line syntax, one flag per byte.
struct DictLLClass {
  // Indexed by the byte as an unsigned char; true means the byte belongs to the class.
  bool in[256];
};

// Every byte from 1 to 255 is in the class except the excluded ones. Byte 0 is never in it, so a
// NUL always ends a run.
constexpr DictLLClass DictLLMakeClass(const char *excluded) {
  DictLLClass c{};
  for (int i = 1; i < 256; ++i) c.in[i] = true;
  for (const char *p = excluded; *p != '\0'; ++p) c.in[static_cast<unsigned char>(*p)] = false;
  return c;
}

// Only space and TAB are blanks.
constexpr DictLLClass kBlank = [] {
  DictLLClass c{};
  c.in[static_cast<unsigned char>(' ')] = true;
  c.in[static_cast<unsigned char>('\t')] = true;
  return c;
}();
constexpr DictLLClass kNameChar = DictLLMakeClass("\t #=");
constexpr DictLLClass kBareValueChar = DictLLMakeClass("\t #");
// Inside quotes, every byte except '"' and NUL belongs to the value, including blanks and '#'.
constexpr DictLLClass kQuotedValueChar = DictLLMakeClass("\"");

// Bytes written as "|XX": control characters except TAB, '"', '#', '|'
// and DEL.
constexpr auto kEscapeTable = [] {
  struct {
    int flags[256];
  } t{};
  // Control bytes below 0x20 are flagged for escaping, except TAB, which may stay as it is inside
  // a quoted value.
  for (int i = 0; i < 0x20; ++i) t.flags[i] = i != '\t';
  t.flags[static_cast<unsigned char>('"')] = 1;
  t.flags[static_cast<unsigned char>('#')] = 1;
  t.flags[static_cast<unsigned char>('|')] = 1;
  t.flags[0x7F] = 1;
  return t;
}();

// The first position at or after p (before end) not in the class.
const char *DictLLSkip(const char *p, const char *end, const DictLLClass &cls) {
  while (p < end && cls.in[static_cast<unsigned char>(*p)]) ++p;
  // Returns end when every byte up to it is in the class.
  return p;
}

}  // namespace

// A length of 0 gives a new empty string, and bytes is not read.
char *DictLL_Alloc(size_t length, const char *bytes) {
  char *s = static_cast<char *>(malloc(length + 1));
  if (s == nullptr) RVX_PANIC_MEM(kDictLLFile);
  if (length > 0) memcpy(s, bytes, length);
  s[length] = '\0';
  return s;
}

size_t DictLL_UnmarshalLine(const char *bytes, size_t length, char **line, char **name,
                            char **value) {
  *line = nullptr;
  *name = nullptr;
  *value = nullptr;
  // Nothing to read: all three outputs stay null, and 0 tells the caller it is done.
  if (length == 0) return 0;

  const char *nl = static_cast<const char *>(memchr(bytes, '\n', length));
  // The consumed count includes the line feed, but end stops before it. For example, "a=1\nb" with
  // length 5 gives consumed 4, and the line text is "a=1".
  size_t consumed = nl != nullptr ? static_cast<size_t>(nl - bytes) + 1 : length;
  const char *end = bytes + (nl != nullptr ? nl - bytes : length);
  // A CR LF line end reads like LF.
  if (end > bytes && end[-1] == '\r') --end;
  *line = DictLL_Alloc(static_cast<size_t>(end - bytes), bytes);

  const char *p = DictLLSkip(bytes, end, kBlank);
  const char *nameStart = p;
  p = DictLLSkip(p, end, kNameChar);
  const char *nameEnd = p;
  p = DictLLSkip(p, end, kBlank);
  // Blank lines, comment lines, and lines with no name or no '=' after it are not entries. They
  // keep *line, and *name and *value stay null.
  if (nameStart == nameEnd || p == end || *p != '=') return consumed;
  p = DictLLSkip(p + 1, end, kBlank);

  const char *valueStart;
  const char *valueEnd;
  if (p < end && *p == '"') {
    valueStart = p + 1;
    valueEnd = DictLLSkip(valueStart, end, kQuotedValueChar);
    // A quote that is never closed makes the line a non-entry.
    if (valueEnd == end || *valueEnd != '"') return consumed;
    p = valueEnd + 1;
  } else {
    valueStart = p;
    // A bare value stops at the first blank or '#', so for "a = x y" the value is "x", and the "y"
    // after it makes the line a non-entry below.
    valueEnd = DictLLSkip(p, end, kBareValueChar);
    p = valueEnd;
  }
  p = DictLLSkip(p, end, kBlank);
  // Only blanks or a '#' comment may follow the value. Anything else makes the whole line a
  // non-entry.
  if (p != end && *p != '#') return consumed;

  size_t undoneLength = 0;
  // '|XX' escapes are decoded only after the whole line has proved valid. *name is set only on
  // this path, so name and value are either both set or both null.
  char *undone = Escape_Undo('|', valueStart, static_cast<size_t>(valueEnd - valueStart), &undoneLength);
  if (undone == nullptr) RVX_PANIC_MEM_SHORT(kDictLLFile);
  *name = DictLL_Alloc(static_cast<size_t>(nameEnd - nameStart), nameStart);
  *value = undone;
  return consumed;
}

DictLLReadResult DictLL_ReadLine(FILE *stream, char **line, char **name, char **value) {
  *line = nullptr;
  *name = nullptr;
  *value = nullptr;
  char *raw = nullptr;
  size_t rawLength = 0;
  // The returned line text comes without its line end, so it is passed to the scanner on its own.
  switch (StdIO_ReadNextLine(stream, &raw, 0, &rawLength)) {
    case StdIO_Error:
      return DictLL_ReadError;
    case StdIO_EOF:
      return DictLL_ReadEOF;
    case StdIO_Success:
      break;
  }
  // An empty line is handed over unchanged as the line text, with no name or value.
  if (rawLength == 0) {
    *line = raw;  // an empty line: its text is the empty text
    return DictLL_ReadLineOK;
  }
  // The scanner copies what it keeps, so the raw line is freed here; its return count is not
  // needed for a single line.
  DictLL_UnmarshalLine(raw, rawLength, line, name, value);
  free(raw);
  return DictLL_ReadLineOK;
}

bool DictLL_MarshalLine(DynBuf *output, const char *name, const char *value) {
  if (value == nullptr) value = "";
  size_t valueLength = strlen(value);
  if (name == nullptr) {
    // A line whose text ends in CR reads back whole only with a CR LF end:
    // the reader takes one CR before the LF as part of the line end.
    bool keepCr = valueLength > 0 && value[valueLength - 1] == '\r';
    return DynBuf_Append(output, value, valueLength) &&
           DynBuf_Append(output, keepCr ? "\r\n" : "\n", keepCr ? 2 : 1);
  }
  size_t escapedLength = 0;
  // Control bytes other than TAB, '"', '#', '|' and DEL become '|XX', so the quoted value below
  // cannot end early or be misread.
  char *escaped = Escape_Do('|', kEscapeTable.flags, value, valueLength, &escapedLength);
  if (escaped == nullptr) return false;
  // Values are always quoted, so blanks and '#' in them read back unchanged. Any failed append
  // makes the call return false.
  bool ok = DynBuf_Append(output, name, strlen(name)) && DynBuf_Append(output, " = \"", 4) &&
            DynBuf_Append(output, escaped, escapedLength) && DynBuf_Append(output, "\"\n", 2);
  free(escaped);
  return ok;
}

bool DictLL_NameIsValid(const char *name) {
  if (name == nullptr || *name == '\0') return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
    // These are the bytes the scanner stops a name at, or reads as blanks (TAB is below 0x20),
    // plus the other control bytes.
    if (*p < 0x20 || *p == 0x7F || *p == ' ' || *p == '#' || *p == '=') return false;
  }
  return true;
}
