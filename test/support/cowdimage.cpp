/*
 * Builds a file image in a byte vector that grows with zeros whenever a write lands past its end,
 * so fields, entries and sectors can be set in any order. Root and Child fill the header through
 * Set32 and SetText, and Root also lays out the grain directory and tables. SetDirEntry finds the
 * directory through the root-offset field, so that field must be set before any directory entry
 * is. File and WriteTo pad the result to whole sectors.
 */
#include "test/support/cowdimage.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "os/byteOrder.h"

namespace rvxtest {

CowdImage::CowdImage() : bytes_(kHeaderSize, 0) {
  // 'C' 'O' 'W' 'D'
  bytes_[0] = 'C';
  bytes_[1] = 'O';
  bytes_[2] = 'W';
  bytes_[3] = 'D';
}

CowdImage CowdImage::Root(uint32_t capacity, uint32_t grain) {
  CowdImage image;
  uint64_t coverage = uint64_t{512} * grain;
  // Each table holds 512 four-byte entries of one grain each, so with grain 128 a directory entry
  // covers 65536 sectors. With capacity 2048: entries = 1, dirSectors = 1, free sector = 4+1+4 =
  // 9, and table 0 is at sector 5.
  uint32_t entries = static_cast<uint32_t>((capacity + coverage - 1) / coverage);
  uint32_t dirSectors = (4 * entries + kSectorSize - 1) / kSectorSize;
  image.Set32(kVersion, 3);
  image.Set32(kFlags, kFlagRoot | kFlagCheckCapable | kFlagBig | kFlagVersioned);
  image.Set32(kNumSectors, capacity);
  image.Set32(kGrainSize, grain);
  image.Set32(kRootOffset, 4);
  image.Set32(kNumRootEntries, entries);
  image.Set32(kFreeSector, 4 + dirSectors + 4 * entries);
  image.Set32(kCylinders, capacity);
  image.Set32(kHeads, 1);
  image.Set32(kSectors, 1);
  image.Set32(kGeneration, 0x1234);
  image.Set32(kSavedGeneration, 0x1234);
  image.SetText(kDriveType, kDriveTypeWidth, "ide");
  image.Set32(kNumDisks, 1);
  image.Set32(kTotalCylinders, capacity);
  image.Set32(kTotalHeads, 1);
  image.Set32(kTotalSectors, 1);
  image.Set32(kTotalCapacity, capacity);
  image.Set32(kSingleCOWDiskSize, 0x3FF800);
  image.Set32(kVirtualHWVersion, 2);
  for (uint32_t i = 0; i < entries; ++i) image.SetDirEntry(i, 4 + dirSectors + 4 * i);
  // The last table's last sector, so the file reaches the metadata's end.
  image.At((uint64_t{4} + dirSectors + 4 * entries) * kSectorSize - 1);
  return image;
}

CowdImage CowdImage::Child(uint32_t parentCapacity, std::string_view parent) {
  CowdImage image;
  image.Set32(kVersion, 3);
  // The parent name written below at offset 32 shares bytes with the geometry fields that Root
  // stores there.
  image.Set32(kFlags, kFlagCheckCapable | kFlagBig | kFlagVersioned);
  image.Set32(kNumSectors, parentCapacity);
  image.Set32(kGrainSize, 128);
  image.Set32(kRootOffset, 4);
  image.Set32(kNumRootEntries, (parentCapacity + 65535) / 65536);
  image.SetText(kParentFileName, kParentNameWidth, parent);
  image.Set32(kParentGeneration, 77);
  image.Set32(kGeneration, 88);
  image.Set32(kSavedGeneration, 88);
  image.SetText(kDriveType, kDriveTypeWidth, "scsi");
  image.Set32(kNumDisks, 2);
  return image;
}

uint8_t *CowdImage::At(uint64_t byteOffset) {
  // A resize may move the buffer, so callers make one At call on the last byte they write and step
  // back from that pointer, as Set32 does with offset + 3.
  if (bytes_.size() <= byteOffset) bytes_.resize(byteOffset + 1, 0);
  return bytes_.data() + byteOffset;
}

void CowdImage::Set32(uint32_t offset, uint32_t value) {
  // Stores the value little-endian, the order LoadLE32 reads back.
  uint8_t *p = At(offset + 3) - 3;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t CowdImage::Get32(uint32_t offset) const { return LoadLE32(bytes_, offset); }

void CowdImage::SetText(uint32_t offset, uint32_t width, std::string_view text) {
  uint8_t *p = At(offset + width - 1) - (width - 1);
  std::memset(p, 0, width);
  std::memcpy(p, text.data(), std::min<size_t>(text.size(), width));
}

void CowdImage::SetBytes(uint32_t offset, const std::vector<uint8_t> &bytes) {
  // Keeps the size - 1 arithmetic below from wrapping on empty input.
  if (bytes.empty()) return;
  uint8_t *p = At(offset + bytes.size() - 1) - (bytes.size() - 1);
  std::memcpy(p, bytes.data(), bytes.size());
}

std::vector<uint8_t> CowdImage::Header() const {
  return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + kHeaderSize);
}

std::vector<uint8_t> CowdImage::File(uint64_t minSectors) const {
  std::vector<uint8_t> file = bytes_;
  uint64_t size = std::max<uint64_t>(file.size(), minSectors * kSectorSize);
  // Rounds up to whole sectors: 2050 bytes become 2560. The default minSectors of 4 keeps at least
  // the 2048-byte header.
  size = (size + kSectorSize - 1) / kSectorSize * kSectorSize;
  file.resize(size, 0);
  return file;
}

void CowdImage::SetDirEntry(uint32_t i, uint32_t value) {
  uint64_t at = uint64_t{Get32(kRootOffset)} * kSectorSize + 4 * uint64_t{i};
  uint8_t *p = At(at + 3) - 3;
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(value >> (8 * k));
}

void CowdImage::SetTableEntry(uint32_t tableSector, uint32_t j, uint32_t value) {
  uint64_t at = uint64_t{tableSector} * kSectorSize + 4 * uint64_t{j};
  uint8_t *p = At(at + 3) - 3;
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(value >> (8 * k));
}

void CowdImage::SetSector(uint64_t sector, uint8_t fill) {
  uint8_t *p = At((sector + 1) * kSectorSize - 1) - (kSectorSize - 1);
  std::memset(p, fill, kSectorSize);
}

bool CowdImage::WriteTo(const std::string &path, uint64_t minSectors) const {
  std::vector<uint8_t> file = File(minSectors);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

uint32_t LoadLE32(const std::vector<uint8_t> &bytes, uint64_t offset) {
  // Reads past the end of the image give 0.
  if (offset + 4 > bytes.size()) return 0;
  return Endian_LoadLE32(bytes.data() + offset);
}

}  // namespace rvxtest
