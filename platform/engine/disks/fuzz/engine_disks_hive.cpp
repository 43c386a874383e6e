// Any file as a guest hive and as a key file: loading it, reading every
// key and value through the platform registry, restoring a key from it and
// unloading fail cleanly or work; nothing reads outside the file.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/engine/disks/disks.h"
#include "os/registry.h"

namespace {

std::string FuzzFolder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/rvx-hivefuzz-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made == nullptr) abort();
    setenv("RVX_REGISTRY_DIR", (std::string(made) + "/reg").c_str(), 1);
    return std::string(made);
  }();
  return folder;
}

void FuzzWalk(const std::string &key, int depth) {
  if (depth > 8) return;
  std::vector<plat::RegValue> values;
  plat::RegEnumValues(plat::RegRoot::LocalMachine, key, &values);
  std::vector<std::string> subKeys;
  plat::RegEnumSubKeys(plat::RegRoot::LocalMachine, key, &subKeys);
  for (size_t i = 0; i < subKeys.size() && i < 16; ++i) FuzzWalk(key + "\\" + subKeys[i], depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = FuzzFolder() + "/hive";
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  // A hive whose changes cannot be committed stays loaded; the next input
  // gets a name of its own.
  static unsigned serial = 0;
  std::string name = "fz" + std::to_string(serial);
  try {
    engine::Disks_HiveLoad(name, path);
  } catch (const engine::EngineError &) {
    return 0;
  }
  FuzzWalk(name, 0);
  try {
    engine::Disks_HiveRestoreKey(name + "\\Restored", path);
    FuzzWalk(name + "\\Restored", 0);
  } catch (const engine::EngineError &) {
    // A refused restore is a right answer to a hostile hive; only a crash
    // or a leak is a finding.
  }
  try {
    engine::Disks_HiveUnload(name);
  } catch (const engine::EngineError &) {
    ++serial;
  }
  return 0;
}
