// The lines of map text: the header of a path, mapping lines, and the
// property list. Each is read field by field so that no peer text can run
// past a field's limit or slip a negative or overflowing number through.

#include <cctype>
#include <cstring>

#include "lib/blockList/blockList.h"
#include "lib/blockList/blockListInt.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A scanf-like walk over one line: literal text must match, a blank in the
// pattern matches any run of blanks (also none), numbers skip leading blanks.
class LineScanner {
 public:
  explicit LineScanner(std::string_view line) : line_(line) {}

  void SkipBlanks() {
    while (pos_ < line_.size() && IsBlank(line_[pos_])) pos_++;
  }
  // Matches pattern against the text at the cursor.
  bool Literal(std::string_view pattern) {
    for (char c : pattern) {
      if (IsBlank(c)) {
        SkipBlanks();
        continue;
      }
      if (pos_ >= line_.size() || line_[pos_] != c) return false;
      pos_++;
    }
    return true;
  }
  // Decimal digits (no sign) that fit in max.
  bool Number(uint64_t max, uint64_t *out) {
    SkipBlanks();
    size_t start = pos_;
    uint64_t value = 0;
    while (pos_ < line_.size() && line_[pos_] >= '0' && line_[pos_] <= '9') {
      uint64_t digit = static_cast<uint64_t>(line_[pos_] - '0');
      if (value > (max - digit) / 10) return false;
      value = value * 10 + digit;
      pos_++;
    }
    if (pos_ == start) return false;
    *out = value;
    return true;
  }
  // One or more characters up to (not including) stop.
  bool Until(char stop, std::string_view *out) {
    size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] != stop) pos_++;
    if (pos_ == start) return false;
    *out = line_.substr(start, pos_ - start);
    return true;
  }
  // One word of non-blank characters.
  bool Word(std::string_view *out) {
    SkipBlanks();
    size_t start = pos_;
    while (pos_ < line_.size() && !IsBlank(line_[pos_])) pos_++;
    if (pos_ == start) return false;
    *out = line_.substr(start, pos_ - start);
    return true;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ == line_.size();
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

constexpr uint64_t kMaxOffset = uint64_t{INT64_MAX};
constexpr char kHeaderStart[] = "Mapping for file ";
constexpr char kHeaderEnd[] = " bytes in Size):";

}  // namespace

bool BlockList_ParseHeader(std::string_view line, std::string *path, uint64_t *size) {
  constexpr size_t startLen = sizeof kHeaderStart - 1;
  constexpr size_t endLen = sizeof kHeaderEnd - 1;
  if (line.size() < startLen + endLen || line.substr(0, startLen) != kHeaderStart) return false;
  if (line.substr(line.size() - endLen) != kHeaderEnd) return false;
  std::string_view middle = line.substr(startLen, line.size() - startLen - endLen);
  size_t open = middle.rfind(" (");
  if (open == std::string_view::npos || open == 0) return false;
  LineScanner number(middle.substr(open + 2));
  uint64_t value = 0;
  if (!number.Number(kMaxOffset, &value) || !number.AtEnd()) return false;
  *path = std::string(middle.substr(0, open));
  *size = value;
  return true;
}

int BlockList_ParseMapping(std::string_view line, uint64_t *offset, BlockListMapEntry *entry) {
  LineScanner s(line);
  uint64_t fileOffset = 0, length = 0, lun = 0, lunOffset = 0, end = 0;
  std::string_view id;
  if (!s.Literal("[") || !s.Number(kMaxOffset, &fileOffset)) return 0;
  if (!s.Literal(":") || !s.Number(kMaxOffset, &length)) return 1;
  if (!s.Literal("] --> [") || !s.Until('/', &id)) return 2;
  // The identifier may come with blanks in front; an identifier longer
  // than a LUN name can hold counts as not converted.
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
  if (id.empty() || id.size() > kBlockListMaxLunId) return 2;
  for (char c : id) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return 2;
  }
  if (!s.Literal("/") || !s.Number(INT32_MAX, &lun)) return 3;
  if (!s.Literal(":(") || !s.Number(kMaxOffset, &lunOffset)) return 4;
  if (!s.Literal(" --> ") || !s.Number(kMaxOffset, &end)) return 5;
  *offset = fileOffset;
  entry->lunId = std::string(id);
  entry->lunNumber = static_cast<int32_t>(lun);
  entry->lunOffset = lunOffset;
  entry->length = length;
  return 6;
}

bool BlockListParsePropertyCount(std::string_view line, int32_t *count) {
  LineScanner s(line);
  uint64_t n = 0;
  if (!s.Literal("NUM_PROPERTIES:") || !s.Number(INT32_MAX, &n) || !s.AtEnd()) return false;
  *count = static_cast<int32_t>(n);
  return true;
}

bool BlockListParseProperty(std::string_view line, std::string *name, std::string *value) {
  LineScanner s(line);
  std::string_view n, dashes, v;
  if (!s.Literal("PROPERTY:") || !s.Word(&n) || !s.Word(&dashes) || dashes != "---" ||
      !s.Word(&v) || !s.AtEnd()) {
    return false;
  }
  if (n.size() > kBlockListMaxProperty || v.size() > kBlockListMaxProperty) return false;
  *name = std::string(n);
  *value = std::string(v);
  return true;
}

bool BlockListMapText::NextLine(std::string_view *line) {
  if (pos_ >= text_.size()) return false;
  size_t end = text_.find('\n', pos_);
  if (end == std::string::npos) end = text_.size();
  std::string_view l(text_.data() + pos_, end - pos_);
  pos_ = end + 1;
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.size() > kBlockListMaxLine || std::memchr(l.data(), '\0', l.size()) != nullptr) {
    tooLong_ = true;
    return false;
  }
  *line = l;
  return true;
}
