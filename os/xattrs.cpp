/*
 * Wraps Linux extended-attribute calls and maps host file metadata onto Windows attributes, times,
 * short names and security. Reads go through GetGrowing, which fits a buffer to any value length,
 * and most failures pass through Fail, which copies errno into the thread's last error. Most
 * functions take an ntfs flag. When it is set they read or write the ntfs-3g attributes named by
 * the kXattrNtfs constants; otherwise they fall back to stat, utimens, chown, chmod and the POSIX
 * ACL attributes. The *At forms name an entry inside an open folder, either by its /proc/self/fd
 * path or through the *at system calls.
 */
#include "os/xattrs.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/byteOrder.h"
#include "os/error.h"

namespace plat {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDiffSeconds = 11644473600ULL;
// FILETIME counts 100-nanosecond ticks, ten million per second.
constexpr uint64_t kTicksPerSecond = 10000000ULL;

// Records errno as the thread's last error and returns false, so callers can end with return
// Fail().
bool Fail() {
  SetLastErrorFromErrno(errno);
  return false;
}

// A file system that keeps no owners or modes at all (fusefat answers
// chown and chmod with ENOSYS): what it cannot hold is no failure of the
// copy, as a FAT volume has no security to carry.
bool XattrNoOwners(int err) { return err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Room for the first read of an attribute.
constexpr size_t kXattrFirstTry = 512;

// Gets an attribute. Most values are short (attributes, times, a short
// name, a descriptor): the first read goes at once into room for them, one
// call where asking the size first takes two (each a round trip to a FUSE
// volume's daemon). A longer value is read after a size query, again when it
// grew meanwhile. A failure leaves the value empty.
template <typename SizeFn>
bool GetGrowing(SizeFn call, std::vector<uint8_t> *value) {
  // The first try skips the size query, so values of up to 512 bytes are read in a single call.
  size_t room = kXattrFirstTry;
  for (int attempt = 0; attempt < 5; attempt++) {
    if (attempt > 0) {
      // Later tries ask for the current size first. For example, a 1500-byte value fails the first
      // read with ERANGE, the query then answers 1500, and the second read fits.
      ssize_t size = call(nullptr, 0);
      // A failing size query ends the loop with its own errno.
      if (size < 0) break;
      room = size_t(size);
    }
    value->resize(room);
    ssize_t n = call(value->data(), value->size());
    if (n >= 0) {
      // Shrinks to the bytes actually returned; a zero-length attribute gives an empty value and
      // success.
      value->resize(size_t(n));
      return true;
    }
    // Any error other than ERANGE, such as ENODATA for a missing attribute, is final. ERANGE means
    // the value grew between query and read, so the read is retried, with at most five tries in
    // all.
    if (errno != ERANGE) break;
  }
  value->clear();
  return Fail();  // errno as the last call left it (ERANGE after every try)
}

// Attributes a Windows listing would show for a host file without NTFS
// attributes: the type, read-only from the owner's write bit, sparse when
// fewer bytes are allocated than the size covers.
uint32_t SynthesizeAttributes(const struct stat &st, bool targetIsDir) {
  uint32_t attrs = 0;
  if (S_ISDIR(st.st_mode)) {
    attrs |= kAttrDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    attrs |= kAttrReparsePoint;
    if (targetIsDir) attrs |= kAttrDirectory;
  } else {
    attrs |= kAttrArchive;
    // st_blocks counts 512-byte units; e.g. a 1 MiB file with 8 blocks (4096 bytes) counts as
    // sparse.
    if (S_ISREG(st.st_mode) && uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size)) {
      attrs |= kAttrSparse;
    }
  }
  // Read-only comes from the owner's write bit alone, and symlinks never get it.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) attrs |= kAttrReadonly;
  return attrs;
}

EntryKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  if (S_ISREG(mode)) return EntryKind::kFile;
  return EntryKind::kSpecial;
}

bool ParseNtfsTimes(const std::vector<uint8_t> &raw, WinTimes *times) {
  // creation, last write, last access, change
  if (raw.size() < 24) return false;
  // Only the first three 64-bit fields are read; a value shorter than 24 bytes leaves *times as it
  // was and returns false.
  times->creation = FiletimeToTimespec(Endian_LoadLE64(raw.data()));
  times->lastWrite = FiletimeToTimespec(Endian_LoadLE64(raw.data() + 8));
  times->lastAccess = FiletimeToTimespec(Endian_LoadLE64(raw.data() + 16));
  return true;
}

std::vector<uint8_t> EncodeNtfsTimes(const WinTimes &times) {
  // Three little-endian FILETIMEs in the order creation, last write, last access, 24 bytes in all.
  std::vector<uint8_t> raw(24);
  Endian_StoreLE64(raw.data(), TimespecToFiletime(times.creation));
  Endian_StoreLE64(raw.data() + 8, TimespecToFiletime(times.lastWrite));
  Endian_StoreLE64(raw.data() + 16, TimespecToFiletime(times.lastAccess));
  return raw;
}

bool ReadAclPair(int fd, SecurityInfo *info, bool isDirectory) {
  std::vector<uint8_t> v;
  // ENODATA (no ACL) and ENOTSUP (a volume without ACLs) leave hasAclAccess false and are not
  // failures.
  if (XattrGet(fd, kXattrAclAccess, &v)) {
    info->hasAclAccess = true;
    info->aclAccess = std::move(v);
  } else if (errno != ENODATA && errno != ENOTSUP) {
    return false;
  }
  if (!isDirectory) return true;  // only folders have a default ACL
  if (XattrGet(fd, kXattrAclDefault, &v)) {
    info->hasAclDefault = true;
    info->aclDefault = std::move(v);
  } else if (errno != ENODATA && errno != ENOTSUP && errno != EACCES) {
    // a default ACL exists only on directories; files answer EACCES or ENODATA
    return false;
  }
  return true;
}

}  // namespace

uint64_t TimespecToFiletime(const timespec &ts) {
  int64_t secs = int64_t(ts.tv_sec) + int64_t(kEpochDiffSeconds);
  // Times before 1601 clamp to 0. For example, tv_sec 0 gives 11644473600 × 10^7 =
  // 116444736000000000 ticks, and nanoseconds are truncated to whole 100 ns ticks.
  if (secs < 0) return 0;
  return uint64_t(secs) * kTicksPerSecond + uint64_t(ts.tv_nsec) / 100;
}

timespec FiletimeToTimespec(uint64_t ft) {
  timespec ts{};
  // The inverse of TimespecToFiletime; ticks before 1970 give a negative tv_sec.
  ts.tv_sec = time_t(int64_t(ft / kTicksPerSecond) - int64_t(kEpochDiffSeconds));
  ts.tv_nsec = long(ft % kTicksPerSecond) * 100;
  return ts;
}

// Example: dirFd 5 with "a.txt" gives "/proc/self/fd/5/a.txt"; an empty name names the folder
// itself.
std::string ProcFdPath(int dirFd, std::string_view name) {
  std::string p = "/proc/self/fd/" + std::to_string(dirFd);
  if (!name.empty()) {
    p += '/';
    p.append(name);
  }
  return p;
}

bool XattrGet(int fd, const char *attr, std::vector<uint8_t> *value) {
  return GetGrowing([&](void *buf, size_t n) { return fgetxattr(fd, attr, buf, n); }, value);
}

bool XattrGetAt(int dirFd, std::string_view name, const char *attr,
                std::vector<uint8_t> *value) {
  std::string path = ProcFdPath(dirFd, name);
  // lgetxattr acts on a symlink named by name itself, not on its target.
  return GetGrowing([&](void *buf, size_t n) { return lgetxattr(path.c_str(), attr, buf, n); },
                    value);
}

bool XattrSet(int fd, const char *attr, std::span<const uint8_t> value, int flags) {
  if (fsetxattr(fd, attr, value.data(), value.size(), flags) != 0) return Fail();
  return true;
}

bool XattrSetAt(int dirFd, std::string_view name, const char *attr,
                std::span<const uint8_t> value) {
  std::string path = ProcFdPath(dirFd, name);
  if (lsetxattr(path.c_str(), attr, value.data(), value.size(), 0) != 0) return Fail();
  return true;
}

bool XattrRemove(int fd, const char *attr) {
  // Removing an attribute that is not there counts as success.
  if (fremovexattr(fd, attr) != 0 && errno != ENODATA) return Fail();
  return true;
}

bool XattrList(int fd, std::vector<std::string> *names) {
  std::vector<uint8_t> raw;
  bool ok = GetGrowing(
      [&](void *buf, size_t n) { return flistxattr(fd, static_cast<char *>(buf), n); }, &raw);
  names->clear();
  if (!ok) {
    // ENOTSUP yields an empty list and success, though the failed read has already set the last
    // error.
    if (errno == ENOTSUP) return true;  // a volume without attributes has none
    return false;
  }
  size_t start = 0;
  // Splits at NUL bytes; empty pieces are skipped, and any bytes after the last NUL are dropped.
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == 0) {
      if (i > start) names->emplace_back(reinterpret_cast<const char *>(&raw[start]), i - start);
      start = i + 1;
    }
  }
  return true;
}

bool IsNtfsFile(int fd) {
  uint8_t buf[4];
  // True only when the attribute exists and holds exactly 4 bytes; a longer value fails with
  // ERANGE.
  return fgetxattr(fd, kXattrNtfsAttrib, buf, sizeof buf) == 4;
}

bool ReadFileFactsAt(int dirFd, std::string_view name, bool ntfs, FileFacts *facts) {
  std::string n(name);
  struct statx sx {};
  // AT_SYMLINK_NOFOLLOW makes a symlink describe itself; STATX_BTIME asks for a creation time that
  // the file system may not supply.
  if (statx(dirFd, n.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return Fail();
  }
  // Only the fields that SynthesizeAttributes reads are filled in.
  struct stat st {};
  st.st_mode = sx.stx_mode;
  st.st_size = off_t(sx.stx_size);
  st.st_blocks = blkcnt_t(sx.stx_blocks);
  bool targetIsDir = false;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    // For a symlink, a stat through the link decides whether it is shown as a folder; a dangling
    // link counts as no folder.
    targetIsDir = fstatat(dirFd, n.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
  }
  facts->kind = KindOf(st.st_mode);
  facts->mode = st.st_mode;
  facts->uid = sx.stx_uid;
  facts->gid = sx.stx_gid;
  facts->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  facts->rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  // Only regular files report a size; folders, links and devices give 0.
  facts->size = S_ISREG(st.st_mode) ? sx.stx_size : 0;
  facts->allocated = sx.stx_blocks * 512;
  facts->times.lastAccess = {time_t(sx.stx_atime.tv_sec), long(sx.stx_atime.tv_nsec)};
  facts->times.lastWrite = {time_t(sx.stx_mtime.tv_sec), long(sx.stx_mtime.tv_nsec)};
  // Falls back to the last write time when stx_mask shows that no birth time was reported.
  facts->times.creation = (sx.stx_mask & STATX_BTIME)
                              ? timespec{time_t(sx.stx_btime.tv_sec), long(sx.stx_btime.tv_nsec)}
                              : facts->times.lastWrite;
  facts->attributes = SynthesizeAttributes(st, targetIsDir);
  facts->shortName.clear();
  // On an NTFS volume each present attribute overrides the synthesized answer, while symlinks keep
  // the synthesized ones. An attribute value shorter than 4 bytes and a times value shorter than
  // 24 are ignored.
  if (ntfs && !S_ISLNK(st.st_mode)) {
    std::vector<uint8_t> v;
    if (XattrGetAt(dirFd, name, kXattrNtfsAttrib, &v) && v.size() >= 4) {
      facts->attributes = Endian_LoadLE32(v.data());
    }
    if (XattrGetAt(dirFd, name, kXattrNtfsTimes, &v)) ParseNtfsTimes(v, &facts->times);
    if (XattrGetAt(dirFd, name, kXattrNtfsDosName, &v)) {
      // The short name is taken as raw bytes, without decoding.
      facts->shortName.assign(v.begin(), v.end());
    }
  }
  return true;
}

bool ReadAttributes(int fd, bool ntfs, uint32_t *attributes) {
  if (ntfs) {
    uint8_t buf[4];
    if (fgetxattr(fd, kXattrNtfsAttrib, buf, sizeof buf) == 4) {
      *attributes = Endian_LoadLE32(buf);
      return true;
    }
    // A missing attribute or a volume without attributes falls back to the mode bits; any other
    // error fails.
    if (errno != ENODATA && errno != ENOTSUP) return Fail();
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail();
  *attributes = SynthesizeAttributes(st, false);
  return true;
}

bool WriteAttributes(int fd, bool ntfs, uint32_t attributes) {
  // Host files have no attribute word to write, so this is a no-op success.
  if (!ntfs) return true;
  uint8_t buf[4];
  Endian_StoreLE32(buf, attributes);
  return XattrSet(fd, kXattrNtfsAttrib, buf);
}

bool ReadShortName(int fd, bool ntfs, std::string *shortName) {
  shortName->clear();
  if (!ntfs) return true;
  std::vector<uint8_t> v;
  if (!XattrGet(fd, kXattrNtfsDosName, &v)) {
    if (errno == ENODATA) return true;
    return false;
  }
  shortName->assign(v.begin(), v.end());
  return true;
}

bool WriteShortName(int fd, bool ntfs, const std::string &shortName) {
  // Sets both the last error and errno, so callers checking either one see the refusal.
  if (!ntfs) {
    SetLastError(kErrNotSupported);
    errno = ENOTSUP;
    return false;
  }
  return XattrSet(fd, kXattrNtfsDosName,
                  {reinterpret_cast<const uint8_t *>(shortName.data()), shortName.size()});
}

bool WriteTimes(int fd, bool ntfs, const WinTimes &times) {
  // On NTFS only the attribute holding the Windows times is written; the host access and
  // modification times are left as they are.
  if (ntfs) return XattrSet(fd, kXattrNtfsTimes, EncodeNtfsTimes(times));
  // futimens takes the access time first, then the modification time; the creation time has no
  // place here and is dropped.
  timespec ts[2] = {times.lastAccess, times.lastWrite};
  if (futimens(fd, ts) != 0) return Fail();
  return true;
}

bool WriteTimesAt(int dirFd, std::string_view name, bool ntfs, const WinTimes &times) {
  std::string n(name);
  struct stat st {};
  // A symlink, or a name that fstatat cannot see, takes the host path, which sets the link's own
  // times.
  if (ntfs && fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
    return XattrSetAt(dirFd, name, kXattrNtfsTimes, EncodeNtfsTimes(times));
  }
  timespec ts[2] = {times.lastAccess, times.lastWrite};
  if (utimensat(dirFd, n.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
  return true;
}

bool HasDefaultAcl(int dirFd) {
  // A size query: true only when a non-empty default ACL exists; a missing ACL or any error gives
  // false.
  return fgetxattr(dirFd, kXattrAclDefault, nullptr, 0) > 0;
}

bool ReadSecurity(int fd, bool ntfs, SecurityInfo *info, bool isDirectory) {
  *info = SecurityInfo{};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail();
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  // Keeps the permission bits along with setuid, setgid and sticky, and drops the file type.
  info->mode = st.st_mode & 07777;
  if (ntfs) {
    // A missing NTFS ACL leaves ntfsAcl empty and is no failure.
    if (!XattrGet(fd, kXattrNtfsAcl, &info->ntfsAcl) && errno != ENODATA) return Fail();
    return true;
  }
  if (!ReadAclPair(fd, info, isDirectory)) return Fail();
  return true;
}

bool ApplySecurity(int fd, bool ntfs, bool isDirectory, const SecurityInfo &info,
                   mode_t modeExtra, bool inherited) {
  // An NTFS ACL replaces the whole owner and mode step, and nothing else is applied.
  if (ntfs && !info.ntfsAcl.empty()) {
    return XattrSet(fd, kXattrNtfsAcl, info.ntfsAcl);
  }
  // EPERM is tolerated, so an unprivileged copy keeps its own owner; file systems without owners
  // are tolerated too.
  if (fchown(fd, info.uid, info.gid) != 0 && errno != EPERM && !XattrNoOwners(errno)) return Fail();
  if (ntfs) {
    // ntfs-3g without a user mapping keeps its own owner and mode
    if (fchmod(fd, info.mode | modeExtra) != 0 && errno != EPERM) return Fail();
    return true;
  }
  // A new file inherits its folder's default ACL; the source's own ACLs, or
  // none, replace it.
  if (inherited && !info.hasAclAccess && fremovexattr(fd, kXattrAclAccess) != 0 &&
      errno != ENODATA && errno != ENOTSUP) {
    return Fail();
  }
  if (inherited && isDirectory && !info.hasAclDefault &&
      fremovexattr(fd, kXattrAclDefault) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return Fail();
  }
  // chmod comes before the ACL writes, because a later chmod would rewrite the mask of an ACL just
  // written. A file system without modes ends the work here with success.
  if (fchmod(fd, info.mode | modeExtra) != 0) return XattrNoOwners(errno) || Fail();
  // With modeExtra set, the access ACL is not written, since writing it would reset the mode bits
  // from the ACL and lose the extra bits.
  if (info.hasAclAccess && modeExtra == 0 &&
      fsetxattr(fd, kXattrAclAccess, info.aclAccess.data(), info.aclAccess.size(), 0) != 0 &&
      errno != ENOTSUP) {
    return Fail();
  }
  // A default ACL goes only on folders; ENOTSUP on a volume without ACLs is no failure.
  if (isDirectory && info.hasAclDefault &&
      fsetxattr(fd, kXattrAclDefault, info.aclDefault.data(), info.aclDefault.size(), 0) != 0 &&
      errno != ENOTSUP) {
    return Fail();
  }
  return true;
}

bool ApplyPermissions(int fd, const SecurityInfo &info) {
  // Applies the plain mode without extras, then the access ACL; on a volume without modes it
  // succeeds at once.
  if (fchmod(fd, info.mode) != 0) return XattrNoOwners(errno) || Fail();
  if (info.hasAclAccess &&
      fsetxattr(fd, kXattrAclAccess, info.aclAccess.data(), info.aclAccess.size(), 0) != 0 &&
      errno != ENOTSUP) {
    return Fail();
  }
  return true;
}

bool ApplySecurityAt(int dirFd, std::string_view name, const SecurityInfo &info,
                     bool isSymlink) {
  std::string n(name);
  // AT_SYMLINK_NOFOLLOW changes a symlink's own owner; EPERM leaves the owner as it is.
  if (fchownat(dirFd, n.c_str(), info.uid, info.gid, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != EPERM) {
    return XattrNoOwners(errno) || Fail();
  }
  // fchmodat with flags 0 would follow a symlink to its target, so links are skipped; EPERM here
  // counts as a failure.
  if (!isSymlink && fchmodat(dirFd, n.c_str(), info.mode, 0) != 0) return XattrNoOwners(errno) || Fail();
  return true;
}

}  // namespace plat
