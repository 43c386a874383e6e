// Descriptors: classifying a disk path, reading and writing the plain
// descriptor text, and opening the extents it lists.

#include "lib/disklib/descriptor.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "lib/disklib/descriptorEncrypted.h"
#include "lib/disklib/descriptorLegacy.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/sparseFormat.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/cred/credentials.h"
#include "lib/cred/diskName.h"
#include "lib/public/memaligned.h"
#include "lib/public/memwipe.h"
#include "lib/public/endian.h"
#include "lib/log/log.h"
#include "lib/string/str.h"
#include "os/error.h"
#include "os/file.h"
#include "lib/public/sector.h"

namespace {

constexpr char kFile[] = "lib/disklib/descriptor";
// Largest embedded area written back (the encrypted package's limit).
constexpr uint64_t kDescriptorMaxEmbedded = 0x1000000;
// The classification tests read lines the way a 1024-byte line buffer does.
constexpr size_t kDescriptorProbeLine = 1023;
// Only this many lines of a file are searched for the two legacy key words.
constexpr int kDescriptorLegacyProbeLines = 22;
// Each read of the file line source fetches at most this many bytes.
constexpr size_t kDescriptorReadChunk = 65536;


// A descriptor word and the value it stands for; the tables are searched word to value when
// reading and value to word when writing.
struct DescriptorWord {
  const char *word;
  uint32_t value;
};

constexpr DescriptorWord kDescriptorAccessWords[] = {
    {"RDONLY", EXTENT_ACCESS_RDONLY},
    {"RW", EXTENT_ACCESS_RW},
    {"NOACCESS", EXTENT_ACCESS_NOACCESS},
};

// The type words an extent line may carry. The other types are never
// stored in a text (their descriptors are made in memory).
constexpr DescriptorWord kDescriptorReadTypeWords[] = {
    {"FLAT", EXTENT_TYPE_FLAT},   {"SPARSE", EXTENT_TYPE_SPARSE},
    {"ZERO", EXTENT_TYPE_ZERO},   {"RVFS", EXTENT_TYPE_RVFS},
    {"RVFSSPARSE", EXTENT_TYPE_RVFSSPARSE}, {"V2I", EXTENT_TYPE_V2I},
};

// Indexed by the extent type's value, so the entries must follow the type numbering; a nullptr
// entry is a type never written, which DescriptorCompose refuses.
constexpr const char *kDescriptorTypeWords[kExtentNumTypes] = {
    "SPARSE", "FLAT", "ZERO", "RVFS", "VPCSPARSE", "NBD", "VPCFLAT", "LEGACYRVFS", "RVFSSPARSE",
    nullptr,  // block lists are never written
    "V2I",
};

// Only space and tab separate the words of an extent line and are trimmed around keys and values.
bool DescriptorIsBlank(char c) { return c == ' ' || c == '\t'; }

// The whole word must match, in any case: "rw" finds RW, while "RWX" and "R" find nothing.
bool DescriptorLookupWord(const DescriptorWord *table, size_t count, std::string_view word,
                          uint32_t *value) {
  for (size_t i = 0; i < count; i++) {
    if (word.size() == strlen(table[i].word) &&
        strncasecmp(table[i].word, word.data(), word.size()) == 0) {
      *value = table[i].value;
      return true;
    }
  }
  return false;
}

// "%d": blanks, a sign, digits; what follows is ignored.
bool DescriptorScanInt(std::string_view text, int64_t min, int64_t max, int64_t *out) {
  // Example: " +42abc" gives 42. A value outside min to max, or one past INT64_MAX while reading
  // digits, is refused and *out is left unchanged.
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i]))) return false;
  uint64_t n = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++) {
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  }
  int64_t v = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// "%08x": blanks, an optional 0x, one to eight hexadecimal digits.
bool DescriptorScanHex32(std::string_view text, uint32_t *out) {
  // A leading "0x" is skipped only when a hex digit follows, so "0x" alone reads as 0. At most
  // eight digits are taken and the rest ignored: "123456789" gives 0x12345678. With no digit the
  // result is false and *out is unchanged.
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      isxdigit(static_cast<unsigned char>(text[i + 2]))) {
    i += 2;
  }
  uint32_t v = 0;
  size_t digits = 0;
  for (; i < text.size() && digits < 8 && isxdigit(static_cast<unsigned char>(text[i]));
       i++, digits++) {
    char c = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  if (digits == 0) return false;
  *out = v;
  return true;
}

// ---------------------------------------------------------------------------
// Line sources

// Lines of a text in memory; each ends at a CR or an LF.
class DescriptorMemoryLines : public DescriptorLineSource {
 public:
  // The text is cut at its first NUL. Each CR or LF ends a line and every empty line is skipped,
  // which also drops the LF of a CRLF; a last line with no end is still returned. A line over
  // kDescriptorMaxLine stops the reading with INVALIDDISK.
  explicit DescriptorMemoryLines(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}
  bool Next(std::string *line, DiskLibError *error) override {
    while (pos_ < text_.size()) {
      size_t end = text_.find_first_of("\r\n", pos_);
      if (end == std::string_view::npos) end = text_.size();
      size_t start = pos_;
      // pos_ steps past the line's end; after the last line it is text_.size() + 1, which ends the
      // loop.
      pos_ = end + 1;
      if (end == start && end < text_.size()) continue;  // the LF after a CR
      if (end - start > kDescriptorMaxLine) {
        *error = DISKLIB_INVALIDDISK;
        return false;
      }
      line->assign(text_.substr(start, end - start));
      return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Lines of a file read through an I/O manager, from start up to end, as a
// text-mode reader gives them: without LF and the CR before it. A NUL byte
// ends the text (the zero padding of an embedded area). With a limit
// (embedded area), a line that runs past the limit is not returned.
class DescriptorFileLines : public DescriptorLineSource {
 public:
  // splitLong is the classification mode: a long line is cut into pieces of maxLine bytes instead
  // of failing the whole read.
  DescriptorFileLines(AIOMgrHandle *handle, uint64_t start, uint64_t end, bool endIsLimit,
                      size_t maxLine, bool splitLong)
      : handle_(handle),
        pos_(start),
        end_(end),
        endIsLimit_(endIsLimit),
        maxLine_(maxLine),
        splitLong_(splitLong) {}

  // done_ latches the end of the text or an error, so later calls return false without reading
  // again.
  bool Next(std::string *line, DiskLibError *error) override {
    if (done_) return false;
    line->clear();
    for (;;) {
      // Fill empties buf_ and reads the next chunk; a buffer still empty afterwards means the
      // range is used up.
      if (bufPos_ == buf_.size() && !Fill(error)) return false;
      if (bufPos_ == buf_.size()) {
        // End of the range: a last line without LF is a line of a file of
        // its own, but runs past an embedded area.
        done_ = true;
        if (endIsLimit_ || line->empty()) return false;
        return Finish(line);
      }
      // The two-character view is needed to search for NUL as well as LF; a plain "\n\0" literal
      // would stop at its NUL.
      size_t stop = buf_.find_first_of(std::string_view("\n\0", 2), bufPos_);
      size_t take = (stop == std::string_view::npos ? buf_.size() : stop) - bufPos_;
      // Example with maxLine 1023: in classification mode a 1500-byte line comes back as 1023
      // bytes and then 477; in strict mode it fails the read with INVALIDDISK.
      if (line->size() + take > maxLine_) {
        if (!splitLong_) {
          *error = DISKLIB_INVALIDDISK;
          done_ = true;
          return false;
        }
        take = maxLine_ - line->size();
        line->append(buf_.substr(bufPos_, take));
        bufPos_ += take;
        return Finish(line);
      }
      line->append(buf_.substr(bufPos_, take));
      bufPos_ += take;
      // No LF or NUL in this chunk: the line goes on in the next one.
      if (stop == std::string_view::npos) continue;
      if (buf_[stop] == '\0') {
        done_ = true;
        if (line->empty()) return false;
        return Finish(line);
      }
      bufPos_++;  // the LF
      return Finish(line);
    }
  }

 private:
  // Strips the one CR of a CRLF end; a CR inside the line stays.
  bool Finish(std::string *line) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

  // Reads up to kDescriptorReadChunk bytes at pos_ into chunk_, allocated on first use and then
  // reused; buf_ views only the bytes read. At the end of the range it leaves buf_ empty and still
  // reports success.
  bool Fill(DiskLibError *error) {
    buf_ = {};
    bufPos_ = 0;
    if (pos_ >= end_) return true;
    uint64_t length = end_ - pos_ < kDescriptorReadChunk ? end_ - pos_ : kDescriptorReadChunk;
    if (chunk_.empty()) chunk_ = AlignedBuffer(kDescriptorReadChunk, false);
    IOVEntry entry = {chunk_.data(), static_cast<uint32_t>(length)};
    AIOMgrResult r = AIOMgr_Queue(handle_, &entry, 1, false, pos_, length, 0, nullptr, nullptr);
    if (AIOMgr_IsFailure(r)) {
      *error = DiskLib_MakeError(DISKLIB_IOMGR, r);
      done_ = true;
      return false;
    }
    buf_ = std::string_view(reinterpret_cast<const char *>(chunk_.data()), length);
    pos_ += length;
    return true;
  }

  AIOMgrHandle *handle_;
  uint64_t pos_;
  uint64_t end_;
  bool endIsLimit_;
  size_t maxLine_;
  bool splitLong_;
  bool done_ = false;
  AlignedBuffer chunk_;    // what the I/O manager reads into
  std::string_view buf_;   // the part of chunk_ read last
  size_t bufPos_ = 0;
};

// A handle opened through the "Simple" manager, closed at scope end.
struct DescriptorHandle {
  // Copies are deleted so that only one object ever closes the handle.
  AIOMgrHandle *h = nullptr;
  DescriptorHandle() = default;
  DescriptorHandle(const DescriptorHandle &) = delete;
  DescriptorHandle &operator=(const DescriptorHandle &) = delete;
  ~DescriptorHandle() {
    if (h != nullptr) AIOMgr_Close(h);
  }
};

// A few bytes of the file (headers and magic numbers), read through an
// aligned buffer as every transfer of the disk formats is.
DiskLibError DescriptorReadAt(AIOMgrHandle *h, uint64_t offset, void *buf, uint32_t length) {
  // The bytes pass through an aligned buffer and are copied out only on success; on failure buf is
  // left as it was.
  AlignedBuffer aligned(length, false);
  IOVEntry entry = {aligned.data(), length};
  AIOMgrResult r = AIOMgr_Queue(h, &entry, 1, false, offset, length, 0, nullptr, nullptr);
  if (AIOMgr_IsFailure(r)) return DiskLib_MakeError(DISKLIB_IOMGR, r);
  memcpy(buf, aligned.data(), length);
  return DISKLIB_SUCCESS;
}

// ---------------------------------------------------------------------------
// Classification

// The first significant line starts "version=" and a number.
bool DescriptorIsVersionText(AIOMgrHandle *h, uint64_t fileSize) {
  // Blank and comment lines are skipped and the first other line decides: it must begin with
  // exactly "version=", lower case with no blank before '=', then an int. "version=1" passes;
  // "Version=1" and "version = 1" do not. Lines past 1023 bytes are cut, not refused.
  DescriptorFileLines lines(h, 0, fileSize, false, kDescriptorProbeLine, true);
  std::string line;
  DiskLibError error = DISKLIB_SUCCESS;
  while (lines.Next(&line, &error)) {
    if (line.empty() || line[0] == '#' ||
        line.find_first_not_of(" \t\r\n") == std::string::npos) {
      continue;
    }
    int64_t version = 0;
    return line.compare(0, 8, "version=") == 0 &&
           DescriptorScanInt(std::string_view(line).substr(8), INT32_MIN, INT32_MAX, &version);
  }
  return false;
}

// Exactly one of the two legacy forms among the first 22 lines.
bool DescriptorIsLegacyText(AIOMgrHandle *h, uint64_t fileSize) {
  // Scans the first 22 lines, comments included, for lines beginning DEVICE or DRIVETYPE; a file
  // with both or neither is not legacy text. A read error just ends the scan.
  DescriptorFileLines lines(h, 0, fileSize, false, kDescriptorProbeLine, true);
  std::string line;
  DiskLibError error = DISKLIB_SUCCESS;
  bool device = false;
  bool driveType = false;
  for (int i = 0; i < kDescriptorLegacyProbeLines && lines.Next(&line, &error); i++) {
    if (line.compare(0, 6, "DEVICE") == 0) device = true;
    if (line.compare(0, 9, "DRIVETYPE") == 0) driveType = true;
  }
  return device != driveType;
}

// The first two chunks of an encrypted package (a little-endian length and
// that many bytes each) fit in the area.
bool DescriptorIsPackage(AIOMgrHandle *h, uint64_t offset, uint64_t size) {
  // Example: an area of 100 bytes with lengths 10 and 80 needs 4 + 10 + 4 + 80 = 98 bytes and
  // passes; 10 and 90 fail. pos never passes size, so size - pos cannot wrap.
  uint64_t pos = 0;
  for (int chunk = 0; chunk < 2; chunk++) {
    uint8_t lengthBytes[4];
    if (size - pos < sizeof lengthBytes ||
        DiskLib_IsFailure(DescriptorReadAt(h, offset + pos, lengthBytes, sizeof lengthBytes))) {
      return false;
    }
    pos += sizeof lengthBytes;
    uint32_t length = Endian_LoadLE32(lengthBytes);
    if (size - pos < length) return false;
    pos += length;
  }
  return true;
}

// At most 16 bytes are compared; a longer pattern or a failed read counts as no match.
bool DescriptorHasBytes(AIOMgrHandle *h, uint64_t offset, const char *bytes, uint32_t length) {
  char buf[16];
  return length <= sizeof buf && DiskLib_IsSuccess(DescriptorReadAt(h, offset, buf, length)) &&
         memcmp(buf, bytes, length) == 0;
}

// The file must hold at least 1024 bytes, with "conectix" at offset 0 and "cxsparse" at 512.
bool DescriptorIsVpcSparse(AIOMgrHandle *h, uint64_t fileSize) {
  return fileSize >= 1024 && DescriptorHasBytes(h, 0, "conectix", 8) &&
         DescriptorHasBytes(h, 512, "cxsparse", 8);
}

// The footer is read from the last 512 bytes; it must begin with "conectix" and hold the
// big-endian value 2 at byte 60.
bool DescriptorIsVpcFlat(AIOMgrHandle *h, uint64_t fileSize) {
  uint8_t footer[64];
  if (fileSize < 512 || DiskLib_IsFailure(DescriptorReadAt(h, fileSize - 512, footer, 64))) {
    return false;
  }
  return memcmp(footer, "conectix", 8) == 0 && Endian_LoadBE32(footer + 60) == 2;
}

// ---------------------------------------------------------------------------
// Parsing

struct DescriptorParseState {
  // Records which once-only keys have been seen; totalSectors is the sum of the extent sizes so
  // far, kept for the overflow check.
  bool versionSet = false;
  bool cidSet = false;
  bool parentCIDSet = false;
  bool createTypeSet = false;
  bool hintSet = false;
  bool keyIDSet = false;
  bool keysSet = false;
  uint64_t totalSectors = 0;
};

// An extent line: access word, size, type word, then the kind's text.
// False when the line is not one (it is then read as a key line); an
// error with *reason when it is one that can't be accepted.
bool DescriptorParseExtentLine(DiskDescriptor *d, DescriptorParseState *state,
                               std::string_view line, DiskLibError *error, const char **reason) {
  size_t pos = 0;
  // Returns the next word between blanks, and false when only blanks remain.
  auto token = [&](std::string_view *out) {
    while (pos < line.size() && DescriptorIsBlank(line[pos])) pos++;
    size_t start = pos;
    while (pos < line.size() && !DescriptorIsBlank(line[pos])) pos++;
    *out = line.substr(start, pos - start);
    return pos > start;
  };
  std::string_view accessWord, sizeWord, typeWord;
  uint32_t access = 0;
  uint32_t type = 0;
  // A line is an extent line only when its first word is an access word and its third a type word;
  // "RW = 5" fails here and is read as a key line.
  if (!token(&accessWord) ||
      !DescriptorLookupWord(kDescriptorAccessWords, std::size(kDescriptorAccessWords), accessWord,
                            &access) ||
      !token(&sizeWord) || !token(&typeWord) ||
      !DescriptorLookupWord(kDescriptorReadTypeWords, std::size(kDescriptorReadTypeWords),
                            typeWord, &type)) {
    return false;
  }
  int64_t size = 0;
  // A size that is not a number also sends the line to the key parser.
  if (!DescriptorScanInt(sizeWord, INT64_MIN, INT64_MAX, &size)) return false;
  *error = DISKLIB_INVALIDDISK;
  if (size < 0) {
    *reason = "Negative extent size.";
    return true;
  }
  if (d->extents.size() >= kDescriptorMaxExtents) {
    *reason = "Too many extents.";
    return true;
  }
  // The disk's capacity in bytes must stay a number.
  uint64_t sectors = static_cast<uint64_t>(size);
  // The running total times the sector size must still fit in 64 bits; the test divides instead of
  // multiplying so it cannot overflow itself.
  if (sectors > UINT64_MAX / kDiskSectorSize - state->totalSectors) {
    *reason = "Extent sizes too large.";
    return true;
  }
  state->totalSectors += sectors;
  DescriptorExtent extent{static_cast<ExtentType>(type), static_cast<ExtentAccess>(access),
                          sectors, std::nullopt};
  while (pos < line.size() && DescriptorIsBlank(line[pos])) pos++;
  // Whatever follows the type word, after blanks, is kept verbatim as the extent's text for its
  // kind to read; with nothing there the text stays nullopt.
  if (pos < line.size()) extent.text = std::string(line.substr(pos));
  d->extents.push_back(std::move(extent));
  *error = DISKLIB_SUCCESS;
  return true;
}

// "key = value", the value optionally quoted: a quoted value runs to the
// last occurrence of its quote on the line.
bool DescriptorSplitKeyValue(std::string_view line, std::string *key, std::string *value) {
  // The key is what lies before the first '=' and the value what follows, both trimmed of blanks.
  // Example: hint = " a.vmdk " gives key hint and value " a.vmdk"; text after the closing quote is
  // dropped.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  auto trim = [](std::string_view s) {
    size_t b = 0;
    while (b < s.size() && DescriptorIsBlank(s[b])) b++;
    size_t e = s.size();
    while (e > b && DescriptorIsBlank(s[e - 1])) e--;
    return s.substr(b, e - b);
  };
  std::string_view k = trim(line.substr(0, eq));
  std::string_view v = trim(line.substr(eq + 1));
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    size_t close = v.rfind(v[0]);
    // The opening quote is the only one on the line, so the line is malformed.
    if (close == 0) return false;
    // Blanks right after the opening quote belong to the value; those
    // before the closing one do not.
    v = v.substr(1, close - 1);
    while (!v.empty() && DescriptorIsBlank(v.back())) v.remove_suffix(1);
  }
  key->assign(k);
  value->assign(v);
  return true;
}

// A content ID line ("%08x"), once only.
DiskLibError DescriptorTakeCID(const std::string &value, bool *seen, uint32_t *cid,
                               const char *multiple, const char *invalid, const char **reason) {
  // A second line of the same ID, or an unreadable hex value, is refused with the matching reason;
  // only the first valid line sets the ID.
  if (*seen) {
    *reason = multiple;
    return DISKLIB_INVALIDDISK;
  }
  if (!DescriptorScanHex32(value, cid)) {
    *reason = invalid;
    return DISKLIB_INVALIDDISK;
  }
  *seen = true;
  return DISKLIB_SUCCESS;
}

// Keys match without regard to case. The reason is preset for a line with no '='; each refusal
// below replaces it.
DiskLibError DescriptorParseKeyLine(DiskDescriptor *d, DescriptorParseState *st,
                                    std::string_view line, const char **reason) {
  std::string key;
  std::string value;
  *reason = "Wrong line format.";
  if (!DescriptorSplitKeyValue(line, &key, &value)) return DISKLIB_INVALIDDISK;
  const char *k = key.c_str();
  auto is = [&](const char *name) { return strcasecmp(k, name) == 0; };

  if (is("version")) {
    int64_t version = 0;
    // A second version line is refused only when an earlier one set a nonzero version.
    if (st->versionSet && d->version != 0) {
      *reason = "Multiple descriptor versions specified.";
      return DISKLIB_INVALIDDISK;
    }
    if (!DescriptorScanInt(value, 0, INT32_MAX, &version)) {
      *reason = "Invalid version string.";
      return DISKLIB_INVALIDDISK;
    }
    // Versions 0 to 2 are read; a larger one gives UNSUPPORTEDDISKVERSION rather than INVALIDDISK.
    if (version > 2) {
      *reason = "Descriptor version too new.";
      return DISKLIB_UNSUPPORTEDDISKVERSION;
    }
    st->versionSet = true;
    d->version = static_cast<uint32_t>(version);
  } else if (is("CID")) {
    return DescriptorTakeCID(value, &st->cidSet, &d->cid, "Multiple CIDs specified.",
                             "CID invalid", reason);
  } else if (is("parentCID")) {
    return DescriptorTakeCID(value, &st->parentCIDSet, &d->parentCID,
                             "Multiple parentCIDs specified.", "parent CID invalid", reason);
  } else if (is("createType") || is("ddb.createType")) {
    if (st->createTypeSet) {
      *reason = "Multiple create types specified.";
      return DISKLIB_INVALIDDISK;
    }
    d->createType = DiskLib_CreateTypeFromString(value.c_str());
    if (d->createType == DISKLIB_CREATETYPE_UNKNOWN) {
      *reason = "Unknown create type.";
      return DISKLIB_INVALIDDISK;
    }
    st->createTypeSet = true;
    // The older ddb.createType form marks the descriptor changed so the next update writes the key
    // as createType.
    if (is("ddb.createType")) d->changed = true;  // rewritten in the current form
  } else if (is("parentFileNameHint") || is("ddb.parentFileName")) {
    if (st->hintSet) {
      *reason = "Multiple parents specified.";
      return DISKLIB_INVALIDDISK;
    }
    d->parentFileNameHint = value;
    st->hintSet = true;
    if (is("ddb.parentFileName")) d->changed = true;
  } else if (is("keyID")) {
    if (st->keyIDSet) {
      *reason = "Multiple key IDs specified.";
      return DISKLIB_INVALIDDISK;
    }
    // An unreadable keyID becomes 0, which DescriptorTakeKeys treats as no key ID; the key still
    // counts as seen.
    if (!DescriptorScanHex32(value, &d->keyID)) d->keyID = 0;
    st->keyIDSet = true;
  } else if (is("encryptionKeys")) {
    if (st->keysSet) {
      *reason = "Multiple encryption keys specified.";
      return DISKLIB_INVALIDDISK;
    }
    KeySafe *safe = nullptr;
    // The key safe is built from the text, replacing any earlier one, and the text itself is kept
    // so DescriptorCompose writes it back unchanged.
    KeySafeResult r = KeySafe_Import(value.c_str(), static_cast<uint32_t>(value.size()), &safe);
    if (r != kKeySafeSuccess) {
      *reason = "Error parsing encryption keys.";
      return DiskLib_MakeError(DISKLIB_KEYSAFE, r);
    }
    KeySafe_Free(d->keySafe);
    d->keySafe = safe;
    d->keySafeText = value;
    st->keysSet = true;
  } else if (strncasecmp(k, "ddb.", 4) == 0) {
    // Other "ddb." keys go to the database without the prefix; the value goes through "%s" so it
    // is never read as a format. A refused entry is logged and skipped, not an error.
    if (!DDB_SetFormatted(d->ddb, k + 4, "%s", value.c_str())) {
      Log_Info("DISKLIB-DSCPTR: Ignored ddb entry that can't be stored. ID='%s'\n",
               Cred_MaskInText(k).c_str());
    }
  } else {
    // Unknown keys are logged with credentials masked and otherwise ignored.
    Log_Info("DISKLIB-DSCPTR: Unrecognized ddb entry. ID='%s' Val='%s'\n",
             Cred_MaskInText(k).c_str(), Cred_MaskInText(value).c_str());
  }
  return DISKLIB_SUCCESS;
}

}  // namespace

// The descriptor's data key: the disk's key safe, unlocked with the caller's
// keys, holds the data keys of the disk (and of its parents); the link's is
// the one under the descriptor's keyID. Without it the disk opens only for
// metadata.
DiskLibError DescriptorTakeKeys(DiskDescriptor *d, DiskLibOpenFlags flags, KeyList *unlockKeys,
                                EncryptionKeyList *dataKeys, EncryptionKey **dataKey,
                                const char **reason) {
  *dataKey = nullptr;
  // A disk counts as encrypted when it has key text, a key safe or a nonzero keyID; otherwise
  // there is no key to find.
  bool encrypted = d->keySafeText.has_value() || d->keySafe != nullptr || d->keyID != 0;
  if (!encrypted) return DISKLIB_SUCCESS;
  // Without a caller's list a temporary one holds the safe's keys and is freed on every path out.
  EncryptionKeyList *local = dataKeys == nullptr ? Encryption_KeyListNew() : nullptr;
  EncryptionKeyList *list = dataKeys != nullptr ? dataKeys : local;
  // The safe is opened only when the caller gave unlock keys.
  if (d->keySafe != nullptr && unlockKeys != nullptr) {
    KeySafeResult r = KeySafe_Unlock(nullptr, d->keySafe, unlockKeys);
    if (r == kKeySafeSuccess) {
      const uint8_t *data = nullptr;
      uint32_t size = 0;
      int added = 0;
      if (KeySafe_GetData(d->keySafe, &data, &size) == kKeySafeSuccess) {
        added = Encryption_KeyListFromText(list, reinterpret_cast<const char *>(data), size);
      }
      if (added == 0) Log_Info("DISKLIB-DSCPTR:no keys successfully imported\n");
      // The safe's unlocked data is cleared once its keys are imported.
      KeySafe_ClearData(d->keySafe);
    } else if (r != kKeySafeNeedKey) {
      Encryption_KeyListFree(local);
      *reason = " Failed to interpret encryption keys.";
      return DiskLib_MakeError(DISKLIB_KEYSAFE, r);
    }
  }
  *dataKey = Encryption_KeyListFind(list, d->keyID);
  Encryption_KeyListFree(local);
  // Only a metadata-only open goes on without the data key.
  if (*dataKey == nullptr && (flags & DISKLIB_OPEN_METADATA_ONLY) == 0) {
    *reason = " Encryption key not available.";
    return DISKLIB_NEEDKEY;
  }
  return DISKLIB_SUCCESS;
}

namespace {

void DescriptorLogParseFailure(const DiskDescriptor *d, const char *reason) {
  // An empty or missing reason is replaced by a general text.
  Log_Info("DISKLIB-DSCPTR: Failed to parse %sdescriptor file in normal mode: %s\n",
           d->embeddedOffset != 0 ? "embedded " : "",
           reason != nullptr && reason[0] != '\0' ? reason : "Possible invalid line in descriptor");
}

// The folder of the descriptor's path; "." when it has none.
std::string DescriptorFolder(const char *path) {
  char *folder = nullptr;
  File_GetPathName(path, &folder, nullptr);
  // A path with no folder part gives ".".
  std::string result = folder != nullptr && folder[0] != '\0' ? folder : ".";
  free(folder);
  return result;
}

// Reads the whole file, or the embedded area clipped to the file's size, parses it strictly so an
// overlong line fails, then takes the data key and opens the extents.
DiskLibError DescriptorOpenText(DiskDescriptor *d, DiskLibOpenFlags flags, KeyList *unlockKeys,
                                EncryptionKeyList *dataKeys, DiskLinkExtent **firstExtent,
                                EncryptionKey **dataKey) {
  DiskLibError error;
  {
    // The inner block closes the file before the keys and extents are opened.
    DescriptorHandle file;
    AIOMgrResult r = AIOMgr_Open(&file.h, d->path.c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN,
                                 "Simple");
    uint64_t fileSize = 0;
    if (!AIOMgr_IsFailure(r)) r = AIOMgr_GetSize(file.h, &fileSize);
    if (AIOMgr_IsFailure(r)) {
      error = DiskLib_MakeError(DISKLIB_IOMGR, r);
      Log_Info("DISKLIB-DSCPTR:DescriptorOpenText: Unexpected error opening '%s': %s\n",
               Descriptor_LogName(d->path.c_str()).c_str(), DiskLib_Err2Text(error));
      return error;
    }
    bool embedded = d->embeddedOffset != 0;
    uint64_t end = fileSize;
    if (embedded) {
      uint64_t areaEnd = d->embeddedOffset + d->embeddedSize;
      // An area whose end overflows is read to the end of the file.
      if (areaEnd < d->embeddedOffset) areaEnd = UINT64_MAX;
      if (areaEnd < end) end = areaEnd;
    }
    // For an area the end is a limit, so an unterminated last line inside it is dropped.
    DescriptorFileLines lines(file.h, d->embeddedOffset, end, embedded, kDescriptorMaxLine, false);
    error = DescriptorParse(d, &lines);
  }
  if (DiskLib_IsFailure(error)) return error;

  const char *reason = "";
  error = DescriptorTakeKeys(d, flags, unlockKeys, dataKeys, dataKey, &reason);
  if (DiskLib_IsFailure(error)) {
    DescriptorLogParseFailure(d, reason);
    return error;
  }
  // On failure the data key is released and cleared so the caller holds none.
  error = DescriptorOpenExtents(d, flags, *dataKey, firstExtent);
  if (DiskLib_IsFailure(error)) {
    Encryption_KeyRelease(*dataKey);
    *dataKey = nullptr;
  }
  return error;
}


// Replaces a descriptor file of its own: the new text goes to a temporary
// file beside it (named with the tempSuffix option), is synced and renamed
// over the old one, so a failure at any point leaves the old text whole.
// Only a file that may be written is replaced, and it keeps its permissions;
// a symbolic link keeps pointing at the file it names.
DiskLibError DescriptorReplaceFile(const char *path, std::string_view bytes) {
  auto fail = [](DiskLibError error) {
    Log_Info("DISKLIB-DSCPTR: Couldn't open descriptor file for writing.\n");
    return error;
  };
  // A file that can't be written is left alone and the error comes from the access check.
  if (FileIO_Access(path, FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
    return fail(DiskLib_MapWin32Error(plat::GetLastError()));
  }
  // realpath follows symbolic links, so the temporary file sits beside the real file and the
  // rename replaces it rather than the link; when it fails, the path is used as given.
  char *real = realpath(path, nullptr);
  std::string target = real != nullptr ? real : path;
  free(real);
  // 0644 remains only when the file's mode can't be read.
  uint32_t mode = 0644;
  plat::FsModeOf(target.c_str(), &mode);
  std::string temp = target + gDiskLibOptions.tempSuffix;

  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult r = FileIO_Open(&fd, temp.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                               FILEIO_ACTION_CREATE_REPLACE);
  if (r != FILEIO_SUCCESS) return fail(DiskLib_MapFileIOError(r));
  // Texts of 2 GiB or more are refused, as the length passed to FileIO_Write is cast to 32 bits.
  if (bytes.size() >= 0x80000000u) {
    r = FILEIO_FILE_TOO_LARGE;
  } else {
    if (!plat::FileSetMode(fd.handle, mode)) r = FILEIO_ERROR;
    if (r == FILEIO_SUCCESS) {
      r = FileIO_Write(&fd, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    }
    if (r == FILEIO_SUCCESS && FileIO_Sync(&fd) != 0) r = FILEIO_ERROR;
  }
  DiskLibError error = r == FILEIO_SUCCESS ? DISKLIB_SUCCESS : DiskLib_MapFileIOError(r);
  // A failed close counts only when every step before it succeeded.
  if (FileIO_Close(&fd) != 0 && DiskLib_IsSuccess(error)) {
    error = DiskLib_MapWin32Error(plat::GetLastError());
  }
  // The rename runs only after the text is written, synced and closed.
  if (DiskLib_IsSuccess(error) && !plat::FsRename(temp.c_str(), target.c_str())) {
    error = DiskLib_MapWin32Error(plat::GetLastError());
  }
  if (DiskLib_IsFailure(error)) {
    // On any failure the temporary file is removed and the old descriptor is untouched.
    File_Unlink(temp.c_str());
    Log_Info("DISKLIB-DSCPTR: Couldn't write descriptor file: %s\n", DiskLib_Err2Text(error));
    return error;
  }
  // The new name only lasts once the folder is on the disk too.
  plat::FsSyncDir(DescriptorFolder(target.c_str()).c_str());
  return DISKLIB_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------

const char *Descriptor_AccessWord(uint32_t access) {
  // An unknown value is written as "XXX", which the reader's access table does not hold.
  for (const DescriptorWord &w : kDescriptorAccessWords) {
    if (w.value == access) return w.word;
  }
  return "XXX";
}

const char *Descriptor_ExtentTypeWord(uint32_t type) {
  // nullptr for a value outside the table and for block lists.
  return type < kExtentNumTypes ? kDescriptorTypeWords[type] : nullptr;
}

bool Descriptor_IsBlockListName(const char *path) {
  // A block-list name is the prefix followed somewhere by an '@'.
  return path != nullptr && DiskName_StartsWith(path, kDiskNameBlockList) &&
         strchr(path + kDiskNameBlockList.size(), '@') != nullptr;
}

// A remote name is at most 1023 characters, splits into parts with a device and a host, carries
// credentials exactly when it has a scheme, then with a '/' not at their start, and has a port
// that parses.
bool Descriptor_IsRemoteDiskName(const char *path) {
  if (path == nullptr) return false;
  std::string_view name(path);
  if (name.size() > 1023) return false;
  DiskNameParts parts;
  if (DiskName_Split(name, &parts) != DiskNameSplit::kOk || parts.device.empty() || parts.host.empty()) {
    return false;
  }
  // "?user/password" with a scheme, and only then.
  if (parts.hasCredentials != (parts.scheme != nullptr)) return false;
  if (parts.scheme != nullptr) {
    const size_t slash = parts.credentials.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
  }
  uint32_t port = 0;
  return DiskName_ParsePort(parts.port, &port);
}

// For a name with a scheme everything from the first '?' becomes the mask, so a password holding
// any character is hidden; other names go through Cred_MaskInText.
std::string Descriptor_LogName(const char *path) {
  if (path == nullptr) return "(null)";
  // A disk name is one name: everything from the '?' of a name with a
  // scheme on is user and password, whatever characters they hold.
  if (DiskName_SchemeAt(path, 0, true) != 0) {
    if (const char *question = strchr(path, '?')) return std::string(path, question) + std::string(kCredMask);
  }
  return Cred_MaskInText(path);
}

// A new descriptor starts with an invalidated lock and an empty database, and its path is empty
// for a nullptr path.
DiskDescriptor *DescriptorNew(const char *path) {
  auto *d = new (std::nothrow) DiskDescriptor();
  if (d == nullptr) RVX_PANIC_MEM(kFile);
  d->path = path != nullptr ? path : "";
  FileIO_Invalidate(&d->lock);
  d->ddb = DDB_New();
  return d;
}

// nullptr is ignored; the key text is wiped before the descriptor is deleted.
void DescriptorFree(DiskDescriptor *d) {
  if (d == nullptr) return;
  FileIO_Unlock(&d->lock);
  DDB_Free(d->ddb);
  KeySafe_Free(d->keySafe);
  KeySafe_Free(d->descriptorKeySafe);
  if (d->keySafeText.has_value()) {
    // The sealed keys are no secret, but they are the disk's key material.
    Mem_WipeString(*d->keySafeText);
  }
  delete d;
}

// Each significant line is tried as an extent line first and only then as a key line; blank lines
// and lines starting '#' are skipped. The first failure stops the parse.
DiskLibError DescriptorParse(DiskDescriptor *d, DescriptorLineSource *lines) {
  DescriptorParseState state;
  std::string line;
  DiskLibError error = DISKLIB_SUCCESS;
  const char *reason = "";
  while (lines->Next(&line, &error)) {
    if (line.empty() || line[0] == '#' ||
        line.find_first_not_of(" \t\r\n") == std::string::npos) {
      continue;
    }
    if (DescriptorParseExtentLine(d, &state, line, &error, &reason)) {
      if (DiskLib_IsFailure(error)) break;
      continue;
    }
    error = DescriptorParseKeyLine(d, &state, line, &reason);
    if (DiskLib_IsFailure(error)) break;
    // DescriptorParseKeyLine presets its reason, so a good key line clears it again.
    reason = "";
  }
  // An INVALIDDISK with no reason can only come from the line source.
  if (DiskLib_IsFailure(error) && reason[0] == '\0' &&
      DiskLib_ErrCode(error) == DISKLIB_INVALIDDISK) {
    reason = "Descriptor line too long.";  // the line source's only refusal
  }
  if (DiskLib_IsSuccess(error) && d->extents.empty()) {
    reason = "Descriptor file contains no extents.";
    error = DISKLIB_INVALIDDISK;
  }
  if (DiskLib_IsFailure(error)) {
    DescriptorLogParseFailure(d, reason);
    return error;
  }
  // A descriptor with no createType gets the embedded or plain default and is marked changed so
  // the type is written on the next update.
  if (d->createType == DISKLIB_CREATETYPE_UNKNOWN) {
    d->createType = d->embeddedOffset != 0 ? DISKLIB_CREATETYPE_MONOLITHIC_SPARSE
                                           : DISKLIB_CREATETYPE_TWOGB_SPARSE;
    d->changed = true;
  }
  // The first extent of a monolithic sparse disk is pointed at the descriptor's own file by its
  // quoted base name; a text with no extents was already refused, so extents[0] exists.
  if (d->createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) {
    // A monolithic file given another name still finds itself.
    char *base = nullptr;
    File_GetPathName(d->path.c_str(), nullptr, &base);
    d->extents[0].text = std::string("\"") + (base != nullptr ? base : "") + "\"";
    free(base);
  }
  return DISKLIB_SUCCESS;
}

DiskLibError DescriptorParseText(DiskDescriptor *d, std::string_view text) {
  DescriptorMemoryLines lines(text);
  return DescriptorParse(d, &lines);
}

// Closes every extent even after a failure and returns the last failure seen. next is read first
// because the record belongs to the extent being closed.
DiskLibError DescriptorCloseExtents(DiskLinkExtent *first) {
  DiskLibError result = DISKLIB_SUCCESS;
  while (first != nullptr) {
    DiskLinkExtent *next = first->next;
    Extent *extent = first->extent;
    DiskLibError error = extent->ops->close(extent);
    if (DiskLib_IsFailure(error)) result = error;
    first = next;
  }
  return result;
}

DiskLibError DescriptorOpenExtents(DiskDescriptor *d, DiskLibOpenFlags flags,
                                   EncryptionKey *dataKey, DiskLinkExtent **firstExtent) {
  // A read-only open takes the lock without write access; lock.flags are kept for the unlock.
  if ((flags & DISKLIB_OPEN_LOCK) && gDiskLibOptions.useFileLocking) {
    FileIOOpenFlags lockFlags = FILEIO_FLAG_LOCK | FILEIO_FLAG_READ;
    if ((flags & DISKLIB_OPEN_READ_ONLY) == 0) lockFlags |= FILEIO_FLAG_WRITE;
    if (flags & DISKLIB_OPEN_WRITE_THROUGH) lockFlags |= FILEIO_FLAG_WRITE_THROUGH;
    FileIOResult r = FileIO_Lock(&d->lock, d->path.c_str(), lockFlags);
    if (r != FILEIO_SUCCESS) {
      Log_Info("DISKLIB-DSCPTR: Couldn't lock descriptor file: %d.\n", static_cast<int>(r));
      return DiskLib_MakeError(DISKLIB_FILEIO, r);
    }
    d->lock.flags = lockFlags;  // unlocking tells a shared lock from an exclusive one
  }

  std::string folder = DescriptorFolder(d->path.c_str());
  const DiskLibCreateTypeInfo *typeInfo = DiskLib_CreateTypeInfo(d->createType);
  bool deviceDisk = typeInfo != nullptr && typeInfo->isDevice;
  bool embedded = d->embeddedOffset != 0;

  DiskLinkExtent *first = nullptr;
  DiskLinkExtent **tail = &first;
  uint64_t sector = 0;
  DiskLibError error = DISKLIB_SUCCESS;
  // Extents are laid end to end: sizes 100 and 200 start at sectors 0 and 100. Their texts are
  // read against the descriptor's folder.
  for (size_t i = 0; i < d->extents.size(); i++) {
    const DescriptorExtent &de = d->extents[i];
    if (!ExtentRegistry_HasOps(de.type)) {
      error = DISKLIB_INVALIDDISK;
      break;
    }
    DiskLibOpenFlags extentFlags = flags;
    // Only the RVFS extent kinds keep the lock flag.
    if (de.type != EXTENT_TYPE_RVFS && de.type != EXTENT_TYPE_LEGACYRVFS &&
        de.type != EXTENT_TYPE_RVFSSPARSE) {
      extentFlags &= ~DISKLIB_OPEN_LOCK;
    }
    if (deviceDisk) extentFlags |= DISKLIB_OPEN_ANY_EXTENT_PATH;
    const char *text = de.text.has_value() ? de.text->c_str() : nullptr;
    Extent *extent = nullptr;
    error = ExtentRegistry_Ops(de.type)->open(extentFlags, de.access, text, folder.c_str(), sector,
                                             de.size, dataKey, &extent);
    if (DiskLib_IsFailure(error)) break;
    DiskLinkExtent *record = extent->upper;
    record->access = de.access;
    record->size = de.size;
    record->firstSector = sector;
    record->next = nullptr;
    *tail = record;
    tail = &record->next;
    sector += de.size;
    if ((flags & DISKLIB_OPEN_METADATA_ONLY) == 0) {
      Log_Info("DISKLIB-DSCPTR: Opened [%d]: %s (%#x)\n", static_cast<int>(i),
               Descriptor_LogName(text != nullptr ? text : "").c_str(), extentFlags);
    }
  }
  // A failure closes every extent opened so far and releases the descriptor lock; *firstExtent is
  // left unset.
  if (DiskLib_IsFailure(error)) {
    DescriptorCloseExtents(first);
    FileIO_Unlock(&d->lock);
    Log_Info("DISKLIB-DSCPTR: Failed to open extents for %sdescriptor file in normal mode\n",
             embedded ? "embedded " : "");
    return error;
  }
  *firstExtent = first;
  return DISKLIB_SUCCESS;
}

// A path that is not an existing file may be a block-list or remote name; anything else is opened
// and probed in order: COWD magic, sparse header with an embedded area, VPC sparse, VPC flat,
// whole-file package, legacy text, version text. Success is returned even for INVALID.
DiskLibError DescriptorDetermineType(DiskLibOpenFlags flags, const char *path,
                                     DescriptorKind *kind, uint64_t *embeddedOffset,
                                     uint64_t *embeddedSize) {
  *embeddedOffset = 0;
  *embeddedSize = 0;
  if (path == nullptr) return DISKLIB_INVAL;
  // A local file is a local file, whatever its name looks like.
  if (!File_Exists(path)) {
    if (DiskName_StartsWith(path, kDiskNameBlockList)) {
      *kind = DESCRIPTOR_KIND_BLKLST;
      return DISKLIB_SUCCESS;
    }
    if (Descriptor_IsRemoteDiskName(path)) {
      *kind = DESCRIPTOR_KIND_NBD;
      return DISKLIB_SUCCESS;
    }
  }

  FileIOOpenFlags fileFlags = FILEIO_FLAG_READ;
  if ((flags & DISKLIB_OPEN_READ_ONLY) == 0) fileFlags |= FILEIO_FLAG_WRITE;
  // The file is opened with the access and lock the open itself asks for.
  if ((flags & DISKLIB_OPEN_LOCK) && gDiskLibOptions.useFileLocking) fileFlags |= FILEIO_FLAG_LOCK;
  DescriptorHandle file;
  AIOMgrResult r = AIOMgr_Open(&file.h, path, fileFlags, FILEIO_ACTION_OPEN, "Simple");
  if (AIOMgr_IsFailure(r)) {
    DiskLibError error = DiskLib_MakeError(DISKLIB_IOMGR, r);
    // A missing path is reported as FILENOTFOUND.
    if (error == DiskLib_MapWin32Error(plat::kErrPathNotFound)) error = DISKLIB_FILENOTFOUND;
    return error;
  }
  uint64_t fileSize = 0;
  r = AIOMgr_GetSize(file.h, &fileSize);
  if (AIOMgr_IsFailure(r)) return DiskLib_MakeError(DISKLIB_IOMGR, r);

  uint64_t areaOffset = 0;
  uint64_t areaSize = 0;
  if (fileSize >= 4 && DescriptorHasBytes(file.h, 0, "COWD", 4)) {
    *kind = DESCRIPTOR_KIND_LEGACY_SPARSE;
  } else if (Sparse_IsSparse(file.h, 0, &areaOffset, &areaSize, nullptr)) {
    // A sparse header with descriptor offset 0 has no embedded descriptor, so the file is not a
    // disk on its own.
    if (areaOffset == 0) {
      *kind = DESCRIPTOR_KIND_INVALID;
    } else {
      *kind = DescriptorIsPackage(file.h, areaOffset, areaSize) ? DESCRIPTOR_KIND_ENCRYPTED
                                                                : DESCRIPTOR_KIND_TEXT;
      *embeddedOffset = areaOffset;
      *embeddedSize = areaSize;
    }
  } else if (DescriptorIsVpcSparse(file.h, fileSize)) {
    *kind = DESCRIPTOR_KIND_VPC_SPARSE;
  } else if (DescriptorIsVpcFlat(file.h, fileSize)) {
    *kind = DESCRIPTOR_KIND_VPC_FLAT;
  } else if (DescriptorIsPackage(file.h, 0, fileSize)) {
    *kind = DESCRIPTOR_KIND_ENCRYPTED;
    *embeddedSize = fileSize;
  } else if (DescriptorIsLegacyText(file.h, fileSize)) {
    *kind = DESCRIPTOR_KIND_LEGACY_TEXT;
  } else if (DescriptorIsVersionText(file.h, fileSize)) {
    *kind = DESCRIPTOR_KIND_TEXT;
  } else {
    *kind = DESCRIPTOR_KIND_INVALID;
  }
  return DISKLIB_SUCCESS;
}

DiskLibError DescriptorOpen(const char *path, DiskDescriptor **out, DiskLibOpenFlags flags,
                            KeyList *unlockKeys, EncryptionKeyList *dataKeys,
                            DiskLinkExtent **firstExtent, EncryptionKey **dataKey) {
  // The descriptor is freed on any failure, so *out is set only on success.
  if (path == nullptr || out == nullptr || firstExtent == nullptr || dataKey == nullptr) {
    return DISKLIB_INVAL;
  }
  *dataKey = nullptr;
  DiskDescriptor *d = DescriptorNew(path);
  DescriptorKind kind = DESCRIPTOR_KIND_INVALID;
  DiskLibError error =
      DescriptorDetermineType(flags, path, &kind, &d->embeddedOffset, &d->embeddedSize);
  if (DiskLib_IsSuccess(error)) {
    d->kind = kind;
    switch (kind) {
      case DESCRIPTOR_KIND_TEXT:
        error = DescriptorOpenText(d, flags, unlockKeys, dataKeys, firstExtent, dataKey);
        break;
      case DESCRIPTOR_KIND_ENCRYPTED:
        error = DescriptorOpenEncrypted(d, flags, unlockKeys, dataKeys, firstExtent, dataKey);
        break;
      case DESCRIPTOR_KIND_LEGACY_TEXT:
        error = DescriptorParseLegacy(d, flags, firstExtent);
        break;
      case DESCRIPTOR_KIND_LEGACY_SPARSE:
        error = DescriptorFromLegacySparse(d, flags, firstExtent);
        break;
      case DESCRIPTOR_KIND_VPC_SPARSE:
        error = DescriptorFromVpcSparse(d, flags, firstExtent);
        break;
      case DESCRIPTOR_KIND_VPC_FLAT:
        error = DescriptorFromVpcFlat(d, flags, firstExtent);
        break;
      case DESCRIPTOR_KIND_NBD:
        error = DescriptorFromNbd(d, flags, firstExtent);
        break;
      case DESCRIPTOR_KIND_BLKLST:
        error = DescriptorFromBlklst(d, flags, firstExtent);
        break;
      case DESCRIPTOR_KIND_INVALID:
        Log_Info("DISKLIB-DSCPTR: \"%s\" : not a virtual disk.\n",
                 Descriptor_LogName(path).c_str());
        error = DISKLIB_INVALIDDISK;
        break;
      default: {
        // Names for kinds with no reader here, indexed by the kind's value, so their order follows
        // the kind numbering.
        static constexpr const char *kKindNames[] = {
            "text descriptors",       "legacy text descriptors", "legacy sparse disks",
            "server file system disks", "invalid disks",          "encrypted descriptors",
            "dynamic VHD files",      "fixed VHD files",         "network block device disks",
            "block-list disks",
        };
        Log_Info("DISKLIB-DSCPTR: \"%s\" : %s are not supported by this version.\n",
                 Descriptor_LogName(path).c_str(), kKindNames[kind]);
        error = DISKLIB_NOTSUPPORTED;
        break;
      }
    }
  }
  if (DiskLib_IsFailure(error)) {
    DescriptorFree(d);
    return error;
  }
  *out = d;
  return DISKLIB_SUCCESS;
}

DiskLibError DescriptorCompose(const DiskDescriptor *d, std::string *out) {
  auto readable = [](std::string_view v, const char *forbidden) {
    return v.find_first_of(forbidden) == std::string_view::npos &&
           v.find('\0') == std::string_view::npos;
  };
  const DiskLibCreateTypeInfo *typeInfo = DiskLib_CreateTypeInfo(d->createType);
  if (typeInfo == nullptr || typeInfo->name == nullptr) return DISKLIB_INVAL;
  // The hint and key text are written inside quotes, so CR, LF, '"' and NUL are refused; an
  // extent's text may hold quotes of its own but no CR, LF or NUL.
  if (d->parentFileNameHint.has_value() && !readable(*d->parentFileNameHint, "\r\n\"")) {
    return DISKLIB_INVAL;
  }
  if (d->keySafeText.has_value() && !readable(*d->keySafeText, "\r\n\"")) return DISKLIB_INVAL;

  std::string text;
  char line[128];
  Str_Sprintf(line, sizeof line, "# Disk DescriptorFile\nversion=%u\nCID=%08x\nparentCID=%08x\n",
              d->version, d->cid, d->parentCID);
  text += line;
  text += "createType=\"";
  text += typeInfo->name;
  text += "\"\n";
  // The keyID line is written only for a nonzero ID.
  if (d->keyID != 0) {
    Str_Sprintf(line, sizeof line, "keyID=%08x\n", d->keyID);
    text += line;
  }
  if (d->keySafeText.has_value()) text += "encryptionKeys=\"" + *d->keySafeText + "\"\n";
  // Without a hint a blank line ends the header.
  if (d->parentFileNameHint.has_value()) {
    text += "parentFileNameHint=\"" + *d->parentFileNameHint + "\"\n";
  } else {
    text += "\n";
  }
  text += "# Extent description\n";
  for (const DescriptorExtent &e : d->extents) {
    const char *typeWord = Descriptor_ExtentTypeWord(e.type);
    if (typeWord == nullptr) return DISKLIB_INVAL;
    if (e.text.has_value() && !readable(*e.text, "\r\n")) return DISKLIB_INVAL;
    Str_Sprintf(line, sizeof line, "%s %" PRIu64 " %s ", Descriptor_AccessWord(e.access), e.size,
                typeWord);
    text += line;
    if (e.text.has_value()) text += *e.text;
    text += "\n";
  }
  text += "\n# The Disk Data Base \n#DDB\n\n";
  char **keys = DDB_ListKeys(d->ddb);
  DiskLibError error = DISKLIB_SUCCESS;
  // Keys come newest first. A bad entry sets INVAL but the loop still runs, so every key and value
  // is freed.
  for (char **k = keys; *k != nullptr; k++) {
    char *value = DDB_Get(d->ddb, *k);
    if (!DDB_IsValidKey(*k) || value == nullptr || !DDB_IsValidValue(value)) {
      error = DISKLIB_INVAL;
    } else {
      text += "ddb.";
      text += *k;
      text += " = \"";
      text += value;
      text += "\"\n";
    }
    free(value);
  }
  DDB_FreeKeys(keys);
  // On failure *out is untouched.
  if (DiskLib_IsFailure(error)) return error;
  *out = std::move(text);
  return DISKLIB_SUCCESS;
}

DiskLibError DescriptorWriteFile(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                                 std::string_view bytes) {
  // A plain file is replaced whole; an embedded area is overwritten in place.
  if (embeddedOffset == 0) return DescriptorReplaceFile(path, bytes);

  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult r = FileIO_Open(&fd, path, FILEIO_FLAG_READ | FILEIO_FLAG_WRITE, FILEIO_ACTION_OPEN);
  if (r != FILEIO_SUCCESS) {
    Log_Info("DISKLIB-DSCPTR: Couldn't open descriptor file for writing.\n");
    return DiskLib_MapFileIOError(r);
  }
  DiskLibError error = DISKLIB_SUCCESS;
  int64_t fileSize = FileIO_GetSize(&fd);
  // The area must lie behind the header and inside the file, and the text
  // must fit it: nothing else of the file is ever overwritten.
  if (fileSize < 0) {
    error = DiskLib_MapWin32Error(plat::GetLastError());
  } else if (embeddedOffset < kDiskSectorSize || embeddedSize == 0 ||
             embeddedSize > kDescriptorMaxEmbedded ||
             embeddedOffset > static_cast<uint64_t>(fileSize) ||
             embeddedSize > static_cast<uint64_t>(fileSize) - embeddedOffset) {
    // The area must start at least one sector in, be nonzero, at most kDescriptorMaxEmbedded
    // bytes, and lie inside the file.
    Log_Info("DISKLIB-DSCPTR: Embedded descriptor area (%" PRIu64 ", %" PRIu64
             ") lies outside the file.\n",
             embeddedOffset, embeddedSize);
    error = DISKLIB_INVALIDDISK;
  } else if (bytes.size() > embeddedSize) {
    Log_Info("DISKLIB-DSCPTR: Descriptor of %zu bytes does not fit its area of %" PRIu64
             " bytes.\n",
             bytes.size(), embeddedSize);
    error = DISKLIB_INVAL;
  } else {
    // One padded write: the area never holds a mix of old and new text
    // beyond what a torn sector write could leave.
    std::string area(bytes);
    // NUL padding wipes the tail of a longer old text, and DescriptorFileLines stops at the first
    // NUL when reading it back.
    area.resize(embeddedSize, '\0');
    IOVEntry entry = {area.data(), static_cast<uint32_t>(area.size())};
    uint64_t done = 0;
    r = FileIO_Pwritev(&fd, &entry, 1, embeddedOffset, area.size(), &done);
    if (r == FILEIO_SUCCESS && FileIO_Sync(&fd) != 0) r = FILEIO_ERROR;
    if (r != FILEIO_SUCCESS) {
      error = DiskLib_MapFileIOError(r);
      Log_Info("DISKLIB-DSCPTR: Couldn't write descriptor file: %d\n", static_cast<int>(r));
    }
  }
  // The close's result is not checked; the write's outcome alone is returned.
  FileIO_Close(&fd);
  return error;
}

namespace {

// A plain descriptor, composed and written where it lives.
DiskLibError DescriptorWriteText(const DiskDescriptor *d) {
  std::string text;
  DiskLibError error = DescriptorCompose(d, &text);
  if (DiskLib_IsFailure(error)) return error;
  return DescriptorWriteFile(d->path.c_str(), d->embeddedOffset, d->embeddedSize, text);
}

}  // namespace

DiskLibError DescriptorUpdate(DiskDescriptor *d, DiskLinkExtent *first) {
  // Nothing is written unless the descriptor is changed.
  if (!d->changed) return DISKLIB_SUCCESS;
  DiskLibError error = DISKLIB_SUCCESS;
  switch (d->kind) {
    case DESCRIPTOR_KIND_TEXT: error = DescriptorWriteText(d); break;
    case DESCRIPTOR_KIND_INVALID: error = DISKLIB_INVALIDDISK; break;
    case DESCRIPTOR_KIND_ENCRYPTED: error = DescriptorWriteEncrypted(d, first); break;
    case DESCRIPTOR_KIND_LEGACY_TEXT: error = DescriptorWriteLegacy(d, first); break;
    case DESCRIPTOR_KIND_LEGACY_SPARSE:
    case DESCRIPTOR_KIND_RVFS: error = DescriptorWriteLegacyInfo(d, first); break;
    case DESCRIPTOR_KIND_VPC_SPARSE:
    case DESCRIPTOR_KIND_VPC_FLAT:
    case DESCRIPTOR_KIND_NBD:
    case DESCRIPTOR_KIND_BLKLST: error = DISKLIB_SUCCESS; break;
    default: error = DISKLIB_NOTSUPPORTED; break;  // their writers come with their readers
  }
  // changed is cleared only on success, so a failed write is tried again on the next update.
  if (DiskLib_IsSuccess(error)) d->changed = false;
  return error;
}
