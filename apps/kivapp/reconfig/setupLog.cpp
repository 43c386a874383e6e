/*
 * Repairs a guest's repair\setup.log. FixSetupLog reads it, computes the PE image checksums of the
 * guest's ntoskrnl.exe and hal.dll with Reconfig_PeChecksum, and has RewriteSetupLog replace the
 * first line for each. It stages the new text in an anonymous memory file and hands that to
 * Reconfig_ReplaceGuestFile. Hidden and read-only are cleared on the old file first, and the
 * original attributes are written onto whichever file is setup.log afterwards. Internal failures
 * throw engine::EngineError through SetupLogFail and are caught only in FixSetupLog, which logs
 * and shows them.
 */
#include "apps/kivapp/reconfig/setupLog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "apps/kivapp/reconfig/guestIo.h"
#include "apps/kivapp/reconfig/sysFiles.h"
#include "os/xattrs.h"

namespace kiv {

namespace {

constexpr const char *kCrLf = "\r\n";
// Read caps handed to Reconfig_ReadAll: 16 MiB for setup.log and 64 MiB for each program image.
constexpr size_t kSetupLogLimit = 16u << 20;
constexpr size_t kImageLimit = 64u << 20;

// Whether the pattern (a '.' standing for any character but a line feed,
// letters matched without regard to case) is at text[at].
bool SetupLogMatchesAt(std::string_view text, size_t at, std::string_view pattern) {
  if (text.size() - at < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    char t = text[at + i];
    // The '.' rule also covers the dot inside the names passed in, so in "ntoskrnl.exe" it matches
    // any single character other than a line feed.
    if (pattern[i] == '.' ? t == '\n'
                          : tolower(static_cast<unsigned char>(t)) != tolower(static_cast<unsigned char>(pattern[i])))
      return false;
  }
  return true;
}

// Replaces the first line part "<name> *= *.*\n" by line.
std::string SetupLogReplaceFirst(std::string_view text, std::string_view name, const std::string &line) {
  // The match is not tied to a line start; the first position where the name is followed by
  // optional spaces and '=' wins. Everything from that position through the line feed is replaced,
  // including a carriage return before it, and line brings its own CRLF.
  for (size_t at = 0; at < text.size(); at++) {
    if (!SetupLogMatchesAt(text, at, name)) continue;
    size_t p = at + name.size();
    while (p < text.size() && text[p] == ' ') p++;
    // A name that is not followed by '=' is no entry, so the search moves on to the next position.
    if (p >= text.size() || text[p] != '=') continue;
    size_t end = text.find('\n', p);
    // No line feed after this one means none after any later one either.
    if (end == std::string_view::npos) break;
    return std::string(text.substr(0, at)) + line + std::string(text.substr(end + 1));
  }
  return std::string(text);
}

std::string SetupLogHex(uint32_t value) {
  char text[16];
  // Lower-case hex without leading zeros: 0x1A2B gives "1a2b".
  snprintf(text, sizeof text, "%x", value);
  return text;
}

[[noreturn]] void SetupLogFail(const std::string &what) {
  // The message ends with strerror(errno), so callers set errno just before calling, as
  // SetupLogChecksumOf does with EINVAL.
  throw engine::EngineError(engine::kEngineErrFailed, "FixSetupLog", what + ": " + strerror(errno));
}

std::vector<uint8_t> SetupLogReadGuest(const GuestTree &guest, const std::string &rel, size_t limit) {
  engine::CoreFd fd(guest.OpenFile(rel, O_RDONLY));
  std::string data;
  if (fd.get() < 0 || !Reconfig_ReadAll(fd.get(), limit, &data)) SetupLogFail("cannot read " + rel);
  return std::vector<uint8_t>(data.begin(), data.end());
}

uint32_t SetupLogChecksumOf(const GuestTree &guest, const std::string &rel) {
  std::optional<uint32_t> sum = Reconfig_PeChecksum(SetupLogReadGuest(guest, rel, kImageLimit));
  if (!sum) {
    errno = EINVAL;
    SetupLogFail(rel + " is no program image");
  }
  return *sum;
}

}  // namespace

std::optional<uint32_t> Reconfig_PeChecksum(std::span<const uint8_t> image) {
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
  // The little-endian 32-bit offset of the PE header sits at 0x3C. With 0x80 there, the checksum
  // field is at 0x80 + 4 + 20 + 64 = 0xD8.
  uint64_t peOffset = image[0x3C] | image[0x3D] << 8 | image[0x3E] << 16 | static_cast<uint64_t>(image[0x3F]) << 24;
  // Signature, file header (20 bytes), then the optional header whose
  // checksum field is at 64.
  uint64_t field = peOffset + 4 + 20 + 64;
  // The bounds check also covers the four signature bytes, since the field lies past them.
  if (field + 4 > image.size() || memcmp(image.data() + peOffset, "PE\0\0", 4) != 0) return std::nullopt;
  uint64_t sum = 0;
  // Sums the file as little-endian 16-bit words, counting the four checksum bytes as zero and
  // folding the carry back in after every word. An odd last byte is paired with a zero high byte.
  for (size_t i = 0; i < image.size(); i += 2) {
    uint32_t lo = (i >= field && i < field + 4) ? 0 : image[i];
    uint32_t hi = (i + 1 >= image.size() || (i + 1 >= field && i + 1 < field + 4)) ? 0 : image[i + 1];
    sum += lo | hi << 8;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  sum = (sum & 0xffff) + (sum >> 16);
  // After one last fold, the file length in bytes is added.
  return static_cast<uint32_t>(sum + image.size());
}

std::string RewriteSetupLog(std::string_view text, uint32_t kernelChecksum, uint32_t halChecksum) {
  std::string kernelLine = "\\system32\\ntoskrnl.exe = \"ntoskrnl.exe\",\"" + SetupLogHex(kernelChecksum) + "\"" + kCrLf;
  std::string halLine = "\\system32\\hal.dll = \"hal.dll\",\"" + SetupLogHex(halChecksum) + "\"" + kCrLf;
  // The HAL line is replaced in the text that already holds the new kernel line.
  std::string out = SetupLogReplaceFirst(text, "\\system32\\ntoskrnl.exe", kernelLine);
  return SetupLogReplaceFirst(out, "\\system32\\hal.dll", halLine);
}

bool FixSetupLog(const std::string &guestRoot, RunLog *log) {
  std::string root = StripTrailingBackslash(guestRoot);
  std::string tail = std::string(kCrLf) + "The " + FileNameOf(root) + "\\repair\\setup.log file was not successfully updated." +
                     kCrLf + "Future service pack or hotfix installations may not work correctly.";
  const std::string rel = "repair\\setup.log";
  GuestTree guest;
  // A guest folder that cannot be opened or a missing setup.log is reported as information, not
  // thrown, and gives false.
  if (!guest.Open(root) || !guest.IsFile(rel)) {
    std::string text = "The file " + root + "/repair/setup.log does not exist!" + tail;
    LogLine(log, text);
    MsgBox(text, kMbInformation);
    return false;
  }
  try {
    engine::CoreFd old(guest.OpenFile(rel, O_RDONLY));
    if (old.get() < 0) SetupLogFail("cannot open " + rel);
    // NTFS is decided on the open old file and used for every attribute call that follows.
    bool ntfs = plat::IsNtfsFile(old.get());
    uint32_t attributes = 0;
    if (!plat::ReadAttributes(old.get(), ntfs, &attributes)) SetupLogFail("cannot read the attributes of " + rel);
    std::string text;
    if (!Reconfig_ReadAll(old.get(), kSetupLogLimit, &text)) SetupLogFail("cannot read " + rel);
    std::string rewritten = RewriteSetupLog(text, SetupLogChecksumOf(guest, "system32\\ntoskrnl.exe"),
                                            SetupLogChecksumOf(guest, "system32\\hal.dll"));
    engine::CoreFd source(memfd_create("setup.log", MFD_CLOEXEC));
    if (source.get() < 0 || !Reconfig_WriteAll(source.get(), rewritten)) SetupLogFail("cannot hold the new text");
    // A hidden, read-only file is not replaced on every volume; its
    // attributes go back on whichever file ends up as setup.log.
    uint32_t cleared = attributes & ~uint32_t{plat::kAttrHidden | plat::kAttrReadonly};
    // Runs only when hidden or read-only was set. When no other attribute remains, kAttrNormal is
    // written instead of zero.
    if (cleared != attributes && !plat::WriteAttributes(old.get(), ntfs, cleared ? cleared : plat::kAttrNormal))
      SetupLogFail("cannot clear the attributes of " + rel);
    bool kept = false;
    std::string why;
    if (!Reconfig_ReplaceGuestFile(guest, rel, source.get(), &kept, &why)) {
      // errno is kept across the attribute restore, which could change it.
      int err = errno;
      plat::WriteAttributes(old.get(), ntfs, attributes);
      errno = err;
      throw engine::EngineError(engine::kEngineErrFailed, "FixSetupLog", why);
    }
    // Reopened by name, because after the replacement rel may be a different file from old.
    engine::CoreFd fresh(guest.OpenFile(rel, O_RDONLY));
    if (fresh.get() < 0 || !plat::WriteAttributes(fresh.get(), ntfs, attributes))
      SetupLogFail("cannot set the attributes of " + rel);
    return true;
  } catch (const std::exception &e) {
    // Caught failures get the same tail as a missing file and are logged and shown as information.
    std::string text = "Exception in FixSetupLog from " + ErrorSource(e) + ":" + kCrLf + ErrorDescription(e) + tail;
    LogLine(log, text);
    MsgBox(text, kMbInformation);
    return false;
  }
}

}  // namespace kiv
