// ferry: copies one directory tree onto another volume, keeping what the
// source file system keeps beside the data (security, streams, attributes,
// times and short names), with optional worker threads, a free-space
// monitor and a log whose closing summary the conversion wizard reads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/log.h"  // RVX_PRINTF
#include "os/xattrs.h"

namespace ferry {

// ---- options and exit codes ----

enum CopyFlag : uint32_t {
  kCfVerbose = 0x1,
  kCfWriteThrough = 0x2,
  kCfSequentialScan = 0x4,
  kCfEcho = 0x8,
  kCfStreamDump = 0x10,
  kCfSkipJunk = 0x100,
  kCfSkipTempInternetFiles = 0x200,
  kCfSetShortNameApi = 0x400,
  kCfKeepShortNames = 0x800,
  kCfKeepTimes = 0x1000,
  kCfRead = 0x100000,
  kCfCreate = 0x200000,
  kCfWrite = 0x400000,
};
constexpr uint32_t kCopyFlagsDefault = 0x701806;
constexpr int32_t kDefaultChunkSectors = 128;
constexpr int32_t kMaxWorkers = 64;

// Level flags of CopyTree.
enum LevelFlag : uint32_t {
  kLevelTop = 1,
  kLevelInProfiles = 2,
  kLevelInLocalSettings = 4,
};

// ferry's own exit codes. Windows error numbers map onto a fixed set of
// other codes (FerryExitCode) so that every failure fits in the 8 bits a
// Linux exit status keeps, none reads as success and none is taken for one
// of these.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNotFound = 2,
  kExitAccessDenied = 5,
  kExitNoMemory = 8,
  kExitBadData = 13,  // a short stream header, read or write
  kExitIoError = 29,
  kExitInUse = 32,
  kExitExists = 80,
  kExitInvalid = 87,
  kExitOther = 99,
  kExitDiskFull = 112,
};
int FerryExitCode(uint32_t winError);

// The options block.
struct Options {
  uint32_t copyFlags = kCopyFlagsDefault;
  bool addStreamSet = false;
  std::string addStream;
  int32_t chunkSectors = kDefaultChunkSectors;
  bool logRequested = false;  // -l was given
  std::string logPath;
  FILE *log = nullptr;
  uint32_t logOpenError = 0;   // the open of -l failed with this
  uint32_t logWriteError = 0;  // the first write to the log that failed
  std::string monitorPath;
  bool shortNameApi = false;  // BindSetFileShortName found a way to set them
  int32_t workers = 0;
  bool noAttributeCorrection = false;  // -u
  bool badChunk = false;               // -c gave no usable sector count
  std::string badWorkers;              // -n's text when its count is above 64
  // An option letter ferry doesn't know, or a value-taking one without its
  // value (the first such argument, for the message).
  std::string badOption;
};

// The run's counters. Worker threads change them too.
struct Counters {
  std::atomic<int32_t> dirsCopied{0};
  std::atomic<int32_t> dirsSkipped{0};
  std::atomic<int32_t> filesCopied{0};
  std::atomic<int32_t> filesSkipped{0};
  std::atomic<int32_t> dummies{0};
  std::atomic<int32_t> unresolvedShortNames{0};
  std::atomic<int32_t> changedAttributes{0};
  int32_t monitorFiles = 0;  // main thread only
  uint64_t monitorBytes = 0;
  // The first full-volume error anywhere; once set, the walk stops.
  std::atomic<uint32_t> stopError{0};
};

Options &Opts();
Counters &Count();
// Zeroes the options block and counters and closes a log left open.
void ResetRun();

// ---- command line ----

struct GetOptState {
  int optind = 1;
  int opterr = 1;
  const char *optarg = nullptr;
  int argIndex = 0;  // optind of the value's argument (for the -a/-l/-m copy)
  size_t next = 0;   // position inside a grouped argument
};
// Returns the option letter, '?' for an ignored one, -1 at the end.
int GetOpt(int argc, char *const argv[], const char *optstring, GetOptState *st);
inline constexpr char kOptString[] = "a:c:deghjopqrstuvxl:n:m:";
// Paths are byte strings here: the narrow arguments are the arguments.
std::vector<std::string> NarrowArgv(int argc, char *const argv[]);
// The names in a directory, but "." and ".." (it stays open at its place);
// false when it can't be listed.
bool ListNamesAt(int dirFd, std::vector<std::string> *names);
void PrintUsage();
// Parses the options into Opts(); returns optind.
int ParseOptions(int argc, char *const argv[]);

// The run; returns the process exit code.
int FerryMain(int argc, char *argv[]);
int DumpStreams(const std::string &file);
int AddStreamToFile(const std::string &file, const std::string &stream);

// Installed first thing in the run; the crash-dump writer supplies it.
void FerryInstallFaultHandler();

// ---- log ----

void LogPrintf(const char *format, ...) RVX_PRINTF(1, 2);
void LogPrintfA(const char *format, ...) RVX_PRINTF(1, 2);
uint32_t ReportError(const char *what, uint32_t code);
uint32_t ReportLastError(const char *what);
std::string FormatErrorText(uint32_t code);
void WriteLogHeader();
void WriteSummary();
// Opens the -l file (created or emptied); false with the code stored.
bool OpenLog(const std::string &path);
// Closes the log; 0, or the Windows code of the first write (or the close)
// that failed, since a log that lost lines may have lost the summary.
uint32_t CloseLog();

// ---- free-space monitor ----

// Called for each file that is not a dummy; 0 or the error that stops.
uint32_t MonitorFile(uint64_t size);
uint32_t CheckDiskSpace(uint64_t size);

// ---- tree walk and copy ----

// One entry of a source directory.
struct DirEntry {
  std::string name;
  plat::FileFacts facts;
  bool isDummy = false;
};

// A directory descriptor that stays open while anything still needs it (a
// worker finishing a file in it).
struct DirHandle {
  int fd = -1;
  bool ntfs = false;
  bool defaultAcl = true;  // passes ACLs on to what is created in it
  // The directory's own security and times, left here when the walk is done
  // with it and applied when the last user lets go: a worker may still
  // finish a file in it, and removing a failed copy would change its times
  // (or be refused by its mode).
  std::function<void(int fd)> finish;
  explicit DirHandle(int f, bool n) : fd(f), ntfs(n) {}
  ~DirHandle();
  DirHandle(const DirHandle &) = delete;
  DirHandle &operator=(const DirHandle &) = delete;
};
using DirRef = std::shared_ptr<DirHandle>;

// One file's copy, run inline or by a worker.
struct CopyJob {
  int srcFd = -1;
  int dstFd = -1;
  bool srcNtfs = false;
  DirRef dstDir;
  // The file is filled without a name (or, where the volume can't, under a
  // temporary one in its folder) and takes its own name only when complete,
  // so a run that is killed never leaves a file cut short under the name of
  // a copied one.
  std::string dstName;
  std::string tmpName;  // empty: the file has no name yet
  bool marked = false;    // the temporary bears the mark of a partial file
  std::string shortName;  // the source's, given once the file has its name
  std::string srcPath;
  std::string dstPath;
  uint32_t attributes = 0;
  uint64_t size = 0;
  plat::WinTimes times;
  mode_t mode = 0;
  uint32_t copyFlags = 0;
  // With workers the source's security is read and given to the new file by
  // the worker, so the walk only lists and creates.
  bool securityPending = false;
  // A file its owner may not write (READONLY) is created writable for the
  // owner and filled; its own mode and ACL, from this, follow when it is
  // done.
  bool restoreSecurity = false;
  plat::SecurityInfo security;
};

// Binds the short-name setter for the run when -x is given and the
// destination volume is NTFS.
void BindSetFileShortName(uint32_t copyFlags, const std::string &destDir);
std::string GetVolumeRoot(const std::string &path);

uint32_t CopyTree(const std::string &srcDir, const std::string &dstDir, uint8_t *buffer,
                  size_t chunk, uint32_t copyFlags, uint32_t levelFlags);
uint32_t CopyBackupStreams(CopyJob &job, uint8_t *buffer, size_t chunk);
// Security (when pending), contents and finishing steps of one file.
uint32_t RunCopyJob(CopyJob &job, uint8_t *buffer, size_t chunk);
uint32_t FinishFileCopy(CopyJob &job, uint32_t result);
// The counting that follows a finished job (workers and inline copies).
void CountFinishedFile(uint32_t result);

// ---- short names ----

bool IsHashedShortName(const DirEntry &e);
std::string MakeSfnSortKey(std::string_view shortName);
bool SameShortNameBase(const DirEntry &a, const DirEntry &b);
int CountMissingTildeNumbers(const DirEntry &previous, const DirEntry &current);
bool CompareShortNameOrder(const DirEntry &a, const DirEntry &b);
inline bool IsDummyEntry(const DirEntry &e) { return e.isDummy; }
// The name NTFS compares: upper case as its table folds it.
std::string FoldName(std::string_view name);

// Reorders and extends entries; destDirFd < 0 when nothing is created.
void DetermineSfnOrder(int destDirFd, std::vector<DirEntry> &entries);
double GetSfnOrderSeconds();
void ResetSfnOrderTimer();

// ---- workers ----

uint8_t *CreateWorkers(size_t chunk, uint32_t copyFlags, int32_t count);
uint32_t DispatchToWorker(CopyJob &&job);
void StopWorkers();
bool WorkersRunning();

}  // namespace ferry
