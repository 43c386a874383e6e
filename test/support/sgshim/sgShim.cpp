// An LD_PRELOAD shim that makes chosen file names act as SCSI generic
// devices (/dev/sg*) answered by the device-emulation library, so that
// independent SCSI initiators (the sg3-utils programs) can drive an
// emulated disk.
//
//   RVX_SGSHIM_LIB      the built library (loaded with dlopen)
//   RVX_SGSHIM_DEVICES  node=disk|kind|flags[;node=disk|kind|flags...]
//
// A node is any path; stat says it is a character device of the SCSI
// generic major, open opens the disk (OpenDevice), close closes it, and
// the ioctls SG_GET_VERSION_NUM, SG_SET/GET_RESERVED_SIZE and SG_IO (v3)
// are answered. After CHECK CONDITION the shim fetches the sense with
// REQUEST SENSE, as the kernel's auto-sense would. Every other name and fd
// goes to the C library untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/rvxscsilib/rvxScsiLib.h"

namespace {

// Every node reports this major number in stat. stat sets the minor number to the node's index in
// RVX_SGSHIM_DEVICES, and fstat always sets it to 0.
constexpr unsigned kSgMajor = 21;

struct ShimNode {
  std::string node, disk;
  int kind = 0;
  int flags = 0;
};

// One entry per fd opened on a node. reserved and timeout are only stored and reported back
// through the matching ioctls; SG_IO uses neither.
struct ShimOpen {
  RvxScsiLibHandle *handle = nullptr;
  uint32_t reserved = 65536;
  int timeout = 60000;
};

// A recursive mutex, because a locked shim path may call back into the shim's own intercepted
// functions.
std::recursive_mutex &ShimMutex() {
  static std::recursive_mutex m;
  return m;
}

// The list is parsed once, on first use, so later changes to the environment are ignored. For
// example, "/dev/sg9=d.img|2|0x10" gives node /dev/sg9, disk d.img, kind 2 and flags 16, since
// strtol with base 0 accepts hex. Items without '=' are skipped, including empty items from ";;"
// or a trailing ';'.
std::vector<ShimNode> &ShimNodes() {
  static std::vector<ShimNode> nodes = [] {
    std::vector<ShimNode> out;
    const char *spec = getenv("RVX_SGSHIM_DEVICES");
    std::string s = spec ? spec : "";
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find(';', pos);
      if (end == std::string::npos) end = s.size();
      std::string item = s.substr(pos, end - pos);
      pos = end + 1;
      size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      ShimNode n;
      n.node = item.substr(0, eq);
      std::string rest = item.substr(eq + 1);
      size_t b1 = rest.find('|');
      n.disk = rest.substr(0, b1);
      if (b1 != std::string::npos) {
        size_t b2 = rest.find('|', b1 + 1);
        // When there is no second '|', b2 is npos and substr runs to the end of the string, so
        // "n=d|3" gives kind 3 and flags 0.
        n.kind = atoi(rest.substr(b1 + 1, b2 - b1 - 1).c_str());
        if (b2 != std::string::npos) n.flags = static_cast<int>(strtol(rest.c_str() + b2 + 1, nullptr, 0));
      }
      out.push_back(n);
    }
    return out;
  }();
  return nodes;
}

std::map<int, ShimOpen> &ShimOpens() {
  static std::map<int, ShimOpen> opens;
  return opens;
}

// Matching is exact string equality, so another spelling of the same path goes to the C library.
// With duplicate nodes, the first one wins.
int ShimNodeIndex(const char *path) {
  if (path == nullptr) return -1;
  std::vector<ShimNode> &nodes = ShimNodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].node == path) return static_cast<int>(i);
  }
  return -1;
}

// RTLD_NEXT finds the next definition after this shim, normally the C library's. The lookup is
// repeated on every call.
template <typename F>
F ShimReal(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool &ShimLoaded() {
  static bool loaded = false;
  return loaded;
}

// The library is loaded and Init(1) is called at most once. If loading fails, one message is
// printed and nullptr is returned from then on, so every later open of a node fails with ENODEV.
const RvxScsiLibInterface *ShimApi() {
  static const RvxScsiLibInterface *api = [] () -> const RvxScsiLibInterface * {
    const char *lib = getenv("RVX_SGSHIM_LIB");
    void *h = lib ? dlopen(lib, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (h == nullptr) {
      fprintf(stderr, "sgshim: cannot load %s: %s\n", lib ? lib : "(RVX_SGSHIM_LIB unset)",
              dlerror());
      return nullptr;
    }
    auto get = reinterpret_cast<const RvxScsiLibInterface *(*)()>(
        dlsym(h, "RvxScsiLib_GetInterface"));
    const RvxScsiLibInterface *a = get ? get() : nullptr;
    if (a != nullptr) a->Init(1);
    // The exit destructor reads this flag, so that it never loads the library just to shut it
    // down.
    ShimLoaded() = a != nullptr;
    return a;
  }();
  return api;
}

void ShimFakeStat(int index, struct stat *st) {
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(kSgMajor, static_cast<unsigned>(index));
  st->st_nlink = 1;
  st->st_blksize = 4096;
}

int ShimOpenNode(int index) {
  const RvxScsiLibInterface *api = ShimApi();
  if (api == nullptr) {
    errno = ENODEV;
    return -1;
  }
  // A memfd provides a real descriptor number the kernel will not hand out elsewhere while it is
  // open, so it can key ShimOpens. MFD_CLOEXEC keeps the emulated device out of exec'd programs.
  int fd = memfd_create("rvxsg", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const ShimNode &n = ShimNodes()[index];
  ShimOpen o;
  if (api->OpenDevice(n.disk.c_str(), n.kind, static_cast<uint8_t>(n.flags), &o.handle) != 0) {
    fprintf(stderr, "sgshim: %s\n", api->GetLastErrorText());
    // The real close releases the memfd. No map entry exists yet, so there is nothing of the
    // shim's own to undo.
    ShimReal<int (*)(int)>("close")(fd);
    errno = EIO;
    return -1;
  }
  ShimOpens()[fd] = o;
  return fd;
}

// Runs one v3 SG_IO request synchronously and returns 0 even on CHECK CONDITION; as with the sg
// driver, the outcome is reported in the header. Requests not tagged 'S' fail with ENOSYS, and
// scatter lists fail with EINVAL.
int ShimSgIo(ShimOpen &o, sg_io_hdr_t *hdr) {
  const RvxScsiLibInterface *api = ShimApi();
  if (hdr->interface_id != 'S') {
    errno = ENOSYS;
    return -1;
  }
  if (hdr->iovec_count != 0) {
    errno = EINVAL;
    return -1;
  }
  uint8_t status = 0;
  uint32_t ioLen = 0;
  // With SG_DXFER_NONE no buffer is passed and the length is 0, whatever dxfer_len says.
  void *buf = hdr->dxfer_direction == SG_DXFER_NONE ? nullptr : hdr->dxferp;
  uint32_t len = buf ? hdr->dxfer_len : 0;
  api->ExecuteCdb(o.handle, hdr->cmdp, hdr->cmd_len, buf, len, &status, &ioLen);
  hdr->status = status;
  // For example, CHECK CONDITION (status 0x02) gives masked_status 0x01.
  hdr->masked_status = static_cast<unsigned char>((status >> 1) & 0x7F);
  hdr->host_status = 0;
  hdr->driver_status = 0;
  hdr->msg_status = 0;
  // For example, dxfer_len 512 with 36 bytes moved gives resid 476. With SG_DXFER_NONE nothing
  // moves, so resid equals dxfer_len.
  hdr->resid = static_cast<int>(hdr->dxfer_len - ioLen);
  hdr->sb_len_wr = 0;
  hdr->duration = 0;
  hdr->info = 0;
  if (status == 2) {
    uint8_t sense[252] = {};
    // A six-byte REQUEST SENSE (opcode 0x03) with an allocation length of 252 in byte 4. Its own
    // status is not checked.
    uint8_t cdb[6] = {0x03, 0, 0, 0, 252, 0};
    uint8_t st2 = 0;
    uint32_t got = 0;
    api->ExecuteCdb(o.handle, cdb, sizeof cdb, sense, sizeof sense, &st2, &got);
    // The copy is capped at the caller's mx_sb_len: 18 sense bytes into a 32-byte buffer copies
    // 18. Because n never exceeds an unsigned char value, the cast at the next-but-one line keeps
    // it exact.
    uint32_t n = got < hdr->mx_sb_len ? got : hdr->mx_sb_len;
    if (hdr->sbp != nullptr && n > 0) memcpy(hdr->sbp, sense, n);
    hdr->sb_len_wr = static_cast<unsigned char>(n);
    hdr->driver_status = 0x08;  // DRIVER_SENSE
    hdr->info |= SG_INFO_CHECK;
  }
  return 0;
}

// Only the node path is opened under the lock. Any other path goes to the real function named by
// realName, with the mode passed through.
int ShimOpenCommon(const char *path, int flags, mode_t mode, const char *realName) {
  int index = ShimNodeIndex(path);
  if (index >= 0) {
    std::lock_guard<std::recursive_mutex> lock(ShimMutex());
    return ShimOpenNode(index);
  }
  return ShimReal<int (*)(const char *, int, ...)>(realName)(path, flags, mode);
}

// The mode argument exists only with O_CREAT or O_TMPFILE, so it is read only then. It is read as
// int because variadic arguments undergo integer promotion.
mode_t ShimMode(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = ShimMode(flags, ap);
  va_end(ap);
  return ShimOpenCommon(path, flags, m, "open");
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = ShimMode(flags, ap);
  va_end(ap);
  return ShimOpenCommon(path, flags, m, "open64");
}

// Fortified callers reach these two-argument entry points. They carry no mode, so 0 is passed on
// to the real open or open64.
int __open_2(const char *path, int flags) { return ShimOpenCommon(path, flags, 0, "open"); }
int __open64_2(const char *path, int flags) { return ShimOpenCommon(path, flags, 0, "open64"); }

// The entry is erased before CloseDevice, so a failing close still forgets the fd. Either way the
// real close runs afterwards, outside the lock, and its result is what is returned.
int close(int fd) {
  {
    std::lock_guard<std::recursive_mutex> lock(ShimMutex());
    auto it = ShimOpens().find(fd);
    if (it != ShimOpens().end()) {
      RvxScsiLibHandle *h = it->second.handle;
      ShimOpens().erase(it);
      if (ShimApi()->CloseDevice(&h) != 0) {
        fprintf(stderr, "sgshim: %s\n", ShimApi()->GetLastErrorText());
      }
    }
  }
  return ShimReal<int (*)(int)>("close")(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  // The third argument is always read as a pointer; for fds the shim does not own, it is passed on
  // unchanged.
  void *arg = va_arg(ap, void *);
  va_end(ap);
  {
    std::lock_guard<std::recursive_mutex> lock(ShimMutex());
    auto it = ShimOpens().find(fd);
    if (it != ShimOpens().end()) {
      ShimOpen &o = it->second;
      // Requests the emulated device does not answer fail with ENOTTY instead of reaching the
      // memfd.
      switch (request) {
        // The version number is written through arg.
        case SG_GET_VERSION_NUM: *static_cast<int *>(arg) = 30536; return 0;
        case SG_SET_RESERVED_SIZE: o.reserved = static_cast<uint32_t>(*static_cast<int *>(arg)); return 0;
        case SG_GET_RESERVED_SIZE: *static_cast<int *>(arg) = static_cast<int>(o.reserved); return 0;
        case SG_SET_TIMEOUT: o.timeout = *static_cast<int *>(arg); return 0;
        // The timeout is the return value, not written through arg.
        case SG_GET_TIMEOUT: return o.timeout;
        case SG_EMULATED_HOST: *static_cast<int *>(arg) = 0; return 0;
        case SG_SET_COMMAND_Q: return 0;
        case SG_GET_SCSI_ID: memset(arg, 0, sizeof(struct sg_scsi_id)); return 0;
        case SG_IO: return ShimSgIo(o, static_cast<sg_io_hdr_t *>(arg));
        default: errno = ENOTTY; return -1;
      }
    }
  }
  return ShimReal<int (*)(int, unsigned long, void *)>("ioctl")(fd, request, arg);
}

// Only mode, rdev, nlink and blksize are filled; the rest of the caller's struct is zeroed. lstat
// is faked as well, so a node never looks like a symbolic link. #name looks up the real function
// of the same name.
#define SHIM_STAT(name, type)                                                   \
  int name(const char *path, struct type *st) {                                 \
    int index = ShimNodeIndex(path);                                            \
    if (index >= 0) {                                                           \
      struct stat s;                                                            \
      ShimFakeStat(index, &s);                                                  \
      memset(st, 0, sizeof *st);                                                \
      st->st_mode = s.st_mode;                                                  \
      st->st_rdev = s.st_rdev;                                                  \
      st->st_nlink = s.st_nlink;                                                \
      st->st_blksize = s.st_blksize;                                            \
      return 0;                                                                 \
    }                                                                           \
    return ShimReal<int (*)(const char *, struct type *)>(#name)(path, st);     \
  }
SHIM_STAT(stat, stat)
SHIM_STAT(stat64, stat64)
SHIM_STAT(lstat, stat)
SHIM_STAT(lstat64, stat64)

#define SHIM_FSTAT(name, type)                                                  \
  int name(int fd, struct type *st) {                                           \
    {                                                                           \
      std::lock_guard<std::recursive_mutex> lock(ShimMutex());                  \
      if (ShimOpens().count(fd)) {                                              \
        memset(st, 0, sizeof *st);                                              \
        st->st_mode = S_IFCHR | 0660;                                           \
        st->st_rdev = makedev(kSgMajor, 0);                                     \
        st->st_nlink = 1;                                                       \
        return 0;                                                               \
      }                                                                         \
    }                                                                           \
    return ShimReal<int (*)(int, struct type *)>(#name)(fd, st);                \
  }
SHIM_FSTAT(fstat, stat)
SHIM_FSTAT(fstat64, stat64)

}  // extern "C"

// Devices left open when the program ends are closed, so their disks are
// flushed and their redo-log actions carried out.
__attribute__((destructor)) static void ShimAtExit() {
  std::lock_guard<std::recursive_mutex> lock(ShimMutex());
  // Programs that never opened a node never loaded the library.
  if (!ShimLoaded()) return;
  const RvxScsiLibInterface *api = ShimApi();
  // Each device still open is closed before Exit is called. The memfds are left open as the
  // process ends.
  for (auto &kv : ShimOpens()) api->CloseDevice(&kv.second.handle);
  ShimOpens().clear();
  api->Exit();
}
