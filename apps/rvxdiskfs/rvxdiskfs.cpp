// rvxdiskfs: shows a disk that the disk library opens (a virtual disk file
// or "<device>@host:port") as a folder holding the whole disk ("disk") and
// one file per partition ("p<n>", numbered as the importer engine numbers
// them), so that file-system drivers can mount the partitions.
//
//   rvxdiskfs [--read-only] [--no-write-through] [--parent PID] DISK FOLDER
//
// It ends with its parent (the mount service), and re-reads the partition
// table after writes to it.
//
// With --no-write-through a writable disk's files go through the host's
// page cache and its grain tables are written back together rather than at
// each write; fsync, the close of a file and the unmount make everything
// written so far durable, so a step that closes or syncs what it wrote
// (mkntfs, ntfs-3g's unmount) leaves it on disk for the next.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/nbdClient/nbdClient.h"
#include "platform/engine/disks/disks.h"
#include "lib/public/sector.h"

namespace {


// The disk library's handle takes one call at a time: its grain tables and
// request records are shared by every request, so transfers hold io (the
// kernel still queues several requests, and merges and reads ahead for the
// partition files). What the folder shows (names, sizes, attributes) is
// kept apart under table and never waits on the disk: a read of a source
// computer that does not answer waits for it, and a program that only
// looks at the folder (stat, a mounted-check that resolves a partition
// file's name) must not wait with it. The lock order is io, then table.
struct DiskFs {
  std::mutex io;
  std::mutex table;
  DiskLibHandle *disk = nullptr;
  uint64_t sectors = 0;
  bool readOnly = false;
  bool unsynced = false;  // written since the last sync (under io)
  bool writeBack = false;  // writable without write-through
  // Under table: the partitions as last read, and the sectors holding the
  // tables (sector 0, extended tables).
  std::vector<engine::DisksPartition> partitions;
  std::vector<uint64_t> tableSectors;
  long heads = 255, sectorsPerTrack = 63;
};

DiskFs gFs;

constexpr const char *kDiskFsDisk = "/disk";

// How long the kernel keeps a file's attributes (see main).
constexpr const char *kDiskFsAttrSeconds = "1";

// How long a source computer that went away (restarting, off the network)
// is waited for before the reads of its disk fail: as long as a silent one
// is (the client's read time-out). Whoever mounted the disk may give up
// sooner by ending this helper.
constexpr uint32_t kDiskFsSourcePatienceSeconds = 600;

// Largest request the kernel sends (it caps it at its own limit).
constexpr unsigned kDiskFsMaxRequest = 1u << 20;

bool DiskFsReadSectors(uint64_t s, uint32_t n, void *buf) {
  return DiskLib_IsSuccess(DiskLib_Read(gFs.disk, s, n, buf, nullptr, nullptr));
}

// Reads the partition tables again, at the start and after a write into
// them. Called with io held.
void DiskFsRefresh() {
  engine::DisksTable table;
  std::vector<engine::DisksPartition> partitions;
  std::vector<uint64_t> tableSectors = {0};
  const bool read = engine::Disks_ReadTable(DiskFsReadSectors, gFs.sectors, &table);
  if (read) {
    partitions = table.partitions;
    for (const auto &p : table.partitions)
      if (p.logical) tableSectors.push_back(p.start > 63 ? p.start - 63 : 0);
    if (table.hasExtended) tableSectors.push_back(table.extStart);
  }
  std::lock_guard lock(gFs.table);
  gFs.partitions = std::move(partitions);
  gFs.tableSectors = std::move(tableSectors);
  if (read) {
    gFs.heads = table.heads;
    gFs.sectorsPerTrack = table.sectors;
  }
}

std::string DiskFsPartitionName(const engine::DisksPartition &p) { return "/p" + std::to_string(p.number); }

// The byte range of a name: the whole disk or a partition. False when none.
// Called with table held.
bool DiskFsRange(const char *path, uint64_t *start, uint64_t *len) {
  if (strcmp(path, kDiskFsDisk) == 0) {
    *start = 0;
    *len = gFs.sectors * kDiskSectorSize;
    return true;
  }
  if (path[0] != '/' || path[1] != 'p') return false;
  char *end = nullptr;
  long n = strtol(path + 2, &end, 10);
  if (end == path + 2 || *end != '\0') return false;
  for (const auto &p : gFs.partitions)
    if (p.number == n) {
      *start = p.start * kDiskSectorSize;
      *len = p.len * kDiskSectorSize;
      return true;
    }
  return false;
}

int DiskFsGetattr(const char *path, struct stat *st, struct fuse_file_info *) {
  std::lock_guard lock(gFs.table);
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0700;
    st->st_nlink = 2;
    return 0;
  }
  uint64_t start = 0, len = 0;
  if (!DiskFsRange(path, &start, &len)) return -ENOENT;
  st->st_mode = S_IFREG | (gFs.readOnly ? 0400 : 0600);
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(len);
  st->st_blksize = 4096;
  st->st_blocks = static_cast<blkcnt_t>(len / 512);
  return 0;
}

int DiskFsReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
                  enum fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  std::lock_guard lock(gFs.table);
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "disk", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto &p : gFs.partitions)
    fill(buf, ("p" + std::to_string(p.number)).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int DiskFsOpen(const char *path, struct fuse_file_info *fi) {
  std::lock_guard lock(gFs.table);
  uint64_t start = 0, len = 0;
  if (!DiskFsRange(path, &start, &len)) return -ENOENT;
  if (gFs.readOnly && (fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  // The engine reads the tables and boot sectors through the disk file
  // while partition files are written: it goes around the page cache, so
  // it always sees the disk as it stands. Partition files are cached (read
  // ahead, writes merged); their pages go when the disk file writes under
  // them (DiskFsInvalidate) and at each open.
  fi->direct_io = strcmp(path, kDiskFsDisk) == 0;
  fi->fh = (fi->flags & O_ACCMODE) != O_RDONLY;  // the close of a writer syncs
  return 0;
}

// Around a write through the disk file: cached pages of the partition files
// it writes under are written back before it (so they cannot land on it
// later) and dropped after it. A write into the partition tables drops
// every partition file's kept attributes too (with its pages), as their
// sizes may have changed: then the names in before (the partitions before
// the write) go too. Called without io, as the kernel needs requests of
// those files served meanwhile.
void DiskFsInvalidate(uint64_t first, uint64_t last, bool allPartitions = false,
                      std::vector<std::string> before = {}) {
  std::vector<std::string> stale = std::move(before);
  {
    std::lock_guard lock(gFs.table);
    for (const auto &p : gFs.partitions)
      if (allPartitions || (p.start < last && p.start + p.len > first))
        stale.push_back(DiskFsPartitionName(p));
  }
  fuse_context *context = fuse_get_context();
  if (context == nullptr || context->fuse == nullptr) return;
  for (const auto &name : stale) fuse_invalidate_path(context->fuse, name.c_str());
}

// Reads or writes [off, off + size) of the disk through whole sectors.
int DiskFsTransfer(const char *path, char *buf, size_t size, off_t offArg, bool write) {
  const bool underPartitions = write && strcmp(path, kDiskFsDisk) == 0;
  if (underPartitions) {
    DiskFsInvalidate(static_cast<uint64_t>(offArg) / kDiskSectorSize,
                     (static_cast<uint64_t>(offArg) + size + kDiskSectorSize - 1) / kDiskSectorSize);
  }
  uint64_t first = 0, last = 0;
  bool tableWritten = false;
  std::vector<std::string> before;  // the partitions' names before a write into the tables
  {
    std::lock_guard lock(gFs.io);
    uint64_t start = 0, len = 0;
    {
      std::lock_guard tableLock(gFs.table);
      if (!DiskFsRange(path, &start, &len)) return -ENOENT;
    }
    uint64_t off = static_cast<uint64_t>(offArg);
    if (off >= len) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, len - off));
    uint64_t abs = start + off;
    first = abs / kDiskSectorSize;
    last = (abs + size + kDiskSectorSize - 1) / kDiskSectorSize;
    bool aligned = abs % kDiskSectorSize == 0 && size % kDiskSectorSize == 0;
    if (!write && aligned) {
      // Whole sectors land in the kernel's buffer as they are.
      if (!DiskLib_IsSuccess(DiskLib_Read(gFs.disk, first, last - first, buf, nullptr, nullptr))) return -EIO;
      return static_cast<int>(size);
    }
    std::unique_ptr<char[]> bounce(new char[(last - first) * kDiskSectorSize]);
    if (!write || !aligned) {
      if (!DiskLib_IsSuccess(DiskLib_Read(gFs.disk, first, last - first, bounce.get(), nullptr, nullptr))) return -EIO;
    }
    if (!write) {
      memcpy(buf, bounce.get() + (abs - first * kDiskSectorSize), size);
      return static_cast<int>(size);
    }
    memcpy(bounce.get() + (abs - first * kDiskSectorSize), buf, size);
    if (!DiskLib_IsSuccess(DiskLib_Write(gFs.disk, first, last - first, bounce.get(), nullptr, nullptr))) return -EIO;
    gFs.unsynced = true;
    {
      // Only io writes the tables, and io is held: they stand as read.
      std::lock_guard tableLock(gFs.table);
      for (uint64_t t : gFs.tableSectors)
        if (t >= first && t < last) tableWritten = true;
      if (tableWritten)
        for (const auto &p : gFs.partitions) before.push_back(DiskFsPartitionName(p));
    }
    if (tableWritten) DiskFsRefresh();
  }
  if (tableWritten) {
    DiskFsInvalidate(first, last, true, std::move(before));
  } else if (underPartitions) {
    DiskFsInvalidate(first, last);
  }
  return static_cast<int>(size);
}

int DiskFsRead(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *) {
  return DiskFsTransfer(path, buf, size, off, false);
}

int DiskFsWrite(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *) {
  if (gFs.readOnly) return -EROFS;
  return DiskFsTransfer(path, const_cast<char *>(buf), size, off, true);
}

// Everything written so far reaches stable storage: the disk library's
// held-back grain tables and the extent files.
int DiskFsSync() {
  std::lock_guard lock(gFs.io);
  if (gFs.readOnly || !gFs.unsynced) return 0;
  if (!DiskLib_IsSuccess(DiskLib_Sync(gFs.disk))) return -EIO;
  gFs.unsynced = false;
  return 0;
}

int DiskFsFsync(const char *, int, struct fuse_file_info *) { return DiskFsSync(); }

// A close of a writer: what it wrote is durable when close returns.
int DiskFsFlush(const char *, struct fuse_file_info *fi) { return fi->fh != 0 ? DiskFsSync() : 0; }

int DiskFsRelease(const char *, struct fuse_file_info *fi) { return fi->fh != 0 ? DiskFsSync() : 0; }

void *DiskFsInit(struct fuse_conn_info *conn, struct fuse_config *) {
  conn->max_write = kDiskFsMaxRequest;
  conn->max_read = kDiskFsMaxRequest;  // as the max_read mount option says
  conn->max_readahead = kDiskFsMaxRequest;
  // A file system driver on a partition file writes a few sectors at a
  // time (records, bitmaps, then the data): the kernel keeps them and
  // writes them back joined, in the background. fsync and close still
  // wait for every one of them (then DiskFsSync), so the steps' durability
  // points hold. A disk opened with write-through has each write in the
  // file when it is acknowledged, as before.
  if (gFs.writeBack && (conn->capable & FUSE_CAP_WRITEBACK_CACHE) != 0) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  return nullptr;
}

// The kernel's cached writes bring their times; the files have none to keep.
int DiskFsUtimens(const char *path, const struct timespec[2], struct fuse_file_info *) {
  std::lock_guard lock(gFs.table);
  uint64_t start = 0, len = 0;
  return DiskFsRange(path, &start, &len) ? 0 : -ENOENT;
}

// The unmount.
void DiskFsDestroy(void *) { DiskFsSync(); }

// A partition file tells where it lies and the disk's geometry, so that a
// formatter given the file writes them into the new boot sector.
constexpr const char *kDiskFsAttrs[] = {"user.partition.start", "user.partition.heads", "user.partition.sectors"};

int DiskFsGetxattr(const char *path, const char *name, char *value, size_t size) {
  std::lock_guard lock(gFs.table);
  if (strcmp(path, "/") == 0) return -ENODATA;  // the folder has none (ls -l asks)
  uint64_t start = 0, len = 0;
  if (!DiskFsRange(path, &start, &len)) return -ENOENT;
  if (strcmp(path, kDiskFsDisk) == 0) return -ENODATA;
  std::string text;
  if (strcmp(name, kDiskFsAttrs[0]) == 0) {
    text = std::to_string(start / kDiskSectorSize);
  } else if (strcmp(name, kDiskFsAttrs[1]) == 0) {
    text = std::to_string(gFs.heads);
  } else if (strcmp(name, kDiskFsAttrs[2]) == 0) {
    text = std::to_string(gFs.sectorsPerTrack);
  } else {
    return -ENODATA;
  }
  if (size == 0) return static_cast<int>(text.size());
  if (size < text.size()) return -ERANGE;
  memcpy(value, text.data(), text.size());
  return static_cast<int>(text.size());
}

int DiskFsListxattr(const char *path, char *list, size_t size) {
  std::lock_guard lock(gFs.table);
  if (strcmp(path, "/") == 0) return 0;
  uint64_t start = 0, len = 0;
  if (!DiskFsRange(path, &start, &len)) return -ENOENT;
  if (strcmp(path, kDiskFsDisk) == 0) return 0;
  std::string names;
  for (const char *n : kDiskFsAttrs) names.append(n, strlen(n) + 1);
  if (size == 0) return static_cast<int>(names.size());
  if (size < names.size()) return -ERANGE;
  memcpy(list, names.data(), names.size());
  return static_cast<int>(names.size());
}

// The kernel asks a FUSE file for its "security.capability" attribute
// before every write into its cache, to drop the capabilities a written
// file loses, unless the file system says that it drops them itself
// (FUSE_HANDLE_KILLPRIV_V2): then it asks once and remembers the answer
// until the file's attributes are next fetched. That question is a round
// trip for each write of a file-system driver on a partition file, and
// costs more than the write. These files carry no capabilities, set-user
// or set-group bits, so there is nothing to drop and the flag is true of
// them; the FUSE library of this host predates it, so the helper adds it to
// the library's INIT answer (when the kernel offered it) on its way out.
std::atomic<uint64_t> gInitUnique{0};  // the INIT request's number, 0 when none is pending
std::atomic<bool> gKillPrivOffered{false};

ssize_t DiskFsDeviceRead(int fd, void *buf, size_t len, void *) {
  ssize_t n = read(fd, buf, len);
  if (n >= static_cast<ssize_t>(sizeof(fuse_in_header) + offsetof(fuse_init_in, flags) + sizeof(uint32_t))) {
    const auto *in = static_cast<const fuse_in_header *>(buf);
    if (in->opcode == FUSE_INIT) {
      const auto *init = reinterpret_cast<const fuse_init_in *>(in + 1);
      gKillPrivOffered = (init->flags & FUSE_HANDLE_KILLPRIV_V2) != 0;
      gInitUnique = in->unique;
    }
  }
  return n;
}

ssize_t DiskFsDeviceWritev(int fd, struct iovec *iov, int count, void *) {
  const uint64_t init = gInitUnique.load();
  if (init != 0 && count >= 2 && iov[0].iov_len >= sizeof(fuse_out_header) &&
      static_cast<const fuse_out_header *>(iov[0].iov_base)->unique == init) {
    gInitUnique = 0;
    // The library sends the answer's words as the second piece, after the
    // header.
    if (static_cast<const fuse_out_header *>(iov[0].iov_base)->error == 0 && gKillPrivOffered &&
        iov[1].iov_len >= offsetof(fuse_init_out, flags) + sizeof(uint32_t)) {
      auto *out = static_cast<fuse_init_out *>(iov[1].iov_base);
      out->flags |= FUSE_HANDLE_KILLPRIV_V2;
    }
  }
  return writev(fd, iov, count);
}

// Ends this process (as SIGTERM does) once the process parent has ended.
// The whole process is watched, not the thread that started this one: the
// mount service may start a disk from a thread that ends long before the
// disk is let go.
void DiskFsEndWithParent(pid_t parent) {
  std::thread([parent] {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      close(fd);
    } else {
      while (getppid() == parent) sleep(1);
    }
    kill(getpid(), SIGTERM);
  }).detach();
}

int Usage() {
  fprintf(stderr, "usage: rvxdiskfs [--read-only] [--no-write-through] [--parent PID] DISK FOLDER\n");
  return 2;
}

// A name relative to the starting folder made absolute (as it stands when
// it cannot be resolved).
std::string DiskFsAbsolute(const std::string &name) {
  char resolved[PATH_MAX];
  if (!name.empty() && name[0] != '/' && realpath(name.c_str(), resolved) != nullptr) return resolved;
  return name;
}

}  // namespace

int main(int argc, char **argv) {
  bool writeThrough = true;
  long parent = 0;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--read-only") {
      gFs.readOnly = true;
    } else if (a == "--no-write-through") {
      writeThrough = false;
    } else if (a == "--parent" && i + 1 < argc) {
      parent = strtol(argv[++i], nullptr, 10);
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2) return Usage();
  // End with the mount service: whatever ends it, the disk goes away too.
  if (parent == 0) parent = getppid();
  if (getppid() != parent) return 1;
  DiskFsEndWithParent(static_cast<pid_t>(parent));
  if (!DiskLib_Init()) {
    fprintf(stderr, "rvxdiskfs: the disk library cannot start\n");
    return 1;
  }
  // The kernel reads ahead in the files' page cache, in large requests; the
  // data cache's own read-ahead on a remote disk would only add small reads,
  // each waiting for its answer, behind them.
  DiskLib_SetDataCacheReadAhead(0);
  // A file system reading the disk cannot take failed reads and carry on
  // intact: a source computer that stops answering is waited for instead.
  NBD_SetReconnectPatience(kDiskFsSourcePatienceSeconds);
  DiskLibOpenFlags flags = 0;
  if (gFs.readOnly) flags |= DISKLIB_OPEN_READ_ONLY;
  if (writeThrough && !gFs.readOnly) flags |= DISKLIB_OPEN_WRITE_THROUGH;
  // Without write-through the files go through the page cache ("Simple"):
  // durability comes from the syncs at fsync, close and unmount.
  gFs.writeBack = !writeThrough && !gFs.readOnly;
  if (gFs.writeBack) flags |= DISKLIB_OPEN_BUFFERED;
  // The library opens the disk's files again by the name it was given (its
  // descriptor at the first write), after the helper has left its starting
  // folder for "/" (so that it keeps no folder busy): a relative name is
  // made absolute, or those writes would fail.
  // The same for the folder, which is unmounted by its name at the end.
  const std::string diskName = DiskFsAbsolute(rest[0]), folder = DiskFsAbsolute(rest[1]);
  DiskLibError err = DiskLib_Open(diskName.c_str(), flags, nullptr, &gFs.disk);
  if (DiskLib_IsFailure(err)) {
    fprintf(stderr, "rvxdiskfs: cannot open the disk: %s\n", DiskLib_Err2Text(err));
    DiskLib_Exit();
    return 1;
  }
  DiskLibInfo *info = nullptr;
  if (DiskLib_IsFailure(DiskLib_GetInfo(gFs.disk, &info))) {
    fprintf(stderr, "rvxdiskfs: cannot read the disk's size\n");
    DiskLib_Close(gFs.disk);
    DiskLib_Exit();
    return 1;
  }
  gFs.sectors = info->capacity;
  DiskLib_FreeInfo(info);
  {
    // The partitions are known before anyone can look at the folder.
    std::lock_guard lock(gFs.io);
    DiskFsRefresh();
  }
  // Grain tables written back at the syncs, joined, rather than one table
  // write per data write.
  if (gFs.writeBack) DiskLib_SetIoMode(gFs.disk, 1);

  struct fuse_operations ops{};
  ops.getattr = DiskFsGetattr;
  ops.readdir = DiskFsReaddir;
  ops.open = DiskFsOpen;
  ops.read = DiskFsRead;
  ops.write = DiskFsWrite;
  ops.fsync = DiskFsFsync;
  ops.flush = DiskFsFlush;
  ops.release = DiskFsRelease;
  ops.init = DiskFsInit;
  ops.destroy = DiskFsDestroy;
  ops.utimens = DiskFsUtimens;
  ops.getxattr = DiskFsGetxattr;
  ops.listxattr = DiskFsListxattr;
  // The kernel keeps a file's attributes for a second: asked at every
  // request instead, each cached read or write would wait for them, and a
  // write then for the file's security attribute too (three round trips
  // for one). Only a write into the partition tables changes them, and that
  // drops them at once (DiskFsInvalidate).
  std::string options = "fsname=rvxdiskfs,subtype=rvxdiskfs,attr_timeout=" + std::string(kDiskFsAttrSeconds) +
                        ",entry_timeout=0,negative_timeout=0,max_read=" + std::to_string(kDiskFsMaxRequest);
  if (gFs.readOnly) options += ",ro";
  std::vector<char *> fuseArgs{argv[0], const_cast<char *>("-o"), options.data()};
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuseArgs.size()), fuseArgs.data());
  int rc = 1;
  if (struct fuse *fuse = fuse_new(&args, &ops, sizeof ops, nullptr)) {
    struct fuse_session *session = fuse_get_session(fuse);
    const fuse_custom_io io{DiskFsDeviceWritev, DiskFsDeviceRead, nullptr, nullptr};
    if (fuse_mount(fuse, folder.c_str()) == 0) {
      if (chdir("/") != 0) perror("rvxdiskfs: chdir /");
      if (fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0 &&
          fuse_set_signal_handlers(session) == 0) {
        rc = fuse_loop_mt(fuse, 0) == 0 ? 0 : 1;
        fuse_remove_signal_handlers(session);
      }
      fuse_unmount(fuse);
    }
    fuse_destroy(fuse);
  }
  fuse_opt_free_args(&args);
  if (DiskLib_IsFailure(DiskLib_Close(gFs.disk))) {
    fprintf(stderr, "rvxdiskfs: the disk was not closed cleanly\n");
    if (rc == 0) rc = 1;
  }
  DiskLib_Exit();
  return rc;
}
