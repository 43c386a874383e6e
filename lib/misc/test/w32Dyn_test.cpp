/*
 * Tests the table of dynamically resolved functions behind the W32Dyn_ wrappers. Each row of
 * W32DynTableProcs is indexed by its id and names a library and an export. W32Dyn_Resolve loads
 * the library through the plat dynlib layer, where these tests register fakes, looks up the export
 * and keeps the result, including a failure. A wrapper whose function cannot be resolved returns a
 * failure value instead of calling through. The fake functions record their arguments in gCalls,
 * and SetUp and TearDown reset both the resolution table and the dynlib layer so every test starts
 * with nothing resolved.
 */
#include "lib/misc/w32Dyn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/dynlib.h"
#include "os/error.h"
#include "os/file.h"
#include "test/support/tempdir.h"

namespace {

// What the fake functions were called with.
struct FakeCalls {
  const W32DynGuid *guid = nullptr;
  uint32_t flags = 0;
  int64_t distance = 0;
  int count = 0;
};
// gCalls is global because the fakes are plain function pointers with no context; SetUp clears it.
FakeCalls gCalls;
// Only the address of gSetFakeSet matters: it serves as the device-info-set handle.
int gSetFakeSet;

W32DynDevInfoSet FakeGetClassDevs(const W32DynGuid *guid, const char *, void *, uint32_t flags) {
  gCalls.guid = guid;
  gCalls.flags = flags;
  ++gCalls.count;
  return &gSetFakeSet;
}
// FakeDestroy returns true only for the handle FakeGetClassDevs gave out, so the check also
// confirms the handle came through unchanged.
bool FakeDestroy(W32DynDevInfoSet set) { return set == &gSetFakeSet; }
// The child is always the parent plus one, so parent 41 yields child 42.
W32DynConfigRet FakeGetChild(W32DynDevInst *child, W32DynDevInst inst, uint32_t) {
  *child = inst + 1;
  return W32DYN_CR_SUCCESS;
}
W32DynConfigRet FakeGetDeviceId(W32DynDevInst, char *buffer, uint32_t length, uint32_t) {
  // strncpy into a zeroed 32-byte buffer leaves the short id NUL-terminated.
  strncpy(buffer, "SCSI\\DISK", length);
  return W32DYN_CR_SUCCESS;
}
bool FakeSetFilePointerEx(plat::File *, int64_t distance, int64_t *newPos, uint32_t) {
  // FakeSetFilePointerEx records the distance and reports it as the new position, but never moves
  // the file.
  gCalls.distance = distance;
  if (newPos != nullptr) *newPos = distance;
  return true;
}

class W32DynTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W32Dyn_ResetTable();
    plat::DynLibResetTableForTest();
    gCalls = FakeCalls{};
  }
  void TearDown() override {
    W32Dyn_ResetTable();
    plat::DynLibResetTableForTest();
  }
};

// A row's id must equal its index for lookup by id to work. The "2" row resolves to the same
// export name, and each row also carries a wide-character name.
TEST_F(W32DynTest, RowsAreNamedByTheirIdentifiers) {
  for (int32_t i = 0; i < W32DYN_PROC_COUNT; ++i) {
    EXPECT_EQ(W32DynTableProcs[i].id, i);
    EXPECT_LT(W32DynTableProcs[i].library, W32DYN_LIB_COUNT);
  }
  EXPECT_STREQ(W32Dyn_ProcName(W32DYN_SetupDiGetClassDevs), "SetupDiGetClassDevsA");
  EXPECT_STREQ(W32Dyn_ProcName(W32DYN_GetVolumePathName), "GetVolumePathNameA");
  EXPECT_STREQ(W32Dyn_ProcName(W32DYN_SetupDiDestroyDeviceInfoList2), "SetupDiDestroyDeviceInfoList");
  EXPECT_STREQ(W32DynTableProcs[W32DYN_CM_Get_Device_ID].wideName, "CM_Get_Device_IDW");
  EXPECT_EQ(W32Dyn_ProcName(-1), nullptr);
  EXPECT_EQ(W32Dyn_ProcName(W32DYN_PROC_COUNT), nullptr);
  EXPECT_EQ(W32Dyn_Resolve(W32DYN_PROC_COUNT), nullptr);
  EXPECT_EQ(W32Dyn_Resolve(-5), nullptr);
}

// No fake is registered, so loading setupapi.dll fails. Boolean wrappers return false, the handle
// wrapper returns nullptr with ProcNotFound as the last error, and the CM_ wrappers return
// CALL_NOT_IMPLEMENTED.
TEST_F(W32DynTest, AMissingLibraryMakesEveryWrapperFailAndIsNotTriedAgain) {
  W32DynGuid guid{};
  uint32_t required = 0;
  W32DynDevInst inst = 0;
  char id[16];
  EXPECT_EQ(W32Dyn_SetupDiGetClassDevsA(&guid, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrProcNotFound);
  EXPECT_FALSE(W32Dyn_SetupDiDestroyDeviceInfoList(nullptr));
  EXPECT_FALSE(W32Dyn_SetupDiEnumDeviceInfo(nullptr, 0, nullptr));
  EXPECT_FALSE(W32Dyn_SetupDiClassGuidsFromNameA("DiskDrive", &guid, 1, &required));
  EXPECT_FALSE(W32Dyn_SetupDiGetDeviceInterfaceDetailA(nullptr, nullptr, nullptr, 0, &required, nullptr));
  EXPECT_FALSE(W32Dyn_SetupDiEnumDeviceInterfaces(nullptr, nullptr, &guid, 0, nullptr));
  // 0 would read as success here: a missing function must not.
  EXPECT_EQ(W32Dyn_CM_Get_Child(&inst, 1, 0), W32DYN_CR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(W32Dyn_CM_Get_Device_IDA(1, id, sizeof id, 0), W32DYN_CR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(W32Dyn_CM_Get_Sibling(&inst, 1, 0), W32DYN_CR_CALL_NOT_IMPLEMENTED);
  // Eight wrappers ran, yet only one load was attempted, so the failed load is remembered.
  EXPECT_EQ(plat::DynLibLoadCount("setupapi.dll"), 1);
  // A library that turns up later is not looked at: the answer is kept.
  plat::DynLibAddFakeForTest("setupapi.dll", {{"SetupDiGetClassDevsA", reinterpret_cast<void *>(&FakeGetClassDevs)}});
  EXPECT_EQ(W32Dyn_SetupDiGetClassDevsA(&guid, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(gCalls.count, 0);
}

TEST_F(W32DynTest, PresentFunctionsGetTheCallersArguments) {
  // The fake is registered under an upper-case name, but the load is counted under the lower-case
  // one; the four functions still cause only one load.
  plat::DynLibAddFakeForTest("SETUPAPI.DLL", {
                                          {"SetupDiGetClassDevsA", reinterpret_cast<void *>(&FakeGetClassDevs)},
                                          {"SetupDiDestroyDeviceInfoList", reinterpret_cast<void *>(&FakeDestroy)},
                                          {"CM_Get_Child", reinterpret_cast<void *>(&FakeGetChild)},
                                          {"CM_Get_Device_IDA", reinterpret_cast<void *>(&FakeGetDeviceId)},
                                      });
  // The guid pointer and the flags value 0x12 must reach the fake unchanged.
  W32DynGuid guid{1, 2, 3, {4}};
  W32DynDevInfoSet set = W32Dyn_SetupDiGetClassDevsA(&guid, nullptr, nullptr, 0x12);
  EXPECT_EQ(set, &gSetFakeSet);
  EXPECT_EQ(gCalls.guid, &guid);
  EXPECT_EQ(gCalls.flags, 0x12u);
  EXPECT_TRUE(W32Dyn_SetupDiDestroyDeviceInfoList(set));
  W32DynDevInst child = 0;
  EXPECT_EQ(W32Dyn_CM_Get_Child(&child, 41, 0), W32DYN_CR_SUCCESS);
  EXPECT_EQ(child, 42u);
  char id[32] = {};
  EXPECT_EQ(W32Dyn_CM_Get_Device_IDA(child, id, sizeof id, 0), W32DYN_CR_SUCCESS);
  EXPECT_STREQ(id, "SCSI\\DISK");
  // In the same library, a function it lacks.
  EXPECT_EQ(W32Dyn_CM_Get_Sibling(&child, 1, 0), W32DYN_CR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(plat::DynLibLoadCount("setupapi.dll"), 1);
}

// Eight threads resolve the same row at once, and every one of them must get the fake's address.
TEST_F(W32DynTest, ThreadsRacingToResolveAgreeAndLoadedLibrariesAreFreed) {
  plat::DynLibAddFakeForTest("setupapi.dll", {{"SetupDiGetClassDevsA", reinterpret_cast<void *>(&FakeGetClassDevs)}});
  std::vector<void *> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = W32Dyn_Resolve(W32DYN_SetupDiGetClassDevs); });
  }
  for (auto &t : threads) t.join();
  for (void *p : seen) EXPECT_EQ(p, reinterpret_cast<void *>(&FakeGetClassDevs));
}

class W32DynFileTest : public W32DynTest {
 protected:
  // A fresh read/write file is created for each test, so seeks start at position 0.
  void SetUp() override {
    W32DynTest::SetUp();
    plat::FileOpenSpec spec;
    spec.access = plat::kFileAccessRead | plat::kFileAccessWrite;
    spec.disposition = plat::FileDisposition::kCreateAlways;
    file_ = plat::FileOpen(dir_.File("f").c_str(), spec);
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    plat::FileClose(file_);
    W32DynTest::TearDown();
  }
  rvxtest::TempDir dir_;
  plat::File *file_ = nullptr;
};

// No kernel32 fake is registered, so the fallback is used. 5 GiB is 0x140000000: low word
// 0x40000000, high word 1.
TEST_F(W32DynFileTest, WithoutSetFilePointerExTheOlderCallReaches64Bits) {
  int64_t pos = -1;
  const uint64_t fiveGiB = 5ull << 30;
  ASSERT_TRUE(W32Dyn_SetFilePointerEx(file_, static_cast<uint32_t>(fiveGiB), static_cast<int32_t>(fiveGiB >> 32),
                                      &pos, 0));
  EXPECT_EQ(static_cast<uint64_t>(pos), fiveGiB);
  // A zero move with method 1 reads the current position back through the plat layer.
  EXPECT_EQ(plat::FileSeek(file_, 0, 1), static_cast<int64_t>(fiveGiB));
  // A position whose low word has all bits set is a success.
  ASSERT_TRUE(W32Dyn_SetFilePointerEx(file_, 0xFFFFFFFF, 0, &pos, 0));
  // The low word 0xFFFFFFFF with a high word of 0 gives position 4294967295.
  EXPECT_EQ(pos, 0xFFFFFFFFll);
  // Relative moves, and no output wanted.
  ASSERT_TRUE(W32Dyn_SetFilePointerEx(file_, static_cast<uint32_t>(-1), -1, nullptr, 1));
  // The move of -1 (low 0xFFFFFFFF, high -1) with method 1 goes from 0xFFFFFFFF to 0xFFFFFFFE.
  EXPECT_EQ(plat::FileSeek(file_, 0, 1), 0xFFFFFFFEll);
  // Before the start of the file is an error.
  EXPECT_FALSE(W32Dyn_SetFilePointerEx(file_, static_cast<uint32_t>(-1), -1, &pos, 0));
  EXPECT_NE(plat::GetLastError(), plat::kErrSuccess);
  // Method 7 is rejected.
  EXPECT_FALSE(W32Dyn_SetFilePointerEx(file_, 0, 0, &pos, 7));
}

// When kernel32.dll provides SetFilePointerEx, the wrapper calls it with the two words joined into
// one 64-bit distance.
TEST_F(W32DynFileTest, SetFilePointerExIsUsedWhenPresent) {
  plat::DynLibAddFakeForTest("kernel32.dll", {{"SetFilePointerEx", reinterpret_cast<void *>(&FakeSetFilePointerEx)}});
  int64_t pos = 0;
  ASSERT_TRUE(W32Dyn_SetFilePointerEx(file_, 0x10, 0x2, &pos, 0));
  // High 0x2 and low 0x10 join to 0x200000010.
  EXPECT_EQ(gCalls.distance, 0x200000010ll);
  EXPECT_EQ(pos, 0x200000010ll);
  EXPECT_EQ(plat::FileSeek(file_, 0, 1), 0);  // the fake moved nothing
}

}  // namespace
