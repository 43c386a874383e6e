// Which guest system files the reconfiguration replaces and where each
// replacement comes from. For an NT 4.0 multiprocessor guest the HAL and
// kernel are matched against the service packs' and known hotfixes' file
// versions, and where neither knows them, against the uninstall folders that
// hotfixes leave in the system folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/kivapp/reconfig/sysFiles.h"

namespace kiv {

// Analyses the guest under guestRoot into files, which it replaces whole;
// files.ready tells whether the reconfiguration can be offered.
bool InitReconfigureFiles(ReconfigFilesState &files, double osVersion, int spLevel, bool isMP,
                          const std::string &optionName, const std::string &fullVersion,
                          const std::string &guestRoot, const std::string &installPath,
                          const std::string &workDir, const std::string &logName, bool &logsWritten);

// The system files, service pack and hotfixes of the guest that files
// describes (its version, service-pack level, processors and root).
bool BuildSystemFiles(ReconfigFilesState &files, std::string &errorText, std::string &logText);

bool HalKernelSpLevel(int spLevel, SysFileRecord &record);
bool KnownNt4Hotfix(SysFileRecord &kernel, std::string &installedHotfixes, std::vector<HotfixRecord> &hotfixes,
                    int &numRequired);
// logText receives a line for each uninstall folder whose name is refused.
bool AnalyzeHotfixes_NT(const std::string &guestRoot, std::vector<SysFileRecord> &sysFiles,
                        std::string &installedHotfixes, std::vector<HotfixRecord> &hotfixes, int &numRequired,
                        std::string &errorText, std::string &logText);

// Whether an uninstall folder's copy (backupVersion, made at folderDate)
// becomes the record's best source so far.
bool AcceptHotfixBackup(const SysFileRecord &record, std::string_view backupVersion, double folderDate);

// A knowledge-base number as it may appear in file and web names.
bool IsSafeHotfixName(std::string_view kb);

// Text helpers of the module.
std::string Reconfig_Lower(std::string_view text);
std::string Reconfig_Trim(std::string_view text, std::string_view blanks = " ");

std::string DumpSysFiles(const std::vector<SysFileRecord> &sysFiles);
std::string DumpHotfixes(const std::vector<HotfixRecord> &hotfixes);

// The fixed file version ("4.0.1381.98") of a guest file below guestRoot;
// "" when it has none or cannot be read.
std::string GuestFileVersion(const std::string &guestRoot, std::string_view rel);

}  // namespace kiv
