// Privileges of the running process. Windows names its backup, restore and
// security privileges; here they are the capabilities that let a process
// read and write any file, set owners and set trusted attributes.
#pragma once

#include <cstdint>

namespace plat {

enum class PrivilegeStep { kOpenToken, kLookUp, kAdjust };

// Makes the named privilege effective when the process is permitted to hold
// it; one it may not hold is not an error. On failure returns the Windows
// error number and which step failed; 0 on success.
uint32_t EnablePrivilegeByName(const char *name, PrivilegeStep *failedStep);

}  // namespace plat
