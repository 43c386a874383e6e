// What Windows keeps beside a file's data, as this host keeps it.
//
// On an NTFS volume mounted through ntfs-3g the security descriptor, short
// name, attributes and times are the system.ntfs_* extended attributes and
// alternate streams are user.* attributes. Elsewhere a file has an owner, a
// mode, POSIX ACLs and extended attributes; its Windows attributes are worked
// out from its type, mode and allocation.
//
// Functions that fail return false with the thread's last error set
// (os/error.h) and errno left as the failing call set it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Windows file attribute bits.
enum : uint32_t {
  kAttrReadonly = 0x1,
  kAttrHidden = 0x2,
  kAttrSystem = 0x4,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
  kAttrTemporary = 0x100,
  kAttrSparse = 0x200,
  kAttrReparsePoint = 0x400,
  kAttrCompressed = 0x800,
  kAttrNotContentIndexed = 0x2000,
  kAttrEncrypted = 0x4000,
};

inline constexpr char kXattrNtfsAcl[] = "system.ntfs_acl";
inline constexpr char kXattrNtfsAttrib[] = "system.ntfs_attrib";
inline constexpr char kXattrNtfsDosName[] = "system.ntfs_dos_name";
inline constexpr char kXattrNtfsTimes[] = "system.ntfs_times";
inline constexpr char kXattrNtfsEa[] = "system.ntfs_ea";
inline constexpr char kXattrAclAccess[] = "system.posix_acl_access";
inline constexpr char kXattrAclDefault[] = "system.posix_acl_default";
inline constexpr char kXattrUserPrefix[] = "user.";

// Windows FILETIME (100 ns units since 1601-01-01 UTC) and back.
uint64_t TimespecToFiletime(const timespec &ts);
timespec FiletimeToTimespec(uint64_t ft);

struct WinTimes {
  timespec creation{};
  timespec lastAccess{};
  timespec lastWrite{};
};

// What kind of object a directory entry is.
enum class EntryKind : uint8_t { kFile, kDirectory, kSymlink, kSpecial };

// What a Windows directory listing reports for one entry.
struct FileFacts {
  EntryKind kind = EntryKind::kFile;
  uint32_t attributes = 0;
  WinTimes times;
  uint64_t size = 0;
  uint64_t allocated = 0;  // bytes on disk (the "compressed size")
  std::string shortName;   // empty when the volume keeps none
  mode_t mode = 0;         // st_mode, type bits included
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t dev = 0;   // the volume it lives on
  dev_t rdev = 0;  // a device's number
};

// Raw extended attributes. The *At forms name the entry inside a directory
// descriptor without following a final symlink, so a path of any depth
// works.
bool XattrGet(int fd, const char *attr, std::vector<uint8_t> *value);
bool XattrGetAt(int dirFd, std::string_view name, const char *attr,
                std::vector<uint8_t> *value);
bool XattrSet(int fd, const char *attr, std::span<const uint8_t> value, int flags = 0);
bool XattrSetAt(int dirFd, std::string_view name, const char *attr,
                std::span<const uint8_t> value);
bool XattrRemove(int fd, const char *attr);  // a missing attribute is not an error
bool XattrList(int fd, std::vector<std::string> *names);

// True when fd lives on an NTFS volume (ntfs-3g answers for its attributes).
bool IsNtfsFile(int fd);

// The listing facts of name in dirFd. ntfs: the directory is on NTFS.
bool ReadFileFactsAt(int dirFd, std::string_view name, bool ntfs, FileFacts *facts);

// Attributes of an open file (NTFS: as stored; elsewhere worked out).
bool ReadAttributes(int fd, bool ntfs, uint32_t *attributes);
// Stores attributes where the volume keeps them; elsewhere there is nothing
// to store and this succeeds.
bool WriteAttributes(int fd, bool ntfs, uint32_t attributes);

// Short name of an open file ("" when it has none or the volume keeps none).
bool ReadShortName(int fd, bool ntfs, std::string *shortName);
// Sets the short name (NTFS only; elsewhere fails with kErrNotSupported).
bool WriteShortName(int fd, bool ntfs, const std::string &shortName);

// Sets creation (NTFS only), last-access and last-write times. A symlink is
// set through its directory (fd < 0, dirFd and name given).
bool WriteTimes(int fd, bool ntfs, const WinTimes &times);
bool WriteTimesAt(int dirFd, std::string_view name, bool ntfs, const WinTimes &times);

// The security of a file: a Windows descriptor where the volume keeps one,
// and always the owner, mode and POSIX ACLs the host shows.
struct SecurityInfo {
  std::vector<uint8_t> ntfsAcl;  // self-relative Windows descriptor; empty off NTFS
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission, set-id and sticky bits
  bool hasAclAccess = false;
  bool hasAclDefault = false;
  std::vector<uint8_t> aclAccess;
  std::vector<uint8_t> aclDefault;
};

bool ReadSecurity(int fd, bool ntfs, SecurityInfo *info, bool isDirectory = true);
// True when the directory passes a default ACL on to what is created in it.
bool HasDefaultAcl(int dirFd);
// Applies security to a newly created file or directory. modeExtra is or-ed
// into the mode (a directory stays writable for its owner while it fills).
// Owner changes that the process may not make, and ACLs that the volume can't
// hold, are left as the volume decides, as a copy to a volume without security
// gets the volume's own.
// inherited: the new file may have inherited ACLs from its folder (a
// folder without a default ACL passes none on).
bool ApplySecurity(int fd, bool ntfs, bool isDirectory, const SecurityInfo &info,
                   mode_t modeExtra = 0, bool inherited = true);
// Mode and access ACL of a file that already has its owner (off NTFS), for
// a file kept writable while it filled. The owner is not set again: a change
// of owner drops the file capabilities its attributes gave it.
bool ApplyPermissions(int fd, const SecurityInfo &info);
// Owner and mode of an entry that can't be opened (symlink, device, fifo).
bool ApplySecurityAt(int dirFd, std::string_view name, const SecurityInfo &info,
                     bool isSymlink);

// "/proc/self/fd/<dirFd>/<name>": a name inside a directory descriptor for
// calls that take only paths.
std::string ProcFdPath(int dirFd, std::string_view name);

}  // namespace plat
