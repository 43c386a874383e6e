// Disk names from any bytes: the remote-name grammar and the log form of a
// name never read outside it, and the log form of a remote name with
// credentials never holds its password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/disklib/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string name(reinterpret_cast<const char *>(data), size);
  name = name.substr(0, strlen(name.c_str()));
  bool remote = Descriptor_IsRemoteDiskName(name.c_str());
  Descriptor_IsBlockListName(name.c_str());
  std::string logged = Descriptor_LogName(name.c_str());
  size_t question = name.find('?');
  bool scheme = strncasecmp(name.c_str(), "authd://", 8) == 0 ||
                strncasecmp(name.c_str(), "tazo-nfc://", 11) == 0 ||
                strncasecmp(name.c_str(), "ha-nfc://", 9) == 0;
  if (remote && scheme) {
    // A remote name with a scheme: user and password follow the first '?'.
    if (question == std::string::npos) abort();
    if (logged != name.substr(0, question) + "?***") abort();
  }
  return 0;
}
