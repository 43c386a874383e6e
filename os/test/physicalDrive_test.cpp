// Physical-drive names: the setting that maps them to host devices, the
// open that follows it, and the two drive controls with their answer
// layouts.

#include "os/physicalDrive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/byteOrder.h"
#include "os/error.h"
#include "os/file.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace {

// Opens a path read-only, with the other FileOpenSpec fields at their defaults.
plat::File *OpenRead(const std::string &path) {
  plat::FileOpenSpec spec;
  spec.access = plat::kFileAccessRead;
  return plat::FileOpen(path.c_str(), spec);
}

TEST(PhysicalDrive, NamesAndNumbers) {
  uint32_t n = 0;
  EXPECT_TRUE(plat::PhysicalDriveNumber("\\\\.\\PhysicalDrive7", &n));
  EXPECT_EQ(n, 7u);
  // The number must fit in 32 bits: 4294967295 is the largest accepted and one more is refused.
  EXPECT_TRUE(plat::PhysicalDriveNumber("\\\\.\\PhysicalDrive4294967295", &n));
  EXPECT_EQ(n, 4294967295u);
  EXPECT_FALSE(plat::PhysicalDriveNumber("\\\\.\\PhysicalDrive4294967296", &n));
  // Only plain decimal digits may follow the prefix; a sign or a space is refused, and the prefix
  // must match with its exact case.
  EXPECT_FALSE(plat::PhysicalDriveNumber("\\\\.\\PhysicalDrive-1", &n));
  EXPECT_FALSE(plat::PhysicalDriveNumber("\\\\.\\PhysicalDrive 1", &n));
  EXPECT_FALSE(plat::PhysicalDriveNumber("\\\\.\\physicalDrive1", &n));
}

TEST(PhysicalDrive, OpenFollowsTheSetting) {
  rvxtest::TempDir dir;
  std::string image = dir.Write("drive", std::string(1024, 'd'));
  // RVX_PHYSICAL_DRIVE_5 maps drive 5 to the image file, so the open lands on that file and
  // FilePathOf reports its path.
  rvxtest::ScopedEnv env("RVX_PHYSICAL_DRIVE_5", image.c_str());
  plat::File *f = OpenRead("\\\\.\\PhysicalDrive5");
  ASSERT_NE(f, nullptr);
  uint64_t size = 0;
  EXPECT_TRUE(plat::FileGetSize(f, &size));
  EXPECT_EQ(size, 1024u);
  EXPECT_EQ(plat::FilePathOf(f), image);
  plat::FileClose(f);
  // Another drive number has no setting: nothing to open.
  EXPECT_EQ(OpenRead("\\\\.\\PhysicalDrive6"), nullptr);
}

TEST(PhysicalDrive, ControlsAnswerInTheLibrarysLayout) {
  // Registers both drive controls with FileDeviceControl before any request is made.
  plat::PhysicalDrive_RegisterControls();
  rvxtest::TempDir dir;
  std::string image = dir.Write("drive", std::string(4096, '\0'));
  plat::File *f = OpenRead(image);
  ASSERT_NE(f, nullptr);

  uint8_t request[plat::kDriveIdentityInSize] = {};
  request[0] = 1;
  // The ATA command sits at byte 10 of the request; the refused cases below change only that byte
  // and the lengths.
  request[10] = plat::kAtaIdentifyDevice;
  uint8_t identity[plat::kDriveIdentityOutSize] = {};
  uint8_t geometry[plat::kDriveGeometrySize] = {};
  uint32_t got = 99;
  // A regular file answers neither.
  EXPECT_FALSE(plat::FileDeviceControl(f, plat::kControlDriveIdentity, request, sizeof request,
                                       identity, sizeof identity, &got));
  // With no facts attached to the file, the control answers kErrNotSupported.
  EXPECT_EQ(plat::GetLastError(), plat::kErrNotSupported);
  EXPECT_FALSE(plat::FileDeviceControl(f, plat::kControlDriveGeometry, nullptr, 0, geometry,
                                       sizeof geometry, &got));

  plat::PhysicalDriveTestFacts facts;
  facts.hasIdentity = true;
  facts.identity[1] = 0x1234;
  facts.identity[255] = 0xA5C3;
  facts.hasGeometry = true;
  facts.cylinders = 0x100000001ull;
  facts.heads = 255;
  facts.sectors = 63;
  // Facts are keyed by the image's path, so the file that is already open now answers both
  // controls.
  plat::SetPhysicalDriveFactsForTest(image, &facts);
  ASSERT_TRUE(plat::FileDeviceControl(f, plat::kControlDriveIdentity, request, sizeof request,
                                      identity, sizeof identity, &got));
  // The answer is 528 bytes: a 16-byte head whose first 32-bit field is the data length, 512, then
  // the 256 identity words.
  EXPECT_EQ(got, 528u);
  EXPECT_EQ(Endian_LoadLE32(identity), 512u);
  // Identity word 1 lands at offset 16 + 2 in little-endian order, 0x1234 as 34 then 12; word 255
  // ends the block at 16 + 510.
  EXPECT_EQ(identity[16 + 2], 0x34);
  EXPECT_EQ(identity[16 + 3], 0x12);
  EXPECT_EQ(identity[16 + 510], 0xC3);
  EXPECT_EQ(identity[16 + 511], 0xA5);
  ASSERT_TRUE(plat::FileDeviceControl(f, plat::kControlDriveGeometry, nullptr, 0, geometry,
                                      sizeof geometry, &got));
  // The 24 geometry bytes hold the cylinders as a 64-bit value, 0x100000001 splitting into a low 1
  // and a high 1, then the value 12, the heads, the sectors and 512 in the last field.
  EXPECT_EQ(got, 24u);
  EXPECT_EQ(Endian_LoadLE32(geometry), 1u);
  EXPECT_EQ(Endian_LoadLE32(geometry + 4), 1u);
  EXPECT_EQ(Endian_LoadLE32(geometry + 8), 12u);
  EXPECT_EQ(Endian_LoadLE32(geometry + 12), 255u);
  EXPECT_EQ(Endian_LoadLE32(geometry + 16), 63u);
  EXPECT_EQ(Endian_LoadLE32(geometry + 20), 512u);

  // Requests the controls do not take.
  struct Bad {
    const char *what;
    uint32_t code;
    uint32_t inLength;
    uint8_t command;
    uint32_t outLength;
  } bad[] = {
      {"short request", plat::kControlDriveIdentity, 32, plat::kAtaIdentifyDevice, 529},
      {"other ATA command", plat::kControlDriveIdentity, 33, 0xEF, 529},
      {"short answer room", plat::kControlDriveIdentity, 33, plat::kAtaIdentifyDevice, 527},
      {"short geometry room", plat::kControlDriveGeometry, 0, 0, 23},
  };
  // Each refused case breaks one limit: a 32-byte request, a command other than
  // kAtaIdentifyDevice, 527 bytes of answer room, or 23 bytes of geometry room; the other fields
  // stay acceptable, such as 529 bytes of room.
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    request[10] = b.command;
    EXPECT_FALSE(plat::FileDeviceControl(f, b.code, request, b.inLength, identity, b.outLength,
                                         &got));
  }
  // nullptr removes the facts, so the image behaves as a plain file again.
  plat::SetPhysicalDriveFactsForTest(image, nullptr);
  plat::FileClose(f);
}

}  // namespace
