// The pieces of the system-file replacement (ReconfigureSystemFiles in
// sysFiles.h runs them): the driver list, one driver or system file, one
// extraction from a cabinet and one copy into the guest.
#pragma once

#include <string>
#include <vector>

#include "apps/kivapp/reconfig/guestIo.h"
#include "apps/kivapp/reconfig/sysFiles.h"

namespace kiv {

struct DriverFileRecord {
  std::string name;  // in the cabinet
  std::string path;  // below the guest root
  std::string cab;   // full path of the cabinet
};

inline constexpr size_t kMaxDriverFiles = 20;

std::string DriverCacheCab(const std::string &guestRoot, int n);
std::string ServicePackCabPath(const std::string &workDir, int level);
std::string HotfixCabPath(const std::string &workDir, const std::string &kb);

bool BuildDriverList(const ReconfigFilesState &files, bool includeSvga, double osVersion,
                     std::vector<DriverFileRecord> &drivers, int &count);

bool DoDriverFile(const ReconfigFilesState &files, const DriverFileRecord &driver, const GuestTree &guest,
                  const std::string &workDir, const std::string &extractPath, RunLog *log, std::string &errorText);

// One of the analysed system files; its hotfix and service pack are those
// of files.
bool DoSysFile(const ReconfigFilesState &files, const SysFileRecord &file, const GuestTree &guest,
               const std::string &workDir, const std::string &extractPath, RunLog *log, std::string &errorText);

// One member (subPath & name) of cabinet into workDir\name. Two attempts;
// retried tells whether the second was needed. Success means the tool ended
// with 0 and left a regular file no larger than the cabinet listed; anything
// else is removed again.
bool ExtractFromCab(const std::string &name, const std::string &cabinet, const std::string &subPath,
                    const std::string &extractPath, const std::string &workDir, bool &retried);

void HandleExtractFault(bool retried, const std::string &name, const std::string &cabinet, RunLog *log);

// Copies source into the guest at destination (below the guest root),
// keeping the first backup <destination>.kiv. sourceInGuest: source is a
// guest path too.
bool CopySysFile(const ReconfigFilesState &files, const GuestTree &guest, const std::string &destination,
                 const std::string &source, bool sourceInGuest, bool checkVersion, RunLog *log);

}  // namespace kiv
