// kivUtils: the wizard's shared procedures. Text and path helpers, the one
// procedure that shows a message and records it in a run log, disks, volumes
// and mount folders, guest and host system detection, process start and
// waiting, layout checks, diagnostic dumps, product names and the
// virtual-machine instructions.
//
// Headless: windows are reached through Ui and WaitWindow, the importer
// engine and the mount service through their interfaces and the factories
// that the program installs at start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/mount/mount.h"

namespace kiv {

// The program's title, the caption of every box that names none.
inline constexpr const char *kAppTitle = "Ravlen Kiv Divevuvod";

// Message-box styles and replies used here.
enum : int {
  kMbOkOnly = 0,
  kMbOkCancel = 1,
  kMbYesNoCancel = 3,
  kMbYesNo = 4,
  kMbCritical = 16,
  kMbQuestion = 32,
  kMbExclamation = 48,
  kMbInformation = 64,
  kMbDefaultButton2 = 256,
};
enum : int { kReplyOk = 1, kReplyCancel = 2, kReplyAbort = 3, kReplyRetry = 4,
             kReplyIgnore = 5, kReplyYes = 6, kReplyNo = 7 };

// What the procedures need of the window system.
class Ui {
 public:
  virtual ~Ui() = default;
  // A modal box; title "" means the program's title. Returns the reply.
  virtual int MsgBox(const std::string &text, int style, const std::string &title) = 0;
  // Processes pending window events.
  virtual void DoEvents() = 0;
};

// The wait window as the procedures see it.
class WaitWindow {
 public:
  virtual ~WaitWindow() = default;
  virtual void Unload() = 0;
  virtual bool Cancelled() = 0;  // the Cancel button was pressed
  virtual void SetDescription(const std::string &text) = 0;
  // The window's title, and whether its Cancel button can be pressed (off
  // for a step that cannot stop once begun).
  virtual void SetWindowCaption(const std::string &) {}
  virtual void SetCancelEnabled(bool) {}
  // The progress bar under the text: its range, value and visibility.
  virtual void SetProgressMin(int64_t) {}
  virtual void SetProgressMax(int64_t) {}
  virtual void SetProgressValue(int64_t) {}
  virtual void SetProgressVisible(bool) {}
};

// The window system in use (by default one that draws nothing and answers
// through the platform's recorded message box).
Ui &CurrentUi();
void SetUi(Ui *ui);  // nullptr restores the default
// The window system of the calling thread alone, in place of the one set
// with SetUi (nullptr: that one again): a thread that works beside the
// window's thread hands its boxes over to it and pumps no events.
void SetThreadUi(Ui *ui);
int MsgBox(const std::string &text, int style = kMbOkOnly, const std::string &title = "");
void DoEvents();

// Factories of the importer engine's locator and the mount service's
// locator; the program installs the real ones, tests their doubles. An
// unset factory raises an error when asked.
using LocatorFactory = std::function<std::shared_ptr<engine::IKse2Locator>()>;
using KelvoyFactory = std::function<std::shared_ptr<mount::IKelvoy2Locator>()>;
void SetLocatorFactory(LocatorFactory factory);
void SetKelvoyFactory(KelvoyFactory factory);
std::shared_ptr<engine::IKse2Locator> NewLocator();
std::shared_ptr<mount::IKelvoy2Locator> NewKelvoyLocator();

// The private scratch folder of this run (0700, owned by the user). The
// wizard sets it to its own; otherwise a fresh one is made on first use.
void SetScratchFolder(const std::string &folder);
std::string ScratchFolder();

// Settings of the program, kept in the platform registry under
// HKLM "Software\Ravlen\Kiv Divevuvod".
inline constexpr const char *kSettingsKey = "Software\\Ravlen\\Kiv Divevuvod";
std::string Setting(const std::string &name, const std::string &defaultValue);
long SettingLong(const std::string &name, long defaultValue);
// Connects to the mount service with the credentials of its own settings
// file (the one place they are kept; the secret is wiped after use).
std::shared_ptr<mount::IKelvoy2Service> ConnectMountService(mount::IKelvoy2Locator &locator);
// The longest a started program may run ("ProcessTimeLimitSeconds", one day
// by default; 0 means no limit).
long ProcessTimeLimitSeconds();

// ---- Text functions and run logs ----

std::string Quote(std::string_view text);
std::string FileNameOf(std::string_view path);
std::string StripTrailingBackslash(std::string_view path);
std::string AppPath();
std::string &AppendText(std::string &buffer, std::string_view text);
std::string ReconfigLogName(std::string_view folder, std::string_view name);
long SplitSeconds(long totalSeconds, long &hours, long &minutes);
std::string FormatDuration(long seconds);
long MinLong(long a, long b);
long MaxLong(long a, long b);

// A run log: UTF-16LE text with a byte-order mark, written in whole lines
// ended by CR LF, appended to or written anew.
class RunLog {
 public:
  static std::unique_ptr<RunLog> Open(const std::string &path, bool append);
  ~RunLog();
  RunLog(const RunLog &) = delete;
  RunLog &operator=(const RunLog &) = delete;
  bool WriteLine(std::string_view text);  // false after a write error or Close
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string &Path() const { return path_; }

 private:
  RunLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Writes a line when the log is there (null accepted).
void LogLine(RunLog *log, std::string_view text);

int ReportAndLog(WaitWindow *wait, RunLog *log, const std::string &text, int style, bool closeLog);

// The unexpected-error text of a procedure's handler: "Exception in <proc>
// from <source>:" CR LF <description>.
std::string ExceptionText(std::string_view procedure, const std::exception &error);
std::string ErrorSource(const std::exception &error);
std::string ErrorDescription(const std::exception &error);
long ErrorNumber(const std::exception &error);

// ---- Disks, volumes and mount folders ----

// Volumes by position; null where a position holds no volume. Positions
// count from 1, the array's lower bound; slot 0 is never used.
using VolumeArray = std::vector<std::shared_ptr<engine::IKseVolume2>>;
inline constexpr long kVolumeArrayLowerBound = 1;

int64_t GeometryToMB(engine::IKseDisk2 &disk, long extraCylinders);
bool IsFatOrNtfsVolume(engine::IKseVolume2 &volume);
bool MakeMountRoot(std::string &mountRoot);
bool KelvoyMountDisk(const std::string &diskName, WaitWindow *wait, bool setBlanket, bool readOnly,
                     bool optionBit, std::shared_ptr<engine::IKseDisk2> &disk);
bool DetectVolumes(WaitWindow *wait, engine::IKse2Locator &locator, engine::IKseDisk2 &disk,
                   std::shared_ptr<engine::IKseVolumeList> &volumes);
bool LinkVolumeToPartition(engine::IKseVolume2 &volume, const engine::KseLayout &layout);
long VolumePositionOfPartition(const VolumeArray &volumes, long partitionNumber);
std::string VolumeMountPath(std::string_view mountRoot, long diskNumber, long position,
                            std::string_view tail);
bool DismountVolumes(engine::IKse2Locator &locator, engine::IKseVolume2 &volume, bool dismountFirst);
// Sets the wizard's call security on both faces of an object when enable is
// true (hosts other than NT 4.0); results are ignored. Null is ignored.
void SetProxyBlanket(bool enable, engine::ProxyObject *object);
long GetHostSystemDisk();

// ---- Guest and host system detection ----

bool GetGuestOSInfo(const std::string &root, bool isRunningSystem, const std::string &scratchFolder,
                    const std::string &systemFolder, double &version, int &servicePack,
                    std::string &name, int &halKind, bool &multiprocessor,
                    std::string &systemDrive, RunLog *log);
bool LoadGuestSoftwareHive(const std::string &hivePath, const std::string &copyPath, bool forceCopy,
                           const std::string &keyName,
                           std::shared_ptr<mount::IKelvoy2Service> &service);
bool DetectGuestOSFromKernel(const std::string &root, const std::string &systemFolder, int halKind,
                             double &version, int &servicePack, std::string &name, RunLog *log);
double GetLocalOSVersion();
// The host's version as the wizard read it at start (SetHostOSVersion), else
// read now without showing anything; 0 when unknown.
void SetHostOSVersion(double version);
double HostOSVersionQuiet();
// Throws std::invalid_argument for a field that is not a number.
double VersionToNumber(std::string_view text);
int CompareVersions(std::string_view a, std::string_view b);
bool GetScriptVersion(const std::string &windowsFolder, long &version);
int GetHalType(const std::string &systemRoot);
bool IsAcpiHal(int halKind);
int SmpCapability(double version, int halKind, std::string &text);
bool OSNameOfVersion(double version, int servicePack, int halKind, std::string &name);
bool IsVersion52(double version);
bool NeedsScsiportRestore(double version, const std::string &systemRoot);
std::string DataDirForOS(double version);
// A guest's system folder is one or more plain names: no "..", no leading
// '/', no control characters.
bool IsSafeSystemFolder(std::string_view systemFolder);
// The host path of a guest file below root, each component matched without
// regard to case and never through a link; "" when it is not there.
std::string GuestFilePath(const std::string &root, std::string_view relative);

// ---- Process start and waiting ----

// The longest the window's thread sleeps between two looks at its events.
inline constexpr long kEventSliceMs = 200;
// Sleeps milliseconds, the window's events processed at least every
// kEventSliceMs.
void WaitWithEvents(engine::IKse2Locator &locator, long milliseconds);
// wait (optional): its Cancel ends the program and the wait.
bool RunProcessAndWait(const std::string &programPath, const std::string &commandLine,
                       const std::string &workingFolder, long &exitCode,
                       WaitWindow *wait = nullptr);

// ---- Layout checks and dynamic-disk partitions ----

inline constexpr int64_t kSizeSlackSectors = 20480;
inline constexpr int64_t kFat32LimitMB = 32768;
bool SizeIsSufficient(int64_t size, int64_t required, int64_t base);
// 1 valid, 2 too small, 3 moved, 4 FAT32 too large; 0 on an error.
int ValidateLayout(const VolumeArray &volumes, engine::KseLayout &layout);
void CheckDynamicVolumes(engine::IKse2Locator &locator, const std::string &windowsFolder,
                         engine::IKseDisk2 &disk, engine::IKseVolumeList &volumes,
                         WaitWindow *wait = nullptr);
bool RunChkdsk(engine::IKse2Locator &locator, const std::string &windowsFolder,
               engine::IKseVolume2 &volume, WaitWindow *wait = nullptr);
void ConvertDynamicPartitions(const VolumeArray &volumes, engine::KseLayout &layout);

// ---- Diagnostic dumps ----

void LogDiskInfo(const std::string &name, RunLog *log, engine::IKseDisk2 &disk);
void LogOrderedPartitions(const std::string &name, RunLog *log, const VolumeArray &volumes);
void LogUnorderedVolumes(const std::string &name, RunLog *log, engine::IKseVolumeList &volumes);
void LogLayout(const std::string &name, RunLog *log, const engine::KseLayout &layout);
std::string DumpVolume(engine::IKseVolume2 *volume);
// Upper-case hexadecimal without leading zeros; a negative value as its
// 32-bit two's complement.
std::string HexText(int64_t value);

// ---- Names ----

std::string OSDisplayName(double version);
std::string ComputerTypeName(int halKind);
// The target product / virtual hardware chosen on page 8, in the order of
// its option buttons.
enum TargetProduct : int {
  kBenlow20 = 0,
  kBenlow252,
  kYolServer10OneVcpu,
  kYolServer10TwoVcpus,
  kYolServer11OneVcpu,
  kYolServer11TwoVcpus,
  kHuxServer50,
};
// One row per target product: its option's caption, its name in the
// instructions, whether it gives the guest two virtual processors, and
// whether it is early enough to need the SCSI-driver notice.
struct TargetProductRow {
  TargetProduct product;
  const char *caption;
  const char *name;
  bool twoVcpus;
  bool early;
};
std::span<const TargetProductRow> TargetProducts();
// product is a TargetProduct; any other value names none ("(Unknown
// product)", neither flag).
std::string TargetProductName(int product);
bool IsTwoVcpuTarget(int product);
bool IsEarlyTarget(int product);
bool ServicePackInstallerName(double version, int servicePack, std::string &fileName);
std::string GetFileProductName();

// ---- Virtual-machine instructions ----

std::string BuildVmInstructions(double version, int halKind, bool targetIsPhysicalDisk, int product);
std::string ScsiDriverWarning();

}  // namespace kiv
