// The guest system named by boot.ini: the partition number and system
// folder of the default entry, and the entry's text after its '='.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// Limits of a boot.ini that is read at all: the loader's own file is a few
// hundred bytes, so anything near these is not one.
inline constexpr size_t kBootIniMaxBytes = 64 * 1024;
inline constexpr size_t kBootIniMaxLine = 4 * 1024;

// What the default entry names.
struct BootIniDefault {
  int partition = 0;     // 1..999; 0 when no default line was recognised
  std::string sysDir;    // one folder name
  bool haveName = false; // an entry line for the same path followed
  std::string sysName;   // that line's text after '=' (quotes and switches kept)
};

// Parses boot.ini text by hand, one pass: "default=" and the ARC path
// kind(n)disk(n)rdisk(n)partition(n)\folder (kind multi, scsi or signature;
// numbers 0-999, a signature up to eight hex digits; partition from 1), then
// the first later line starting with the same path (compared ignoring case)
// and '='. Lines longer than kBootIniMaxLine are passed over. *steps, when
// given, is increased by the characters examined.
BootIniDefault ParseBootIni(std::string_view text, size_t *steps = nullptr);

// A system folder as boot.ini may name it: one plain name, no separator,
// not "." or "..", no control characters.
bool IsSingleFolderName(std::string_view name);

// activePath: the mount folder of the disk's active partition. Returns the
// default entry's partition number with sysDir (and sysName when an entry
// line follows; else left as it was), or 0 with errorMsg. The file is
// copied into sessionDir (failure ignored). errorMsg is set to the parse
// text before parsing and not cleared on success.
int FindGuestSystemVolume(const std::string &activePath, const std::string &sessionDir, std::string &sysDir,
                          std::string &sysName, std::string &errorMsg);

}  // namespace kiv
