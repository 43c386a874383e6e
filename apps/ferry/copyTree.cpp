// ferry's copying engine: the walk over the source tree, the creation of
// each destination with the source's security, the content copy through the
// backup stream, and the restoration of attributes, short names and times.
//
// The walk keeps its levels on a heap stack and names every entry by its
// directory descriptor, so neither the depth of a tree nor the length of its
// paths is bounded by the call stack or PATH_MAX; paths are kept as text
// only for the log.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "apps/ferry/ferry.h"
#include "os/backupStream.h"
#include "os/error.h"
#include "os/fsNoReplace.h"
#include "os/random.h"
#include "os/volume.h"

namespace ferry {

DirHandle::~DirHandle() {
  if (fd < 0) return;
  if (finish) finish(fd);
  close(fd);
}

namespace {

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool EqualsNoCase(std::string_view a, const char *b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

std::string JoinPath(const std::string &dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p.append(name);
  return p;
}

uint32_t LastErrno() { return plat::SetLastErrorFromErrno(errno); }

// Only a full volume ends the walk. A file too large for the volume's
// format (EFBIG, the handle-disk-full code) is that one file's failure: the
// files after it still fit.
void NoteStop(uint32_t code) {
  if (code == plat::kErrDiskFull) {
    uint32_t none = 0;
    Count().stopError.compare_exchange_strong(none, plat::kErrDiskFull);
  }
}

// What a new file's mode gets while it is filled: a file its owner may not
// write could not take its streams. Windows likewise creates the file
// without READONLY and sets that last. NTFS keeps READONLY as an attribute.
mode_t FillingModeExtra(const plat::SecurityInfo &security, bool dstNtfs) {
  return !dstNtfs && (security.mode & S_IWUSR) == 0 ? S_IWUSR : 0;
}

// Gives a new file the source's security, held back in the job when the
// file must stay writable until it is filled.
bool ApplyFileSecurity(CopyJob &job, int fd, bool dstNtfs, plat::SecurityInfo &security,
                       bool inherited) {
  mode_t extra = FillingModeExtra(security, dstNtfs);
  if (!plat::ApplySecurity(fd, dstNtfs, false, security, extra, inherited)) return false;
  if (extra != 0) {
    job.restoreSecurity = true;
    job.security = std::move(security);
  }
  return true;
}

void ReportDirectoryTimesError(const std::string &dstPath) {
  ReportLastError("setting directory time");
  LogPrintf("Error correcting file times for directory: %s\r\n", dstPath.c_str());
}

bool IsDirectoryEntry(const DirEntry &e) {
  return e.facts.kind == plat::EntryKind::kDirectory ||
         (e.facts.kind == plat::EntryKind::kSymlink && (e.facts.attributes & plat::kAttrDirectory));
}

// One directory level of the walk.
struct Level {
  DirRef src;
  DirRef dst;  // null when nothing is created
  std::string srcPath;
  std::string dstPath;
  std::vector<DirEntry> entries;
  size_t next = 0;
  uint32_t levelFlags = 0;
  bool dstExisted = false;  // the destination folder was there before the run
  size_t parentIndex = 0;
  dev_t dev = 0;
  // The destination directory was left writable for its owner while it
  // fills; its own security is applied when it is done.
  bool restoreSecurity = false;
  plat::SecurityInfo security;
};

}  // namespace

bool ListNamesAt(int dirFd, std::vector<std::string> *names) {
  int fd = dup(dirFd);
  if (fd < 0) return false;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  rewinddir(d);
  while (struct dirent *de = readdir(d)) {
    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names->emplace_back(de->d_name);
  }
  closedir(d);
  return true;
}

namespace {

// Lists a directory: every entry but "." and "..", with its listing facts.
uint32_t ListDirectory(Level &level, const char **what) {
  *what = "finding first file";
  int fd = dup(level.src->fd);
  if (fd < 0) return LastErrno();
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    uint32_t code = LastErrno();
    close(fd);
    return code;
  }
  rewinddir(d);
  *what = "finding next file";
  uint32_t code = 0;
  for (;;) {
    errno = 0;
    struct dirent *de = readdir(d);
    if (de == nullptr) {
      if (errno != 0) code = LastErrno();
      break;
    }
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    DirEntry e;
    e.name = de->d_name;
    if (!plat::ReadFileFactsAt(level.src->fd, e.name, level.src->ntfs, &e.facts)) {
      if (errno == ENOENT) continue;  // gone since the listing named it
      code = plat::GetLastError();
      break;
    }
    // Another volume mounted here is a mount point: created, not entered.
    if (e.facts.kind == plat::EntryKind::kDirectory && e.facts.dev != level.dev) {
      e.facts.attributes |= plat::kAttrReparsePoint;
    }
    level.entries.push_back(std::move(e));
  }
  closedir(d);
  return code;
}

// Short name of name in dirFd ("" when it has none or the volume keeps
// none). By name: a file's short name belongs to the name it bears, so it
// is given once the file has its own.
bool ReadShortNameAt(int dirFd, const std::string &name, bool ntfs, std::string *shortName) {
  shortName->clear();
  if (!ntfs) return true;
  std::vector<uint8_t> v;
  if (!plat::XattrGetAt(dirFd, name, plat::kXattrNtfsDosName, &v)) return errno == ENODATA;
  shortName->assign(v.begin(), v.end());
  return true;
}

// Sets the short name of a destination; *correct when it already was.
uint32_t SetShortNameAt(int dirFd, const std::string &name, bool ntfs, const std::string &wanted,
                        bool *correct) {
  std::string current;
  if (ReadShortNameAt(dirFd, name, ntfs, &current) && FoldName(current) == FoldName(wanted)) {
    *correct = true;
    return 0;
  }
  if (!ntfs) return plat::kErrNotSupported;
  if (!plat::XattrSetAt(dirFd, name, plat::kXattrNtfsDosName,
                        {reinterpret_cast<const uint8_t *>(wanted.data()), wanted.size()})) {
    return plat::GetLastError();
  }
  *correct = true;
  return 0;
}

// Compression and content-indexing as the source has them, where the
// destination volume keeps them. Off NTFS there is nothing to correct: holes
// need no flag and those attributes have no home.
uint32_t CorrectAttributes(bool isDirectory, int dstFd, bool dstNtfs, uint32_t srcAttributes) {
  if (!dstNtfs) return 0;
  uint32_t cur = 0;
  if (!plat::ReadAttributes(dstFd, true, &cur)) {
    return ReportLastError("getting file information by handle");
  }
  constexpr uint32_t kCorrected = plat::kAttrCompressed | plat::kAttrNotContentIndexed;
  if (((cur ^ srcAttributes) & kCorrected) == 0) return 0;
  uint32_t want = (cur & ~kCorrected) | (srcAttributes & kCorrected);
  if (!isDirectory) want &= ~plat::kAttrReadonly;  // set when the copy is done
  if (!plat::WriteAttributes(dstFd, true, want)) {
    return ReportLastError(((cur ^ srcAttributes) & plat::kAttrCompressed)
                               ? "setting compression state"
                               : "correcting FILE_ATTRIBUTE_NOT_CONTENT_INDEXED attribute");
  }
  uint32_t after = 0;
  if (!plat::ReadAttributes(dstFd, true, &after)) {
    return ReportLastError("getting file information by handle");
  }
  if ((after ^ srcAttributes) & plat::kAttrCompressed) {
    return ReportError("setting compression state", plat::kErrNotSupported);
  }
  return 0;
}

// Attribute correction of a new destination.
void CorrectCreated(bool isDirectory, int fd, bool dstNtfs, const std::string &dstPath,
                    uint32_t attributes) {
  if (!Opts().noAttributeCorrection && CorrectAttributes(isDirectory, fd, dstNtfs, attributes) != 0) {
    Count().changedAttributes++;
    LogPrintf("'%s' may have changed file attributes\r\n", dstPath.c_str());
  }
}

// The short name by interface and the short-name check, on a destination
// that bears its own name.
void FinishShortName(bool isDirectory, int dirFd, const std::string &name, bool dstNtfs,
                     const std::string &dstPath, const std::string &wanted, uint32_t copyFlags) {
  if (!(copyFlags & kCfKeepShortNames)) return;
  bool correct = false;
  if (Opts().shortNameApi && !wanted.empty()) {
    uint32_t err = SetShortNameAt(dirFd, name, dstNtfs, wanted, &correct);
    if (err != 0 && isDirectory) ReportError("setting directory SFN", err);
  }
  if (correct) return;
  std::string actual;
  bool mismatch = false;
  if (!ReadShortNameAt(dirFd, name, dstNtfs, &actual)) {
    ReportLastError("Finding file in GetWin32FindData");
    mismatch = true;
  } else {
    mismatch = FoldName(actual) != FoldName(wanted);
  }
  if (mismatch) {
    LogPrintf("File copied with wrong short name: %s", dstPath.c_str());
    LogPrintf("\nShort name was originally %s", wanted.c_str());
    LogPrintf(", is now %s", actual.c_str());
    LogPrintf("\n");
    Count().unresolvedShortNames++;
  }
}

// A name for a file while it is filled: fixed in length (any name of the
// source still fits beside it), not a dot name (a volume may hide those),
// and the run's own.
constexpr std::string_view kTempPrefix = "~ferry-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string MakeTempName() {
  static std::atomic<uint32_t> next{0};
  return std::string(kTempPrefix) + std::to_string(getpid()) + "-" + std::to_string(++next) +
         std::string(kTempSuffix);
}

// "~ferry-<digits>-<digits>.tmp": a name MakeTempName may have given.
bool IsTempName(std::string_view name) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() || !name.starts_with(kTempPrefix) ||
      !name.ends_with(kTempSuffix)) {
    return false;
  }
  name = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  size_t dash = name.find('-');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// A file filled under a temporary name bears this mark until it takes its
// own name, so that a later run tells the temporaries a killed run left
// from files that only look like them. No stream of a source is restored
// under a name with a ':' in it (XattrForStreamName refuses one), so the
// copy never writes it; on NTFS it is a stream of the temporary alone. Its
// value is the run's own, so a file's attribute of that name from anywhere
// else is never taken off.
constexpr char kPartialMark[] = "user.ferry:partial";

const std::string &PartialMarkValue() {
  static const std::string value = [] {
    uint64_t r = 0;
    if (!plat::SystemRandomBytes(&r, sizeof r)) r = uint64_t(time(nullptr)) << 20 ^ uint64_t(getpid());
    char text[32];
    snprintf(text, sizeof text, "ferry %016" PRIx64, r);
    return std::string(text);
  }();
  return value;
}

std::span<const uint8_t> MarkBytes() {
  const std::string &v = PartialMarkValue();
  return {reinterpret_cast<const uint8_t *>(v.data()), v.size()};
}

// Marks a new temporary; *marked false where the volume keeps no extended
// attributes (FAT).
bool MarkPartial(int fd, bool *marked) {
  *marked = plat::XattrSet(fd, kPartialMark, MarkBytes(), XATTR_CREATE);
  return *marked || errno == ENOTSUP;
}

// Takes the mark off a complete file before it takes its name.
bool UnmarkPartial(int fd) {
  std::vector<uint8_t> v;
  if (!plat::XattrGet(fd, kPartialMark, &v)) return errno == ENODATA;
  std::span<const uint8_t> ours = MarkBytes();
  if (!std::equal(v.begin(), v.end(), ours.begin(), ours.end())) return true;  // not ours: it stays
  return plat::XattrRemove(fd, kPartialMark);
}

// The names like a temporary's that this run gave files it copied.
using TempNameSet = std::unordered_set<std::string>;

// True when name in dstDir is a temporary an earlier run left: a regular
// file with a temporary's name, of which srcDir (the source folder that
// dstDir copies) has no entry, and which bears the mark; on a volume that
// keeps no marks the source alone tells.
bool IsLeftoverTemporary(int srcDir, int dstDir, const std::string &name, const TempNameSet &copied) {
  // This run's own are never an earlier run's, nor are the files it copied
  // under such a name: on a volume that folds case two source folders may
  // share one destination folder, and srcDir, the second, lacks what the
  // first one's copy put there. Such a volume's folder names don't tell
  // which folders are one, so a name copied anywhere is kept everywhere.
  static const std::string own = std::string(kTempPrefix) + std::to_string(getpid()) + "-";
  if (!IsTempName(name) || name.starts_with(own) || copied.contains(name)) return false;
  struct stat st {};
  if (fstatat(dstDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  std::vector<uint8_t> v;
  if (plat::XattrGetAt(dstDir, name, kPartialMark, &v)) return true;
  return errno == ENOTSUP;
}

// Removes, and logs, the temporaries an earlier (killed) run left in the
// destination folder dstDir, which copies srcDir; with recurse, in the
// folders below it too that copy a source folder. A run fills no file under
// a temporary name in a folder it sweeps, before or while it sweeps it.
void SweepTemporaries(int srcDir, int dstDir, const std::string &dstPath, bool recurse,
                      const TempNameSet &copied) {
  struct Folder {
    int src;
    int dst;
    std::string path;
  };
  std::vector<Folder> todo;
  int s = dup(srcDir), d = s >= 0 ? dup(dstDir) : -1;
  if (d < 0) {
    if (s >= 0) close(s);
    return;
  }
  todo.push_back({s, d, dstPath});
  while (!todo.empty()) {
    Folder f = std::move(todo.back());
    todo.pop_back();
    std::vector<std::string> names;
    struct stat self {};
    if (fstat(f.dst, &self) == 0) ListNamesAt(f.dst, &names);
    for (const std::string &name : names) {
      std::string path = JoinPath(f.path, name);
      if (IsLeftoverTemporary(f.src, f.dst, name, copied)) {
        if (unlinkat(f.dst, name.c_str(), 0) == 0) {
          LogPrintf("Removed temporary file of an earlier run: %s\r\n", path.c_str());
        } else {
          ReportError(("removing temporary file of an earlier run '" + path + "'").c_str(), LastErrno());
        }
        continue;
      }
      struct stat st {};
      if (!recurse || fstatat(f.dst, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_dev != self.st_dev) {
        continue;
      }
      int cs = openat(f.src, name.c_str(), kOpenDirFlags);
      int cd = cs >= 0 ? openat(f.dst, name.c_str(), kOpenDirFlags) : -1;
      if (cd < 0) {
        if (cs >= 0) close(cs);
        continue;
      }
      todo.push_back({cs, cd, std::move(path)});
    }
    close(f.src);
    close(f.dst);
  }
}

class Walker {
 public:
  Walker(uint8_t *buffer, size_t chunk, uint32_t copyFlags)
      : buffer_(buffer), chunk_(chunk), flags_(copyFlags) {}

  uint32_t Run(const std::string &srcDir, const std::string &dstDir, uint32_t levelFlags);

 private:
  uint32_t OpenLevelEntries(Level &level);
  void HandleDirectory(Level &level, DirEntry &e);
  uint32_t HandleFile(Level &level, DirEntry &e);
  uint32_t CopyDirectory(Level &level, const DirEntry &e, const std::string &srcPath,
                         const std::string &dstPath, int *srcFd, int *dstFd,
                         plat::SecurityInfo *security, bool *widened);
  uint32_t CopyOneFile(Level &level, const DirEntry &e, const std::string &srcPath,
                       const std::string &dstPath, bool *finished);
  uint32_t CopyLinkOrSpecial(Level &level, const DirEntry &e, const std::string &dstPath);
  void FinishDirectory(Level &parent, DirEntry &e, const DirRef &dir, bool restore,
                       plat::SecurityInfo security, const std::string &srcPath,
                       uint32_t result);
  void DeleteDummyFiles(Level &level);
  // Ends the top level with result; returns true when the walk is over.
  bool PopLevel(uint32_t result);

  uint8_t *buffer_;
  size_t chunk_;
  uint32_t flags_;
  std::vector<std::unique_ptr<Level>> stack_;
  uint32_t final_ = 0;
  TempNameSet copiedTempNames_;  // which the sweep leaves
};

uint32_t Walker::OpenLevelEntries(Level &level) {
  struct stat st {};
  if (fstat(level.src->fd, &st) == 0) level.dev = st.st_dev;
  const char *what = nullptr;
  uint32_t code = ListDirectory(level, &what);
  if (code != 0) return ReportError(what, code);
  if ((flags_ & kCfKeepShortNames) && !Opts().shortNameApi) {
    DetermineSfnOrder(level.dst ? level.dst->fd : -1, level.entries);
    for (const DirEntry &e : level.entries) {
      if (IsDummyEntry(e)) Count().dummies++;
    }
  }
  return 0;
}

uint32_t Walker::Run(const std::string &srcDir, const std::string &dstDir, uint32_t levelFlags) {
  auto top = std::make_unique<Level>();
  top->srcPath = srcDir;
  top->dstPath = dstDir;
  top->levelFlags = levelFlags;
  int sfd = open(srcDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sfd < 0) {
    // a root that can't be listed copies nothing: that is a failure
    return ReportError("finding first file", LastErrno());
  }
  top->src = std::make_shared<DirHandle>(sfd, plat::IsNtfsFile(sfd));
  int dfd = open(dstDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    top->dst = std::make_shared<DirHandle>(dfd, plat::IsNtfsFile(dfd));
    top->dst->defaultAcl = plat::HasDefaultAcl(dfd);
    top->dstExisted = true;
  } else if (flags_ & kCfCreate) {
    return ReportError("opening destination directory", LastErrno());
  }
  // The folders below are swept as the walk meets them: a folder this run
  // makes has nothing of an earlier run in it.
  if ((flags_ & kCfCreate) && top->dst) {
    SweepTemporaries(top->src->fd, top->dst->fd, dstDir, false, copiedTempNames_);
  }
  if (uint32_t code = OpenLevelEntries(*top)) return code;
  stack_.push_back(std::move(top));

  while (!stack_.empty()) {
    if (uint32_t stop = Count().stopError.load()) {
      // a full destination ends the whole walk
      while (!PopLevel(stop)) {
      }
      break;
    }
    Level &level = *stack_.back();
    if (level.next >= level.entries.size()) {
      if (PopLevel(0)) break;
      continue;
    }
    DirEntry &e = level.entries[level.next++];
    if (IsDirectoryEntry(e)) {
      HandleDirectory(level, e);
    } else if (uint32_t code = HandleFile(level, e)) {
      if (PopLevel(code)) break;
    }
  }
  return final_;
}

bool Walker::PopLevel(uint32_t result) {
  std::unique_ptr<Level> child = std::move(stack_.back());
  stack_.pop_back();
  DeleteDummyFiles(*child);
  if (stack_.empty()) {
    final_ = result;
    return true;
  }
  Level &parent = *stack_.back();
  FinishDirectory(parent, parent.entries[child->parentIndex], child->dst, child->restoreSecurity,
                  std::move(child->security), child->srcPath, result);
  return false;  // the child's destination closes when its last file is done
}

void Walker::FinishDirectory(Level &parent, DirEntry &e, const DirRef &dir, bool restore,
                             plat::SecurityInfo security, const std::string &srcPath,
                             uint32_t result) {
  const bool dstNtfs = parent.dst && parent.dst->ntfs;
  const bool setTimes =
      result == 0 && (flags_ & kCfCreate) && (flags_ & kCfKeepTimes) && parent.dst;
  if (result != 0) {
    LogPrintf("Warning: failed to clone directory tree '%s'\n", srcPath.c_str());
    Count().dirsSkipped++;
  } else {
    Count().dirsCopied++;
  }
  std::string dstPath = JoinPath(parent.dstPath, e.name);
  if (!dir) {
    // nothing of its own is open: a link, or nothing was created
    if (setTimes && !plat::WriteTimesAt(parent.dst->fd, e.name, dstNtfs, e.facts.times)) {
      ReportDirectoryTimesError(dstPath);
    }
    return;
  }
  if (!restore && !setTimes) return;
  dir->finish = [restore, setTimes, dstNtfs, security = std::move(security),
                 times = e.facts.times, dstPath = std::move(dstPath)](int fd) {
    if (restore) plat::ApplySecurity(fd, dstNtfs, true, security);
    if (setTimes && !plat::WriteTimes(fd, dstNtfs, times)) ReportDirectoryTimesError(dstPath);
  };
}

void Walker::DeleteDummyFiles(Level &level) {
  if (!level.dst) return;
  for (const DirEntry &e : level.entries) {
    if (IsDummyEntry(e)) unlinkat(level.dst->fd, e.name.c_str(), 0);
  }
}

void Walker::HandleDirectory(Level &level, DirEntry &e) {
  std::string srcPath = JoinPath(level.srcPath, e.name);
  std::string dstPath = JoinPath(level.dstPath, e.name);
  int srcFd = -1, dstFd = -1;
  plat::SecurityInfo security;
  bool widened = false;
  uint32_t r = CopyDirectory(level, e, srcPath, dstPath, &srcFd, &dstFd, &security, &widened);
  if (r == plat::kErrAlreadyExists) {
    // Not entered: what it lacks (a run killed inside it, say) stays
    // lacking, so the summary counts it. What a killed run left in it that
    // is no file of the tree goes.
    LogPrintf("Warning: destination directory '%s' already exists\n", dstPath.c_str());
    Count().dirsSkipped++;
    int s = openat(level.src->fd, e.name.c_str(), kOpenDirFlags);
    int d = s >= 0 && level.dst ? openat(level.dst->fd, e.name.c_str(), kOpenDirFlags) : -1;
    if (d >= 0) SweepTemporaries(s, d, dstPath, true, copiedTempNames_);
    if (s >= 0) close(s);
    if (d >= 0) close(d);
    return;
  }
  if (r != 0) {
    NoteStop(r);
    LogPrintf("Warning: failed to create directory '%s'\n", dstPath.c_str());
    Count().dirsSkipped++;
    return;
  }
  bool enter = e.facts.kind == plat::EntryKind::kDirectory &&
               !(e.facts.attributes & plat::kAttrReparsePoint);
  uint32_t childFlags = level.levelFlags & ~kLevelTop;
  if (flags_ & kCfSkipTempInternetFiles) {
    if (!(childFlags & kLevelInProfiles)) {
      if (EqualsNoCase(e.name, "PROFILES") || EqualsNoCase(e.name, "DOCUMENTS AND SETTINGS")) {
        childFlags |= kLevelInProfiles;
      }
    } else if (!(childFlags & kLevelInLocalSettings)) {
      if (EqualsNoCase(e.name, "LOCAL SETTINGS")) childFlags |= kLevelInLocalSettings;
    } else if (EqualsNoCase(e.name, "TEMPORARY INTERNET FILES")) {
      enter = false;  // the directory itself is kept, empty
    }
  }
  size_t index = size_t(&e - level.entries.data());
  if (!enter) {
    if (srcFd >= 0) close(srcFd);
    DirRef dir = dstFd >= 0 ? std::make_shared<DirHandle>(dstFd, level.dst && level.dst->ntfs)
                            : nullptr;
    FinishDirectory(level, e, dir, widened, std::move(security), srcPath, 0);
    return;  // nothing was copied into it: it closes here
  }
  auto child = std::make_unique<Level>();
  child->src = std::make_shared<DirHandle>(srcFd, level.src->ntfs);
  if (dstFd >= 0) {
    child->dst = std::make_shared<DirHandle>(dstFd, level.dst && level.dst->ntfs);
    child->dst->defaultAcl = security.hasAclDefault;
  }
  child->srcPath = std::move(srcPath);
  child->dstPath = std::move(dstPath);
  child->levelFlags = childFlags;
  child->parentIndex = index;
  child->restoreSecurity = widened;
  child->security = std::move(security);
  if (uint32_t code = OpenLevelEntries(*child)) {
    DeleteDummyFiles(*child);
    FinishDirectory(level, e, child->dst, child->restoreSecurity, std::move(child->security),
                    child->srcPath, code);
    return;
  }
  stack_.push_back(std::move(child));
}

uint32_t Walker::CopyLinkOrSpecial(Level &level, const DirEntry &e, const std::string &dstPath) {
  if (!(flags_ & kCfCreate) || !level.dst) return 0;
  int dfd = level.dst->fd;
  const char *name = e.name.c_str();
  bool isLink = e.facts.kind == plat::EntryKind::kSymlink;
  int rc;
  if (isLink) {
    std::string target(size_t(std::max<uint64_t>(e.facts.allocated, 256)), '\0');
    for (;;) {
      ssize_t n = readlinkat(level.src->fd, name, target.data(), target.size());
      if (n < 0) return LastErrno();
      if (size_t(n) < target.size()) {
        target.resize(size_t(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    rc = symlinkat(target.c_str(), dfd, name);
  } else {
    rc = mknodat(dfd, name, e.facts.mode & (S_IFMT | 07777), e.facts.rdev);
  }
  if (rc != 0) {
    uint32_t code = LastErrno();
    if (code == plat::kErrFileExists) code = plat::kErrAlreadyExists;
    LogPrintf("Error creating file '%s'; Error code: %d\r\n", dstPath.c_str(), int(code));
    return code;
  }
  plat::SecurityInfo sec;
  sec.uid = e.facts.uid;
  sec.gid = e.facts.gid;
  sec.mode = e.facts.mode & 07777;
  if (!plat::ApplySecurityAt(dfd, e.name, sec, isLink)) {
    uint32_t code = plat::GetLastError();
    unlinkat(dfd, name, 0);
    LogPrintf("Error creating file '%s'; Error code: %d\r\n", dstPath.c_str(), int(code));
    return code;
  }
  if ((flags_ & kCfKeepTimes) && !plat::WriteTimesAt(dfd, e.name, false, e.facts.times)) {
    ReportLastError("setting file time");
    LogPrintf("Error correcting file times for file: %s\r\n", dstPath.c_str());
  }
  return 0;
}

uint32_t Walker::CopyDirectory(Level &level, const DirEntry &e, const std::string &srcPath,
                               const std::string &dstPath, int *srcFd, int *dstFd,
                               plat::SecurityInfo *security, bool *widened) {
  if (flags_ & kCfVerbose) LogPrintf("Copying directory %s\n", srcPath.c_str());
  if (e.facts.kind == plat::EntryKind::kSymlink) {
    uint32_t code = CopyLinkOrSpecial(level, e, dstPath);
    if (code != 0) ReportError(("creating directory '" + dstPath + "'").c_str(), code);
    return code;
  }
  int sfd = openat(level.src->fd, e.name.c_str(), kOpenDirFlags);
  if (sfd < 0) return ReportError(("opening source directory '" + srcPath + "'").c_str(), LastErrno());
  if (!plat::ReadSecurity(sfd, level.src->ntfs, security)) {
    uint32_t code = plat::GetLastError();
    close(sfd);
    return ReportError(("reading security descriptor from directory '" + srcPath + "'").c_str(),
                       code);
  }
  if (!(flags_ & kCfCreate) || !level.dst) {
    *srcFd = sfd;
    return 0;
  }
  bool dstNtfs = level.dst->ntfs;
  int pfd = level.dst->fd;
  uint32_t code = 0;
  int dfd = -1;
  if (mkdirat(pfd, e.name.c_str(), 0700) != 0) {
    code = errno == EEXIST ? plat::kErrAlreadyExists : LastErrno();
  } else if ((dfd = openat(pfd, e.name.c_str(), kOpenDirFlags)) < 0) {
    code = LastErrno();
  } else {
    // The owner must be able to fill the directory; its own mode follows
    // when it is done.
    mode_t extra = (security->mode & S_IRWXU) == S_IRWXU ? 0 : S_IRWXU;
    *widened = extra != 0;
    if (!plat::ApplySecurity(dfd, dstNtfs, true, *security, extra, level.dst->defaultAcl) ||
        (dstNtfs && !plat::WriteAttributes(dfd, true, e.facts.attributes))) {
      code = plat::GetLastError();
      close(dfd);
      dfd = -1;
      unlinkat(pfd, e.name.c_str(), AT_REMOVEDIR);
    }
  }
  if (code != 0) {
    close(sfd);
    return ReportError(("creating directory '" + dstPath + "'").c_str(), code);
  }
  CorrectCreated(true, dfd, dstNtfs, dstPath, e.facts.attributes);
  FinishShortName(true, pfd, e.name, dstNtfs, dstPath, e.facts.shortName, flags_);
  *srcFd = sfd;
  *dstFd = dfd;
  return 0;
}

uint32_t Walker::HandleFile(Level &level, DirEntry &e) {
  if ((level.levelFlags & kLevelTop) && (flags_ & kCfSkipJunk) &&
      (EqualsNoCase(e.name, "pagefile.sys") || EqualsNoCase(e.name, "hiberfil.sys"))) {
    LogPrintf("Skipping junk file %s/%s\r\n", level.srcPath.c_str(), e.name.c_str());
    return 0;
  }
  std::string srcPath = JoinPath(level.srcPath, e.name);
  std::string dstPath = JoinPath(level.dstPath, e.name);
  if (!Opts().monitorPath.empty() && !IsDummyEntry(e)) {
    uint64_t size = (e.facts.attributes & (plat::kAttrSparse | plat::kAttrCompressed))
                        ? std::min(e.facts.allocated, e.facts.size)
                        : e.facts.size;
    if (uint32_t code = MonitorFile(size)) {
      ReportError(("copying \"" + dstPath + "\"").c_str(), code);
      NoteStop(code);
      return code;
    }
  }
  bool finished = true;
  uint32_t r = CopyOneFile(level, e, srcPath, dstPath, &finished);
  // Placeholders are not files of the source; a job handed to a worker is
  // counted by the worker when it is done.
  if (!IsDummyEntry(e) && finished) CountFinishedFile(r);
  return 0;
}

uint32_t Walker::CopyOneFile(Level &level, const DirEntry &e, const std::string &srcPath,
                             const std::string &dstPath, bool *finished) {
  const bool create = (flags_ & kCfCreate) && level.dst;
  const bool verbose = (flags_ & kCfVerbose) && !WorkersRunning();
  if (IsDummyEntry(e)) {
    if (create) {
      if (verbose) LogPrintf("Creating dummy file %s\n", dstPath.c_str());
      int fd = openat(level.dst->fd, e.name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        ReportError(("creating dummy file " + dstPath).c_str(), LastErrno());
      } else {
        close(fd);
      }
    }
    return 0;
  }
  if (verbose) LogPrintf("Copying file %s\n", srcPath.c_str());
  if (e.facts.kind != plat::EntryKind::kFile) {
    uint32_t code = CopyLinkOrSpecial(level, e, dstPath);
    if (code != 0) LogPrintf("Error copying destination file: %s\r\n", dstPath.c_str());
    return code;
  }

  // Reading for a copy should not change the source's access time; only the
  // owner (or a privileged process) may ask for that.
  constexpr int kSrcFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int sfd = openat(level.src->fd, e.name.c_str(), kSrcFlags | O_NOATIME);
  if (sfd < 0 && errno == EPERM) sfd = openat(level.src->fd, e.name.c_str(), kSrcFlags);
  if (sfd < 0) {
    uint32_t code = LastErrno();
    const char *why = code == plat::kErrSharingViolation ? " (sharing violation)\r\n"
                      : (e.facts.attributes & plat::kAttrReparsePoint)
                          ? " (contains a reparse point)\r\n"
                      : (e.facts.attributes & plat::kAttrEncrypted) ? " (is encrypted)\r\n"
                                                                    : " (couldn't be opened)\r\n";
    LogPrintf("Source file '%s' could not be copied (%u)%s", srcPath.c_str(), code, why);
    return code;
  }
  const bool deferSecurity = WorkersRunning();
  plat::SecurityInfo security;
  if (!deferSecurity) {
    if (flags_ & kCfSequentialScan) posix_fadvise(sfd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!plat::ReadSecurity(sfd, level.src->ntfs, &security, false)) {
      uint32_t code = plat::GetLastError();
      close(sfd);
      return ReportError(("reading security descriptor from file '" + srcPath + "'").c_str(), code);
    }
  }

  CopyJob job;
  job.srcFd = sfd;
  job.srcNtfs = level.src->ntfs;
  job.srcPath = srcPath;
  job.dstPath = dstPath;
  job.attributes = e.facts.attributes;
  job.size = e.facts.size;
  job.times = e.facts.times;
  job.mode = security.mode;
  job.copyFlags = flags_;
  if (create) {
    bool dstNtfs = level.dst->ntfs;
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (flags_ & kCfWriteThrough) flags |= O_DSYNC;
    int dfd = -1;
    uint32_t code = 0;
    std::string tmp;
    struct stat st {};
    // In a folder this run made, only this run gives names; in one that was
    // there before, a file of that name already there is not copied over.
    if (level.dstExisted && fstatat(level.dst->fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      code = plat::SetLastErrorFromErrno(EEXIST);
    } else {
      // Where the volume can, the file is filled without a name (a kill
      // leaves nothing of it) and named in one step when complete;
      // elsewhere under a temporary name.
      dfd = openat(level.dst->fd, ".", (flags & ~(O_CREAT | O_EXCL)) | O_TMPFILE, 0600);
      if (dfd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        code = LastErrno();
      }
      // a temporary of an earlier run may hold the name: take the next
      for (int tries = 0; dfd < 0 && code == 0 && tries < 100; tries++) {
        tmp = MakeTempName();
        dfd = openat(level.dst->fd, tmp.c_str(), flags, 0600);
        if (dfd < 0 && errno != EEXIST) break;
      }
      if (dfd < 0 && code == 0) code = LastErrno();
    }
    bool marked = false;
    if (dfd >= 0 &&
        ((!tmp.empty() && !MarkPartial(dfd, &marked)) ||
         (!deferSecurity && !ApplyFileSecurity(job, dfd, dstNtfs, security, level.dst->defaultAcl)) ||
         // a file is created without READONLY: that comes when it is done
         (dstNtfs && !plat::WriteAttributes(dfd, true, e.facts.attributes &
                                                          ~(plat::kAttrReadonly | plat::kAttrSparse))))) {
      code = plat::GetLastError();
      close(dfd);
      if (!tmp.empty()) unlinkat(level.dst->fd, tmp.c_str(), 0);
    }
    if (code != 0) {
      LogPrintf("Error creating file '%s'; Error code: %d\r\n", dstPath.c_str(), int(code));
      close(sfd);
      return code;
    }
    if (IsTempName(e.name)) copiedTempNames_.insert(e.name);
    CorrectCreated(false, dfd, dstNtfs, dstPath, e.facts.attributes);
    job.dstFd = dfd;
    job.dstDir = level.dst;
    job.dstName = e.name;
    job.tmpName = std::move(tmp);
    job.marked = marked;
    job.shortName = e.facts.shortName;
  }
  if (deferSecurity) {
    job.securityPending = true;
    *finished = false;
    return DispatchToWorker(std::move(job));
  }
  return RunCopyJob(job, buffer_, chunk_);
}

}  // namespace

uint32_t CopyTree(const std::string &srcDir, const std::string &dstDir, uint8_t *buffer,
                  size_t chunk, uint32_t copyFlags, uint32_t levelFlags) {
  Walker walker(buffer, chunk, copyFlags);
  return walker.Run(srcDir, dstDir, levelFlags);
}

void CountFinishedFile(uint32_t result) {
  if (result == 0) {
    Count().filesCopied++;
  } else {
    Count().filesSkipped++;
    NoteStop(result);
  }
}

uint32_t RunCopyJob(CopyJob &job, uint8_t *buffer, size_t chunk) {
  if (job.securityPending) {
    job.securityPending = false;
    if (job.copyFlags & kCfSequentialScan) posix_fadvise(job.srcFd, 0, 0, POSIX_FADV_SEQUENTIAL);
    plat::SecurityInfo security;
    if (!plat::ReadSecurity(job.srcFd, job.srcNtfs, &security, false)) {
      uint32_t code = ReportError(
          ("reading security descriptor from file '" + job.srcPath + "'").c_str(), plat::GetLastError());
      return FinishFileCopy(job, code);
    }
    job.mode = security.mode;
    if (job.dstFd >= 0 &&
        !ApplyFileSecurity(job, job.dstFd, job.dstDir->ntfs, security, job.dstDir->defaultAcl)) {
      uint32_t code = plat::GetLastError();
      LogPrintf("Error creating file '%s'; Error code: %d\r\n", job.dstPath.c_str(), int(code));
      return FinishFileCopy(job, code);
    }
  }
  return FinishFileCopy(job, CopyBackupStreams(job, buffer, chunk));
}

uint32_t CopyBackupStreams(CopyJob &job, uint8_t *buffer, size_t chunk) {
  if (!(job.copyFlags & kCfRead)) return 0;
  plat::BackupReader reader(job.srcFd, job.srcNtfs, true,
                            (job.attributes & plat::kAttrSparse) != 0);
  const bool write = (job.copyFlags & kCfWrite) && job.dstFd >= 0;
  plat::BackupWriter writer(job.dstFd, job.dstDir && job.dstDir->ntfs, false,
                            job.dstPath.c_str());
  int shortReads = 0;
  bool wrote = false;
  for (;;) {
    size_t got = 0;
    if (!reader.Read({buffer, chunk}, &got)) return ReportLastError("reading backup data");
    if (got == 0) break;
    if (got < chunk && ++shortReads > 1) {
      LogPrintf("Error: multiple short reads while backing up file contents\n");
      return plat::kErrInvalidData;
    }
    if (write) {
      if (!writer.Write({buffer, got})) return ReportLastError("writing backup data");
      wrote = true;
    }
  }
  if (wrote && !writer.Finish()) return ReportLastError("writing backup data");
  return 0;
}

uint32_t FinishFileCopy(CopyJob &job, uint32_t result) {
  if (job.srcFd >= 0) close(job.srcFd);
  job.srcFd = -1;
  if (result != 0) LogPrintf("Error copying destination file: %s\r\n", job.dstPath.c_str());
  if (job.dstFd < 0) return result;
  // First of the finishing steps: a file made read-only can't lose it.
  if (result == 0 && job.marked && !UnmarkPartial(job.dstFd)) {
    result = ReportLastError("removing the mark of a temporary file");
    LogPrintf("Error copying destination file: %s\r\n", job.dstPath.c_str());
  }
  const bool dstNtfs = job.dstDir && job.dstDir->ntfs;
  if (result == 0 && (job.copyFlags & kCfKeepTimes) &&
      !plat::WriteTimes(job.dstFd, dstNtfs, job.times)) {
    ReportLastError("setting file time");
    LogPrintf("Error correcting file times for file: %s\r\n", job.dstPath.c_str());
  }
  // Writes by a process without the right to keep them clear set-id bits.
  if (result == 0 && !dstNtfs && (job.mode & (S_ISUID | S_ISGID))) fchmod(job.dstFd, job.mode);
  if (result == 0 && ((job.restoreSecurity && !plat::ApplyPermissions(job.dstFd, job.security)) ||
                      ((job.attributes & plat::kAttrReadonly) &&
                       !plat::WriteAttributes(job.dstFd, dstNtfs,
                                              job.attributes & ~plat::kAttrSparse)))) {
    result = ReportLastError("setting READONLY attribute for file");
    LogPrintf("Error setting destination attributes: %s\r\n", job.dstPath.c_str());
  }
  // The file is complete, with its streams, security, attributes and times:
  // only now does it take its own name, and never over a file that bears
  // it (the copy alone fills its destination). A failed copy goes.
  const int dirFd = job.dstDir ? job.dstDir->fd : -1;
  const bool unnamed = job.tmpName.empty();
  bool named = false;
  if (result == 0 && unnamed) {
    named = plat::FsNameUnnamedAt(job.dstFd, dirFd, job.dstName.c_str());
  }
  // A named temporary is closed before it is renamed: a volume served in
  // user space may keep an open file's old name alive under a hidden one.
  close(job.dstFd);
  job.dstFd = -1;
  if (result == 0 && !unnamed) {
    named = plat::FsRenameNoReplaceAt(dirFd, job.tmpName.c_str(), job.dstName.c_str(), true);
  }
  if (result == 0 && !named) {
    result = plat::GetLastError();
    LogPrintf("Error creating file '%s'; Error code: %d\r\n", job.dstPath.c_str(), int(result));
  }
  if (result != 0) {
    if (!unnamed) unlinkat(dirFd, job.tmpName.c_str(), 0);
    return result;
  }
  // A volume served in user space may write an entry's date anew when it
  // renames it (fusefat does, a month early): the times are set once more
  // under the file's own name. ntfs-3g names by a link, which keeps them.
  if (!unnamed && !dstNtfs && (job.copyFlags & kCfKeepTimes) &&
      !plat::WriteTimesAt(dirFd, job.dstName, false, job.times)) {
    ReportLastError("setting file time");
    LogPrintf("Error correcting file times for file: %s\r\n", job.dstPath.c_str());
  }
  FinishShortName(false, dirFd, job.dstName, dstNtfs, job.dstPath, job.shortName, job.copyFlags);
  return 0;
}

void BindSetFileShortName(uint32_t copyFlags, const std::string &destDir) {
  Opts().shortNameApi = false;
  if (!(copyFlags & kCfSetShortNameApi)) return;
  std::string root = GetVolumeRoot(destDir);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ReportError("unable to get volume information for destination vol", LastErrno());
    return;
  }
  bool ntfs = plat::IsNtfsFile(fd);
  close(fd);
  if (ntfs) {
    LogPrintf("Using API function to set file short names.\n");
    Opts().shortNameApi = true;
  }
}

std::string GetVolumeRoot(const std::string &path) {
  plat::VolumeFacts facts;
  if (plat::VolumeFactsOf(path.c_str(), &facts) && !facts.mountPoint.empty()) {
    return facts.mountPoint;
  }
  return path;
}

}  // namespace ferry
