// "Unbuf" on a real block device: a loop device that util-linux losetup
// sets up over an image file, read back with dd.
#include <gtest/gtest.h>

#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "test/support/command.h"
#include "test/support/loopdevice.h"
#include "test/support/tempdir.h"

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 11 + i / 1021) % 26);
  return s;
}

// What dd reads from the device: count bytes from offset.
std::string DdRead(const std::string &device, uint64_t offset, uint64_t count) {
  auto r = rvxtest::RunCommand({"dd", "if=" + device, "bs=1", "skip=" + std::to_string(offset),
                                "count=" + std::to_string(count), "status=none"});
  return r.exitCode == 0 ? r.out : "<dd failed>";
}

TEST(AIOMgrDevice, UnbufOnALoopDevice) {
  ASSERT_TRUE(rvxtest::HaveProgram("dd")) << "coreutils dd is missing";
  rvxtest::TempDir dir;
  std::string before = Pattern(4 << 20);
  std::string image = dir.Write("disk.img", before);
  rvxtest::LoopDevice loop(image);
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
  const std::string &device = loop.device();

  ASSERT_TRUE(AIOMgr_Init());
  AIOMgrHandle *h = nullptr;
  // A device needs no sector check, and its size comes from the device.
  ASSERT_EQ(AIOMgr_Open(&h, device.c_str(), FILEIO_FLAG_READ | FILEIO_FLAG_WRITE, FILEIO_ACTION_OPEN,
                        "Unbuf"),
            0u);
  uint64_t size = 0;
  EXPECT_EQ(AIOMgr_GetSize(h, &size), 0u);
  EXPECT_EQ(size, 4u << 20);
  std::string data = "written through the unbuffered manager, not on a sector boundary";
  IOVEntry e{data.data(), static_cast<uint32_t>(data.size())};
  EXPECT_EQ(AIOMgr_Queue(h, &e, 1, true, 700, data.size(), 0, nullptr, nullptr), 0u);
  EXPECT_EQ(AIOMgr_Sync(h), 0u);
  std::string back(data.size(), '\0');
  IOVEntry r{back.data(), static_cast<uint32_t>(back.size())};
  EXPECT_EQ(AIOMgr_Queue(h, &r, 1, false, 700, back.size(), 0, nullptr, nullptr), 0u);
  EXPECT_EQ(back, data);
  AIOMgr_Close(h);
  AIOMgr_Exit();

  EXPECT_EQ(DdRead(device, 700, data.size()), data);
  // The rest of the covering sector is what it was.
  EXPECT_EQ(DdRead(device, 512, 188), before.substr(512, 188));
  EXPECT_EQ(DdRead(device, 700 + data.size(), 1024 - 700 - data.size()),
            before.substr(700 + data.size(), 1024 - 700 - data.size()));
}

}  // namespace
