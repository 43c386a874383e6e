// The state of one conversion: every variable the wizard window holds, read
// and written by the page procedures and the reconfiguration. Procedures
// take it by reference; no window is needed to use it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "apps/kivapp/reconfig/sysFiles.h"
#include "platform/engine/engine.h"

namespace kiv {

// Page change directions.
enum Direction : int { DIR_NONE = 0, DIR_BACK = 1, DIR_NEXT = 2 };
// Navigation buttons (elements 1 to 4 of cmdNav).
enum NavButton : int { BTN_CANCEL = 1, BTN_BACK = 2, BTN_NEXT = 3, BTN_FINISH = 4 };
// The pages.
enum Page : int {
  kPageIntro = 0,
  kPageSrcComputer = 1,
  kPageSrcDisks = 2,
  kPageSrcVolumes = 3,
  kPageImportMethod = 4,
  kPageCloningOptions = 5,
  kPageTgtDisk = 6,
  kPageTgtVolumes = 7,
  kPageSysupOptions = 8,
  kPageServicePack = 9,
  kPageHotfix = 10,
  kPageSummary = 11,
  kPageFinished = 12,
};

// A disk offered on the Source Disks page, made from the source computer's
// disk list: its number, size, device and model. A remote disk's table and
// geometry are not read here, so initialized and the geometry stay unset.
struct clsDisk {
  long number = 0;
  int64_t sizeInMB = 0;
  std::string deviceName;
  std::string modelName;
  bool initialized = false;
  long geoCylinders = 0;
  long geoHeads = 0;
  long geoSectors = 0;
};

// The guest system partition.
struct SysPartInfo {
  bool isDynamic = false;
  std::string driveLetter;
  uint32_t diskSignature = 0;
  long partIndex = 0;       // index of the entry in the disk's layout (1-based)
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
};

struct WizardState {
  std::vector<clsDisk> srcDisks;  // element 0 is disk 1 of the page
  std::shared_ptr<engine::IKseDisk2> srcDisk;
  // The analysed source disk as the mount service opened it,
  // "<device>@<host>:<port>"; failures of the copy name it.
  std::string srcDiskName;
  std::shared_ptr<engine::IKseDisk2> tgtDisk;
  std::string createdVmdkPath;
  bool vmdkCreated = false;
  std::shared_ptr<engine::KseLayout> tgtLayout;
  bool offsetsChanged = false;
  VolumeArray srcVolumes;  // by volume position
  VolumeArray tgtVolumes;  // by volume position
  std::string systemRoot;
  std::string mountRoot;
  long rawDiskNum = -1;
  int64_t rawDiskMB = 0;
  long sysVolPos = 0;
  std::string sysDir;
  int halKind = 0;
  bool guestIsMP = false;
  SysPartInfo sysPart;
  // The guest system partition's entry in the source disk's layout (the
  // entry of srcVolumes(sysVolPos)); 0 when no guest was read.
  long partIndex = 0;
  double osVersion = 0.0;
  int spLevel = 0;
  std::string osName;
  // The pages' choices, kept by their controls.
  // Page 0: the cloning task, else the reconfiguration of a disk that holds
  // a system.
  bool cloningTask = false;
  // Page 1: the source computer's address and port, as typed.
  std::string sourceHost;
  std::string sourcePortText;
  // Page 2's internal test options, hidden and checked.
  bool writeCleanMbr = true;  // the standard boot code, not the source's
  bool mountReadOnly = true;  // the source disk mounted read-only
  bool growFast = true;       // a virtual target mounted without write-through
  bool fastRawDisk = true;    // a physical target written without write-through
  // Page 4: the reconfiguration after the clone.
  bool reconfigureChosen = false;
  // Page 5.
  bool skipTempFiles = true;  // temporary Internet files
  bool skipSwapFiles = true;  // pagefile.sys and hiberfil.sys
  // Page 6: a disk of this computer, else a virtual disk file.
  bool targetIsPhysical = true;
  // Page 8's target product / virtual hardware, and its options.
  TargetProduct targetProduct = kYolServer10OneVcpu;
  bool preserveDriveLetters = true;
  bool installSvga = true;
  // Page 12: the instructions shown at the close.
  bool instructionsWanted = false;
  std::string peelerPath, copyToolPath, tarPath, regDataPath;
  std::string tempRoot;
  std::string kivTempDir;
  std::string sessionName, sessionDir;
  std::string installPath;  // ends with '/'
  bool reconfigOffered = false;
  long hostBootDisk = -1;
  bool logsWritten = false;
  bool hostNotNt4 = true;
  std::array<bool, 4> navEnabled{};
  int curStep = 0;
  bool finishOK = false;
  std::string productName = kAppTitle;
  std::string fullVersion;
  // The reconfiguration's analysis of the guest and the installers chosen
  // for it.
  ReconfigFilesState reconfigFiles;
};

}  // namespace kiv
