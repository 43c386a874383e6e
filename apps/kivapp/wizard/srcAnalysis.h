// Source disk analysis: the chosen disk opened, refused when it cannot be
// cloned or reconfigured, its volumes ordered by position, the guest's
// system volume found through boot.ini and the guest's version, service
// pack, HAL and system drive read. Messages go to cpd.log in the run
// folder as well as to the operator.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/kivapp/wizard/wizardHooks.h"
#include "apps/kivapp/wizard/wizardState.h"

namespace kiv {

// Makes and shows the wait window of one analysis (null: none is shown).
using OpenWaitWindow = std::function<WaitWindow *()>;

// What the analysis of a disk finds: the source's or the target's
// variables of the wizard. The analysis starts from their values; one that
// fails may have set some of them on its way (whether the disk is dynamic,
// the volumes it listed), and sets disk only when it succeeds.
struct PopulatedDisk {
  VolumeArray volumes;  // by position, element 0 unused
  std::shared_ptr<engine::IKseDisk2> disk;
  long sysVolPos = 0;
  std::string sysDir;
  double osVersion = 0.0;
  int spLevel = 0;
  std::string osName;
  int halKind = 0;
  bool guestIsMP = false;
  SysPartInfo sysPart;
};

// The source disk (srcVolumes, srcDisk) or the target disk (tgtVolumes,
// tgtDisk) with the guest's variables, as the state holds them and back.
enum class AnalysedDisk { Source, Target };
PopulatedDisk PopulatedDiskOf(const WizardState &s, AnalysedDisk which);
void StorePopulatedDisk(WizardState &s, AnalysedDisk which, const PopulatedDisk &found);

// Opens diskName (a local disk number when viaMountService is false, else
// a virtual disk path or "<device>@<host>:<port>") and analyses it into
// found. True when the wizard may go on, also without a guest system; the
// disk is handed out only then. Every mount point it adds is gone when it
// returns. s gives sessionDir, hostBootDisk, hostNotNt4, systemRoot and
// kivTempDir, and gets logsWritten.
bool ConnectPopulatedDisk(WizardState &s, IReconfiguration &reconfig, const std::string &diskName,
                          bool viaMountService, bool readOnly, const std::string &mountRoot,
                          PopulatedDisk &found, const OpenWaitWindow &openWait);

// ConnectPopulatedDisk over the state: the disk analysed into the source
// or the target variables (with the guest system's layout entry), below
// the run's mount root.
bool AnalyseDiskInto(WizardState &s, IReconfiguration &reconfig, AnalysedDisk which, const std::string &diskName,
                     bool viaMountService, bool readOnly, const OpenWaitWindow &openWait);

// Leaving page 2: the disk of the selected row (0: none) of the networked
// source computer at host:portText, analysed into the source variables.
bool FromSrcDisks(WizardState &s, IReconfiguration &reconfig, int nDirection, long selectedRow,
                  const std::string &host, const std::string &portText, bool mountReadOnlyChecked,
                  const OpenWaitWindow &openWait);

// The name the mount service opens a source computer's disk by; "" when
// a part could change what is opened.
std::string RemoteDiskName(const std::string &deviceName, const std::string &host,
                           const std::string &portText);

}  // namespace kiv
