// ferry's run: options, privileges, the stream tools (-s, -a), the copy
// and its summary.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "apps/ferry/ferry.h"
#include "os/backupStream.h"
#include "os/error.h"
#include "os/privileges.h"
#include "os/volume.h"

namespace ferry {

// The run's end as an exit code: one code per kind of failure, so that
// every failure fits in the 8 bits a caller sees.
int FerryExitCode(uint32_t winError) {
  switch (winError) {
    case plat::kErrSuccess: return kExitOk;
    case plat::kErrFileNotFound:
    case plat::kErrPathNotFound:
    case plat::kErrDirectory:
    case plat::kErrBadNetPath:
      return kExitNotFound;
    case plat::kErrAccessDenied:
    case plat::kErrPrivilegeNotHeld:
    case plat::kErrInvalidOwner:
    case plat::kErrNoaccess:
      return kExitAccessDenied;
    case plat::kErrNotEnoughMemory:
    case plat::kErrOutOfMemory:
      return kExitNoMemory;
    case plat::kErrInvalidData:
    case plat::kErrHandleEof:
      return kExitBadData;
    case plat::kErrWriteFault:
    case plat::kErrReadFault:
    case plat::kErrGenFailure:
    case plat::kErrCrc:
    case plat::kErrIoDevice:
    case plat::kErrDiskOperationFailed:
    case plat::kErrNotReady:
      return kExitIoError;
    case plat::kErrSharingViolation:
    case plat::kErrLockViolation:
    case plat::kErrBusy:
      return kExitInUse;
    case plat::kErrFileExists:
    case plat::kErrAlreadyExists:
      return kExitExists;
    case plat::kErrInvalidParameter:
    case plat::kErrInvalidName:
    case plat::kErrFilenameExcedRange:
    case plat::kErrInsufficientBuffer:
    case plat::kErrNotSupported:
      return kExitInvalid;
    case plat::kErrDiskFull:
    case plat::kErrHandleDiskFull:
      return kExitDiskFull;
    default:
      return kExitOther;
  }
}

// The crash-dump writer replaces this with its fault handler.
__attribute__((weak)) void FerryInstallFaultHandler() {}

namespace {

std::string MakeAbsolute(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd;
  std::unique_ptr<char, decltype(&free)> cur(getcwd(nullptr, 0), &free);
  if (cur) cwd = cur.get();
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

// Deep trees keep a descriptor per level open.
void RaiseDescriptorLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

uint32_t EnablePrivilege(const char *name) {
  plat::PrivilegeStep step = plat::PrivilegeStep::kOpenToken;
  uint32_t code = plat::EnablePrivilegeByName(name, &step);
  if (code == 0) return 0;
  static constexpr const char *kWhat[] = {"opening process token", "looking up privilege value",
                                          "adjusting token privileges"};
  return ReportError(kWhat[int(step)], code);
}

// Closes the log at the end of a run that wrote one. A log that lost lines
// (its volume full, say) may lack the summary the caller reads, so a run
// that otherwise succeeded fails with the log's error.
uint32_t CloseRunLog(uint32_t result) {
  uint32_t logError = CloseLog();
  if (logError == 0) return result;
  fputs("Error writing log file!\n", stdout);
  fflush(stdout);
  return result != 0 ? result : logError;
}

// Closes the log on every way out of a run. The normal end closes it
// itself, through CloseRunLog, to learn whether the log lost lines.
class LogCloser {
 public:
  LogCloser() = default;
  LogCloser(const LogCloser &) = delete;
  LogCloser &operator=(const LogCloser &) = delete;
  ~LogCloser() {
    if (armed_) CloseLog();
  }
  uint32_t CloseRun(uint32_t result) {
    armed_ = false;
    return CloseRunLog(result);
  }

 private:
  bool armed_ = true;
};

// A failure that ends the run: the log, when there is one, has its own
// line; standard error gets one too, so a run without -l or -p never fails
// in silence.
int FailRun(const char *what, uint32_t code) {
  fprintf(stderr, "ferry: error %s: %s (%u)\n", what, FormatErrorText(code).c_str(), code);
  return FerryExitCode(code);
}

int UsageError(const char *why, const std::string &arg) {
  fprintf(stderr, "ferry: %s%s\n", why, arg.c_str());
  PrintUsage();
  CloseLog();
  return kExitUsage;
}

// True when dst is src or lies below it. Judged by identity (device and
// inode) of src against each folder on dst's real path up to the root, so
// symbolic links, bind mounts and other names of the folder count too. A
// destination not there yet is judged by its nearest existing folder.
bool DestinationInsideSource(const std::string &src, const std::string &dst) {
  struct stat s {};
  if (stat(src.c_str(), &s) != 0) return false;  // the walk reports it
  std::string path = dst;
  std::string real;
  for (;;) {
    std::unique_ptr<char, decltype(&free)> r(realpath(path.c_str(), nullptr), &free);
    if (r) {
      real = r.get();
      break;
    }
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
      real = "/";
      break;
    }
    path.resize(slash);
  }
  for (;;) {
    struct stat d {};
    if (stat(real.c_str(), &d) == 0 && d.st_dev == s.st_dev && d.st_ino == s.st_ino) return true;
    if (real == "/") return false;
    size_t slash = real.find_last_of('/');
    real.resize(slash == 0 ? 1 : slash);
  }
}

constexpr const char *kStreamIdNames[] = {
    "INVALID",   "DATA",      "EA_DATA",      "SECURITY_DATA", "ALTERNATE_DATA", "LINK",
    "PROPERTY_DATA", "OBJECT_ID", "REPARSE_DATA", "SPARSE_BLOCK", "TXFS_DATA"};

}  // namespace

int DumpStreams(const std::string &file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return int(ReportError("opening file in backup mode", plat::SetLastErrorFromErrno(errno)));
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool ntfs = plat::IsNtfsFile(fd);
  uint32_t attrs = 0;
  plat::ReadAttributes(fd, ntfs, &attrs);
  plat::BackupReader reader(fd, ntfs, true, (attrs & plat::kAttrSparse) != 0);
  int result = 0;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    uint8_t head[plat::kBackupHeaderSize];
    size_t got = 0;
    if (!reader.Read(head, &got)) {
      result = int(ReportLastError("reading stream header"));
      break;
    }
    if (got == 0) break;
    if (got != sizeof head) {
      printf("Error: could not read the entire stream ID header from BackupRead()\n");
      result = plat::kErrInvalidData;
      break;
    }
    plat::BackupStreamHeader h = plat::DecodeBackupHeader(head);
    std::string name = "(None)";
    if (h.nameBytes > 0) {
      std::string raw(h.nameBytes, '\0');
      if (!reader.Read({reinterpret_cast<uint8_t *>(raw.data()), raw.size()}, &got)) {
        result = int(ReportLastError("reading stream name"));
        break;
      }
      if (got != raw.size()) {
        printf("Error reading stream name");
        result = plat::kErrInvalidData;
        break;
      }
      plat::Utf16LeToUtf8(raw, &name);
    }
    const char *idName = h.id <= 10 ? kStreamIdNames[h.id] : "UNKNOWN";
    // the two halves of the 64-bit size are unsigned
    printf("id=%s attr=%u szLo=%u szHi=%u nameSz=%u name=%s\n", idName, h.attributes,
           uint32_t(h.size), uint32_t(h.size >> 32), h.nameBytes, name.c_str());
    if (h.id == plat::kBackupSparseBlock && h.size <= UINT32_MAX) {
      uint64_t left = h.size;
      bool ended = false;
      while (left > 0) {
        size_t want = size_t(std::min<uint64_t>(left, buf.size()));
        if (!reader.Read({buf.data(), want}, &got)) {
          result = int(ReportLastError("reading sparse block"));
          ended = true;
          break;
        }
        if (got == 0) {
          ended = true;
          break;
        }
        left -= got;
      }
      if (ended) break;
      continue;
    }
    uint64_t moved = 0;
    if (!reader.Seek(h.size, &moved)) {
      uint32_t code = plat::GetLastError();
      if (code != 0) result = int(ReportError("seeking backup data", code));
      break;
    }
  }
  fflush(stdout);
  close(fd);
  return result;
}

int AddStreamToFile(const std::string &file, const std::string &stream) {
  std::string text = file + ":" + stream;
  std::string attr;
  if (!plat::XattrForStreamName(plat::Utf8ToUtf16Le(":" + stream), &attr)) {
    return int(ReportError("opening stream for writing", plat::kErrInvalidName));
  }
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return int(ReportError("opening stream for writing", plat::SetLastErrorFromErrno(errno)));
  // created new: an existing stream of that name is an error
  if (fsetxattr(fd, attr.c_str(), "", 0, XATTR_CREATE) != 0) {
    uint32_t code = plat::SetLastErrorFromErrno(errno);
    close(fd);
    return int(ReportError("opening stream for writing", code));
  }
  std::string payload = plat::Utf8ToUtf16Le(text);
  payload.append(2, '\0');
  if (fsetxattr(fd, attr.c_str(), payload.data(), payload.size(), XATTR_REPLACE) != 0) {
    uint32_t code = plat::SetLastErrorFromErrno(errno);
    close(fd);
    return int(ReportError("writing to stream", code));
  }
  close(fd);
  return 0;
}

int FerryMain(int argc, char *argv[]) {
  FerryInstallFaultHandler();
  if (argc < 2) return UsageError("no source folder given", "");
  ResetRun();
  int optind = ParseOptions(argc, argv);
  Options &o = Opts();
  if (!o.badOption.empty()) return UsageError("unknown option or missing value: ", o.badOption);
  if (optind >= argc) return UsageError("no source folder given", "");
  if (optind + 2 < argc) return UsageError("extra argument: ", argv[optind + 2]);
  if (o.badChunk) return UsageError("bad chunk size", "");
  if (!o.badWorkers.empty()) return UsageError("thread count out of range (0 to 64): ", o.badWorkers);
  // An empty name would stand for the working folder, which nobody named.
  if (argv[optind][0] == '\0') return UsageError("empty source folder name", "");
  if (optind + 1 < argc && argv[optind + 1][0] == '\0') return UsageError("empty destination folder name", "");
  // A log that was asked for and can't be written would hide the summary
  // the caller reads: the run stops here.
  if (o.logRequested && o.log == nullptr) return FailRun("opening log file", o.logOpenError);
  LogCloser logCloser;

  std::string src = MakeAbsolute(argv[optind]);
  std::string dst;
  bool haveDst = optind + 1 < argc;
  if (haveDst) dst = MakeAbsolute(argv[optind + 1]);

  for (const char *priv : {"SeRestorePrivilege", "SeBackupPrivilege", "SeSecurityPrivilege"}) {
    if (uint32_t code = EnablePrivilege(priv)) {
      return FailRun("enabling the backup and restore privileges", code);
    }
  }
  if (o.copyFlags & kCfStreamDump) {
    int r = DumpStreams(src);
    return r != 0 ? FailRun("dumping streams", uint32_t(r)) : kExitOk;
  }
  if (o.addStreamSet) {
    int r = AddStreamToFile(src, o.addStream);
    return r != 0 ? FailRun("adding a stream", uint32_t(r)) : kExitOk;
  }
  WriteLogHeader();
  if (!haveDst) {
    uint32_t code = logCloser.CloseRun(0);
    return code != 0 ? FailRun("writing log file", code) : kExitOk;
  }
  // Without creating anything (-r) the walk only reads, so the destination
  // may be anywhere.
  if ((o.copyFlags & kCfCreate) && DestinationInsideSource(src, dst)) {
    LogPrintf("error: destination '%s' is inside source '%s'\r\n", dst.c_str(), src.c_str());
    fprintf(stderr, "ferry: the destination '%s' is inside the source '%s': the copy would copy itself\n",
            dst.c_str(), src.c_str());
    return FerryExitCode(plat::kErrInvalidParameter);
  }
  RaiseDescriptorLimit();
  BindSetFileShortName(o.copyFlags, dst);

  plat::VolumeFacts facts;
  if (!plat::VolumeFactsOf(dst.c_str(), &facts)) {
    uint32_t code = ReportLastError("getting disk free space");
    return FailRun(("getting disk free space of '" + dst + "'").c_str(), code);
  }
  size_t chunk = size_t(o.chunkSectors) * size_t(facts.sectorSize ? facts.sectorSize : 512);

  std::unique_ptr<uint8_t[]> single;
  uint8_t *buffer = nullptr;
  if (o.workers > 0) {
    buffer = CreateWorkers(chunk, o.copyFlags, o.workers);
  } else {
    single.reset(new (std::nothrow) uint8_t[chunk]);
    buffer = single.get();
  }
  if (buffer == nullptr) {
    uint32_t code = ReportError("allocating memory", plat::kErrNotEnoughMemory);
    return FailRun(("allocating " + std::to_string(chunk) + " bytes for the chunk").c_str(), code);
  }

  uint32_t result = CopyTree(src, dst, buffer, chunk, o.copyFlags, kLevelTop);
  StopWorkers();
  if (uint32_t stop = Count().stopError.load()) result = stop;
  WriteSummary();
  // Entries skipped on the way are counted in the summary and leave the
  // exit code 0; only what ended the walk (or lost the log) fails the run.
  uint32_t code = logCloser.CloseRun(result);
  if (code == 0) return kExitOk;
  return FailRun(result != 0 ? "copying the tree" : "writing log file", code);
}

}  // namespace ferry
