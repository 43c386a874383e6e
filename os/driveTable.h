// The drive table: drive letters exist only here, for the callers that
// enumerate or name drives. A letter X is the folder named by the setting
// RVX_DRIVE_X (an absolute path); C: is <TMPDIR or /tmp>/kiv unless set.
// Letters given out at run time (a volume mounted on a free letter) are
// kept for the process.
#pragma once

#include <string>
#include <vector>

namespace plat {

// "C:", "c:\", "C:\a\b" or "C:/a/b" -> the folder (with the rest of the
// path joined by '/'); "" when text names no drive or the drive is unknown.
std::string DriveTable_Resolve(const std::string &text);
// Drives known now, "C:" to "Z:" in order.
std::vector<std::string> DriveTable_Letters();
// The first letter from D: that no drive uses ("E:"), "" when none is free.
std::string DriveTable_FreeLetter();
void DriveTable_Set(const std::string &letter, const std::string &folder);
void DriveTable_Remove(const std::string &letter);

}  // namespace plat
