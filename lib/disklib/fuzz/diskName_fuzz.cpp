// Disk names from any bytes: the remote-name grammar, the split of a name
// and the log form of a name never read outside it, the split keeps every
// byte in its place, and the log form of a remote name with credentials
// never holds its password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/disklib/descriptor.h"
#include "lib/cred/diskName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string name(reinterpret_cast<const char *>(data), size);
  name = name.substr(0, strlen(name.c_str()));
  bool remote = Descriptor_IsRemoteDiskName(name.c_str());
  Descriptor_IsBlockListName(name.c_str());
  std::string logged = Descriptor_LogName(name.c_str());
  size_t question = name.find('?');
  bool scheme = DiskName_RemoteSchemeOf(name) != nullptr;
  if (remote && scheme) {
    // A remote name with a scheme: user and password follow the first '?'.
    if (question == std::string::npos) abort();
    if (logged != name.substr(0, question) + "?***") abort();
  }
  // The split gives back the name it was given, piece by piece, and the
  // grammar's remote names are the ones split whole with a port.
  DiskNameParts parts;
  const DiskNameSplit split = DiskName_Split(name, &parts);
  const size_t schemeLen = parts.scheme != nullptr ? parts.scheme->prefix.size() : 0;
  if (split != DiskNameSplit::kNoAt) {
    if (name.substr(0, schemeLen) + std::string(parts.device) + "@" + std::string(parts.address) != name) abort();
    if (parts.device.find('@') != std::string_view::npos) abort();
  }
  uint32_t port = 0;
  const bool portOk = split == DiskNameSplit::kOk && DiskName_ParsePort(parts.port, &port);
  if (split == DiskNameSplit::kOk) {
    if (parts.host.find(':') != std::string_view::npos || parts.port.find('?') != std::string_view::npos) abort();
    if (!DiskName_IsRemote(name)) abort();
    if (portOk && (port < 1 || port > 65535)) abort();
  }
  if (remote && (!portOk || parts.device.empty() || parts.host.empty())) abort();
  // Without a scheme: a device, a host and a port, nothing more, is a remote name.
  if (!scheme && portOk && !parts.hasCredentials && !parts.device.empty() && !parts.host.empty() &&
      name.size() <= 1023 && !remote) {
    abort();
  }
  return 0;
}
