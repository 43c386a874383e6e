// Virtual-disk fixtures for tests of the disk library and everything above
// it: descriptor texts built line by line, flat extent files with a known
// pattern in every sector, and whole flat disks (descriptor plus extents)
// in a test's temporary folder.
//
//   rvxtest::DescriptorText d;
//   d.CreateType("monolithicFlat").Extent("RW", 2048, "FLAT", "\"a-flat.vmdk\" 0")
//    .Ddb("adapterType", "ide");
//   dir.Write("a.vmdk", d.Text());
//
//   rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir, "b", {1024, 2048});
//   // disk.descriptor, disk.extents[i]; sector s holds SectorPattern(s)
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test/support/tempdir.h"

namespace rvxtest {

inline constexpr uint32_t kSectorBytes = 512;

// The plain descriptor text in the form the library writes it; each setter
// replaces its line, Extent and Ddb add one. Raw adds any line as given
// (for malformed inputs).
class DescriptorText {
 public:
  DescriptorText &Version(const std::string &v);
  DescriptorText &CID(const std::string &cid);
  DescriptorText &ParentCID(const std::string &cid);
  DescriptorText &CreateType(const std::string &type);  // "" leaves the line out
  DescriptorText &Hint(const std::string &hint);
  DescriptorText &Extent(const std::string &access, uint64_t sectors, const std::string &type,
                         const std::string &rest);
  DescriptorText &Ddb(const std::string &key, const std::string &value);
  DescriptorText &Raw(const std::string &line);
  std::string Text() const;

 private:
  std::string version_ = "1";
  std::string cid_ = "fffffffe";
  std::string parentCID_ = "ffffffff";
  std::string createType_ = "monolithicFlat";
  bool hasHint_ = false;
  std::string hint_;
  std::vector<std::string> extents_;
  std::vector<std::pair<std::string, std::string>> ddb_;
  std::vector<std::string> raw_;
};

// 512 bytes that identify a sector of a test disk (its number in every
// 8-byte word, with seed mixed in).
std::string SectorPattern(uint64_t sector, uint32_t seed = 0);

// Writes a flat extent file of the given sectors whose sector i holds
// SectorPattern(firstSector + i, seed); returns its path.
std::string WriteFlatExtentFile(const TempDir &dir, const std::string &name, uint64_t sectors,
                                uint64_t firstSector = 0, uint32_t seed = 0);

struct FlatDisk {
  std::string descriptor;           // full path of the descriptor file
  std::vector<std::string> extents;  // full paths, in disk order
  uint64_t capacity = 0;            // sectors
};

// A flat disk named base (base.vmdk, base-f001.vmdk, ...) with one extent
// per entry of sizes; sector s of the disk holds SectorPattern(s, seed).
FlatDisk MakeFlatDisk(const TempDir &dir, const std::string &base,
                      const std::vector<uint64_t> &sizes, uint32_t seed = 0,
                      const std::string &createType = "");

}  // namespace rvxtest
