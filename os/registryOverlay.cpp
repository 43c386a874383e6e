// The registry's overlay hook: hives loaded by the mount service answer
// their own keys' reads.
#include <mutex>

#include "os/registry.h"

namespace plat {

namespace {
std::mutex gOverlayMutex;
RegOverlayReader gOverlay;
}  // namespace

void RegSetOverlay(RegOverlayReader reader) {
  std::lock_guard lock(gOverlayMutex);
  gOverlay = std::move(reader);
}

int RegOverlayRead(RegRoot root, std::string_view path, std::vector<RegValue> *values,
                   std::vector<std::string> *subKeys) {
  if (root != RegRoot::LocalMachine) return -1;
  RegOverlayReader reader;
  {
    std::lock_guard lock(gOverlayMutex);
    reader = gOverlay;
  }
  return reader ? reader(path, values, subKeys) : -1;
}

}  // namespace plat
