// Byte-level images of legacy sparse ("COWD") files for tests: a 2048-byte
// header whose fields are set by their stored offsets, a grain directory,
// grain tables and grains. Written from the format's field table alone, so
// a test can check the library's reader and writer against bytes that the
// library did not produce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rvxtest {

class CowdImage {
 public:
  static constexpr uint32_t kSectorSize = 512;
  static constexpr uint32_t kHeaderSize = 2048;

  // Stored offsets (bytes) and widths of the header fields.
  enum Field : uint32_t {
    kMagic = 0,
    kVersion = 4,
    kFlags = 8,
    kNumSectors = 12,
    kGrainSize = 16,
    kRootOffset = 20,
    kNumRootEntries = 24,
    kFreeSector = 28,
    kCylinders = 32,
    kHeads = 36,
    kSectors = 40,
    kParentFileName = 32,  // 1024 bytes
    kParentGeneration = 1056,
    kGeneration = 1060,
    kName = 1064,         // 60 bytes
    kDescription = 1124,  // 512 bytes
    kSavedGeneration = 1636,
    kDriveType = 1640,  // 8 bytes
    kDiskNum = 1648,
    kNumDisks = 1652,
    kTotalCylinders = 1656,
    kTotalHeads = 1660,
    kTotalSectors = 1664,
    kTotalCapacity = 1668,
    kSequenceNumber = 1672,
    kSingleCOWDiskSize = 1676,
    kVirtualHWVersion = 1680,
    kToolsVersion = 1684,
  };
  static constexpr uint32_t kParentNameWidth = 1024;
  static constexpr uint32_t kNameWidth = 60;
  static constexpr uint32_t kDescriptionWidth = 512;
  static constexpr uint32_t kDriveTypeWidth = 8;

  static constexpr uint32_t kFlagRoot = 0x1;
  static constexpr uint32_t kFlagCheckCapable = 0x2;
  static constexpr uint32_t kFlagInconsistent = 0x4;
  static constexpr uint32_t kFlagBig = 0x8;
  static constexpr uint32_t kFlagVersioned = 0x10;

  // A zeroed header with the magic, nothing else.
  CowdImage();

  // A root file as a new single-member disk would be written: version 3,
  // flags ROOT|CHECKCAPABLE|BIG|VERSIONED, capacity sectors held as
  // cylinders x 1 x 1, grain size grain, directory at sector 4 with every
  // table behind it (table i at 4 + dirSectors + 4i), "ide".
  static CowdImage Root(uint32_t capacity, uint32_t grain = 128);
  // The header of the first member of a two-member child (redo) set: flags
  // CHECKCAPABLE|BIG|VERSIONED, numSectors = the parent's capacity, grain
  // 128, a directory at sector 4 sized for the parent (no entries set),
  // parent generation 77, generation 88, "scsi".
  static CowdImage Child(uint32_t parentCapacity, std::string_view parent);

  void Set32(uint32_t offset, uint32_t value);
  uint32_t Get32(uint32_t offset) const;
  // Writes the bytes of text at offset, zero-padded to width (truncated to
  // width, without terminator, when longer).
  void SetText(uint32_t offset, uint32_t width, std::string_view text);
  // Raw bytes at offset.
  void SetBytes(uint32_t offset, const std::vector<uint8_t> &bytes);

  // The header's bytes, and the whole file: the header followed by the
  // sectors set below (zeros where nothing was set), at least through
  // minSectors.
  std::vector<uint8_t> Header() const;
  std::vector<uint8_t> File(uint64_t minSectors = 4) const;

  // Directory entry i (sector rootOffset + i / 128), grain-table entry j of
  // the table at tableSector, and whole sectors of data.
  void SetDirEntry(uint32_t i, uint32_t value);
  void SetTableEntry(uint32_t tableSector, uint32_t j, uint32_t value);
  void SetSector(uint64_t sector, uint8_t fill);

  // Writes File() to path; false when it can't.
  bool WriteTo(const std::string &path, uint64_t minSectors = 4) const;

 private:
  uint8_t *At(uint64_t byteOffset);
  std::vector<uint8_t> bytes_;
};

// Little-endian u32 at byte offset of a file image.
uint32_t LoadLE32(const std::vector<uint8_t> &bytes, uint64_t offset);

}  // namespace rvxtest
