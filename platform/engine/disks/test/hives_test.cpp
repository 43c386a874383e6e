// A guest's hive may give a value any 32-bit type number, far outside the
// handful of types with names: it is read, restored and kept as that
// number (and the undefined-behaviour sanitizer sees no enum value out of
// its range on the way). The hive fuzz target's seed of such a hive loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/engine/core/hiveWriter.h"
#include "platform/engine/disks/disks.h"
#include "os/registry.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace {

// Type number of each value of the key, by name.
std::vector<std::pair<std::string, uint32_t>> Types(const std::string &key) {
  std::vector<plat::RegValue> values;
  EXPECT_TRUE(plat::RegEnumValues(plat::RegRoot::LocalMachine, key, &values)) << key;
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto &v : values) out.emplace_back(v.name, v.type);
  return out;
}

TEST(DisksHives, TypeNumbersOutsideTheNamedOnesAreKept) {
  rvxtest::TempDir dir;
  rvxtest::ScopedEnv reg("RVX_REGISTRY_DIR", dir.File("reg").c_str());
  const std::string text =
      "[Odd]\n"
      "\"big\"=hex(12345678):01,02\n"
      "\"top\"=hex(ffffffff):03\n"
      "\"just past\"=hex(c):04\n"
      "\"named\"=dword:00000007\n"
      "[MountedDevices]\n"
      "\"\\\\DosDevices\\\\C:\"=hex(80000003):44,33,22,11,00,7e,00,00,00,00,00,00\n"
      "\"\\\\??\\\\Volume{x}\"=hex(abcdef):44,33,22,11,00,7e,00,00,00,00,00,00\n";
  const std::vector<std::pair<std::string, uint32_t>> odd = {
      {"big", 0x12345678u}, {"top", 0xFFFFFFFFu}, {"just past", 12u}, {"named", 4u}};
  const std::string system = dir.File("SYSTEM"), keyFile = dir.File("odd.key");
  const std::pair<std::string, std::string> hives[] = {
      {system, text}, {keyFile, "@=\"\"\n\"big\"=hex(12345678):01,02\n\"top\"=hex(ffffffff):03\n"}};
  for (const auto &[path, body] : hives) {
    std::string error;
    ASSERT_TRUE(engine::Core_WriteEmptyHive(path, "ROOT", &error) && engine::Core_FillHive(path, body, &error))
        << error;
  }

  engine::Disks_HiveLoad("oddsys", system);
  EXPECT_EQ(Types("oddsys\\Odd"), odd);
  engine::Disks_HiveRestoreKey("oddsys\\Restored", keyFile);
  auto restored = Types("oddsys\\Restored");
  EXPECT_NE(std::find(restored.begin(), restored.end(), std::pair<std::string, uint32_t>{"big", 0x12345678u}),
            restored.end());
  EXPECT_NE(std::find(restored.begin(), restored.end(), std::pair<std::string, uint32_t>{"top", 0xFFFFFFFFu}),
            restored.end());
  // The drive letters are rewritten around a value of an odd type.
  engine::Disks_PreserveDriveLetter(5, "oddsys", 0x11223344, 63, 1000, 2048, 1000);
  engine::Disks_PreserveSystemDriveLetter(5, "oddsys", "E:", 0x55667788, 63, 1000);
  auto devices = Types("oddsys\\MountedDevices");
  EXPECT_NE(std::find(devices.begin(), devices.end(),
                      std::pair<std::string, uint32_t>{"\\??\\Volume{x}", 0xABCDEFu}),
            devices.end());
  engine::Disks_HiveUnload("oddsys");

  // What was committed reads back the same.
  engine::Disks_HiveLoad("oddsys", system);
  EXPECT_EQ(Types("oddsys\\Odd"), odd);
  engine::Disks_HiveUnload("oddsys");
}

TEST(DisksHives, TheFuzzSeedWithAnOddTypeLoads) {
  rvxtest::TempDir dir;
  rvxtest::ScopedEnv reg("RVX_REGISTRY_DIR", dir.File("reg").c_str());
  const char *src = getenv("RVX_TEST_SRCDIR");
  std::string seed = rvxtest::TempDir::Read(std::string(src != nullptr ? src : "..") +
                                            "/platform/engine/disks/fuzz/seeds/engine_disks_hive/odd-types.hive");
  ASSERT_FALSE(seed.empty());
  std::string path = dir.Write("odd.hive", seed);
  engine::Disks_HiveLoad("seed", path);
  auto types = Types("seed\\Odd");
  EXPECT_NE(std::find(types.begin(), types.end(), std::pair<std::string, uint32_t>{"big", 0x12345678u}),
            types.end());
  engine::Disks_HiveUnload("seed");
}

}  // namespace
