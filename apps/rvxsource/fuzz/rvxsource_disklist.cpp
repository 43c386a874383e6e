// Hostile disk-list replies: decoding either refuses them or yields at most
// 64 entries whose names stay within their fields and encode back alike.
#include <cstdlib>

#include "lib/nbdClient/nbdWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<NbdDiskListEntry> entries;
  if (!NbdDecodeDiskList(std::span<const uint8_t>(data, size), &entries)) return 0;
  if (entries.size() > kNbdDiskListMax) abort();
  for (const NbdDiskListEntry &e : entries) {
    if (e.device.size() >= kNbdDiskNameField || e.model.size() >= kNbdDiskNameField) abort();
    (void)NbdIsServableDeviceName(e.device);
  }
  std::vector<NbdDiskListEntry> again;
  std::vector<uint8_t> encoded = NbdEncodeDiskList(entries);
  if (!NbdDecodeDiskList(encoded, &again) || again.size() != entries.size()) abort();
  return 0;
}
