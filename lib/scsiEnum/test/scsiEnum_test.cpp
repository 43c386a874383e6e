/*
 * Checks the enumeration against FakeScsiHost from the test support, and in the last test against
 * the sysfs host layer over a temporary tree. The list is process-wide, so each test ends its
 * successful Init calls with as many Exit calls to empty it for the next. DevicePath turns a
 * lookup into a string, "(none)" for a name that matches no entry.
 */
#include "lib/scsiEnum/scsiEnum.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/scsiHost.h"
#include "test/support/fakeScsiHost.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::FakeScsiHost;

const std::vector<uint8_t> kNaa = {0x60, 0x0a, 0x09, 0x80, 0x38, 0x30, 0x37, 0x4b};

std::string DevicePath(const std::string &name) {
  char *path = ScsiEnum_GetDevicePath(name.c_str());
  std::string result = path != nullptr ? path : "(none)";
  free(path);
  return result;
}

TEST(ScsiEnum, SameDiskFoundTwiceIsOneEntryUntilTheLastExit) {
  FakeScsiHost host;
  std::string id = host.AddNaaDisk("/dev/sdq", 3, kNaa);
  ASSERT_EQ(ScsiEnum_Init(), 0u);
  // The second Init finds the same disk again and deletes it as a duplicate, but still counts a
  // second user.
  ASSERT_EQ(ScsiEnum_Init(), 0u);
  EXPECT_EQ(DevicePath(id + "/3"), "/dev/sdq");
  // One entry: claims on it add up, so the second release is the last one.
  ASSERT_EQ(ScsiEnum_ClaimLun((id + "/3").c_str(), true), 0u);
  ASSERT_EQ(ScsiEnum_ClaimLun((id + "/3").c_str(), true), 0u);
  // Only the first claim registers the key, so two claims make one registration.
  EXPECT_EQ(host.Registrations().size(), 1u);
  ScsiEnum_Exit();
  // One user remains, so the entry survives the first Exit.
  EXPECT_EQ(DevicePath(id + "/3"), "/dev/sdq");
  ScsiEnum_Exit();
  EXPECT_EQ(DevicePath(id + "/3"), "(none)");
}

TEST(ScsiEnum, LookupsByName) {
  FakeScsiHost host;
  std::string id = host.AddNaaDisk("/dev/sdq", 3, kNaa);
  ASSERT_EQ(ScsiEnum_Init(), 0u);
  // Each failing name breaks one rule of the lookup: wrong LUN, no slash, an empty, non-digit or
  // signed number, an empty or partial identifier, and an identifier over 105 characters.
  struct Case {
    std::string name;
    const char *path;
  } cases[] = {
      {id + "/3", "/dev/sdq"},   {id + "/4", "(none)"},      {id, "(none)"},
      {id + "/", "(none)"},      {id + "/3x", "(none)"},     {id + "/-3", "(none)"},
      {"/3", "(none)"},          {id.substr(1) + "/3", "(none)"},
      {std::string(200, 'N') + "/3", "(none)"},
  };
  for (const Case &c : cases) EXPECT_EQ(DevicePath(c.name), c.path) << c.name;
  // 2 is the unknown-LUN result the header gives, for both calls.
  EXPECT_EQ(ScsiEnum_ClaimLun("nothing/1", false), 2u);
  EXPECT_EQ(ScsiEnum_ReleaseLun("nothing/1"), 2u);
  ScsiEnum_Exit();
}

TEST(ScsiEnum, ClaimsAndReservations) {
  FakeScsiHost host;
  std::string name = host.AddNaaDisk("/dev/sdq", 0, kNaa) + "/0";
  ASSERT_EQ(ScsiEnum_Init(), 0u);
  // Without the register flag no command goes to the device.
  for (int i = 0; i < 2; i++) ASSERT_EQ(ScsiEnum_ClaimLun(name.c_str(), false), 0u);
  for (int i = 0; i < 2; i++) ASSERT_EQ(ScsiEnum_ReleaseLun(name.c_str()), 0u);
  EXPECT_TRUE(host.Registrations().empty());
  // A release without a claim is refused and does not unbalance the count.
  EXPECT_NE(ScsiEnum_ReleaseLun(name.c_str()), 0u);

  ASSERT_EQ(ScsiEnum_ClaimLun(name.c_str(), true), 0u);
  ASSERT_EQ(ScsiEnum_ClaimLun(name.c_str(), true), 0u);
  ASSERT_EQ(ScsiEnum_ReleaseLun(name.c_str()), 0u);
  ASSERT_EQ(ScsiEnum_ReleaseLun(name.c_str()), 0u);
  ASSERT_EQ(host.Registrations().size(), 2u);
  // The register call goes from key 0 to the library's key and the unregister call back, as
  // ClaimLun and ReleaseLun pass them.
  EXPECT_EQ(host.Registrations()[0].key, 0u);
  EXPECT_EQ(host.Registrations()[0].serviceKey, kScsiEnumReservationKey);
  EXPECT_EQ(host.Registrations()[1].key, kScsiEnumReservationKey);
  EXPECT_EQ(host.Registrations()[1].serviceKey, 0u);

  // A failed registration is no claim.
  host.SetRegisterResult(31);
  EXPECT_EQ(ScsiEnum_ClaimLun(name.c_str(), true), 31u);
  host.SetRegisterResult(0);
  // With no claim counted, the release is refused.
  EXPECT_NE(ScsiEnum_ReleaseLun(name.c_str()), 0u);
  ScsiEnum_Exit();
}

TEST(ScsiEnum, DisksWithoutIdentifierAreLeftOut) {
  FakeScsiHost host;
  FakeScsiHost::Disk plain;
  // Page 0x00 lists only itself, so the NAA in page 0x83 is ignored and, with no page 0x80 and no
  // SYMMETRIX data, the disk gets no identifier.
  plain.disk = {"0:0:1:0", "/dev/sdr", 0, 1, 0};
  plain.standard = FakeScsiHost::Standard("RAVLEN  ", "PLAIN           ");
  plain.page00 = FakeScsiHost::Page00({0x00});
  plain.page83 = FakeScsiHost::Page83(3, kNaa);  // not listed in page 0x00
  host.Add(plain);
  FakeScsiHost::Disk symm;
  symm.disk = {"0:0:2:1", "/dev/sds", 0, 2, 1};
  symm.standard = FakeScsiHost::Standard("EMC     ", "SYMMETRIX       ");
  // Padded to 255 bytes so the 136 bytes the SYMMETRIX check needs are present.
  symm.standard.resize(255, 0);
  // Bytes 124..135 hold their own offsets, so the identifier takes 0x7c..0x80 and 0x84..0x87.
  for (int i = 124; i < 136; i++) symm.standard[i] = static_cast<uint8_t>(i);
  host.Add(symm);
  rvxtest::LogCapture log;
  ASSERT_EQ(ScsiEnum_Init(), 0u);
  EXPECT_TRUE(log.Contains("RAVLEN SCSI Id: Could not get disk id for /dev/sdr"));
  // Without the six product bytes appended, the name matches nothing.
  EXPECT_EQ(DevicePath("SYMM:7c7d7e7f8084858687/1").substr(0, 4), "(non");
  // The nine bytes from the standard data, then the first six product bytes, under LUN 1.
  EXPECT_EQ(DevicePath("SYMM:7c7d7e7f80848586875359"
                       "4d4d4554/1"),
            "/dev/sds");
  ScsiEnum_Exit();
  host.SetListFails(true);
  // A failed listing makes Init return an error, and it takes no user share.
  EXPECT_EQ(ScsiEnum_Init(), 5u);
}

// Pages a device may answer that must not take the identifier outside its
// buffer or its limit.
TEST(ScsiEnumIds, HostilePages) {
  // Every case shares this standard data, whose first six product bytes add 6 to each expected
  // length.
  std::vector<uint8_t> standard = FakeScsiHost::Standard("V       ", "PRODUCT         ");
  std::vector<uint8_t> all = FakeScsiHost::Page00({0x80, 0x83});
  std::vector<uint8_t> longNaa(60, 0xab);
  std::vector<uint8_t> page83Short = FakeScsiHost::Page83(3, kNaa);
  page83Short.resize(page83Short.size() - 2);  // descriptor cut short
  std::vector<uint8_t> page83Huge = FakeScsiHost::Page83(3, kNaa);
  page83Huge[2] = 0xff;  // page length beyond the answer
  std::vector<uint8_t> page80Liar = FakeScsiHost::Page80("AB");
  page80Liar[3] = 200;  // length byte beyond the answer
  // Claims 250 listed codes in a 5-byte answer; PageListed still finds 0x83 at byte 4.
  std::vector<uint8_t> page00Liar = {0, 0, 0, 250, 0x83};
  struct Case {
    const char *what;
    std::vector<uint8_t> page00, page83, page80;
    uint8_t kind;
    size_t length;
  };
  // Traced: the 60-byte NAA is taken as 44, cut to 38, then 44 with the product bytes; 0x13 in
  // byte 1 skips the designator and serial "S" gives 1 + 6; the length byte 200 is clamped to the
  // 2 bytes received; pages under 4 bytes are ignored.
  const Case cases[] = {
      {"naa", all, FakeScsiHost::Page83(3, kNaa), {}, SCSIENUM_ID_NAA, 8 + 6},
      {"naa too long is cut", all, FakeScsiHost::Page83(3, longNaa), {}, SCSIENUM_ID_NAA, 44},
      {"other association skipped", all, FakeScsiHost::Page83(0x13, kNaa), FakeScsiHost::Page80("S"),
       SCSIENUM_ID_SERIAL, 1 + 6},
      {"descriptor cut short", all, page83Short, {}, SCSIENUM_ID_NONE, 0},
      {"page length beyond answer", all, page83Huge, {}, SCSIENUM_ID_NAA, 8 + 6},
      {"serial length beyond answer", all, {}, page80Liar, SCSIENUM_ID_SERIAL, 2 + 6},
      {"page list beyond answer", page00Liar, FakeScsiHost::Page83(3, kNaa), {}, SCSIENUM_ID_NAA, 14},
      {"empty pages", {}, {}, {}, SCSIENUM_ID_NONE, 0},
      {"tiny pages", {0}, {0, 0x83}, {0, 0x80, 0}, SCSIENUM_ID_NONE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t kind = 0;
    std::string bytes;
    ScsiEnumGetDeviceId(standard, c.page00, c.page83, c.page80, &kind, &bytes);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(bytes.size(), c.length);
    EXPECT_LE(ScsiEnumFormatId(kind, bytes).size(), kScsiEnumMaxIdText);
  }
  EXPECT_EQ(ScsiEnumFormatId(7, "\x01"), "UNKNOWN_07:01");
  EXPECT_EQ(ScsiEnumFormatId(SCSIENUM_ID_SERIAL, std::string("\0a", 2)), "SERIAL_NUM:0061");
  EXPECT_EQ(ScsiEnumFormatId(SCSIENUM_ID_TEXT, "lun-name"), "lun-name");
}

// The host layer itself, over a sysfs tree made in a temporary folder.
TEST(ScsiHostSysfs, DisksAndInquiryFiles) {
  rvxtest::TempDir dir;
  namespace fs = std::filesystem;
  fs::path device = fs::path(dir.path()) / "sys/class/scsi_device/2:0:1:3/device";
  fs::create_directories(device / "block" / "sdz");
  // No block folder, so the test expects this device not to be listed.
  fs::create_directories(fs::path(dir.path()) / "sys/class/scsi_device/2:0:1:4/device");  // no block
  fs::create_directories(fs::path(dir.path()) / "sys/class/scsi_device/junk/device/block/sdy");
  auto write = [](const fs::path &p, const std::vector<uint8_t> &bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  };
  write(device / "inquiry", FakeScsiHost::Standard("RAVLEN  ", "VDISK           "));
  write(device / "vpd_pg0", FakeScsiHost::Page00({0x00, 0x83}));
  write(device / "vpd_pg83", FakeScsiHost::Page83(3, kNaa));
  // A device whose kernel shows page 0x80 but no page 0x00.
  fs::path serial = fs::path(dir.path()) / "sys/class/scsi_device/2:0:2:0/device";
  fs::create_directories(serial / "block" / "sdx");
  write(serial / "inquiry", FakeScsiHost::Standard("RAVLEN  ", "VDISK           "));
  write(serial / "vpd_pg80", FakeScsiHost::Page80("AB"));
  plat::SetScsiHostRootsForTest(dir.path() + "/sys", dir.path() + "/dev");
  std::vector<plat::ScsiHostDisk> disks;
  ASSERT_TRUE(plat::ScsiHostListDisks(&disks));
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].devicePath, dir.path() + "/dev/sdz");
  EXPECT_EQ(disks[0].targetId, 1);
  EXPECT_EQ(disks[0].lun, 3);
  EXPECT_EQ(disks[1].devicePath, dir.path() + "/dev/sdx");
  ASSERT_EQ(ScsiEnum_Init(), 0u);
  // The eight kNaa bytes then six product bytes, under LUN 3 from the folder name.
  EXPECT_EQ(DevicePath("NAA:600a09803830374b564449534b20/3"), dir.path() + "/dev/sdz");
  // The serial "AB" as 4142 plus the product bytes; the test expects it found though there is no
  // vpd_pg0 file.
  EXPECT_EQ(DevicePath("SERIAL_NUM:4142564449534b20/0"), dir.path() + "/dev/sdx");
  ScsiEnum_Exit();
  plat::SetScsiHostRootsForTest(dir.path() + "/nothing", "");
  // A sys root that does not exist makes Init fail.
  EXPECT_NE(ScsiEnum_Init(), 0u);
  plat::SetScsiHostRootsForTest("", "");
}

}  // namespace
