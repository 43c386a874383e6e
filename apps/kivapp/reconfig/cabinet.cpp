/*
 * Lists a cabinet's members from its own file entries, without extracting anything.
 * Reconfig_ListCabinet reads at most the first 4 MiB of a regular file, opened without following a
 * final link, and hands the bytes to Reconfig_ParseCabinet. The parser walks the entries from the
 * header's first-entry offset, checking each read against the bytes actually held, so a short or
 * damaged file is refused rather than read past. Reconfig_FindMember then looks up one name in the
 * result.
 */
#include "apps/kivapp/reconfig/cabinet.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/engine/core/uniqueFd.h"
#include "os/byteOrder.h"

namespace kiv {

namespace {

constexpr size_t kHeaderBytes = 36;
constexpr size_t kEntryBytes = 16;  // size, offset, folder, date, time, attributes
// A name may be at most 256 bytes before its terminating zero; a 257-byte name has no zero at that
// position and fails the parse.
constexpr size_t kNameMax = 256;
constexpr uint16_t kMaxMembers = 4096;
// The entries of a real cabinet sit in its first few hundred kilobytes.
constexpr size_t kReadLimit = 4u << 20;

}  // namespace

bool Reconfig_ParseCabinet(std::span<const uint8_t> data, std::vector<CabinetMember> *members) {
  members->clear();
  if (data.size() < kHeaderBytes) return false;
  const uint8_t *h = data.data();
  if (Endian_LoadLE32(h) != 0x4643534D || Endian_LoadLE32(h + 4) != 0 || h[24] != 3 || h[25] != 1) return false;
  uint32_t cabinetBytes = Endian_LoadLE32(h + 8);
  uint32_t firstFile = Endian_LoadLE32(h + 16);
  uint16_t folders = Endian_LoadLE16(h + 26);
  uint16_t files = Endian_LoadLE16(h + 28);
  if (folders == 0 || files == 0 || files > kMaxMembers) return false;
  // The entries must start after the header and before the size the cabinet claims; the claimed
  // size is not compared with data.size().
  if (firstFile < kHeaderBytes || firstFile >= cabinetBytes) return false;
  size_t at = firstFile;
  for (uint16_t i = 0; i < files; i++) {
    // Each entry needs its 16 fixed bytes plus at least one name byte. The first test keeps the
    // subtraction from wrapping. Example: 17 bytes left passes, 16 fails.
    if (at > data.size() || data.size() - at < kEntryBytes + 1) return false;
    CabinetMember m;
    m.size = Endian_LoadLE32(data.data() + at);
    at += kEntryBytes;
    size_t end = at;
    while (end < data.size() && data[end] != 0 && end - at < kNameMax) end++;
    // Refused when the name runs to the end of data, reaches the length cap without a zero, or is
    // empty.
    if (end >= data.size() || data[end] != 0 || end == at) return false;
    m.name.assign(reinterpret_cast<const char *>(data.data() + at), end - at);
    at = end + 1;
    members->push_back(std::move(m));
  }
  return true;
}

bool Reconfig_ListCabinet(const std::string &path, std::vector<CabinetMember> *members) {
  engine::CoreFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Only the first 4 MiB are read, so a file whose entries lie beyond that fails the parse.
  size_t want = static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(kReadLimit)));
  std::vector<uint8_t> data(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd.get(), data.data() + got, want - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return Reconfig_ParseCabinet(data, members);
}

const CabinetMember *Reconfig_FindMember(const std::vector<CabinetMember> &members, std::string_view name) {
  for (const CabinetMember &m : members) {
    // Lengths are compared first so that strncasecmp compares whole names and a prefix never
    // matches; the first match in stored order wins.
    if (m.name.size() == name.size() && strncasecmp(m.name.data(), name.data(), name.size()) == 0) return &m;
  }
  return nullptr;
}

}  // namespace kiv
