/*
 * Builds descriptor text and flat extent files for disk tests. DescriptorText collects lines
 * through setters that return *this for chaining, and Text assembles them in a fixed order.
 * SectorPattern gives each sector distinct bytes, and WriteFlatExtentFile writes a run of
 * consecutive patterned sectors. MakeFlatDisk chains several such files so their sectors read as
 * one numbered sequence, then writes a descriptor naming them.
 */
#include "test/support/diskfixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace rvxtest {

DescriptorText &DescriptorText::Version(const std::string &v) {
  version_ = v;
  return *this;
}
DescriptorText &DescriptorText::CID(const std::string &cid) {
  cid_ = cid;
  return *this;
}
DescriptorText &DescriptorText::ParentCID(const std::string &cid) {
  parentCID_ = cid;
  return *this;
}
DescriptorText &DescriptorText::CreateType(const std::string &type) {
  createType_ = type;
  return *this;
}
DescriptorText &DescriptorText::Hint(const std::string &hint) {
  hasHint_ = true;
  hint_ = hint;
  return *this;
}
DescriptorText &DescriptorText::Extent(const std::string &access, uint64_t sectors,
                                       const std::string &type, const std::string &rest) {
  // With access RW, 2048 sectors, type FLAT and rest "a-flat.vmdk" 0, the line reads RW 2048 FLAT
  // "a-flat.vmdk" 0; an empty rest adds no trailing space.
  std::string line = access + " " + std::to_string(sectors) + " " + type;
  if (!rest.empty()) line += " " + rest;
  extents_.push_back(line);
  return *this;
}
DescriptorText &DescriptorText::Ddb(const std::string &key, const std::string &value) {
  ddb_.emplace_back(key, value);
  return *this;
}
DescriptorText &DescriptorText::Raw(const std::string &line) {
  raw_.push_back(line);
  return *this;
}

std::string DescriptorText::Text() const {
  std::string t = "# Disk DescriptorFile\nversion=" + version_ + "\nCID=" + cid_ +
                  "\nparentCID=" + parentCID_ + "\n";
  if (!createType_.empty()) t += "createType=\"" + createType_ + "\"\n";
  // Without a hint, a blank line takes its place. Raw lines always come next, before the extent
  // section, whatever order the calls came in.
  t += hasHint_ ? "parentFileNameHint=\"" + hint_ + "\"\n" : "\n";
  for (const std::string &r : raw_) t += r + "\n";
  t += "# Extent description\n";
  for (const std::string &e : extents_) t += e + "\n";
  t += "\n# The Disk Data Base \n#DDB\n\n";
  for (const auto &[k, v] : ddb_) t += "ddb." + k + " = \"" + v + "\"\n";
  return t;
}

std::string SectorPattern(uint64_t sector, uint32_t seed) {
  std::string s(kSectorBytes, '\0');
  for (uint32_t i = 0; i < kSectorBytes; i += 8) {
    // Each 8-byte word differs by its offset i: for sector 3 with seed 0, i = 0 gives 0x30000 and
    // i = 8 gives 0x30008. memcpy stores the word in host byte order.
    uint64_t word = (sector << 16) ^ (uint64_t{seed} << 40) ^ i;
    memcpy(&s[i], &word, 8);
  }
  return s;
}

std::string WriteFlatExtentFile(const TempDir &dir, const std::string &name, uint64_t sectors,
                                uint64_t firstSector, uint32_t seed) {
  std::string path = dir.File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint64_t i = 0; i < sectors; i++) out << SectorPattern(firstSector + i, seed);
  // Checked once after all writes; a failed stream stops writing, so an error anywhere surfaces
  // here.
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

FlatDisk MakeFlatDisk(const TempDir &dir, const std::string &base,
                      const std::vector<uint64_t> &sizes, uint32_t seed,
                      const std::string &createType) {
  FlatDisk disk;
  DescriptorText text;
  text.CreateType(!createType.empty() ? createType
                                      : sizes.size() == 1 ? "monolithicFlat"
                                                          : "twoGbMaxExtentFlat");
  for (size_t i = 0; i < sizes.size(); i++) {
    char name[64];
    if (sizes.size() == 1) {
      snprintf(name, sizeof name, "-flat.vmdk");
    } else {
      snprintf(name, sizeof name, "-f%03zu.vmdk", i + 1);
    }
    std::string file = base + name;
    // The capacity so far is the disk sector where this extent starts. For sizes {1024, 2048} the
    // second file begins with SectorPattern(1024), and capacity ends at 3072.
    disk.extents.push_back(WriteFlatExtentFile(dir, file, sizes[i], disk.capacity, seed));
    // The descriptor names the extent by its bare file name, while disk.extents holds the full
    // path.
    text.Extent("RW", sizes[i], "FLAT", "\"" + file + "\" 0");
    disk.capacity += sizes[i];
  }
  text.Ddb("adapterType", "ide");
  disk.descriptor = dir.Write(base + ".vmdk", text.Text());
  return disk;
}

}  // namespace rvxtest
