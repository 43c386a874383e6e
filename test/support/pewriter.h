// Builds small PE files (a DLL image with one .rsrc section) that carry a
// version resource: the fixed file version and string fields of one string
// table. Guest fixtures use them as hal.dll, ntoskrnl.exe and the like; the
// version reader's tests use them and their damaged copies.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rvxtest {

struct PeVersion {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
};

class PeWriter {
 public:
  PeWriter &FileVersion(PeVersion v) {
    fileVersion_ = v;
    return *this;
  }
  PeWriter &ProductVersion(PeVersion v) {
    productVersion_ = v;
    return *this;
  }
  // A string field ("OriginalFilename", "FileVersion", ...), in order.
  PeWriter &String(std::string name, std::string value) {
    strings_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  PeWriter &Language(std::string table) {  // the string table's name, "040904b0"
    table_ = std::move(table);
    return *this;
  }
  // The whole file.
  std::vector<uint8_t> Build() const;
  // Writes it; false when the file cannot be written.
  bool Write(const std::string &path) const;

  // Where Build puts things, for tests that damage a file on purpose.
  static constexpr uint32_t kPeHeaderOffset = 0x40;
  static constexpr uint32_t kRsrcFileOffset = 0x200;
  static constexpr uint32_t kRsrcRva = 0x1000;
  static constexpr uint32_t kVersionDataOffset = 0x200 + 0x60;  // file offset of VS_VERSIONINFO

 private:
  PeVersion fileVersion_, productVersion_;
  std::string table_ = "040904b0";
  std::vector<std::pair<std::string, std::string>> strings_;
};

// A Windows-like guest file's version: "5.1.2600.2180" style text.
PeVersion ParsePeVersion(const std::string &text);

}  // namespace rvxtest
