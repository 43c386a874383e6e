// Fuzz target: arbitrary text as a block-list disk name. Splitting never
// reads past the name, and a name it accepts has its parts in order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/disklib/blklstExtent.h"
#include "lib/cred/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string name(reinterpret_cast<const char *>(data), size);
  name = name.c_str();  // names are C strings
  BlklstName parts;
  if (BlklstExtentSplitName(name.c_str(), &parts)) {
    if (parts.path.empty() || parts.path.find('@') != std::string::npos) __builtin_trap();
    if (parts.server.find('?') != std::string::npos) __builtin_trap();
    // What the log shows of a name with a password never holds it, also
    // when line ends stand in the name.
    if (parts.password.size() > 3 &&
        Cred_MaskInText(name).find("?" + parts.user + "/" + parts.password) != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
