/*
 * Assembles a PE image in memory. Build nests Block calls into a version resource and wraps it in
 * a three-level resource directory. It places the result as the only section after hand-filled
 * DOS, COFF and optional headers. The headers fill the first kRsrcFileOffset bytes and the section
 * starts there, so the version data lands at kVersionDataOffset. Write saves what Build returns.
 */
#include "test/support/pewriter.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "os/byteOrder.h"

namespace rvxtest {

namespace {

void Put16(std::vector<uint8_t> *b, size_t at, uint16_t v) { Endian_StoreLE16(&(*b)[at], v); }
void Put32(std::vector<uint8_t> *b, size_t at, uint32_t v) { Endian_StoreLE32(&(*b)[at], v); }

// Appends zeros until the size is a multiple of 4, so the next value or child starts aligned.
void Pad4(std::vector<uint8_t> *b) {
  while (b->size() % 4 != 0) b->push_back(0);
}

// Each byte becomes a little-endian 16-bit unit, then a zero unit ends the string: "ab" gives 61
// 00 62 00 00 00.
void AppendUtf16(std::vector<uint8_t> *b, const std::string &s) {
  // Test data is ASCII; each byte becomes one unit.
  for (unsigned char ch : s) {
    b->push_back(ch);
    b->push_back(0);
  }
  b->push_back(0);
  b->push_back(0);
}

// A version block: header, key, value, children; its length patched in.
std::vector<uint8_t> Block(const std::string &key, uint16_t type, const std::vector<uint8_t> &value,
                           uint16_t valueLength, const std::vector<std::vector<uint8_t>> &children) {
  // Six header bytes hold total length, value length and type; the total goes in last, e.g. key
  // "Translation" with a 4-byte value: 6 + 24 = 30, padded to 32, plus 4 gives 36.
  std::vector<uint8_t> b(6, 0);
  Put16(&b, 2, valueLength);
  Put16(&b, 4, type);
  AppendUtf16(&b, key);
  Pad4(&b);
  b.insert(b.end(), value.begin(), value.end());
  for (const auto &c : children) {
    Pad4(&b);
    b.insert(b.end(), c.begin(), c.end());
  }
  Put16(&b, 0, static_cast<uint16_t>(b.size()));
  return b;
}

// 5.1.2600.2180 gives Ms 0x00050001 and Ls 0x0A280884.
uint32_t Ms(PeVersion v) { return uint32_t{v.major} << 16 | v.minor; }
uint32_t Ls(PeVersion v) { return uint32_t{v.build} << 16 | v.revision; }

}  // namespace

PeVersion ParsePeVersion(const std::string &text) {
  PeVersion v;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Parts sscanf cannot read stay 0, so "5.1" yields 5.1.0.0.
  sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  v.major = static_cast<uint16_t>(a);
  v.minor = static_cast<uint16_t>(b);
  v.build = static_cast<uint16_t>(c);
  v.revision = static_cast<uint16_t>(d);
  return v;
}

std::vector<uint8_t> PeWriter::Build() const {
  // The version resource.
  std::vector<uint8_t> fixed(52, 0);
  Put32(&fixed, 0, 0xFEEF04BD);
  Put32(&fixed, 4, 0x00010000);
  Put32(&fixed, 8, Ms(fileVersion_));
  Put32(&fixed, 12, Ls(fileVersion_));
  Put32(&fixed, 16, Ms(productVersion_));
  Put32(&fixed, 20, Ls(productVersion_));
  Put32(&fixed, 24, 0x3F);
  Put32(&fixed, 32, 0x40004);  // NT, Windows 32
  Put32(&fixed, 36, 2);        // a DLL
  std::vector<std::vector<uint8_t>> strings;
  for (const auto &[name, value] : strings_) {
    std::vector<uint8_t> v;
    AppendUtf16(&v, value);
    // String blocks give their value length in 16-bit units counting the terminator; the binary
    // blocks below give bytes.
    strings.push_back(Block(name, 1, v, static_cast<uint16_t>(value.size() + 1), {}));
  }
  std::vector<uint8_t> table = Block(table_, 1, {}, 0, strings);
  std::vector<uint8_t> sfi = Block("StringFileInfo", 1, {}, 0, {table});
  std::vector<uint8_t> translation{0x09, 0x04, 0xB0, 0x04};
  std::vector<uint8_t> var = Block("Translation", 0, translation, 4, {});
  std::vector<uint8_t> vfi = Block("VarFileInfo", 1, {}, 0, {var});
  std::vector<uint8_t> info = Block("VS_VERSION_INFO", 0, fixed, 52, {sfi, vfi});

  // The resource tree: type 16, name 1, language 0x409, then the data.
  std::vector<uint8_t> rsrc(0x60, 0);
  // Each directory is a 16-byte header whose word at 14 counts one id entry, then that 8-byte
  // entry, 0x18 bytes in all.
  auto dir = [&](size_t at, uint32_t id, uint32_t target) {
    Put16(&rsrc, at + 14, 1);
    Put32(&rsrc, at + 16, id);
    Put32(&rsrc, at + 20, target);
  };
  // A set high bit makes the target another directory; the last target, 0x48, is the data entry
  // pointing at the version data copied in at 0x60.
  dir(0x00, 16, 0x80000000u | 0x18);
  dir(0x18, 1, 0x80000000u | 0x30);
  dir(0x30, 0x409, 0x48);
  Put32(&rsrc, 0x48, kRsrcRva + 0x60);
  Put32(&rsrc, 0x4C, static_cast<uint32_t>(info.size()));
  rsrc.insert(rsrc.end(), info.begin(), info.end());
  uint32_t rsrcSize = static_cast<uint32_t>(rsrc.size());
  // Rounded up to the 0x200 file alignment: an rsrcSize of 0x2F0 becomes 0x400.
  uint32_t rawSize = (rsrcSize + 0x1FF) & ~0x1FFu;
  rsrc.resize(rawSize, 0);

  std::vector<uint8_t> file(kRsrcFileOffset, 0);
  file[0] = 'M';
  file[1] = 'Z';
  Put32(&file, 0x3C, kPeHeaderOffset);
  size_t pe = kPeHeaderOffset;
  file[pe] = 'P';
  file[pe + 1] = 'E';
  size_t coff = pe + 4;
  Put16(&file, coff + 0, 0x14C);  // i386
  Put16(&file, coff + 2, 1);      // one section
  Put16(&file, coff + 16, 224);   // optional header
  Put16(&file, coff + 18, 0x2102);
  size_t opt = coff + 20;
  Put16(&file, opt + 0, 0x10B);
  Put32(&file, opt + 28, 0x10000000);  // image base
  Put32(&file, opt + 32, 0x1000);      // section alignment
  Put32(&file, opt + 36, 0x200);       // file alignment
  Put16(&file, opt + 40, 4);           // OS version
  Put16(&file, opt + 48, 4);           // subsystem version
  // Rounds the section up to 0x1000: 0x2F0 bytes give 0x1000 + 0x1000 = 0x2000.
  Put32(&file, opt + 56, kRsrcRva + ((rsrcSize + 0xFFF) & ~0xFFFu));  // size of image
  Put32(&file, opt + 60, kRsrcFileOffset);                           // size of headers
  Put16(&file, opt + 68, 1);                                         // native
  Put32(&file, opt + 92, 16);
  // Data directories are 8 bytes each from opt + 96; index 2 is the resource one.
  Put32(&file, opt + 96 + 2 * 8, kRsrcRva);
  Put32(&file, opt + 96 + 2 * 8 + 4, rsrcSize);
  // The section header lands at 0x40 + 4 + 20 + 224 = 0x138 and ends at 0x160, inside the header
  // area.
  size_t sec = opt + 224;
  memcpy(&file[sec], ".rsrc", 5);
  Put32(&file, sec + 8, rsrcSize);
  Put32(&file, sec + 12, kRsrcRva);
  Put32(&file, sec + 16, rawSize);
  Put32(&file, sec + 20, kRsrcFileOffset);
  Put32(&file, sec + 36, 0x40000040);  // initialised data, readable
  file.insert(file.end(), rsrc.begin(), rsrc.end());
  return file;
}

bool PeWriter::Write(const std::string &path) const {
  std::vector<uint8_t> b = Build();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  // False when the file could not be opened or the write failed.
  return static_cast<bool>(out);
}

}  // namespace rvxtest
