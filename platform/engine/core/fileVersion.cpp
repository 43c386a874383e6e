/*
 * Reads version strings from an executable image held in memory: a PE file's VS_VERSION_INFO
 * resource or a note in a 64-bit little-endian ELF file. Core_ReadFileVersion loads the whole file
 * and tries the PE reader, then the ELF reader; each reader resets the record first. The PE path
 * goes from the headers to the section table, then through the type, name and language levels of
 * the resource tree to a data entry, then into the nested version blocks. Reads are checked
 * against the image or the enclosing span, so a short or malformed image makes the reader return
 * false.
 */
#include "platform/engine/core/fileVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/engine/engine.h"
#include "os/byteOrder.h"

namespace engine {

namespace {

constexpr size_t kCoreMaxVersionFile = 512u << 20;  // files beyond this are not read whole
constexpr uint32_t kCoreRtVersion = 16;
constexpr uint32_t kCoreFixedSignature = 0xFEEF04BD;
constexpr uint32_t kCoreElfNoteType = 1;
constexpr char kCoreElfNoteName[] = "RVX";

// A bounded view: every read says whether it fit.
class CoreBytes {
 public:
  explicit CoreBytes(std::span<const uint8_t> b) : b_(b) {}
  size_t size() const { return b_.size(); }
  // Checks offset <= size first, then length <= size - offset, so a huge offset plus length cannot
  // wrap. On 12 bytes, Has(10, 4) is false and Has(12, 0) is true.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= b_.size() && length <= b_.size() - offset;
  }
  bool U16(uint64_t o, uint32_t *v) const {
    if (!Has(o, 2)) return false;
    *v = Endian_LoadLE16(&b_[o]);
    return true;
  }
  bool U32(uint64_t o, uint32_t *v) const {
    if (!Has(o, 4)) return false;
    *v = Endian_LoadLE32(&b_[o]);
    return true;
  }
  std::span<const uint8_t> Sub(uint64_t o, uint64_t n) const { return b_.subspan(o, n); }
  const uint8_t *At(uint64_t o) const { return b_.data() + o; }

 private:
  std::span<const uint8_t> b_;
};

// Encodes one code point as UTF-8: below 0x80 one byte, below 0x800 two, below 0x10000 three, else
// four. For example, 0xE9 gives C3 A9.
void CoreAppendUtf8(uint32_t cp, std::string *out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | cp >> 18);
    *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE text up to its NUL or the end of the span; *units gets the
// length read including the NUL (when there was one).
std::string CoreUtf16(std::span<const uint8_t> s, size_t *units, bool *terminated) {
  std::string out;
  // An odd final byte is not read.
  size_t n = s.size() / 2;
  size_t i = 0;
  *terminated = false;
  for (; i < n; i++) {
    uint32_t u = Endian_LoadLE16(&s[2 * i]);
    if (u == 0) {
      *terminated = true;
      i++;
      break;
    }
    // A high surrogate followed by a low one is joined. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      uint32_t lo = Endian_LoadLE16(&s[2 * i + 2]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        CoreAppendUtf8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), &out);
        i++;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;  // a lone surrogate
    CoreAppendUtf8(u, &out);
  }
  *units = i;
  return out;
}

constexpr size_t CoreAlign4(size_t v) { return (v + 3) & ~size_t{3}; }

// One block of a version resource: length, value length, type, key, value,
// children; each bounded by its parent.
struct CoreVersionBlock {
  std::string key;
  std::span<const uint8_t> value;
  uint32_t type = 0;
  uint32_t valueLength = 0;
  std::span<const uint8_t> children;
};

bool CoreParseBlock(std::span<const uint8_t> in, size_t *consumed, CoreVersionBlock *out) {
  if (in.size() < 6) return false;
  uint32_t length = Endian_LoadLE16(&in[0]);
  if (length < 6 || length > in.size()) return false;
  std::span<const uint8_t> block = in.subspan(0, length);
  out->valueLength = Endian_LoadLE16(&block[2]);
  out->type = Endian_LoadLE16(&block[4]);
  size_t units = 0;
  bool terminated = false;
  out->key = CoreUtf16(block.subspan(6), &units, &terminated);
  if (!terminated) return false;
  // The value starts on the next 4-byte boundary after the key. Six header bytes plus
  // "VS_VERSION_INFO" and its NUL (16 units, 32 bytes) give 38, aligned to 40.
  size_t pos = CoreAlign4(6 + units * 2);
  // Positions are clamped to the block's length rather than failing, so neither the value nor the
  // children span reaches past the block.
  if (pos > length) pos = length;
  // Text values count 16-bit units, binary ones bytes.
  size_t valueBytes = out->type == 1 ? size_t{out->valueLength} * 2 : out->valueLength;
  if (valueBytes > length - pos) valueBytes = length - pos;
  out->value = block.subspan(pos, valueBytes);
  pos = CoreAlign4(pos + valueBytes);
  out->children = pos < length ? block.subspan(pos) : std::span<const uint8_t>();
  *consumed = std::min<size_t>(CoreAlign4(length), in.size());
  return true;
}

// Calls each(child) for the blocks inside a parent's children span.
template <typename Each>
bool CoreForEachChild(std::span<const uint8_t> children, Each each) {
  size_t pos = 0;
  while (pos + 6 <= children.size()) {
    CoreVersionBlock child;
    size_t consumed = 0;
    if (Endian_LoadLE16(&children[pos]) == 0) break;  // padding at the end
    // A malformed child ends the walk with false; children already passed to each stay in effect.
    if (!CoreParseBlock(children.subspan(pos), &consumed, &child)) return false;
    each(child);
    pos += consumed;
  }
  return true;
}

bool CoreParseVersionInfo(std::span<const uint8_t> data, CoreVersionRecord *out) {
  CoreVersionBlock root;
  size_t consumed = 0;
  if (!CoreParseBlock(data, &consumed, &root) || root.key != "VS_VERSION_INFO") return false;
  // The fixed part needs 52 bytes and its signature. The file version is the words at 8 and 12,
  // and the product version the words at 16 and 20, most-significant first.
  if (root.value.size() >= 52 && Endian_LoadLE32(root.value.data()) == kCoreFixedSignature) {
    out->hasFixed = true;
    out->fileVersionMS = Endian_LoadLE32(&root.value[8]);
    out->fileVersionLS = Endian_LoadLE32(&root.value[12]);
    out->productVersionMS = Endian_LoadLE32(&root.value[16]);
    out->productVersionLS = Endian_LoadLE32(&root.value[20]);
  }
  bool tableTaken = false;
  // Only the first string table of the first StringFileInfo is read; tableTaken skips any later
  // ones. The inner walks' results are not checked, so a bad block there ends only that walk and
  // keeps the strings gathered so far.
  return CoreForEachChild(root.children, [&](const CoreVersionBlock &sfi) {
    if (sfi.key != "StringFileInfo" || tableTaken) return;
    CoreForEachChild(sfi.children, [&](const CoreVersionBlock &table) {
      if (tableTaken) return;
      tableTaken = true;
      CoreForEachChild(table.children, [&](const CoreVersionBlock &s) {
        size_t units = 0;
        bool terminated = false;
        out->strings.emplace_back(s.key, CoreUtf16(s.value, &units, &terminated));
      });
    });
  });
}

// The file offset of an RVA, through the section that holds it.
bool CoreRvaToOffset(const CoreBytes &b, uint64_t sections, uint32_t count, uint32_t rva, uint32_t length,
                     uint64_t *offset) {
  // Section headers are 40 bytes each, and a section covers the larger of its virtual and raw
  // sizes.
  for (uint32_t i = 0; i < count; i++) {
    uint64_t s = sections + uint64_t{i} * 40;
    uint32_t vsize, va, rawSize, rawPtr;
    if (!b.U32(s + 8, &vsize) || !b.U32(s + 12, &va) || !b.U32(s + 16, &rawSize) || !b.U32(s + 20, &rawPtr))
      return false;
    uint64_t span = std::max(vsize, rawSize);
    if (rva < va || rva - uint64_t{va} >= span) continue;
    uint64_t delta = rva - uint64_t{va};
    // Only bytes that are in the file: past the raw data the image is zeros.
    if (delta + length > rawSize) return false;
    uint64_t o = uint64_t{rawPtr} + delta;
    if (!b.Has(o, length)) return false;
    *offset = o;
    return true;
  }
  return false;
}

// The first entry of a resource directory whose id matches (any when
// wanted is 0): its OffsetToData word.
bool CoreResourceEntry(const CoreBytes &b, uint64_t dir, uint64_t rsrcEnd, uint32_t wanted, uint32_t *data) {
  uint32_t named, ids;
  if (dir + 16 > rsrcEnd || !b.U16(dir + 12, &named) || !b.U16(dir + 14, &ids)) return false;
  uint64_t count = uint64_t{named} + ids;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t e = dir + 16 + i * 8;
    uint32_t name, offset;
    if (e + 8 > rsrcEnd || !b.U32(e, &name) || !b.U32(e + 4, &offset)) return false;
    // When an id is wanted, entries whose high bit marks a name string are skipped, and so are
    // other ids.
    if (wanted != 0 && ((name & 0x80000000u) != 0 || name != wanted)) continue;
    *data = offset;
    return true;
  }
  return false;
}

}  // namespace

bool Core_ReadPeVersion(std::span<const uint8_t> image, CoreVersionRecord *out) {
  *out = CoreVersionRecord{};
  CoreBytes b(image);
  uint32_t mz, lfanew, sig;
  // The DOS header's e_lfanew at 0x3C points to the PE signature.
  if (!b.U16(0, &mz) || mz != 0x5A4D || !b.U32(0x3C, &lfanew)) return false;
  if (!b.U32(lfanew, &sig) || sig != 0x00004550) return false;
  uint32_t sectionCount, optSize, magic;
  uint64_t coff = uint64_t{lfanew} + 4;
  if (!b.U16(coff + 2, &sectionCount) || !b.U16(coff + 16, &optSize)) return false;
  uint64_t opt = coff + 20;
  if (!b.U16(opt, &magic)) return false;
  // The optional header's data-directory count sits at 92 in PE32 (0x10b) and at 108 in PE32+
  // (0x20b); any other magic is refused.
  uint64_t dirCountAt = magic == 0x10b ? 92 : magic == 0x20b ? 108 : 0;
  if (dirCountAt == 0) return false;
  uint32_t dirCount;
  if (!b.U32(opt + dirCountAt, &dirCount) || dirCount < 3) return false;
  // The directories follow the count at 8 bytes each. The resource directory is the third, so at
  // least 3 are required, and it must lie inside the optional header.
  uint64_t rsrcDir = opt + dirCountAt + 4 + 2 * 8;
  if (rsrcDir + 8 > opt + optSize) return false;
  uint32_t rsrcRva, rsrcSize;
  if (!b.U32(rsrcDir, &rsrcRva) || !b.U32(rsrcDir + 4, &rsrcSize) || rsrcRva == 0 || rsrcSize < 16) return false;
  uint64_t sections = opt + optSize;
  uint64_t rsrc;
  // The resource tree is addressed from the start of its directory; a
  // tree larger than the file is cut to what the file holds.
  if (!CoreRvaToOffset(b, sections, sectionCount, rsrcRva, 16, &rsrc)) return false;
  uint64_t rsrcEnd = std::min<uint64_t>(rsrc + rsrcSize, b.size());
  // Type, then name, then language: three levels, each a directory, and
  // the last entry a data entry. A tree that loops never gets deeper.
  uint32_t entry;
  // The high bit of an entry's offset marks a subdirectory: the first two levels must have it set
  // and the language level must not. The low 31 bits are relative to the start of the resource
  // tree.
  if (!CoreResourceEntry(b, rsrc, rsrcEnd, kCoreRtVersion, &entry) || !(entry & 0x80000000u)) return false;
  if (!CoreResourceEntry(b, rsrc + (entry & 0x7FFFFFFFu), rsrcEnd, 0, &entry) || !(entry & 0x80000000u))
    return false;
  if (!CoreResourceEntry(b, rsrc + (entry & 0x7FFFFFFFu), rsrcEnd, 0, &entry) || (entry & 0x80000000u))
    return false;
  uint64_t dataEntry = rsrc + entry;
  uint32_t dataRva, dataSize;
  // The data entry holds an RVA rather than a tree offset, plus a size, so it is mapped through
  // the sections again.
  if (dataEntry + 16 > rsrcEnd || !b.U32(dataEntry, &dataRva) || !b.U32(dataEntry + 4, &dataSize)) return false;
  uint64_t data;
  if (dataSize == 0 || !CoreRvaToOffset(b, sections, sectionCount, dataRva, dataSize, &data)) return false;
  return CoreParseVersionInfo(b.Sub(data, dataSize), out);
}

bool Core_ReadElfVersion(std::span<const uint8_t> image, CoreVersionRecord *out) {
  *out = CoreVersionRecord{};
  // Only 64-bit (class 2), little-endian (data 1) ELF images with a full 64-byte header are read.
  if (image.size() < 64 || memcmp(image.data(), "\x7F" "ELF", 4) != 0 || image[4] != 2 || image[5] != 1)
    return false;
  uint64_t shoff = Endian_LoadLE64(&image[0x28]);
  uint32_t shentsize = Endian_LoadLE16(&image[0x3A]), shnum = Endian_LoadLE16(&image[0x3C]);
  // A smaller section entry would put the offset and size fields, at 0x18 and 0x20, outside the
  // entry.
  if (shentsize < 64) return false;
  CoreBytes b(image);
  for (uint32_t i = 0; i < shnum; i++) {
    uint64_t sh = shoff + uint64_t{i} * shentsize;
    uint32_t type;
    if (!b.Has(sh, 64) || !b.U32(sh + 4, &type)) return false;
    if (type != 7) continue;  // SHT_NOTE
    uint64_t off = Endian_LoadLE64(&image[sh + 0x18]), size = Endian_LoadLE64(&image[sh + 0x20]);
    if (!b.Has(off, size)) return false;
    uint64_t pos = off, end = off + size;
    while (pos + 12 <= end) {
      uint32_t namesz = Endian_LoadLE32(&image[pos]), descsz = Endian_LoadLE32(&image[pos + 4]),
               ntype = Endian_LoadLE32(&image[pos + 8]);
      // The name and description are each padded to 4 bytes. A note that runs past its section, or
      // whose sizes would not move pos forward, ends the search in that section.
      uint64_t name = pos + 12, desc = name + CoreAlign4(namesz), next = desc + CoreAlign4(descsz);
      if (next > end || next <= pos) break;
      if (ntype == kCoreElfNoteType && namesz == sizeof kCoreElfNoteName &&
          memcmp(&image[name], kCoreElfNoteName, sizeof kCoreElfNoteName) == 0) {
        // The description: name NUL value NUL, pair after pair.
        std::string_view text(reinterpret_cast<const char *>(&image[desc]), descsz);
        while (!text.empty()) {
          size_t a = text.find('\0');
          if (a == std::string_view::npos) break;
          size_t v = text.find('\0', a + 1);
          if (v == std::string_view::npos) break;
          // Example: the bytes "FileVersion\0" "1.2\0" give one pair. A pair with an empty name is
          // skipped, and a trailing name whose value has no NUL is dropped.
          if (a > 0) out->strings.emplace_back(std::string(text.substr(0, a)), std::string(text.substr(a + 1, v - a - 1)));
          text.remove_prefix(v + 1);
        }
        // The first matching note decides the result, even when it yields no pairs.
        return !out->strings.empty();
      }
      pos = next;
    }
  }
  return false;
}

std::optional<std::string> Core_VersionField(const CoreVersionRecord &record, std::string_view field) {
  for (const auto &[name, value] : record.strings) {
    // The match is case-insensitive and on the whole name: "fileversion" finds "FileVersion" but
    // "File" does not. The first match wins.
    if (name.size() == field.size() && strncasecmp(name.data(), field.data(), field.size()) == 0) return value;
  }
  return std::nullopt;
}

std::string Core_FixedFileVersion(const CoreVersionRecord &record) {
  if (!record.hasFixed) return {};
  return std::to_string(record.fileVersionMS >> 16) + "." + std::to_string(record.fileVersionMS & 0xFFFF) + "." +
         std::to_string(record.fileVersionLS >> 16) + "." + std::to_string(record.fileVersionLS & 0xFFFF);
}

bool Core_ReadFileVersion(const std::string &path, CoreVersionRecord *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  std::vector<uint8_t> image;
  // Files over 512 MiB, and anything that is not a regular file, are refused before reading.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kCoreMaxVersionFile;
  if (ok) {
    image.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < image.size()) {
      ssize_t n = pread(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
      // A read error or an early end keeps the bytes read so far; the image is cut to them and
      // parsed as it is.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    image.resize(done);
  }
  close(fd);
  if (!ok) return false;
  return Core_ReadPeVersion(image, out) || Core_ReadElfVersion(image, out);
}

std::string Core_GetFileVersionString(const std::string &path, const std::string &field) {
  CoreVersionRecord record;
  if (access(path.c_str(), F_OK) != 0)
    throw EngineError(kEngineErrNotFound, "Kse2Locator.GetFileVersionString", "The file " + path + " does not exist");
  if (!Core_ReadFileVersion(path, &record))
    throw EngineError(kEngineErrFailed, "Kse2Locator.GetFileVersionString",
                      "The file " + path + " has no version information");
  std::optional<std::string> value = Core_VersionField(record, field);
  if (!value)
    throw EngineError(kEngineErrFailed, "Kse2Locator.GetFileVersionString",
                      "The version information of " + path + " has no field " + field);
  return *value;
}

std::string Core_GetVersionString() { return kCoreProductVersion; }

}  // namespace engine
