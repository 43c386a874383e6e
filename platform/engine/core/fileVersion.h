// Version records of program files. A PE file (a Windows driver, DLL or
// program on a guest disk) carries them in its version resource; our own
// ELF programs carry the same fields in a note that the build embeds
// (versionNote.h). Every offset and length in a file is checked against
// the file, since a guest disk may hold anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

struct CoreVersionRecord {
  bool hasFixed = false;
  uint32_t fileVersionMS = 0, fileVersionLS = 0;
  uint32_t productVersionMS = 0, productVersionLS = 0;
  // String fields of the first string table, in file order (UTF-8).
  std::vector<std::pair<std::string, std::string>> strings;
};

// The version resource of a PE image; false when it has none or the image
// is damaged anywhere on the way to it.
bool Core_ReadPeVersion(std::span<const uint8_t> image, CoreVersionRecord *out);

// The version note of an ELF image; false when it has none.
bool Core_ReadElfVersion(std::span<const uint8_t> image, CoreVersionRecord *out);

// A string field, its name matched without regard to case (files spell
// "OriginalFilename" where callers ask for "OriginalFileName").
std::optional<std::string> Core_VersionField(const CoreVersionRecord &record, std::string_view field);

// "major.minor.build.revision" of the fixed file version ("" without one):
// what a file-system object's file version reports.
std::string Core_FixedFileVersion(const CoreVersionRecord &record);

// Reads a file's version record (PE or our ELF); false when it has none or
// cannot be read.
bool Core_ReadFileVersion(const std::string &path, CoreVersionRecord *out);

// The engine's version text (GetVersionString) and the web addresses it
// hands out by number (GetLink).
#define RVX_PRODUCT_VERSION "1.0.0"
inline constexpr char kCoreProductVersion[] = RVX_PRODUCT_VERSION;

}  // namespace engine
