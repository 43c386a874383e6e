/*
 * Finds the guest's system partition and folder from the boot.ini on the active partition.
 * FindGuestSystemVolume reads the file without following links and within a size limit. It keeps a
 * copy in the session folder and hands the text to ParseBootIni. The parser walks the lines with a
 * counting cursor. It first looks for the "default=" line, whose ARC path gives the partition and
 * folder, and then for the first later line that begins with that same path, whose text after '='
 * becomes sysName. An optional steps counter receives the work done.
 */
#include "apps/kivapp/reconfig/bootIni.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include "platform/engine/core/guestPath.h"
#include "os/atomicfile.h"

namespace kiv {

namespace {

// A cursor over one line that counts what it looks at.
struct BootCursor {
  std::string_view s;
  size_t pos = 0;
  // May be null; then nothing is counted.
  size_t *steps;

  bool AtEnd() const { return pos >= s.size(); }
  char Peek() const { return s[pos]; }
  void Count(size_t n) const {
    if (steps != nullptr) *steps += n;
  }
  void SkipBlanks() {
    while (!AtEnd() && std::isspace(static_cast<unsigned char>(Peek())) != 0) {
      Count(1);
      ++pos;
    }
  }
  // Case-insensitive literal.
  bool Take(std::string_view word) {
    // On a mismatch pos stays where it was, so another literal can be tried at the same place.
    if (s.size() - pos < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      Count(1);
      if (std::tolower(static_cast<unsigned char>(s[pos + i])) != std::tolower(static_cast<unsigned char>(word[i])))
        return false;
    }
    pos += word.size();
    return true;
  }
  // "(" digits ")" with the value checked against its limit.
  bool TakeNumber(int base, size_t maxDigits, unsigned long maxValue, unsigned long *value) {
    if (!Take("(")) return false;
    size_t digits = 0;
    unsigned long v = 0;
    // Up to maxDigits + 1 digits are read, so an over-long number is seen and refused rather than
    // cut short. E.g. with maxDigits 3, "(1234)" fails and "(123)" gives 123. A refused number
    // leaves pos past "(".
    while (!AtEnd() && digits <= maxDigits) {
      Count(1);
      int c = std::tolower(static_cast<unsigned char>(Peek()));
      int d = std::isdigit(c) != 0 ? c - '0' : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) break;
      v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > maxDigits || v > maxValue) return false;
    *value = v;
    return Take(")");
  }
};

// kind(n)disk(n)rdisk(n)partition(n)\folder at the cursor; *path gets the
// text of the path up to and with the folder, *partition and *folder its parts.
bool BootTakeArcPath(BootCursor &c, std::string_view *path, int *partition, std::string *folder) {
  const size_t start = c.pos;
  unsigned long v = 0;
  if (c.Take("signature")) {
    if (!c.TakeNumber(16, 8, 0xFFFFFFFFul, &v)) return false;
  } else if (c.Take("multi") || c.Take("scsi")) {
    if (!c.TakeNumber(10, 3, 999, &v)) return false;
  } else {
    return false;
  }
  if (!c.Take("disk") || !c.TakeNumber(10, 3, 999, &v)) return false;
  if (!c.Take("rdisk") || !c.TakeNumber(10, 3, 999, &v)) return false;
  // Partition 0 is refused, since ParseBootIni uses 0 for "no default found".
  if (!c.Take("partition") || !c.TakeNumber(10, 3, 999, &v) || v == 0) return false;
  *partition = static_cast<int>(v);
  if (!c.Take("\\")) return false;
  const size_t nameStart = c.pos;
  // The folder runs to the first blank or the line's end, e.g.
  // "multi(0)disk(0)rdisk(0)partition(2)\GUEST" gives partition 2 and folder "GUEST".
  while (!c.AtEnd() && std::isspace(static_cast<unsigned char>(c.Peek())) == 0) {
    c.Count(1);
    ++c.pos;
  }
  *folder = std::string(c.s.substr(nameStart, c.pos - nameStart));
  *path = c.s.substr(start, c.pos - start);
  // *partition is already written when the name check fails; ParseBootIni then ignores it, because
  // it only copies results from a successful call.
  return IsSingleFolderName(*folder);
}

bool BootEqualNoCase(std::string_view a, std::string_view b, size_t *steps) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (steps != nullptr) ++*steps;
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool IsSingleFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // Either slash, control characters and DEL are refused, so the name stays a single folder
    // under the volume's root.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

BootIniDefault ParseBootIni(std::string_view text, size_t *steps) {
  BootIniDefault out;
  std::string defaultPath;  // the default entry's path, as written
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    // Each line's bytes plus its line break are counted, whether or not the line is parsed.
    if (steps != nullptr) *steps += (lineEnd == std::string_view::npos ? text.size() : lineEnd) - lineStart + 1;
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Overlong lines are skipped whole, measured after the CR of a CRLF ending is dropped.
    if (line.size() > kBootIniMaxLine) continue;
    BootCursor c{line, 0, steps};
    c.SkipBlanks();
    // Until a default entry is found only "default" lines matter; afterwards only entries that
    // follow it are checked.
    if (out.partition == 0) {
      if (!c.Take("default")) continue;
      c.SkipBlanks();
      if (!c.Take("=")) continue;
      c.SkipBlanks();
      std::string_view path;
      int partition = 0;
      std::string folder;
      if (!BootTakeArcPath(c, &path, &partition, &folder)) continue;
      out.partition = partition;
      out.sysDir = std::move(folder);
      defaultPath = std::string(path);
    } else {
      // The entry must start with the default's path text, compared without case, and be followed
      // directly by '=' with no blank between; a line no longer than the path is skipped.
      if (line.size() - c.pos <= defaultPath.size()) continue;
      if (!BootEqualNoCase(line.substr(c.pos, defaultPath.size()), defaultPath, steps)) continue;
      c.pos += defaultPath.size();
      if (!c.Take("=")) continue;
      out.haveName = true;
      // Everything after '=' is kept as it stands, quotes and blanks included, and the first such
      // line ends the scan.
      out.sysName = std::string(line.substr(c.pos));
      break;
    }
  }
  return out;
}

int FindGuestSystemVolume(const std::string &activePath, const std::string &sessionDir, std::string &sysDir,
                          std::string &sysName, std::string &errorMsg) {
  // Opened below the mount folder without following links: the guest
  // volume decides its names, not where on the host they lead.
  int fd = engine::Core_OpenGuestPath(activePath, "boot.ini", O_RDONLY | O_NONBLOCK);
  // A missing file gets its own message; every other open failure is reported as "could not open"
  // below.
  if (fd < 0 && errno == ENOENT) {
    errorMsg = "boot.ini was not found in the active partition.";
    return 0;
  }
  std::string text;
  bool tooLarge = false;
  struct stat st {};
  // O_NONBLOCK keeps the open from waiting on a FIFO, and this S_ISREG check refuses anything but
  // a regular file.
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      // An interrupted read is retried; any other read error counts as an open failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Reading stops as soon as the text exceeds kBootIniMaxBytes; such a file is neither copied
      // nor parsed.
      if (text.size() > kBootIniMaxBytes) {
        tooLarge = true;
        break;
      }
    }
  }
  if (fd >= 0) close(fd);
  if (!ok) {
    errorMsg = "could not open the boot.ini file from the active partition.";
    return 0;
  }
  if (!tooLarge && !sessionDir.empty()) {
    std::string copy = sessionDir;
    if (copy.back() != '/') copy += '/';
    copy += "boot.ini";
    // The write's result is not checked, so a failed copy does not change the outcome.
    plat::WriteFileAtomically(copy.c_str(), text, 0644);  // a copy for the support file only
  }
  // Set before parsing so that both the size refusal and the parse refusal return it; on success
  // it stays set and the nonzero return decides.
  errorMsg = "could not parse boot.ini from the active partition.";
  if (tooLarge) return 0;
  BootIniDefault entry = ParseBootIni(text);
  if (entry.partition == 0) return 0;
  sysDir = entry.sysDir;
  // sysName keeps its incoming value when no entry after the default matched.
  if (entry.haveName) sysName = entry.sysName;
  return entry.partition;
}

}  // namespace kiv
