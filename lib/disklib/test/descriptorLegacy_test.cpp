// Legacy text descriptors (drive-type and device form: reading, hostile
// texts, the "#rv|" write-back) and the descriptors made in memory from an
// extent's legacy facts (kinds 2 and 6 to 9, through a fake extent table),
// with the write-back of those facts through slot 20.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/disklib/descriptorLegacy.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/doNothing.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/disklib/test/devCreateTestUtil.h"
#include "lib/disklib/test/vhdTestUtil.h"
#include "test/support/logcapture.h"

namespace {

using chaintest::Pattern;
using rvxtest::LogCapture;

// Lets unique_ptr release descriptors through DescriptorFree, so a failed ASSERT does not leak the
// descriptor.
struct DescriptorDeleter {
  void operator()(DiskDescriptor *d) const { DescriptorFree(d); }
};
using DescriptorPtr = std::unique_ptr<DiskDescriptor, DescriptorDeleter>;

// Reads one key from the descriptor's ddb. An absent key gives "(none)", which ExpectDdb relies on
// to assert absence.
std::string Ddb(const DiskDescriptor *d, const char *key) {
  char *v = DDB_Get(d->ddb, key);
  std::string s = v != nullptr ? v : "(none)";
  free(v);
  return s;
}

// Each key's value in the descriptor's ddb ("(none)" for an absent key).
void ExpectDdb(const DiskDescriptor *d,
               std::initializer_list<std::pair<const char *, const char *>> want) {
  for (const auto &[key, value] : want) EXPECT_EQ(Ddb(d, key), value) << key;
}

// What the fake drive says; every test sets what it needs.
struct FakeDrive {
  // Capacity in sectors. The device test's last gap extent starts at 50 and has size 50 because 50
  // + 50 = 100.
  uint64_t capacity = 100;
  DiskGeometry physical{16383, 16, 63};
  DiskGeometry bios{1024, 255, 63};
  bool ide = false;
  DiskLibError error = DISKLIB_SUCCESS;
  // Each device name the reader asked about, in call order.
  std::vector<std::string> asked;
};
// Global because FakeFacts is passed as a plain function pointer with no context argument.
// LegacyTextTest::SetUp resets it.
FakeDrive gDrive;

// Stands in for the drive-facts query DescriptorReadLegacy is given. The device name is recorded
// before the scripted error is checked, so a failing case still shows what was asked.
DiskLibError FakeFacts(const char *device, uint64_t *capacity, DiskGeometry *physical,
                       DiskGeometry *bios, uint8_t *ide) {
  gDrive.asked.push_back(device);
  // On failure no output parameter is written.
  if (DiskLib_IsFailure(gDrive.error)) return gDrive.error;
  *capacity = gDrive.capacity;
  *physical = gDrive.physical;
  *bios = gDrive.bios;
  *ide = gDrive.ide;
  return DISKLIB_SUCCESS;
}

class LegacyTextTest : public chaintest::StartedLibrary {
 protected:
  void SetUp() override {
    // The base fixture must start first; it provides dir_, Open, Read and Write.
    chaintest::StartedLibrary::SetUp();
    gDrive = FakeDrive{};
  }
  // The text read into a new descriptor (nothing opened).
  DiskLibError ReadText(const std::string &text, DescriptorPtr *out) {
    // ReadText sets the kind itself because DescriptorReadLegacy is called directly, without
    // DescriptorDetermineType.
    std::string path = dir_.Write("legacy.pln", text);
    out->reset(DescriptorNew(path.c_str()));
    (*out)->kind = DESCRIPTOR_KIND_LEGACY_TEXT;
    return DescriptorReadLegacy(out->get(), &FakeFacts);
  }
};

// ------------------------------------------------------------ drive type

TEST_F(LegacyTextTest, ADriveTypeTextOpensAsADiskOfItsFiles) {
  // a.pln holds 8 sectors of the pattern starting at 0, and "b b.pln" holds 16 starting at 8. The
  // two together read as Pattern(0, 24).
  rvxtest::WriteFlatExtentFile(dir_, "a.pln", 8, 0);
  rvxtest::WriteFlatExtentFile(dir_, "b b.pln", 16, 8);
  // The text mixes CRLF and LF endings, uses a lowercase access word and a quoted name with a
  // space, and ends with words after the count that are ignored. In drive-type lines the numbers
  // are the first disk sector and the sector count.
  std::string path = dir_.Write("disk.pln",
                                "# made long ago\r\n"
                                "DRIVETYPE Scsi\r\n"
                                "CYLINDERS 2\n"
                                "HEADS 3\n"
                                "SECTORS 4\n"
                                "\n"
                                "#rv|CAPACITY 24\n"
                                "#rv|VERSION 3\n"
                                "#rv|TOOLSVERSION 7\n"
                                "CAPACITY 24\n"
                                "access a.pln 0 8\n"
                                "RDONLY \"b b.pln\"   8\t16 trailing words\n");
  DiskLibHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_LEGACY_PLAIN);
  EXPECT_EQ(info->capacity, 24u);
  // 0xffffffff as parent CID means the disk has no parent.
  EXPECT_EQ(info->parentCID, 0xffffffffu);
  DiskLib_FreeInfo(info);
  struct {
    const char *key;
    const char *value;
  } const keys[] = {{"adapterType", "buslogic"}, {"geometry.cylinders", "2"},
                    {"geometry.heads", "3"},     {"geometry.sectors", "4"},
                    {"virtualHWVersion", "3"},   {"toolsVersion", "7"}};
  for (const auto &k : keys) {
    char *v = nullptr;
    ASSERT_EQ(DiskLib_DBGet(h, k.key, &v), DISKLIB_SUCCESS);
    EXPECT_STREQ(v, k.value) << k.key;
    free(v);
  }
  std::string got;
  ASSERT_EQ(Read(h, 0, 24, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(0, 24));
  // Sector 10 lies in the RDONLY extent (sectors 8 to 23), so the write is refused. Sector 2 lies
  // in the ACCESS extent and is written.
  EXPECT_EQ(Write(h, 10, Pattern(100, 1)), DISKLIB_PERMISSIONS);
  EXPECT_EQ(Write(h, 2, Pattern(100, 1)), DISKLIB_SUCCESS);
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);

  DescriptorPtr d;
  // The same text is read again to inspect the extents. Each extent's text holds the quoted file
  // name and offset 0 inside that file, not the disk sector from the line.
  ASSERT_EQ(ReadText(rvxtest::TempDir::Read(path), &d), DISKLIB_SUCCESS);
  ASSERT_EQ(d->extents.size(), 2u);
  EXPECT_EQ(d->extents[0].type, EXTENT_TYPE_FLAT);
  EXPECT_EQ(d->extents[0].access, EXTENT_ACCESS_RW);
  EXPECT_EQ(d->extents[0].text, "\"a.pln\" 0 ");
  EXPECT_EQ(d->extents[1].access, EXTENT_ACCESS_RDONLY);
  EXPECT_EQ(d->extents[1].size, 16u);
  EXPECT_EQ(d->extents[1].text, "\"b b.pln\" 0 ");
  EXPECT_EQ(d->cid, 0u);
}

TEST_F(LegacyTextTest, AnyOtherDriveTypeWordIsIde) {
  // Only SCSI (given as "Scsi" above) gives buslogic. A longer word that starts with SCSI, or one
  // over sixteen characters, still gives ide.
  for (const char *word : {"ide", "SCSIX", "a-word-much-longer-than-sixteen-characters"}) {
    DescriptorPtr d;
    ASSERT_EQ(ReadText(std::string("DRIVETYPE ") + word + "\nACCESS f 0 1\n", &d),
              DISKLIB_SUCCESS);
    EXPECT_EQ(Ddb(d.get(), "adapterType"), "ide") << word;
  }
}

// Both forms among the first 22 lines, or neither: not legacy text.
TEST_F(LegacyTextTest, OnlyOneFormWordAmongTheFirstLinesMakesALegacyText) {
  struct Case {
    std::string text;
    DescriptorKind kind;
  };
  std::string padding;
  for (int i = 0; i < 21; i++) padding += "# line\n";
  // Both form words give INVALID. A "version=" line makes it a modern text. A lowercase "device"
  // is not taken as the form word, so that text has neither word and is INVALID.
  const Case cases[] = {
      {"DRIVETYPE ide\nDEVICE PhysicalDrive1\nACCESS f 0 1\n", DESCRIPTOR_KIND_INVALID},
      {"version=1\nDRIVETYPE ide\nDEVICE PhysicalDrive1\n", DESCRIPTOR_KIND_TEXT},
      {"DRIVETYPE ide\n" + padding + "DEVICE PhysicalDrive1\n", DESCRIPTOR_KIND_LEGACY_TEXT},
      {"device x\nACCESS f 0 1\n", DESCRIPTOR_KIND_INVALID},
  };
  for (const Case &c : cases) {
    std::string path = dir_.Write("k.pln", c.text);
    // kind starts as TEXT so each case shows the value DescriptorDetermineType actually wrote.
    DescriptorKind kind = DESCRIPTOR_KIND_TEXT;
    uint64_t offset = 0;
    uint64_t size = 0;
    ASSERT_EQ(DescriptorDetermineType(0, path.c_str(), &kind, &offset, &size), DISKLIB_SUCCESS);
    EXPECT_EQ(kind, c.kind) << c.text;
  }
}

// ------------------------------------------------------------ device form

TEST_F(LegacyTextTest, ADeviceTextCoversTheDriveWithNoAccessGapsAndEnd) {
  // An IDE drive makes adapterType "ide"; the second read below turns this off and gets buslogic.
  gDrive.ide = true;
  DescriptorPtr d;
  // Device lines give first and last sector, both inclusive (10 to 19 is 10 sectors). Gaps before,
  // between and after the lines become NOACCESS extents up to the capacity of 100. "no_accessible"
  // is taken as NO_ACCESS.
  ASSERT_EQ(ReadText("DEVICE PhysicalDrive7\n"
                 "ACCESS 10 19\n"
                 "rdonly 20 29\n"
                 "no_accessible 40 49\n",
                 &d),
            DISKLIB_SUCCESS);
  // The device name is looked up under the "\\.\" device-namespace prefix, and each extent text
  // uses that full name.
  ASSERT_EQ(gDrive.asked, std::vector<std::string>{"\\\\.\\PhysicalDrive7"});
  struct Want {
    ExtentAccess access;
    uint64_t size;
    const char *text;
  };
  // Expected extents in disk order. Each one's text is the device and its first sector: gaps 0-9
  // and 30-39 and the tail 50-99 are NOACCESS, and 40-49 comes from no_accessible.
  const Want want[] = {
      {EXTENT_ACCESS_NOACCESS, 10, "\"\\\\.\\PhysicalDrive7\" 0 "},
      {EXTENT_ACCESS_RW, 10, "\"\\\\.\\PhysicalDrive7\" 10 "},
      {EXTENT_ACCESS_RDONLY, 10, "\"\\\\.\\PhysicalDrive7\" 20 "},
      {EXTENT_ACCESS_NOACCESS, 10, "\"\\\\.\\PhysicalDrive7\" 30 "},
      {EXTENT_ACCESS_NOACCESS, 10, "\"\\\\.\\PhysicalDrive7\" 40 "},
      {EXTENT_ACCESS_NOACCESS, 50, "\"\\\\.\\PhysicalDrive7\" 50 "},
  };
  ASSERT_EQ(d->extents.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(d->extents[i].type, EXTENT_TYPE_FLAT) << i;
    EXPECT_EQ(d->extents[i].access, want[i].access) << i;
    EXPECT_EQ(d->extents[i].size, want[i].size) << i;
    EXPECT_EQ(d->extents[i].text, want[i].text) << i;
  }
  EXPECT_EQ(d->createType, DISKLIB_CREATETYPE_LEGACY_SAFE_RAW);
  EXPECT_EQ(d->parentCID, 0xffffffffu);
  ExpectDdb(d.get(), {{"adapterType", "ide"},
                      {"geometry.cylinders", "16383"},
                      {"geometry.heads", "16"},
                      {"geometry.biosCylinders", "1024"},
                      {"geometry.biosHeads", "255"},
                      {"geometry.biosSectors", "63"}});

  gDrive.ide = false;
  // ACCESS 0 99 covers all 100 sectors, so no tail extent is added.
  ASSERT_EQ(ReadText("DEVICE PhysicalDrive7\nACCESS 0 99\n", &d), DISKLIB_SUCCESS);
  EXPECT_EQ(d->extents.size(), 1u);  // the whole drive: nothing after it
  EXPECT_EQ(Ddb(d.get(), "adapterType"), "buslogic");
}

// Through the library over a drive: the parts the text does not give the
// disk are there but can be neither read nor written.
TEST_F(LegacyTextTest, ADeviceDiskReachesOnlyWhatItsTextGivesIt) {
  // A fake physical drive 61 backed by drive.img with 4096 sectors, which is the capacity checked
  // below.
  devtest::FakeDrive drive(61, dir_.File("drive.img"), 4096);
  plat::PhysicalDriveTestFacts facts;
  facts.hasGeometry = true;
  facts.cylinders = 16;
  facts.heads = 16;
  facts.sectors = 16;
  drive.SetFacts(facts);
  // Fills the whole drive with the pattern so reads can be compared and untouched sectors verified
  // after close.
  drive.Pattern(0, 4096);
  std::string path =
      dir_.Write("raw.pln", "DEVICE PhysicalDrive61\nACCESS 100 199\nRDONLY 300 399\n");
  // The data cache (on by default) reads whole pages and reads ahead into
  // the areas the disk may not touch; reads of what the disk gives must
  // still succeed.
  ASSERT_NE(gDiskLibOptions.dataCacheMaxSize, 0u);
  DiskLibHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_LEGACY_SAFE_RAW);
  EXPECT_EQ(info->capacity, 4096u);
  DiskLib_FreeInfo(info);
  std::string got;
  ASSERT_EQ(Read(h, 100, 100, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(100, 100));
  ASSERT_EQ(Read(h, 300, 100, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(300, 100));
  // Sector 150 is in the ACCESS range 100 to 199, so the write reaches the drive.
  EXPECT_EQ(Write(h, 150, Pattern(0, 1, 5)), DISKLIB_SUCCESS);
  EXPECT_EQ(drive.Get(150, 1), Pattern(0, 1, 5));
  // Sectors 0, 250, 400 and 4095 are in gaps or after the last line, and 350 is read-only. All
  // refuse writes.
  for (uint64_t sector : {0u, 250u, 350u, 400u, 4095u}) {
    EXPECT_EQ(Write(h, sector, Pattern(0, 1, 6)), DISKLIB_PERMISSIONS) << sector;
  }
  // Gap sectors also refuse reads, even though the cache may read them ahead.
  for (uint64_t sector : {0u, 250u, 4095u}) {
    EXPECT_EQ(Read(h, sector, 1, &got), DISKLIB_PERMISSIONS) << sector;
  }
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  // The refused write to the last sector must not reach the drive when the handle closes.
  EXPECT_EQ(drive.Get(4095, 1), Pattern(4095, 1));
}

TEST_F(LegacyTextTest, FailingDeviceFactsFailTheTextWithTheirError) {
  // The error from the facts query is returned unchanged, is logged, and leaves the descriptor
  // with no extents.
  gDrive.error = DISKLIB_INVALIDDEVICE;
  LogCapture log;
  DescriptorPtr d;
  EXPECT_EQ(ReadText("DEVICE PhysicalDrive3\nACCESS 0 9\n", &d), DISKLIB_INVALIDDEVICE);
  EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR: Failed to parse in legacy mode : Couldn't get Device Facts"));
  EXPECT_TRUE(d->extents.empty());
}

// ------------------------------------------------------------ hostile texts

TEST_F(LegacyTextTest, HostileTextsAreRefusedWithTheirReason) {
  // Names of 260 characters are accepted and 261 are refused; both limits are tested.
  const std::string longName(261, 'n');
  const std::string nameOf260(260, 'n');
  std::string tooMany = "DRIVETYPE ide\n";
  // 10001 one-sector lines that follow each other with no gap, so only the extent count can fail.
  for (int i = 0; i <= 10000; i++) tooMany += "ACCESS f " + std::to_string(i) + " 1\n";
  struct Case {
    const char *name;
    std::string text;
    DiskLibError want;
    const char *reason;
    // Only malformed lines log a split error naming the field that failed; the other cases log
    // just the reason.
    const char *splitError;  // the field the line log names, or nullptr
  };
  // Drive-type extents must start exactly where the previous one ended, so both a hole and an
  // overlap are refused. A geometry word with a non-number is parsed as an extent line. Device
  // extents that overlap or start below zero give "Bad offset", and one ending before it starts
  // gives "Bad format".
  const Case cases[] = {
      {"no extent", "DRIVETYPE ide\n", DISKLIB_INVALIDDISK, "No extent.", nullptr},
      {"capacity 0", "DRIVETYPE ide\nCAPACITY 0\nACCESS f 0 1\n", DISKLIB_INVALIDDISK,
       "Capacity of 0 sectors.", nullptr},
      {"#rv capacity 0", "DRIVETYPE ide\n#rv|CAPACITY 0\nACCESS f 0 1\n", DISKLIB_INVALIDDISK,
       "Capacity of 0 sectors.", nullptr},
      {"first sector after a hole", "DRIVETYPE ide\nACCESS f 0 8\nACCESS g 10 8\n",
       DISKLIB_INVALIDDISK, "Bad format in descriptor line.", nullptr},
      {"overlap", "DRIVETYPE ide\nACCESS f 0 8\nACCESS g 7 8\n", DISKLIB_INVALIDDISK,
       "Bad format in descriptor line.", nullptr},
      {"count 0", "DRIVETYPE ide\nACCESS f 0 0\n", DISKLIB_INVALIDDISK,
       "Bad format in descriptor line.", nullptr},
      {"negative count", "DRIVETYPE ide\nACCESS f 0 -5\n", DISKLIB_INVALIDDISK,
       "Bad format in descriptor line.", nullptr},
      {"sizes past any capacity",
       "DRIVETYPE ide\nACCESS f 0 9223372036854775807\nACCESS g 9223372036854775807 "
       "9223372036854775807\n",
       DISKLIB_INVALIDDISK, "Bad format in descriptor line.", nullptr},
      {"too many extents", tooMany, DISKLIB_INVALIDDISK, "Too many extents.", nullptr},
      {"access word alone", "DRIVETYPE ide\nACCESS\n", DISKLIB_INVALIDDISK,
       "Wrong format in descriptor line.", "Perm Line Error"},
      {"no numbers", "DRIVETYPE ide\nACCESS f\n", DISKLIB_INVALIDDISK,
       "Wrong format in descriptor line.", "FileName error"},
      {"unclosed quote", "DRIVETYPE ide\nACCESS \"f 0 8\n", DISKLIB_INVALIDDISK,
       "Wrong format in descriptor line.", "FileName error"},
      {"empty quoted name", "DRIVETYPE ide\nACCESS \"\" 0 8\n", DISKLIB_INVALIDDISK,
       "Wrong format in descriptor line.", "FileName error"},
      {"quote inside a bare name", "DRIVETYPE ide\nACCESS f\"g 0 8\n", DISKLIB_INVALIDDISK,
       "Wrong format in descriptor line.", "FileName error"},
      {"name of 261 characters", "DRIVETYPE ide\nACCESS " + longName + " 0 8\n",
       DISKLIB_INVALIDDISK, "Wrong format in descriptor line.", "MaxPath error"},
      {"one number", "DRIVETYPE ide\nACCESS f 0\n", DISKLIB_INVALIDDISK,
       "Wrong format in descriptor line.", "FirstSecond error"},
      {"words for numbers", "DRIVETYPE ide\nACCESS f x y\n", DISKLIB_INVALIDDISK,
       "Wrong format in descriptor line.", "FirstSecond error"},
      {"a number too large", "DRIVETYPE ide\nACCESS f 0 99999999999999999999\n",
       DISKLIB_INVALIDDISK, "Wrong format in descriptor line.", "FirstSecond error"},
      {"unknown access word", "DRIVETYPE ide\nWRITE f 0 8\n", DISKLIB_INVALIDDISK,
       "Unknown permStr.", nullptr},
      {"no access on plain files", "DRIVETYPE ide\nNO_ACCESS f 0 8\n", DISKLIB_INVALIDDISK,
       "Unknown permStr.", nullptr},
      {"geometry without a number", "DRIVETYPE ide\nCYLINDERS many\nACCESS f 0 8\n",
       DISKLIB_INVALIDDISK, "Wrong format in descriptor line.", "FileName error"},
      {"geometry with a name", "DRIVETYPE ide\nCYLINDERS many 0 8\n", DISKLIB_INVALIDDISK,
       "Unknown permStr.", nullptr},
      {"a line too long", "DRIVETYPE ide\n#" + std::string(kDescriptorLegacyMaxLine, 'x') + "\n",
       DISKLIB_INVALIDDISK, "Descriptor line too long.", nullptr},
      {"extent before the device", "ACCESS 0 9\nDEVICE PhysicalDrive1\n", DISKLIB_INVALIDDISK,
       "Device not found.", nullptr},
      {"device name of 65 characters", "DEVICE " + std::string(65, 'd') + "\nACCESS 0 9\n",
       DISKLIB_INVALIDDISK, "Extent name too long.", nullptr},
      {"device word past its field", "DEVICE " + std::string(100000, 'd') + "\nACCESS 0 9\n",
       DISKLIB_INVALIDDISK, "Extent name too long.", nullptr},
      {"device name with a quote", "DEVICE Phys\"x\nACCESS 0 9\n", DISKLIB_INVALIDDISK,
       "Wrong format in descriptor line.", "Device name error"},
      {"device name with a NUL", std::string("DEVICE Phys\0x\nACCESS 0 9\n", 25),
       DISKLIB_INVALIDDISK, "Wrong format in descriptor line.", "Device name error"},
      {"device extents overlapping",
       "DEVICE PhysicalDrive1\nACCESS 0 9\nACCESS 9 19\n", DISKLIB_INVALIDDISK,
       "Bad offset in descriptor line.", nullptr},
      {"device extent ending before it starts", "DEVICE PhysicalDrive1\nACCESS 9 8\n",
       DISKLIB_INVALIDDISK, "Bad format in descriptor line.", nullptr},
      {"device extent at a negative sector", "DEVICE PhysicalDrive1\nACCESS -1 8\n",
       DISKLIB_INVALIDDISK, "Bad offset in descriptor line.", nullptr},
      {"device extent without numbers", "DEVICE PhysicalDrive1\nACCESS\t \n",
       DISKLIB_INVALIDDISK, "Wrong format in descriptor line.", "Perm Line Error"},
      {"device extent with one number", "DEVICE PhysicalDrive1\nRDONLY 5\n",
       DISKLIB_INVALIDDISK, "Wrong format in descriptor line.", "FirstSecond error"},
      {"drive-type word in a device text", "DEVICE PhysicalDrive1\nCYLINDERS 5 9\n",
       DISKLIB_INVALIDDISK, "Unknown permStr.", nullptr},
      {"a line too long after the first lines",
       "DRIVETYPE ide\n" + std::string(30, '\n') + std::string(kDescriptorLegacyMaxLine + 1, 'x'),
       DISKLIB_INVALIDDISK, "Descriptor line too long.", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DescriptorPtr d;
    // Whatever the reason, the descriptor must be left with no extents.
    EXPECT_EQ(ReadText(c.text, &d), c.want);
    EXPECT_TRUE(log.Contains(std::string("DISKLIB-DSCPTR: Failed to parse in legacy mode : ") +
                             c.reason));
    // A split error brings a second log line about the failed line.
    if (c.splitError != nullptr) {
      EXPECT_TRUE(log.Contains(std::string(":") + c.splitError));
      EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy "));
    }
    EXPECT_TRUE(d->extents.empty());
  }
  // The longest accepted name, and the first 9 letters of NO_ACCESS.
  DescriptorPtr d;
  // A 260-character name is the longest accepted.
  EXPECT_EQ(ReadText("DRIVETYPE ide\nRDONLY " + nameOf260 + " 0 8\n", &d), DISKLIB_SUCCESS);
  // Device texts compare only the first nine letters, so NO_ACCESS_AT_ALL counts as NO_ACCESS.
  // Plain-file texts refuse NO_ACCESS entirely.
  EXPECT_EQ(ReadText("DEVICE PhysicalDrive1\nNO_ACCESS_AT_ALL 0 9\n", &d), DISKLIB_SUCCESS);
  EXPECT_EQ(d->extents[0].access, EXTENT_ACCESS_NOACCESS);
}

TEST_F(LegacyTextTest, AnUnreadableTextIsASystemError) {
  // The file does not exist. Only the code part of the error is compared through DiskLib_ErrCode,
  // because the error can carry more than its code.
  DescriptorPtr d(DescriptorNew(dir_.File("missing.pln").c_str()));
  LogCapture log;
  DiskLibError err = DescriptorReadLegacy(d.get(), &FakeFacts);
  EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_FILENOTFOUND);
  EXPECT_TRUE(log.Contains("Failed to parse in legacy mode : Couldn't open file"));
}

// A file name that does not lie beside the text is not opened.
TEST_F(LegacyTextTest, ExtentFilesOutsideTheTextsFolderAreNotOpened) {
  // The text names the extent by the full path WriteFlatExtentFile returns. That is refused with
  // DISKLIB_PERMISSIONS even though the file lies in the text's own folder, and no handle is
  // returned.
  std::string outside = rvxtest::WriteFlatExtentFile(dir_, "o.pln", 8);
  std::string path = dir_.Write("sub.pln", "DRIVETYPE ide\nACCESS \"" + outside + "\" 0 8\n");
  DiskLibHandle *h = nullptr;
  EXPECT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIB_PERMISSIONS);
  EXPECT_EQ(h, nullptr);
}

// ------------------------------------------------------------ write-back

class LegacyWriteTest : public LegacyTextTest {
 protected:
  // The descriptor opened from text at path, its extents closed again.
  DescriptorPtr OpenDescriptor(const std::string &path) {
    // Opens the descriptor with its extents, then closes the extent chain, so only the in-memory
    // descriptor stays for DescriptorUpdate.
    DiskDescriptor *d = nullptr;
    DiskLinkExtent *first = nullptr;
    EncryptionKey *key = nullptr;
    EXPECT_EQ(DescriptorOpen(path.c_str(), &d, 0, nullptr, nullptr, &first, &key),
              DISKLIB_SUCCESS);
    DescriptorCloseExtents(first);
    return DescriptorPtr(d);
  }
};

TEST_F(LegacyWriteTest, TheVersionLinesAreRewrittenAndEveryOtherLineKept) {
  rvxtest::WriteFlatExtentFile(dir_, "f.pln", 8);
  // A comment line of 100002 characters must come through the rewrite unchanged.
  const std::string comment = "# " + std::string(100000, 'c');
  // The expected rewrite drops "#rv|VERSION 3" and "#rv|TOOLSVERSION 9" and keeps the non-numeric
  // version line, blank lines and "#rv|CAPACITY". It turns CRLF into LF, ends the last line with a
  // newline, and appends the version lines from the ddb, now VERSION 4.
  std::string path = dir_.Write("w.pln",
                                "#rv|VERSION 3\r\n"
                                "DRIVETYPE ide\r\n" +
                                    comment +
                                    "\n"
                                    "#rv|VERSION not a number\n"
                                    "\n"
                                    "ACCESS f.pln 0 8\n"
                                    "#rv|TOOLSVERSION 9\n"
                                    "   \n"
                                    "#rv|CAPACITY 8");
  DescriptorPtr d = OpenDescriptor(path);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, DESCRIPTOR_KIND_LEGACY_TEXT);
  ASSERT_TRUE(DDB_Set(d->ddb, "virtualHWVersion", "4"));
  // The test sets changed itself before DescriptorUpdate, which clears it on success.
  d->changed = true;
  ASSERT_EQ(DescriptorUpdate(d.get(), nullptr), DISKLIB_SUCCESS);
  EXPECT_FALSE(d->changed);
  EXPECT_EQ(rvxtest::TempDir::Read(path),
            "DRIVETYPE ide\n" + comment +
                "\n#rv|VERSION not a number\n\nACCESS f.pln 0 8\n   \n#rv|CAPACITY 8\n"
                "#rv|VERSION 4\n#rv|TOOLSVERSION 9\n");

  // Without version keys nothing is appended.
  DescriptorPtr plain = OpenDescriptor(dir_.Write("p.pln", "DRIVETYPE ide\nACCESS f.pln 0 8\n"));
  // With no version keys in the ddb, the file comes back byte for byte.
  plain->changed = true;
  ASSERT_EQ(DescriptorUpdate(plain.get(), nullptr), DISKLIB_SUCCESS);
  EXPECT_EQ(rvxtest::TempDir::Read(dir_.File("p.pln")), "DRIVETYPE ide\nACCESS f.pln 0 8\n");
}

TEST_F(LegacyWriteTest, ATextThatIsNoLongerLegacyIsLeftAlone) {
  rvxtest::WriteFlatExtentFile(dir_, "f.pln", 8);
  std::string path = dir_.Write("w.pln", "DRIVETYPE ide\nACCESS f.pln 0 8\n#rv|VERSION 3\n");
  DescriptorPtr d = OpenDescriptor(path);
  ASSERT_NE(d, nullptr);
  const std::string theirs = "version=1\nRW 8 FLAT \"f.pln\" 0\n";
  // The file is replaced behind the open descriptor with a modern descriptor.
  dir_.Write("w.pln", theirs);
  d->changed = true;
  LogCapture log;
  // The update re-reads the file, sees it is no longer legacy, and refuses to rewrite it. changed
  // stays true so the update can be retried.
  EXPECT_EQ(DescriptorUpdate(d.get(), nullptr), DISKLIB_INVALIDDISK);
  EXPECT_TRUE(d->changed);
  EXPECT_EQ(rvxtest::TempDir::Read(path), theirs);
  EXPECT_TRUE(log.Contains("no longer a legacy descriptor; not rewritten."));

  // A missing file gives FILENOTFOUND in the code part of the error and its own log line.
  std::remove(path.c_str());
  EXPECT_EQ(DiskLib_ErrCode(DescriptorUpdate(d.get(), nullptr)), DISKLIB_FILENOTFOUND);
  EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR: Couldn't open descriptor file."));
}

// A write through the library renews the content ID, which rewrites the
// text: it stays a legacy text that opens again.
TEST_F(LegacyWriteTest, AWrittenDiskStaysALegacyText) {
  rvxtest::WriteFlatExtentFile(dir_, "f.pln", 8);
  std::string path = dir_.Write("w.pln", "DRIVETYPE ide\n#rv|VERSION 3\nACCESS f.pln 0 8\n");
  DiskLibHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Write(h, 1, Pattern(50, 1, 2)), DISKLIB_SUCCESS);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  // After the write and close, the text keeps its legacy form: the VERSION line moves to the end,
  // and no content ID line appears.
  EXPECT_EQ(rvxtest::TempDir::Read(path), "DRIVETYPE ide\nACCESS f.pln 0 8\n#rv|VERSION 3\n");
  h = Open(path);
  ASSERT_NE(h, nullptr);
  std::string got;
  ASSERT_EQ(Read(h, 1, 1, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(50, 1, 2));
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
}

// ------------------------------------------------------------ made in memory

// A fake extent kind whose Open and slots 19 and 20 are scripted.
struct FakeExtent : Extent {};

// Scripted results for the fake extent kind, plus records of what the descriptor code passed in.
struct FakeKind {
  DiskLibError openError = DISKLIB_SUCCESS;
  DiskLibError infoError = DISKLIB_SUCCESS;
  ExtentLegacyInfo info{};
  std::string parentName;
  // What Open was called with.
  DiskLibOpenFlags flags = 0;
  ExtentAccess access = EXTENT_ACCESS_RW;
  std::string text;
  std::string folder;
  int opens = 0;
  int closes = 0;
  // Slot 20.
  std::vector<ExtentLegacyInfo> written;
  std::vector<std::string> writtenParents;
  // Index of the slot-20 call that fails. -1 never equals a size, so by default no call fails.
  int failWriteAt = -1;
};
// Global because the fake ops are plain function pointers with no context.
FakeKind gFake;

// Declared ahead because FakeOpen uses kFakeOps, whose initializer needs FakeOpen's address.
DiskLibError FakeOpen(DiskLibOpenFlags flags, ExtentAccess access, const char *text,
                      const char *folder, uint64_t, uint64_t, EncryptionKey *, Extent **out);

DiskLibError FakeClose(Extent *e) {
  gFake.closes++;
  // Deletes the FakeExtent created in FakeOpen and counts the close, so tests can check that every
  // open was matched.
  ExtentInt_Delete<FakeExtent>(e);
  return DISKLIB_SUCCESS;
}

DiskLibError FakeGetLegacyInfo(Extent *, ExtentLegacyInfo **out) {
  if (DiskLib_IsFailure(gFake.infoError)) return gFake.infoError;
  // Returns a fresh copy of the scripted info. The parent name is duplicated only for a child, so
  // the info's owner frees it and non-children carry null.
  ExtentLegacyInfo *info = ExtentInt_NewLegacyInfo();
  *info = gFake.info;
  info->parentFileName = gFake.info.child ? strdup(gFake.parentName.c_str()) : nullptr;
  *out = info;
  return DISKLIB_SUCCESS;
}

DiskLibError FakeSetLegacyInfo(Extent *, const ExtentLegacyInfo *info) {
  // Fails once failWriteAt writes have succeeded. With 1, the first member is written and the
  // second fails.
  if (static_cast<int>(gFake.written.size()) == gFake.failWriteAt) return DISKLIB_RDONLY;
  gFake.written.push_back(*info);
  // A null parent name is recorded as "", so index checks still line up.
  gFake.writtenParents.push_back(info->parentFileName != nullptr ? info->parentFileName : "");
  return DISKLIB_SUCCESS;
}

// constexpr, so kFakeOps is a constant built from the library defaults with only name, open, close
// and slots 19 and 20 replaced.
constexpr ExtentOps MakeFakeOps() {
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = "fake";
  ops.open = &FakeOpen;
  ops.close = &FakeClose;
  ops.getLegacyInfo = &FakeGetLegacyInfo;
  ops.setLegacyInfo = &FakeSetLegacyInfo;
  return ops;
}
constexpr ExtentOps kFakeOps = MakeFakeOps();

DiskLibError FakeOpen(DiskLibOpenFlags flags, ExtentAccess access, const char *text,
                      const char *folder, uint64_t, uint64_t, EncryptionKey *, Extent **out) {
  gFake.flags = flags;
  gFake.access = access;
  // Null arguments are recorded as "(null)" so expectations can compare strings.
  gFake.text = text != nullptr ? text : "(null)";
  gFake.folder = folder != nullptr ? folder : "(null)";
  // The arguments are recorded before the scripted failure, but opens counts only successes.
  if (DiskLib_IsFailure(gFake.openError)) return gFake.openError;
  gFake.opens++;
  *out = ExtentInt_New<FakeExtent>(&kFakeOps);
  return DISKLIB_SUCCESS;
}

class GeneratedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = FakeKind{};
    ExtentLegacyInfo &i = gFake.info;
    // One member of 600 sectors on a 1000-sector disk, generation 0x1234, geometry 10/20/5 and
    // adapter buslogic.
    i.numDisks = 1;
    i.capacity = 1000;
    i.memberSize = 600;
    i.generation = 0x1234;
    i.toolsVersion = 7;
    i.virtualHWVersion = 4;
    i.adapterType = DISK_ADAPTER_BUSLOGIC;
    i.cylinders = 10;
    i.heads = 20;
    i.sectors = 5;
  }
  DiskLibError Make(DescriptorKind kind, const std::string &path, DescriptorPtr *out) {
    out->reset(DescriptorNew(path.c_str()));
    (*out)->kind = kind;
    // Make passes LOCK and BUFFERED. The test below expects the first extent opened with LOCK
    // removed and READ_ONLY and METADATA_ONLY added.
    return DescriptorFromExtentFacts(out->get(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_BUFFERED,
                                     &kFakeOps);
  }
};

TEST_F(GeneratedTest, EachKindMakesItsDescriptorFromTheFirstExtentsFacts) {
  struct Case {
    DescriptorKind kind;
    const char *path;
    ExtentType type;
    ExtentAccess access;
    const char *text;
    const char *folder;
    uint64_t size;
    uint32_t cid;
    DiskLibCreateType createType;
  };
  // File kinds open with the quoted base name and the path's folder ("." for a bare name) and size
  // memberSize, 600. Remote kinds get the whole path as text, an empty folder and the full
  // capacity. The CID comes from generation only for BLKLST and legacy sparse. VPC kinds are
  // read-only.
  const Case cases[] = {
      {DESCRIPTOR_KIND_VPC_SPARSE, "/v/d.vhd", EXTENT_TYPE_VPCSPARSE, EXTENT_ACCESS_RDONLY,
       " \"d.vhd\" ", "/v", 600, 0, DISKLIB_CREATETYPE_CUSTOM},
      {DESCRIPTOR_KIND_VPC_FLAT, "f.vhd", EXTENT_TYPE_VPCFLAT, EXTENT_ACCESS_RDONLY,
       " \"f.vhd\" ", ".", 600, 0, DISKLIB_CREATETYPE_CUSTOM},
      {DESCRIPTOR_KIND_NBD, "vm/disk@srv1:902", EXTENT_TYPE_NBD, EXTENT_ACCESS_RW,
       "vm/disk@srv1:902", "", 1000, 0, DISKLIB_CREATETYPE_CUSTOM},
      {DESCRIPTOR_KIND_BLKLST, "blklst://lun@array", EXTENT_TYPE_BLKLST, EXTENT_ACCESS_RW,
       "blklst://lun@array", "", 1000, 0x1234, DISKLIB_CREATETYPE_CUSTOM},
      {DESCRIPTOR_KIND_LEGACY_SPARSE, "/l/s.dsk", EXTENT_TYPE_SPARSE, EXTENT_ACCESS_RW,
       " \"s.dsk\" ", "/l", 600, 0x1234, DISKLIB_CREATETYPE_LEGACY_SPARSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    gFake.opens = gFake.closes = 0;
    // Legacy sparse needs its members to cover the capacity exactly: 1 member of 600 covers 600,
    // while 1000 would be refused.
    gFake.info.capacity = c.kind == DESCRIPTOR_KIND_LEGACY_SPARSE ? 600 : 1000;
    DescriptorPtr d;
    ASSERT_EQ(Make(c.kind, c.path, &d), DISKLIB_SUCCESS);
    // The first file is looked at only: read-only, metadata, unlocked.
    EXPECT_EQ(gFake.flags,
              DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_METADATA_ONLY);
    EXPECT_EQ(gFake.access, c.access);
    EXPECT_EQ(gFake.text, c.text);
    EXPECT_EQ(gFake.folder, c.folder);
    EXPECT_EQ(gFake.opens, 1);
    EXPECT_EQ(gFake.closes, 1);
    ASSERT_EQ(d->extents.size(), 1u);
    EXPECT_EQ(d->extents[0].type, c.type);
    EXPECT_EQ(d->extents[0].access, c.access);
    EXPECT_EQ(d->extents[0].size, c.size);
    EXPECT_EQ(d->cid, c.cid);
    EXPECT_EQ(d->parentCID, 0xffffffffu);
    EXPECT_FALSE(d->parentFileNameHint.has_value());
    EXPECT_EQ(d->createType, c.createType);
    // The ddb keys are derived from the extent's legacy facts; adapter number BUSLOGIC becomes
    // "buslogic".
    ExpectDdb(d.get(), {{"virtualHWVersion", "4"},
                        {"toolsVersion", "7"},
                        {"adapterType", "buslogic"},
                        {"geometry.cylinders", "10"},
                        {"geometry.heads", "20"},
                        {"geometry.sectors", "5"}});
  }
}

TEST_F(GeneratedTest, AChildGetsItsParentAndNoGeometry) {
  // A child takes its parent CID from parentGeneration and its parent name hint from the extent.
  // It gets no geometry keys, and zero versions leave the version keys absent.
  gFake.info.child = 1;
  gFake.info.parentGeneration = 0x55;
  gFake.parentName = "parent.vhd";
  gFake.info.toolsVersion = 0;
  gFake.info.virtualHWVersion = 0;
  DescriptorPtr d;
  ASSERT_EQ(Make(DESCRIPTOR_KIND_VPC_SPARSE, "c.vhd", &d), DISKLIB_SUCCESS);
  EXPECT_EQ(d->parentCID, 0x55u);
  EXPECT_EQ(d->parentFileNameHint, "parent.vhd");
  ExpectDdb(d.get(), {{"geometry.cylinders", "(none)"},
                      {"virtualHWVersion", "(none)"},
                      {"toolsVersion", "(none)"}});
}

TEST_F(GeneratedTest, ALegacySetGetsOneExtentPerMember) {
  // Three members of 100 for a capacity of 250 give extents of 100, 100 and 50. Member names after
  // the first get -02 and -03 before the extension.
  gFake.info.numDisks = 3;
  gFake.info.memberSize = 100;
  gFake.info.capacity = 250;
  DescriptorPtr d;
  ASSERT_EQ(Make(DESCRIPTOR_KIND_LEGACY_SPARSE, "/l/s.dsk", &d), DISKLIB_SUCCESS);
  ASSERT_EQ(d->extents.size(), 3u);
  const char *texts[] = {" \"s.dsk\" ", " \"s-02.dsk\" ", " \"s-03.dsk\" "};
  const uint64_t sizes[] = {100, 100, 50};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(d->extents[i].text, texts[i]);
    EXPECT_EQ(d->extents[i].size, sizes[i]);
  }
  // Members that leave part of the capacity uncovered, or cover nothing.
  for (uint32_t numDisks : {0u, 2u, 4u, 0xffffffffu}) {
    gFake.info.numDisks = numDisks;
    LogCapture log;
    EXPECT_EQ(Make(DESCRIPTOR_KIND_LEGACY_SPARSE, "/l/s.dsk", &d), DISKLIB_INVALIDDISK)
        << numDisks;
    EXPECT_TRUE(d->extents.empty());
    EXPECT_TRUE(log.Contains("members do not make a disk of 250 sectors"));
  }
}

TEST_F(GeneratedTest, FailuresAreLoggedWithTheKindsTextAndCloseWhatWasOpened) {
  struct Case {
    const char *name;
    DescriptorKind kind;
    const char *path;
    DiskLibError openError;
    DiskLibError infoError;
    uint32_t diskNum;
    DiskLibError want;
    const char *log;
    int closes;
  };
  // Closes are 0 when Open failed and 1 when it succeeded, however info or the member check ends.
  // A nonzero diskNum fails the file kinds as not the first member. For the credential-bearing NBD
  // path, the log masks everything after "?" as "***".
  const Case cases[] = {
      {"open", DESCRIPTOR_KIND_VPC_SPARSE, "d.vhd", DISKLIB_FILENOTFOUND, DISKLIB_SUCCESS, 0,
       DISKLIB_FILENOTFOUND, "DISKLIB-DSCPTR: : \"d.vhd\" : Failed to open first VPC sparse member.",
       0},
      {"info", DESCRIPTOR_KIND_VPC_SPARSE, "d.vhd", DISKLIB_SUCCESS, DISKLIB_INVALIDDISK, 0,
       DISKLIB_INVALIDDISK, "Failed to get info on first VPC Sparse member.", 1},
      {"not first", DESCRIPTOR_KIND_VPC_FLAT, "f.vhd", DISKLIB_SUCCESS, DISKLIB_SUCCESS, 1,
       DISKLIB_INVALIDDISK, "This is not the first VPC flat member.", 1},
      {"not first", DESCRIPTOR_KIND_VPC_SPARSE, "f.vhd", DISKLIB_SUCCESS, DISKLIB_SUCCESS, 2,
       DISKLIB_INVALIDDISK, "This is not the first VPC sparse member.", 1},
      {"not first", DESCRIPTOR_KIND_LEGACY_SPARSE, "s.dsk", DISKLIB_SUCCESS, DISKLIB_SUCCESS, 1,
       DISKLIB_INVALIDDISK, "This is not the first COWMember.", 1},
      {"nbd open", DESCRIPTOR_KIND_NBD, "authd://vm/d@srv1:902?root/secret", DISKLIB_NOTSUPPORTED,
       DISKLIB_SUCCESS, 0, DISKLIB_NOTSUPPORTED,
       "DISKLIB-DSCPTR: : \"authd://vm/d@srv1:902?***\" : Failed to open NBD extent.", 0},
      {"nbd info", DESCRIPTOR_KIND_NBD, "vm/d@srv1:902", DISKLIB_SUCCESS, DISKLIB_NOTSUPPORTED, 0,
       DISKLIB_NOTSUPPORTED, "Failed to get info on NBD extent.", 1},
      {"blklst open", DESCRIPTOR_KIND_BLKLST, "blklst://l@a", DISKLIB_NOTSUPPORTED,
       DISKLIB_SUCCESS, 0, DISKLIB_NOTSUPPORTED, "Failed to open BLKLST extent.", 0},
      {"blklst info", DESCRIPTOR_KIND_BLKLST, "blklst://l@a", DISKLIB_SUCCESS, DISKLIB_IOMGR, 0,
       DISKLIB_IOMGR, "Failed to get info on block list extent.", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.path);
    gFake.openError = c.openError;
    gFake.infoError = c.infoError;
    gFake.info.diskNum = c.diskNum;
    gFake.closes = 0;
    LogCapture log;
    DescriptorPtr d;
    EXPECT_EQ(Make(c.kind, c.path, &d), c.want);
    EXPECT_TRUE(log.Contains(c.log));
    // The part of the path after "?" must never appear in any log.
    EXPECT_FALSE(log.Contains("secret"));
    EXPECT_EQ(gFake.closes, c.closes);
    EXPECT_TRUE(d->extents.empty());
  }
  // Remote disks have no members to check.
  gFake = FakeKind{};
  gFake.info.capacity = 8;
  gFake.info.diskNum = 3;
  DescriptorPtr d;
  EXPECT_EQ(Make(DESCRIPTOR_KIND_NBD, "vm/d@srv1:902", &d), DISKLIB_SUCCESS);
}

// Remote disks that can't be reached (or whose extent kind does not exist
// yet) fail to open with their kind's text.
TEST(GeneratedOpen, RemoteDisksWithoutTheirExtentKindFailCleanly) {
  // Uses the real library with its own extent kinds. Nothing listens on port 1 of the loopback
  // address.
  ASSERT_TRUE(DiskLib_Init());
  const struct {
    const char *path;
    DiskLibError want;
  } cases[] = {
      {"vm/disk@127.0.0.1:1", DISKLIB_NBD | (9u << 8)},  // connection refused
      {"blklst://lun@array", DISKLIB_SUCCESS},  // any failure
  };
  for (const auto &[path, want] : cases) {
    LogCapture log;
    DiskLibHandle *h = nullptr;
    DiskLibError error = DiskLib_Open(path, DISKLIB_OPEN_LOCK, nullptr, &h);
    if (want != DISKLIB_SUCCESS) {
      EXPECT_EQ(error, want) << path;
    } else {
      EXPECT_TRUE(DiskLib_IsFailure(error)) << path;
    }
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(log.Contains("Failed to open NBD extent.") ||
                log.Contains("Failed to open BLKLST extent."))
        << path;
  }
  DiskLib_Exit();
}

// VHD files through the library: a descriptor of one read-only extent made
// from the file's facts, never written.
TEST(GeneratedOpen, VhdFilesOpenAsCustomDisksOfOneReadOnlyExtent) {
  ASSERT_TRUE(DiskLib_Init());
  // The options are saved and restored at the end. File locking is on so the second open below
  // meets the first handle's lock.
  DiskLibOptions saved = gDiskLibOptions;
  gDiskLibOptions.useFileLocking = 1;
  rvxtest::TempDir dir;
  vhdtest::Dynamic dynamic;
  // A 4 MiB dynamic VHD is 8192 sectors of 512 bytes; one block holds pattern data.
  dynamic.size = 4u << 20;
  dynamic.blocks.push_back({0, "", vhdtest::Pattern(0, 4096)});
  struct Case {
    std::string path;
    uint64_t capacity;
  };
  const Case cases[] = {
      {dir.Write("d.vhd", dynamic.Build()), 8192},
      {dir.Write("f.vhd", vhdtest::MakeFixed(vhdtest::Pattern(0, 100))), 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // The file bytes before the open are compared after close to prove nothing was written, not
    // even the DBSet.
    const std::string before = rvxtest::TempDir::Read(c.path);
    DiskLibHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(c.path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), DISKLIB_SUCCESS);
    DiskLibInfo *info = nullptr;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
    EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_CUSTOM);
    EXPECT_EQ(info->capacity, c.capacity);
    EXPECT_EQ(info->CID, 0u);
    EXPECT_EQ(info->parentCID, 0xffffffffu);
    DiskLib_FreeInfo(info);
    char *v = nullptr;
    ASSERT_EQ(DiskLib_DBGet(h, "virtualHWVersion", &v), DISKLIB_SUCCESS);
    EXPECT_STREQ(v, "4");
    free(v);
    std::string got(512, '\0');
    ASSERT_EQ(DiskLib_Read(h, 1, 1, got.data(), nullptr, nullptr), DISKLIB_SUCCESS);
    EXPECT_EQ(got, vhdtest::Pattern(1, 1));
    // The single extent is read-only, so writes are refused.
    EXPECT_EQ(DiskLib_Write(h, 1, 1, got.data(), nullptr, nullptr), DISKLIB_PERMISSIONS);
    // The descriptor lives in memory only: a changed value is never stored.
    EXPECT_EQ(DiskLib_DBSet(h, "toolsVersion", "99"), DISKLIB_SUCCESS);
    DiskLibHandle *second = nullptr;
    // The lock held by the first handle makes a second open fail.
    EXPECT_TRUE(DiskLib_IsFailure(DiskLib_Open(c.path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &second)));
    EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
    EXPECT_EQ(rvxtest::TempDir::Read(c.path), before);
  }
  gDiskLibOptions = saved;
  DiskLib_Exit();
}

// ------------------------------------------------------------ write-back of facts

class LegacyInfoWriteTest : public GeneratedTest {
 protected:
  // A legacy sparse descriptor with CID 0xabcd, no parent and complete facts in its ddb, plus
  // three fake extents to write to.
  void SetUp() override {
    GeneratedTest::SetUp();
    d_.reset(DescriptorNew("/l/s.dsk"));
    d_->kind = DESCRIPTOR_KIND_LEGACY_SPARSE;
    d_->cid = 0xabcd;
    d_->parentCID = kDescriptorNoParent;
    DDB_Set(d_->ddb, "virtualHWVersion", "4");
    DDB_Set(d_->ddb, "toolsVersion", "7");
    DDB_Set(d_->ddb, "adapterType", "lsilogic");
    DDB_Set(d_->ddb, "geometry.cylinders", "10");
    DDB_Set(d_->ddb, "geometry.heads", "20");
    DDB_Set(d_->ddb, "geometry.sectors", "5");
    // tail points to the link to fill, so each extent's upper link is appended to the chain
    // starting at first_.
    DiskLinkExtent **tail = &first_;
    for (int i = 0; i < 3; i++) {
      Extent *e = nullptr;
      ASSERT_EQ(kFakeOps.open(0, EXTENT_ACCESS_RW, "", "", 0, 0, nullptr, &e), DISKLIB_SUCCESS);
      *tail = e->upper;
      tail = &e->upper->next;
    }
  }
  // Closes all three fakes, which also deletes them through FakeClose.
  void TearDown() override { DescriptorCloseExtents(first_); }

  DescriptorPtr d_;
  DiskLinkExtent *first_ = nullptr;
};

TEST_F(LegacyInfoWriteTest, EveryMemberGetsTheDescriptorsFacts) {
  // numDisks is the number of extents in the chain (3), and generation is the descriptor's CID
  // 0xabcd.
  ASSERT_EQ(DescriptorWriteLegacyInfo(d_.get(), first_), DISKLIB_SUCCESS);
  ASSERT_EQ(gFake.written.size(), 3u);
  for (const ExtentLegacyInfo &w : gFake.written) {
    EXPECT_EQ(w.numDisks, 3u);
    EXPECT_EQ(w.generation, 0xabcdu);
    EXPECT_EQ(w.virtualHWVersion, 4u);
    EXPECT_EQ(w.toolsVersion, 7u);
    EXPECT_EQ(w.adapterType, static_cast<uint32_t>(DISK_ADAPTER_LSILOGIC));
    EXPECT_EQ(w.child, 0);
    EXPECT_EQ(w.cylinders, 10u);
    EXPECT_EQ(w.heads, 20u);
    EXPECT_EQ(w.sectors, 5u);
  }
  // A child needs no geometry.
  gFake.written.clear();
  gFake.writtenParents.clear();
  d_->parentFileNameHint = "base.dsk";
  d_->parentCID = 0x77;
  // "none" is no number, but a child needs no geometry, so the write still succeeds.
  DDB_Set(d_->ddb, "geometry.sectors", "none");
  ASSERT_EQ(DescriptorWriteLegacyInfo(d_.get(), first_), DISKLIB_SUCCESS);
  ASSERT_EQ(gFake.written.size(), 3u);
  EXPECT_EQ(gFake.written[0].child, 1);
  EXPECT_EQ(gFake.written[0].parentGeneration, 0x77u);
  // The parent name reaches every member; the last one is checked.
  EXPECT_EQ(gFake.writtenParents[2], "base.dsk");
}

// Missing or non-numeric version or geometry values log and return success without writing. A
// missing or unknown adapter returns DISKLIB_INVAL.
TEST_F(LegacyInfoWriteTest, IncompleteOrUnwritableFactsWriteNothing) {
  struct Case {
    const char *name;
    const char *key;
    const char *value;  // nullptr: the key is removed by giving a fresh ddb without it
    DiskLibError want;
    const char *log;
  };
  const Case cases[] = {
      {"no hardware version", "virtualHWVersion", nullptr, DISKLIB_SUCCESS,
       "DISKLIB-DSCPTR:Attempt to write incomplete descriptor aborted.  Bad."},
      {"hardware version no number", "virtualHWVersion", "four", DISKLIB_SUCCESS,
       "Attempt to write incomplete descriptor aborted."},
      {"root without heads", "geometry.heads", nullptr, DISKLIB_SUCCESS,
       "Attempt to write incomplete descriptor aborted."},
      {"negative cylinders", "geometry.cylinders", "-1", DISKLIB_SUCCESS,
       "Attempt to write incomplete descriptor aborted."},
      {"adapter of no name", "adapterType", "floppy", DISKLIB_INVAL,
       "no adapter type for a legacy disk"},
      {"no adapter", "adapterType", nullptr, DISKLIB_INVAL, "no adapter type for a legacy disk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The ddb is rebuilt without the case's key, the case's value is set if given, and the
    // original ddb is restored afterwards.
    DDB *saved = d_->ddb;
    d_->ddb = DDB_New();
    char **keys = DDB_ListKeys(saved);
    for (char **k = keys; *k != nullptr; k++) {
      char *v = DDB_Get(saved, *k);
      if (strcmp(*k, c.key) != 0) DDB_Set(d_->ddb, *k, v);
      free(v);
    }
    DDB_FreeKeys(keys);
    if (c.value != nullptr) DDB_Set(d_->ddb, c.key, c.value);
    gFake.written.clear();
    LogCapture log;
    EXPECT_EQ(DescriptorWriteLegacyInfo(d_.get(), first_), c.want);
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(gFake.written.empty());
    DDB_Free(d_->ddb);
    d_->ddb = saved;
  }
}

TEST_F(LegacyInfoWriteTest, TheFirstFailingMemberStopsTheWriteBack) {
  // The second member fails: the first is written, the write-back stops, and the error is
  // returned.
  gFake.failWriteAt = 1;
  LogCapture log;
  EXPECT_EQ(DescriptorWriteLegacyInfo(d_.get(), first_), DISKLIB_RDONLY);
  EXPECT_EQ(gFake.written.size(), 1u);
  EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR:SetLegacyInfo failed"));
}

}  // namespace
