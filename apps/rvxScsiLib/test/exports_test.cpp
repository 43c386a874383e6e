// The built shared library as a host sees it: exactly six exports, and
// every operation of the interface record through dlopen.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/diskfixture.h"
#include "test/support/productsandbox.h"
#include "test/support/scsilibhost.h"
#include "test/support/tempdir.h"

namespace {

// Each output line of nm ends with the symbol name, so trailing newlines and spaces are stripped
// and the text after the last space is kept. If popen fails, the set comes back empty.
std::set<std::string> DefinedDynamicSymbols(const std::string &path) {
  std::set<std::string> names;
  FILE *p = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    size_t sp = s.rfind(' ');
    names.insert(sp == std::string::npos ? s : s.substr(sp + 1));
  }
  pclose(p);
  return names;
}

TEST(RvxScsiLibExports, ExactlyTheSixFunctions) {
  std::set<std::string> want = {"RvxScsiLib_GetInterface",      "RvxScsiLib_SetLogger",
                                "RvxScsiLib_InitNfc",           "RvxScsiLib_SetNbdReadTimeout",
                                "RvxScsiLib_SetNbdWriteTimeout", "RvxScsiLib_CpySanitizePath"};
  // Set equality fails on a missing export and on any extra one.
  EXPECT_EQ(DefinedDynamicSymbols(RVXSCSILIB_SO), want);
}

// Collects only the text of every logged line; the other logger arguments are ignored.
std::vector<std::string> gLog;
int32_t Logger(int32_t, uint32_t, int32_t, const char *, const char *text) {
  gLog.emplace_back(text);
  return 0;
}

TEST(RvxScsiLibExports, HostDrivesEveryOperation) {
  rvxtest::ProductSandbox sandbox;
  rvxtest::TempDir dir;
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir, "h", {4096});
  rvxtest::ScsiLibLoader lib(RVXSCSILIB_SO);
  ASSERT_TRUE(lib.ok()) << lib.error();
  const rvxtest::ScsiLibExports &ex = lib.exports();
  ex.SetLogger(Logger, 3, 7);
  ASSERT_FALSE(gLog.empty());
  // Installing the logger must itself log this line first.
  EXPECT_EQ(gLog[0], "RvxScsiLib_SetLogger() Called");
  ex.SetNbdReadTimeout(30);
  ex.SetNbdWriteTimeout(30);
  ex.InitNfc(9);  // outside 1 to 4: logged and ignored
  char out[64];
  // The expected result keeps everything before the '?' and drops the rest.
  EXPECT_STREQ(ex.CpySanitizePath("authd://d@srv1:902?u/pw", sizeof out, out),
               "authd://d@srv1:902");

  const RvxScsiLibInterface *api = lib.api();
  // Exit before Init returns 2, while the Exit after a completed session returns 0.
  EXPECT_EQ(api->Exit(), 2);
  ASSERT_EQ(api->Init(1), 0);
  RvxScsiLibHandle *h = nullptr;
  ASSERT_EQ(api->OpenDevice(disk.descriptor.c_str(), 0, 0, &h), 0) << api->GetLastErrorText();
  rvxtest::ScsiLibDevice dev(api, h);
  std::vector<uint8_t> buf(4096);
  rvxtest::ScsiResult r = dev.Read10(0, 8, buf.data(), 4096);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.ioLen, 4096u);
  // The 8 blocks read fill the 4096-byte buffer, and the first 512 bytes must match the fixture's
  // pattern for sector 0.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 512), rvxtest::SectorPattern(0));
  // 16-byte commands are refused with sense, never "succeed".
  r = dev.Exec({0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, buf);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(dev.Sense().asc, 0x20);
  uint32_t geo[4] = {};
  EXPECT_EQ(api->GetGeometry(h, geo), 0);
  EXPECT_EQ(geo[3], 512u);
  EXPECT_EQ(api->CloseDevice(&h), 0);
  // CloseDevice takes the handle's address and must set it to null.
  EXPECT_EQ(h, nullptr);
  // After a successful close the error text reports status 0.
  EXPECT_STREQ(api->GetLastErrorText(), "scsiLib status=0");
  EXPECT_EQ(api->Exit(), 0);
}

}  // namespace
