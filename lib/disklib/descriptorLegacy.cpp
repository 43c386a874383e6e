// Legacy text descriptors, and the descriptors made in memory for disks
// that have no descriptor file (legacy sparse sets, VHD files, network
// block device disks, block lists).

#include "lib/disklib/descriptorLegacy.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/disklib/devCreate.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/file/file.h"
#include "lib/cred/credentials.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "os/file.h"
#include "lib/public/sector.h"

namespace {


// These ddb keys are read from the "#rv|" lines and written back into them by
// DescriptorWriteLegacy.
constexpr char kKeyVirtualHWVersion[] = "virtualHWVersion";
constexpr char kKeyToolsVersion[] = "toolsVersion";

// The legacy text's fixed widths: "DRIVETYPE %16s", "DEVICE %256s", a
// device name of at most 64 characters, an extent file name of at most 260.
constexpr size_t kLegacyDriveTypeWidth = 16;
constexpr size_t kLegacyDeviceWidth = 256;
constexpr size_t kLegacyMaxDeviceName = 64;
constexpr size_t kLegacyMaxFileName = 260;
// Classification looks at this many lines for the form words.
constexpr int kLegacyProbeLines = 22;
// A device named in a legacy text is a drive of the host.
constexpr char kLegacyDevicePrefix[] = "\\\\.\\";
// Log lines quote at most this much of a line.
constexpr size_t kLegacyLogLine = 256;

// The text's lines, without LF and a CR before it. A line longer than the
// limit fails the read (INVALIDDISK), as does a read error (SYSTEM).
class LegacyFileLines : public DescriptorLineSource {
 public:
  explicit LegacyFileLines(FILE *file) : file_(file) {}
  // Returns false at end of file or on failure; only the failure cases set *error.
  bool Next(std::string *line, DiskLibError *error) override {
    line->clear();
    bool any = false;
    int c;
    while ((c = getc(file_)) != EOF) {
      any = true;
      if (c == '\n') break;
      // A line that reaches the limit before its LF fails instead of being cut, so one long line
      // is never parsed as two.
      if (line->size() >= kDescriptorLegacyMaxLine) {
        *error = DISKLIB_INVALIDDISK;
        return false;
      }
      line->push_back(static_cast<char>(c));
    }
    // Checked after the loop because getc returns EOF both at the end and on a read error.
    if (ferror(file_)) {
      *error = DiskLib_MakeError(DISKLIB_SYSTEM, plat::SetLastErrorFromErrno());
      return false;
    }
    // "any" tells an empty line ("\n", returned as true) from end of file (nothing read, false).
    if (!any) return false;
    // Only the one CR before the LF is removed, so CRLF and LF texts read the same.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

 private:
  FILE *file_;
};

struct LegacyFileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using LegacyFile = std::unique_ptr<FILE, LegacyFileCloser>;

// Opens the text for reading; SYSTEM with the Win32 error on failure.
DiskLibError LegacyOpen(const char *path, LegacyFile *file, const char **reason) {
  // Opened in binary mode, so CRs reach Next and are stripped there.
  file->reset(plat::FsOpenStream(path, "rb"));
  if (*file == nullptr) {
    *reason = "Couldn't open file";
    return DiskLib_MakeError(DISKLIB_SYSTEM, plat::GetLastError());
  }
  return DISKLIB_SUCCESS;
}

DiskLibError LegacyRewind(LegacyFile *file, const char **reason) {
  // Needed because the form probe has already consumed up to kLegacyProbeLines lines; every full
  // pass starts from the top.
  if (fseek(file->get(), 0, SEEK_SET) != 0) {
    *reason = "Couldn't seek";
    return DiskLib_MakeError(DISKLIB_SYSTEM, plat::SetLastErrorFromErrno());
  }
  return DISKLIB_SUCCESS;
}

bool LegacyIsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

bool LegacyStartsWith(std::string_view line, std::string_view prefix) {
  // A prefix match only: "DEVICEX" also counts as "DEVICE".
  return line.substr(0, prefix.size()) == prefix;
}

size_t LegacySkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && LegacyIsSpace(s[pos])) pos++;
  return pos;
}

// "%I64d" at pos: blanks, a sign, digits. False when no number is there or
// it does not fit.
bool LegacyScanInt64(std::string_view s, size_t *pos, int64_t *out) {
  // Like "%I64d": leading blanks and an optional sign come before the digits. *pos moves only on
  // success.
  size_t i = LegacySkipSpace(s, *pos);
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return false;
  uint64_t n = 0;
  for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); i++) {
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
    if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  }
  *out = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  *pos = i;
  return true;
}

// keyword, then "%d" (keyword then a number, blanks between optional).
bool LegacyScanKeyword(std::string_view line, std::string_view keyword, int32_t *out) {
  if (!LegacyStartsWith(line, keyword)) return false;
  size_t pos = keyword.size();
  int64_t v = 0;
  // "#rv|VERSION 7" gives 7; a value outside the int32 range refuses the whole line.
  if (!LegacyScanInt64(line, &pos, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// keyword, then "%<width>s": at most width characters of the next word.
bool LegacyScanWord(std::string_view line, std::string_view keyword, size_t width,
                    std::string *out) {
  if (!LegacyStartsWith(line, keyword)) return false;
  size_t start = LegacySkipSpace(line, keyword.size());
  size_t end = start;
  while (end < line.size() && end - start < width && !LegacyIsSpace(line[end])) end++;
  if (end == start) return false;
  out->assign(line.substr(start, end - start));
  return true;
}

enum class LegacyForm { kNone, kDriveType, kDevice };

// Exactly one of the two form words among the first lines names the form.
LegacyForm LegacyFindForm(DescriptorLineSource *lines, DiskLibError *error) {
  bool device = false;
  bool driveType = false;
  std::string line;
  // A read error stops the probe early; the caller checks *error before it uses the form.
  for (int i = 0; i < kLegacyProbeLines && lines->Next(&line, error); i++) {
    if (LegacyStartsWith(line, "DEVICE")) device = true;
    if (LegacyStartsWith(line, "DRIVETYPE")) driveType = true;
  }
  if (device == driveType) return LegacyForm::kNone;
  return device ? LegacyForm::kDevice : LegacyForm::kDriveType;
}

// An extent line split into its fields.
struct LegacyExtentFields {
  std::string_view access;
  std::string name;  // drive-type form only
  int64_t first = 0;
  int64_t second = 0;  // count (drive type) or last sector (device)
};

// nullptr, or the word the log names the failing field by.
const char *LegacySplitExtent(std::string_view line, bool withName, LegacyExtentFields *f) {
  size_t pos = LegacySkipSpace(line, 0);
  size_t start = pos;
  while (pos < line.size() && !LegacyIsSpace(line[pos])) pos++;
  f->access = line.substr(start, pos - start);
  pos = LegacySkipSpace(line, pos);
  // The access word must be followed by more fields on the line.
  if (f->access.empty() || pos >= line.size()) return "Perm Line Error";
  if (withName) {
    size_t end;
    // A quoted name may contain blanks and runs to the next quote; an unquoted name ends at the
    // first blank.
    if (line[pos] == '"') {
      end = line.find('"', pos + 1);
      if (end == std::string_view::npos) return "FileName error";
      f->name.assign(line.substr(pos + 1, end - pos - 1));
      end++;
    } else {
      end = pos;
      while (end < line.size() && !LegacyIsSpace(line[end])) end++;
      f->name.assign(line.substr(pos, end - pos));
    }
    // The name may be at most kLegacyMaxFileName (260) characters; numbers must follow it.
    if (f->name.size() > kLegacyMaxFileName) return "MaxPath error";
    pos = LegacySkipSpace(line, end);
    if (pos >= line.size()) return "FileName error";
  }
  // Both numbers are required; anything after the second is ignored.
  if (!LegacyScanInt64(line, &pos, &f->first) || !LegacyScanInt64(line, &pos, &f->second)) {
    return "FirstSecond error";
  }
  return nullptr;
}

bool LegacyAccess(std::string_view word, bool deviceForm, ExtentAccess *out) {
  auto is = [&](const char *w) {
    // An exact match, ignoring case.
    return word.size() == strlen(w) && strncasecmp(word.data(), w, word.size()) == 0;
  };
  if (is("RDONLY")) {
    *out = EXTENT_ACCESS_RDONLY;
  } else if (is("ACCESS")) {
    *out = EXTENT_ACCESS_RW;
  } else if (deviceForm && word.size() >= 9 && strncasecmp(word.data(), "NO_ACCESS", 9) == 0) {
    *out = EXTENT_ACCESS_NOACCESS;
  } else {
    return false;
  }
  return true;
}

struct LegacyParse {
  // State shared by every line of one parse; end checks that extents come in order.
  DiskDescriptor *d = nullptr;
  bool deviceForm = false;
  DescriptorDeviceFactsFn facts = nullptr;
  bool haveDriveType = false;
  std::string device;  // the drive's name as the extents name it
  uint64_t deviceCapacity = 0;
  uint64_t end = 0;         // sectors the extents cover so far
  size_t extentLines = 0;
};

std::string LegacyLogLine(std::string_view line) {
  // At most kLegacyLogLine characters are logged, with credentials masked.
  return Cred_MaskInText(line.substr(0, kLegacyLogLine));
}

void LegacySetNumber(DDB *ddb, const char *key, int64_t value) {
  DDB_SetFormatted(ddb, key, "%" PRId64, value);
}

// An extent over the drive from first, of count sectors.
void LegacyAddDeviceExtent(LegacyParse *p, ExtentAccess access, uint64_t first, uint64_t count) {
  char number[24];
  snprintf(number, sizeof number, "%" PRIu64, first);
  // The text is the quoted drive name and its first sector: device D from sector 63 gives "\"D\"
  // 63 ".
  p->d->extents.push_back(DescriptorExtent{EXTENT_TYPE_FLAT, access, count,
                                           "\"" + p->device + "\" " + number + " "});
}

DiskLibError LegacyDeviceLine(LegacyParse *p, const std::string &name, const char **reason) {
  // Device names longer than kLegacyMaxDeviceName (64) characters are refused.
  if (name.size() > kLegacyMaxDeviceName) {
    *reason = "Extent name too long.";
    return DISKLIB_INVALIDDISK;
  }
  // The name goes into every extent's text between double quotes.
  if (name.find_first_of(std::string_view("\"\0", 2)) != std::string::npos) {
    Log_Info("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy DEVICE %s:%s\n",
             LegacyLogLine(name).c_str(), "Device name error");
    *reason = "Wrong format in descriptor line.";
    return DISKLIB_INVALIDDISK;
  }
  // The prefix makes the name a drive of the host, which is how the facts callback and the extents
  // reach it.
  p->device = std::string(kLegacyDevicePrefix) + name;
  DiskGeometry physical{};
  DiskGeometry bios{};
  uint8_t ide = 0;
  uint64_t capacity = 0;
  // The callback gives the drive's capacity, its physical and BIOS geometry, and whether it is
  // IDE.
  DiskLibError error = p->facts(p->device.c_str(), &capacity, &physical, &bios, &ide);
  if (DiskLib_IsFailure(error)) {
    *reason = "Couldn't get Device Facts";
    return error;
  }
  p->deviceCapacity = capacity;
  DDB *ddb = p->d->ddb;
  // In the device form the geometry and adapter come from the drive itself, not from the text.
  LegacySetNumber(ddb, kDiskLibKeyCylinders, physical.cylinders);
  LegacySetNumber(ddb, kDiskLibKeyHeads, physical.heads);
  LegacySetNumber(ddb, kDiskLibKeySectors, physical.sectors);
  LegacySetNumber(ddb, kDiskLibKeyBiosCylinders, bios.cylinders);
  LegacySetNumber(ddb, kDiskLibKeyBiosHeads, bios.heads);
  LegacySetNumber(ddb, kDiskLibKeyBiosSectors, bios.sectors);
  DDB_Set(ddb, kDiskLibKeyAdapterType, ide ? "ide" : "buslogic");
  return DISKLIB_SUCCESS;
}

DiskLibError LegacyExtentLine(LegacyParse *p, std::string_view line, const char **reason) {
  // In the device form a DEVICE line must come before any extent line.
  if (p->deviceForm && p->device.empty()) {
    *reason = "Device not found.";
    return DISKLIB_INVALIDDISK;
  }
  LegacyExtentFields f;
  const char *splitError = LegacySplitExtent(line, !p->deviceForm, &f);
  // The file name goes into the extent's text between double quotes: a
  // name that can't stand there is no name.
  if (splitError == nullptr && !p->deviceForm &&
      (f.name.empty() || f.name.find_first_of(std::string_view("\"\r\0", 3)) != std::string::npos)) {
    splitError = "FileName error";
  }
  if (splitError != nullptr) {
    Log_Info("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n",
             LegacyLogLine(line).c_str(), splitError);
    *reason = "Wrong format in descriptor line.";
    return DISKLIB_INVALIDDISK;
  }
  ExtentAccess access;
  if (!LegacyAccess(f.access, p->deviceForm, &access)) {
    *reason = "Unknown permStr.";
    return DISKLIB_INVALIDDISK;
  }
  std::vector<DescriptorExtent> &extents = p->d->extents;
  if (p->deviceForm) {
    // Device-form extents must rise and must not overlap: a first sector below end was already
    // covered.
    if (f.first < 0 || static_cast<uint64_t>(f.first) < p->end) {
      *reason = "Bad offset in descriptor line.";
      return DISKLIB_INVALIDDISK;
    }
    if (f.second < f.first) {
      *reason = "Bad format in descriptor line.";
      return DISKLIB_INVALIDDISK;
    }
    // Two slots are needed because the line may add a gap extent as well as its own.
    if (extents.size() + 2 > kDescriptorMaxExtents) {
      *reason = "Too many extents.";
      return DISKLIB_INVALIDDISK;
    }
    uint64_t first = static_cast<uint64_t>(f.first);
    // The gap before it is the drive's too, but not the disk's to touch.
    if (first > p->end) LegacyAddDeviceExtent(p, EXTENT_ACCESS_NOACCESS, p->end, first - p->end);
    // The second number is the last sector, inclusive: sectors 63 to 2047 give 1985.
    uint64_t count = static_cast<uint64_t>(f.second) - first + 1;
    LegacyAddDeviceExtent(p, access, first, count);
    p->end = first + count;
  } else {
    // Drive-type extents must tile the disk from sector 0: each first number equals the sum of the
    // counts before it, each count is positive, and the total in bytes must fit in 64 bits.
    if (f.first < 0 || static_cast<uint64_t>(f.first) != p->end || f.second <= 0 ||
        static_cast<uint64_t>(f.second) > UINT64_MAX / kDiskSectorSize - p->end) {
      *reason = "Bad format in descriptor line.";
      return DISKLIB_INVALIDDISK;
    }
    if (extents.size() >= kDescriptorLegacyMaxExtents) {
      *reason = "Too many extents.";
      return DISKLIB_INVALIDDISK;
    }
    uint64_t count = static_cast<uint64_t>(f.second);
    // Each file is read from its own offset 0.
    extents.push_back(
        DescriptorExtent{EXTENT_TYPE_FLAT, access, count, "\"" + f.name + "\" 0 "});
    p->end += count;
  }
  // Counts lines, not extents: gap extents are not included.
  p->extentLines++;
  return DISKLIB_SUCCESS;
}

DiskLibError LegacyParseLine(LegacyParse *p, std::string_view line, const char **reason) {
  DDB *ddb = p->d->ddb;
  int32_t n = 0;
  // Version lines are accepted in both forms and kept in the ddb.
  if (LegacyScanKeyword(line, "#rv|VERSION", &n)) {
    LegacySetNumber(ddb, kKeyVirtualHWVersion, n);
    return DISKLIB_SUCCESS;
  }
  if (LegacyScanKeyword(line, "#rv|TOOLSVERSION", &n)) {
    LegacySetNumber(ddb, kKeyToolsVersion, n);
    return DISKLIB_SUCCESS;
  }
  // A capacity is only checked to be nonzero; its value is not kept, since the extents give the
  // size.
  if (!p->deviceForm && LegacyScanKeyword(line, "#rv|CAPACITY", &n)) {
    if (n == 0) {
      *reason = "Capacity of 0 sectors.";
      return DISKLIB_INVALIDDISK;
    }
    return DISKLIB_SUCCESS;
  }
  // Comments and blank lines are skipped; this comes after the "#rv|" checks because those lines
  // also start with '#'.
  if (line.empty() || line[0] == '#' ||
      line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) {
    return DISKLIB_SUCCESS;
  }
  std::string word;
  // The device form knows only DEVICE lines and extent lines.
  if (p->deviceForm) {
    if (LegacyScanWord(line, "DEVICE", kLegacyDeviceWidth, &word)) {
      return LegacyDeviceLine(p, word, reason);
    }
    return LegacyExtentLine(p, line, reason);
  }
  if (LegacyScanKeyword(line, "CAPACITY", &n)) {
    if (n == 0) {
      *reason = "Capacity of 0 sectors.";
      return DISKLIB_INVALIDDISK;
    }
    return DISKLIB_SUCCESS;
  }
  static constexpr struct {
    const char *keyword;
    const char *key;
  } kGeometryLines[] = {
      {"CYLINDERS", kDiskLibKeyCylinders},
      {"HEADS", kDiskLibKeyHeads},
      {"SECTORS", kDiskLibKeySectors},
  };
  for (const auto &g : kGeometryLines) {
    if (LegacyScanKeyword(line, g.keyword, &n)) {
      LegacySetNumber(ddb, g.key, n);
      return DISKLIB_SUCCESS;
    }
  }
  if (LegacyScanWord(line, "DRIVETYPE", kLegacyDriveTypeWidth, &word)) {
    // "scsi", in any case, becomes buslogic; any other drive type becomes ide.
    DDB_Set(ddb, kDiskLibKeyAdapterType, strcasecmp(word.c_str(), "scsi") == 0 ? "buslogic" : "ide");
    p->haveDriveType = true;
    return DISKLIB_SUCCESS;
  }
  // Any other line must be an extent line, or the parse fails.
  return LegacyExtentLine(p, line, reason);
}

// Why the line source stopped: its only refusal, or the file's read error.
const char *LegacyReadFailure(DiskLibError error) {
  // LegacyFileLines refuses only a line that is too long; any other failure is a read error.
  return DiskLib_ErrCode(error) == DISKLIB_INVALIDDISK ? "Descriptor line too long."
                                                       : "Couldn't read file";
}

DiskLibError LegacyRead(DiskDescriptor *d, DescriptorDeviceFactsFn facts, const char **reason) {
  LegacyFile file;
  DiskLibError error = LegacyOpen(d->path.c_str(), &file, reason);
  if (DiskLib_IsFailure(error)) return error;

  LegacyParse p;
  p.d = d;
  p.facts = facts;
  LegacyForm form;
  {
    // The probe's line source is scoped so a fresh one reads after the rewind.
    LegacyFileLines lines(file.get());
    form = LegacyFindForm(&lines, &error);
  }
  if (DiskLib_IsFailure(error)) {
    *reason = LegacyReadFailure(error);
    return error;
  }
  if (form == LegacyForm::kNone) {
    *reason = "Not a legacy text.";
    return DISKLIB_INVALIDDISK;
  }
  p.deviceForm = form == LegacyForm::kDevice;
  error = LegacyRewind(&file, reason);
  if (DiskLib_IsFailure(error)) return error;

  LegacyFileLines lines(file.get());
  std::string line;
  while (lines.Next(&line, &error)) {
    error = LegacyParseLine(&p, line, reason);
    if (DiskLib_IsFailure(error)) return error;
  }
  // At a clean end Next leaves error as the last line's success, so only a read failure reaches
  // this check.
  if (DiskLib_IsFailure(error)) {
    *reason = LegacyReadFailure(error);
    return error;
  }
  // A text with no extent lines describes no disk.
  if (p.extentLines == 0) {
    *reason = "No extent.";
    return DISKLIB_INVALIDDISK;
  }
  if (p.deviceForm) {
    // The rest of the drive belongs to the disk's size, not to its data.
    if (p.end < p.deviceCapacity) {
      LegacyAddDeviceExtent(&p, EXTENT_ACCESS_NOACCESS, p.end, p.deviceCapacity - p.end);
    }
    d->createType = DISKLIB_CREATETYPE_LEGACY_SAFE_RAW;
  } else {
    // The drive-type form needs its DRIVETYPE line.
    if (!p.haveDriveType) {
      *reason = "No driveType.";
      return DISKLIB_INVALIDDISK;
    }
    d->createType = DISKLIB_CREATETYPE_LEGACY_PLAIN;
  }
  // A legacy text has no CID or parent, so fixed values are used: version 1, CID 0, no parent.
  d->version = 1;
  d->cid = 0;
  d->parentCID = kDescriptorNoParent;
  return DISKLIB_SUCCESS;
}

std::string LegacyFolderOf(const std::string &path) {
  char *folder = nullptr;
  File_GetPathName(path.c_str(), &folder, nullptr);
  // An empty folder becomes "." so member files resolve against the current directory.
  std::string result = folder != nullptr && folder[0] != '\0' ? folder : ".";
  free(folder);
  return result;
}

std::string LegacyBaseName(const char *path) {
  char *base = nullptr;
  File_GetPathName(path, nullptr, &base);
  std::string result = base != nullptr ? base : "";
  free(base);
  return result;
}

// ---------------------------------------------------------------------------
// Descriptors made in memory

struct GeneratedKind {
  DescriptorKind kind;
  ExtentType type;
  ExtentAccess access;
  // When false, the path is a remote name and is itself the extent's text.
  bool localFile;          // the path is a file beside which the disk lies
  bool members;            // a set of member files, one extent each
  // When false, the CID is 0.
  bool cidFromGeneration;  // the facts' generation is the disk's CID
  DiskLibCreateType createType;
  const char *openFailed;
  const char *infoFailed;
  const char *notFirst;  // nullptr: the kind has no members to check
};

constexpr GeneratedKind kGeneratedKinds[] = {
    {DESCRIPTOR_KIND_LEGACY_SPARSE, EXTENT_TYPE_SPARSE, EXTENT_ACCESS_RW, true, true, true,
     DISKLIB_CREATETYPE_LEGACY_SPARSE, "Failed to open first BigCOWMember.",
     "Failed to open first BigCOWMember.", "This is not the first COWMember."},
    {DESCRIPTOR_KIND_VPC_SPARSE, EXTENT_TYPE_VPCSPARSE, EXTENT_ACCESS_RDONLY, true, false, false,
     DISKLIB_CREATETYPE_CUSTOM, "Failed to open first VPC sparse member.",
     "Failed to get info on first VPC Sparse member.", "This is not the first VPC sparse member."},
    {DESCRIPTOR_KIND_VPC_FLAT, EXTENT_TYPE_VPCFLAT, EXTENT_ACCESS_RDONLY, true, false, false,
     DISKLIB_CREATETYPE_CUSTOM, "Failed to open first VPC flat member.",
     "Failed to get info on first VPC flat member.", "This is not the first VPC flat member."},
    {DESCRIPTOR_KIND_NBD, EXTENT_TYPE_NBD, EXTENT_ACCESS_RW, false, false, false,
     DISKLIB_CREATETYPE_CUSTOM, "Failed to open NBD extent.", "Failed to get info on NBD extent.",
     nullptr},
    {DESCRIPTOR_KIND_BLKLST, EXTENT_TYPE_BLKLST, EXTENT_ACCESS_RW, false, false, true,
     DISKLIB_CREATETYPE_CUSTOM, "Failed to open BLKLST extent.",
     "Failed to get info on block list extent.", nullptr},
};

// A kind not in the table yields nullptr, which callers turn into INVAL.
const GeneratedKind *GeneratedKindOf(DescriptorKind kind) {
  for (const GeneratedKind &k : kGeneratedKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

void GeneratedLog(const DiskDescriptor *d, const char *text) {
  // Descriptor_LogName masks credentials that a remote name may carry.
  Log_Info("DISKLIB-DSCPTR: : \"%s\" : %s\n", Descriptor_LogName(d->path.c_str()).c_str(), text);
}

// The open text of member i: a local file by its name beside the
// descriptor's path, a remote disk by its name.
std::string GeneratedText(const DiskDescriptor *d, const GeneratedKind &k, uint32_t member) {
  if (!k.localFile) return d->path;
  // Only the member's base name goes into the text; it is opened relative to the descriptor's
  // folder.
  char *name = DiskLib_MakeLegacyMemberName(d->path.c_str(), member);
  std::string text = " \"" + LegacyBaseName(name) + "\" ";
  free(name);
  return text;
}

// The first file's facts. It is opened on its own, read-only and for its
// metadata only, and closed again: the extent's size is known only from
// its facts, and an extent opened with another size than the disk gives it
// would misplace what it reads through to a parent.
DiskLibError GeneratedReadFacts(const DiskDescriptor *d, const GeneratedKind &k,
                                const ExtentOps *ops, DiskLibOpenFlags flags,
                                ExtentLegacyInfo **out) {
  std::string text = GeneratedText(d, k, 0);
  std::string folder = k.localFile ? LegacyFolderOf(d->path) : std::string();
  // The probe is read-only, metadata-only and unlocked; it is closed at once, and the extents are
  // opened again later under the caller's flags.
  DiskLibOpenFlags probeFlags =
      (flags | DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_METADATA_ONLY) & ~DISKLIB_OPEN_LOCK;
  Extent *extent = nullptr;
  DiskLibError error =
      ops->open(probeFlags, k.access, text.c_str(), folder.c_str(), 0, 0, nullptr, &extent);
  if (DiskLib_IsFailure(error)) {
    GeneratedLog(d, k.openFailed);
    return error;
  }
  error = ops->getLegacyInfo(extent, out);
  // Closed before the facts' result is checked, so it is closed on both paths.
  ops->close(extent);
  if (DiskLib_IsFailure(error)) {
    GeneratedLog(d, k.infoFailed);
    return error;
  }
  return DISKLIB_SUCCESS;
}

DiskLibError GeneratedFill(DiskDescriptor *d, const GeneratedKind &k, const ExtentLegacyInfo &info) {
  // Only the first file of a set (diskNum 0) can stand for the whole disk.
  if (k.notFirst != nullptr && info.diskNum != 0) {
    GeneratedLog(d, k.notFirst);
    return DISKLIB_INVALIDDISK;
  }
  if (k.members) {
    // One extent per member, each as large as a member or what remains;
    // a set whose member count does not tile its capacity is no disk.
    uint64_t covered = 0;
    for (uint32_t i = 0; i < info.numDisks; i++) {
      uint64_t size = std::min(info.memberSize, info.capacity - covered);
      if (size == 0 || d->extents.size() >= kDescriptorMaxExtents) break;
      d->extents.push_back(
          DescriptorExtent{k.type, k.access, size, GeneratedText(d, k, i)});
      covered += size;
    }
    if (info.numDisks == 0 || d->extents.size() != info.numDisks || covered != info.capacity) {
      Log_Info("DISKLIB-DSCPTR: : \"%s\" : %u members do not make a disk of %" PRIu64
               " sectors.\n",
               Descriptor_LogName(d->path.c_str()).c_str(), info.numDisks, info.capacity);
      return DISKLIB_INVALIDDISK;
    }
  } else {
    // A local single file is capped at its member size; a remote disk gets its whole capacity.
    uint64_t size = k.localFile ? std::min(info.capacity, info.memberSize) : info.capacity;
    d->extents.push_back(DescriptorExtent{k.type, k.access, size, GeneratedText(d, k, 0)});
  }
  // The capacity in bytes must fit in 64 bits.
  if (info.capacity > UINT64_MAX / kDiskSectorSize) return DISKLIB_INVALIDDISK;

  d->createType = k.createType;
  d->cid = k.cidFromGeneration ? info.generation : 0;
  DDB *ddb = d->ddb;
  // Versions of zero are not written to the ddb.
  if (info.virtualHWVersion != 0) {
    DDB_SetFormatted(ddb, kKeyVirtualHWVersion, "%u", info.virtualHWVersion);
  }
  if (info.toolsVersion != 0) DDB_SetFormatted(ddb, kKeyToolsVersion, "%u", info.toolsVersion);
  char *adapter = DiskLib_AdapterTypeToString(info.adapterType);
  if (adapter != nullptr) DDB_Set(ddb, kDiskLibKeyAdapterType, adapter);
  free(adapter);
  // A child takes its parent CID and hint from the facts; a base disk has no parent and records
  // its geometry.
  if (info.child) {
    d->parentCID = info.parentGeneration;
    if (info.parentFileName != nullptr) d->parentFileNameHint = info.parentFileName;
  } else {
    d->parentCID = kDescriptorNoParent;
    DDB_SetFormatted(ddb, kDiskLibKeyCylinders, "%u", info.cylinders);
    DDB_SetFormatted(ddb, kDiskLibKeyHeads, "%u", info.heads);
    DDB_SetFormatted(ddb, kDiskLibKeySectors, "%u", info.sectors);
  }
  return DISKLIB_SUCCESS;
}

DiskLibError GeneratedOpen(DiskDescriptor *d, DescriptorKind kind, DiskLibOpenFlags flags,
                           DiskLinkExtent **firstExtent) {
  const GeneratedKind *k = GeneratedKindOf(kind);
  if (k == nullptr) return DISKLIB_INVAL;
  // Fills extents, CID and ddb from the first file's facts with the registry's ops.
  DiskLibError error = DescriptorFromExtentFacts(d, flags, nullptr);
  if (DiskLib_IsFailure(error)) return error;
  // A remote disk's name is no file to lock.
  if (!k->localFile) flags &= ~DISKLIB_OPEN_LOCK;
  error = DescriptorOpenExtents(d, flags, nullptr, firstExtent);
  if (DiskLib_IsFailure(error)) return error;
  // A remote disk's extent has no text of its own: its name (and what it
  // may carry of credentials) stays in the path only.
  if (!k->localFile) {
    // Texts are cleared only after the extents are open, so the composed descriptor never carries
    // the name.
    for (DescriptorExtent &e : d->extents) e.text.reset();
  }
  return DISKLIB_SUCCESS;
}

// A ddb number that must be there and not negative.
bool LegacyInfoNumber(const DDB *ddb, const char *key, uint32_t *out) {
  int32_t n = 0;
  // Missing or negative values count as absent.
  if (!DDB_GetNumber(ddb, key, &n) || n < 0) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

DiskLibError DescriptorReadLegacy(DiskDescriptor *d, DescriptorDeviceFactsFn facts) {
  const char *reason = "";
  DiskLibError error = LegacyRead(d, facts, &reason);
  if (DiskLib_IsFailure(error)) {
    Log_Info("DISKLIB-DSCPTR: Failed to parse in legacy mode : %s\n", reason);
    // A partly read extent list is dropped so it is never opened.
    d->extents.clear();
  }
  return error;
}

DiskLibError DescriptorParseLegacy(DiskDescriptor *d, DiskLibOpenFlags flags,
                                   DiskLinkExtent **firstExtent) {
  // In the device form the drive's facts come from DevCreate_GetDeviceFacts.
  DiskLibError error = DescriptorReadLegacy(d, &DevCreate_GetDeviceFacts);
  if (DiskLib_IsFailure(error)) return error;
  return DescriptorOpenExtents(d, flags, nullptr, firstExtent);
}

DiskLibError DescriptorWriteLegacy(DiskDescriptor *d, DiskLinkExtent *) {
  const char *reason = "";
  LegacyFile file;
  DiskLibError error = LegacyOpen(d->path.c_str(), &file, &reason);
  if (DiskLib_IsFailure(error)) {
    Log_Info("DISKLIB-DSCPTR: Couldn't open descriptor file.\n");
    return error;
  }
  LegacyForm form;
  {
    LegacyFileLines lines(file.get());
    form = LegacyFindForm(&lines, &error);
  }
  // The file is rewritten only while it is still a legacy text.
  if (DiskLib_IsSuccess(error) && form == LegacyForm::kNone) {
    // Someone else made it something else meanwhile: theirs stands.
    Log_Info("DISKLIB-DSCPTR: \"%s\" : no longer a legacy descriptor; not rewritten.\n",
             Descriptor_LogName(d->path.c_str()).c_str());
    return DISKLIB_INVALIDDISK;
  }
  if (DiskLib_IsSuccess(error)) error = LegacyRewind(&file, &reason);
  std::string text;
  if (DiskLib_IsSuccess(error)) {
    LegacyFileLines lines(file.get());
    std::string line;
    int32_t n = 0;
    // Old version lines are dropped and every other line is kept as read (CR removed); the current
    // versions are appended at the end.
    while (lines.Next(&line, &error)) {
      if (LegacyScanKeyword(line, "#rv|VERSION", &n) ||
          LegacyScanKeyword(line, "#rv|TOOLSVERSION", &n)) {
        continue;
      }
      text += line;
      text += '\n';
    }
  }
  if (DiskLib_IsFailure(error)) {
    Log_Info("DISKLIB-DSCPTR: Couldn't read descriptor file: %s\n", DiskLib_Err2Text(error));
    return error;
  }
  static constexpr struct {
    const char *key;
    const char *line;
  } kVersionLines[] = {
      {kKeyVirtualHWVersion, "#rv|VERSION "},
      {kKeyToolsVersion, "#rv|TOOLSVERSION "},
  };
  for (const auto &v : kVersionLines) {
    // A key missing from the ddb writes no line.
    char *value = DDB_Get(d->ddb, v.key);
    if (value != nullptr) {
      text += v.line;
      text += value;
      text += '\n';
    }
    free(value);
  }
  // Replaced whole (a new file renamed over the old), so a failure leaves
  // the old text as it was.
  return DescriptorWriteFile(d->path.c_str(), 0, 0, text);
}

DiskLibError DescriptorFromExtentFacts(DiskDescriptor *d, DiskLibOpenFlags flags,
                                       const ExtentOps *ops) {
  const GeneratedKind *k = GeneratedKindOf(d->kind);
  if (k == nullptr) return DISKLIB_INVAL;
  // Without ops from the caller, the registry's ops for the kind's extent type are used.
  if (ops == nullptr) ops = ExtentRegistry_Ops(k->type);
  ExtentLegacyInfo *info = nullptr;
  DiskLibError error = GeneratedReadFacts(d, *k, ops, flags, &info);
  if (DiskLib_IsSuccess(error)) {
    error = GeneratedFill(d, *k, *info);
    ExtentInt_FreeLegacyInfo(info);
  }
  if (DiskLib_IsFailure(error)) {
    // On failure the extents and hint are cleared; ddb values already set are left in place.
    d->extents.clear();
    d->parentFileNameHint.reset();
  }
  return error;
}

// Each of these five entry points fills and opens the descriptor for its own kind through
// GeneratedOpen.
DiskLibError DescriptorFromLegacySparse(DiskDescriptor *d, DiskLibOpenFlags flags,
                                        DiskLinkExtent **firstExtent) {
  return GeneratedOpen(d, DESCRIPTOR_KIND_LEGACY_SPARSE, flags, firstExtent);
}

DiskLibError DescriptorFromVpcSparse(DiskDescriptor *d, DiskLibOpenFlags flags,
                                     DiskLinkExtent **firstExtent) {
  return GeneratedOpen(d, DESCRIPTOR_KIND_VPC_SPARSE, flags, firstExtent);
}

DiskLibError DescriptorFromVpcFlat(DiskDescriptor *d, DiskLibOpenFlags flags,
                                   DiskLinkExtent **firstExtent) {
  return GeneratedOpen(d, DESCRIPTOR_KIND_VPC_FLAT, flags, firstExtent);
}

DiskLibError DescriptorFromNbd(DiskDescriptor *d, DiskLibOpenFlags flags,
                               DiskLinkExtent **firstExtent) {
  return GeneratedOpen(d, DESCRIPTOR_KIND_NBD, flags, firstExtent);
}

DiskLibError DescriptorFromBlklst(DiskDescriptor *d, DiskLibOpenFlags flags,
                                  DiskLinkExtent **firstExtent) {
  return GeneratedOpen(d, DESCRIPTOR_KIND_BLKLST, flags, firstExtent);
}

DiskLibError DescriptorWriteLegacyInfo(DiskDescriptor *d, DiskLinkExtent *firstExtent) {
  ExtentLegacyInfo info{};
  // The member count is taken from the open extent list.
  for (DiskLinkExtent *r = firstExtent; r != nullptr; r = r->next) info.numDisks++;
  info.generation = d->cid;
  const DDB *ddb = d->ddb;
  // A non-empty hint makes the disk a child, whose headers carry the parent's CID and name instead
  // of geometry.
  bool child = d->parentFileNameHint.has_value() && !d->parentFileNameHint->empty();
  bool complete = LegacyInfoNumber(ddb, kKeyVirtualHWVersion, &info.virtualHWVersion);
  if (child) {
    info.child = 1;
    info.parentGeneration = d->parentCID;
    // Points into the hint string, which must stay unchanged until the last setLegacyInfo call.
    info.parentFileName = const_cast<char *>(d->parentFileNameHint->c_str());
  } else {
    complete = complete && LegacyInfoNumber(ddb, kDiskLibKeyCylinders, &info.cylinders) &&
               LegacyInfoNumber(ddb, kDiskLibKeyHeads, &info.heads) &&
               LegacyInfoNumber(ddb, kDiskLibKeySectors, &info.sectors);
  }
  // The hardware version is required, and so is the geometry for a base disk; without them no
  // header is written and success is returned.
  if (!complete) {
    Log_Info("DISKLIB-DSCPTR:Attempt to write incomplete descriptor aborted.  Bad.\n");
    return DISKLIB_SUCCESS;
  }
  // The tools version is optional and stays 0 when missing.
  LegacyInfoNumber(ddb, kKeyToolsVersion, &info.toolsVersion);
  char *adapter = DDB_Get(ddb, kDiskLibKeyAdapterType);
  info.adapterType = adapter != nullptr ? DiskLib_AdapterTypeFromString(adapter) : 0;
  free(adapter);
  if (info.adapterType == 0) {
    // The headers only know ide and scsi: nothing is written rather than a
    // guess.
    Log_Info("DISKLIB-DSCPTR:SetLegacyInfo failed: no adapter type for a legacy disk.\n");
    return DISKLIB_INVAL;
  }
  // The same info goes to every extent in order; at the first failure the earlier extents already
  // hold the new info.
  for (DiskLinkExtent *r = firstExtent; r != nullptr; r = r->next) {
    Extent *extent = r->extent;
    DiskLibError error = extent->ops->setLegacyInfo(extent, &info);
    if (DiskLib_IsFailure(error)) {
      Log_Info("DISKLIB-DSCPTR:SetLegacyInfo failed\n");
      return error;
    }
  }
  return DISKLIB_SUCCESS;
}
