// VHD files built byte by byte for the VHD extent tests and fuzz seeds:
// fixed and dynamic layouts with valid checksums (so that qemu-img reads
// them too), every field settable to build damaged files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/public/endian.h"

namespace vhdtest {

constexpr uint32_t kBlock2M = 2u << 20;

inline void PutBE32(std::string *s, size_t at, uint32_t v) {
  Endian_StoreBE32(reinterpret_cast<uint8_t *>(s->data()) + at, v);
}
inline void PutBE64(std::string *s, size_t at, uint64_t v) {
  Endian_StoreBE64(reinterpret_cast<uint8_t *>(s->data()) + at, v);
}

// The ones' complement of the byte sum, with the checksum field as zeros.
inline void SetChecksum(std::string *s, size_t begin, size_t length, size_t field) {
  PutBE32(s, field, 0);
  uint32_t sum = 0;
  for (size_t i = begin; i < begin + length; i++) sum += static_cast<uint8_t>((*s)[i]);
  PutBE32(s, field, ~sum);
}

struct Footer {
  uint64_t originalSize = 0;
  uint64_t currentSize = 0;
  uint32_t diskType = 2;
  uint64_t dataOffset = UINT64_MAX;
  const char *cookie = "conectix";
};

inline std::string MakeFooter(const Footer &f) {
  std::string s(512, '\0');
  s.replace(0, 8, std::string(f.cookie, 8));
  PutBE32(&s, 8, 2);             // features: reserved bit
  PutBE32(&s, 12, 0x00010000);   // format version
  PutBE64(&s, 16, f.dataOffset);
  s.replace(28, 4, "win ");  // readers take currentSize, not the CHS geometry
  PutBE32(&s, 32, 0x00010000);
  s.replace(36, 4, "Wi2k");
  PutBE64(&s, 40, f.originalSize);
  PutBE64(&s, 48, f.currentSize);
  PutBE32(&s, 56, (1024u << 16) | (16u << 8) | 63u);  // geometry: not used by readers
  PutBE32(&s, 60, f.diskType);
  for (int i = 0; i < 16; i++) s[68 + i] = static_cast<char>(i + 1);
  SetChecksum(&s, 0, 512, 64);
  return s;
}

// A fixed VHD: data then footer. currentSize defaults to the data's size.
inline std::string MakeFixed(const std::string &data, uint32_t diskType = 2,
                             uint64_t currentSize = UINT64_MAX) {
  Footer f;
  f.currentSize = currentSize == UINT64_MAX ? data.size() : currentSize;
  f.originalSize = f.currentSize;
  f.diskType = diskType;
  return data + MakeFooter(f);
}

// One allocated block of a dynamic VHD: its bitmap and its data
// (blockSize bytes; shorter data is padded with zeros).
struct Block {
  uint32_t index;
  std::string bitmap;  // "" = every sector present
  std::string data;
};

struct Dynamic {
  uint64_t size = 0;          // current size, bytes
  uint64_t originalSize = 0;  // 0 = the current size
  uint32_t blockSize = kBlock2M;
  uint64_t tableOffset = 1536;
  uint32_t maxEntries = 0;  // 0 = what the size needs
  uint32_t diskType = 3;
  const char *headerCookie = "cxsparse";
  std::vector<Block> blocks;  // laid out in this order after the table

  uint32_t BitmapBytes() const {
    uint32_t bytes = (blockSize / 512 + 7) / 8;
    return (bytes + 511) / 512 * 512;
  }
  uint32_t Entries() const {
    return maxEntries != 0 ? maxEntries
                           : static_cast<uint32_t>((size + blockSize - 1) / blockSize);
  }

  std::string Build() const {
    Footer f;
    f.currentSize = size;
    f.originalSize = originalSize != 0 ? originalSize : size;
    f.diskType = diskType;
    f.dataOffset = 512;
    std::string footer = MakeFooter(f);

    std::string header(1024, '\0');
    header.replace(0, 8, std::string(headerCookie, 8));
    PutBE64(&header, 8, UINT64_MAX);
    PutBE64(&header, 16, tableOffset);
    PutBE32(&header, 24, 0x00010000);
    PutBE32(&header, 28, Entries());
    PutBE32(&header, 32, blockSize);
    SetChecksum(&header, 0, 1024, 36);

    std::string file = footer + header;
    uint64_t tableEnd = tableOffset + uint64_t{Entries()} * 4;
    if (file.size() < tableEnd) file.resize(tableEnd, '\0');
    file.resize((file.size() + 511) / 512 * 512, '\0');
    std::vector<uint32_t> bat(Entries(), 0xFFFFFFFFu);
    for (const Block &b : blocks) {
      uint32_t sector = static_cast<uint32_t>(file.size() / 512);
      if (b.index < bat.size()) bat[b.index] = sector;
      std::string bitmap = b.bitmap.empty() ? std::string(BitmapBytes(), '\xff') : b.bitmap;
      bitmap.resize(BitmapBytes(), '\0');
      std::string data = b.data;
      data.resize(blockSize, '\0');
      file += bitmap + data;
    }
    for (size_t i = 0; i < bat.size(); i++) PutBE32(&file, tableOffset + i * 4, bat[i]);
    return file + footer;
  }
};

// Bytes of a pattern that names its sector: sector s of a block holds its
// number within the disk and seed in every 4-byte word.
inline std::string Pattern(uint64_t firstSector, uint64_t sectors, uint8_t seed = 0) {
  std::string s(sectors * 512, '\0');
  for (uint64_t i = 0; i < sectors; i++) {
    for (size_t w = 0; w < 512; w += 4) {
      uint32_t v = static_cast<uint32_t>(firstSector + i) ^ (uint32_t{seed} << 24) ^
                   static_cast<uint32_t>(w);
      Endian_StoreBE32(reinterpret_cast<uint8_t *>(s.data()) + i * 512 + w, v | 1);
    }
  }
  return s;
}

}  // namespace vhdtest
