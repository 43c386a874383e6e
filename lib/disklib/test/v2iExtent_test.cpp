// The "v2i" extent over a fake image library: what refuses an open (and
// what stays loaded then), path limits, how reads are cut into library
// calls, how the library's failures and hostile answers become results,
// and a foreign image read through a whole disk.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "lib/disklib/test/v2iExtentFake.h"
#include "lib/disklib/v2iExtent.h"
#include "os/dynlib.h"
#include "test/support/logcapture.h"

namespace {

using disklibtest::Completions;
using v2itest::Fake;
using v2itest::InstallFake;

// Read-only is the only mode the v2i extent accepts; the tests default to it.
constexpr DiskLibOpenFlags kRead = DISKLIB_OPEN_READ_ONLY;

// A v2i failure result is DISKLIB_V2I with the library's code in bits 8 and up, e.g. V2i(12) is
// DISKLIB_V2I | 0xC00.
DiskLibError V2i(uint32_t sub) { return DISKLIB_V2I | (sub << 8); }

// Every test starts from a fresh 64-sector fake image. TearDown closes any extent still open and
// empties the module table, so no test sees another test's library.
class V2iExtentTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallFake(64); }
  void TearDown() override {
    if (extent_ != nullptr) extent_->ops->close(extent_);
    plat::DynLibResetTableForTest();
  }

  // Calls the extent's open directly, with the descriptor text and the folder that the image name
  // is resolved against; on success the extent is left in extent_.
  DiskLibError Open(const std::string &text, DiskLibOpenFlags flags = kRead,
                    const std::string &folder = "/images") {
    return kV2iExtentOps.open(flags, EXTENT_ACCESS_RDONLY, text.c_str(), folder.c_str(), 0, 64,
                              nullptr, &extent_);
  }

  // One request straight to the extent's IO, in entries of the given
  // lengths; the token's result (the completion must have run once).
  DiskLibError Request(bool read, uint64_t start, const std::vector<uint32_t> &lengths,
                       std::string *data) {
    // The buffer is prefilled with 0x55 and cut into consecutive slices, one per entry, so bytes a
    // read skips stay visible.
    uint64_t total = 0;
    for (uint32_t l : lengths) total += l;
    data->assign(total, '\x55');
    std::vector<IOVEntry> entries;
    uint64_t at = 0;
    for (uint32_t l : lengths) {
      entries.push_back({data->data() + at, l});
      at += l;
    }
    // The sector count is total / 512, which truncates for partial sectors: {1000, 24} gives 1024
    // bytes and 2 sectors.
    IOVector piece = {read, start, total / 512, total, static_cast<uint32_t>(entries.size()),
                      entries.data(), nullptr};
    Completions done;
    CompletionToken token{};
    DiskLib_ProgressInit(&token, &Completions::Fn, &done, total);
    // io must answer DISKLIB_ASYNC and deliver its result only through the completion, and that
    // completion must already have run by the time io returns.
    EXPECT_EQ(extent_->ops->io(extent_, nullptr, &piece, &token), DISKLIB_ASYNC);
    EXPECT_EQ(done.calls.size(), 1u);
    // If the completion never ran, SUCCESS is returned, but the EXPECT above has already failed
    // the test.
    return done.calls.empty() ? DISKLIB_SUCCESS : done.calls[0];
  }

  Extent *extent_ = nullptr;
};

TEST_F(V2iExtentTest, TextGivesTheImageName) {
  struct Case {
    const char *text;
    bool ok;
    const char *name;
  };
  const Case cases[] = {
      {"\"img.v2i\"", true, "img.v2i"},
      {"img.v2i", true, "img.v2i"},
      {"\"a \"quoted\" name\"", true, "a \"quoted\" name"},
      {"\"img.v2i\"  ", true, "img.v2i"},  // blanks after the closing quote
      {"\"\"", false, ""},
      {"\"", false, ""},
      {"\"unclosed", false, ""},
      {"", false, ""},
  };
  // The name is checked only for texts that parse; a failed parse may leave it anything.
  for (const Case &c : cases) {
    std::string name;
    EXPECT_EQ(V2iExtent_ParseName(c.text, &name), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.text;
    }
  }
}

TEST_F(V2iExtentTest, RefusedOpensLeaveNothingLoadedOrOpen) {
  struct Case {
    const char *what;
    void (*arrange)();
    std::string text;
    DiskLibOpenFlags flags;
    DiskLibError expected;
    int loads;  // of the library
  };
  // loads is 0 where the open is refused before the library is touched (writing, bad quoting,
  // names that are absolute, climb out or cannot be converted), and 1 otherwise, including the
  // case with no library in the table.
  const Case cases[] = {
      {"open for writing", [] {}, "\"i.v2i\"", 0, V2i(10), 0},
      {"no library", [] { plat::DynLibResetTableForTest(); }, "\"i.v2i\"", kRead, V2i(3), 1},
      {"image refused", [] { Fake().refuseOpen = true; }, "\"i.v2i\"", kRead, V2i(12), 1},
      {"properties fail with a code", [] {
         Fake().propertiesFail = true;
         // A failure code from the library is carried into the result, V2i(6); with code 0 the
         // result falls back to V2i(12).
         Fake().failCode = 6;
       }, "\"i.v2i\"", kRead, V2i(6), 1},
      {"properties fail without a code", [] { Fake().propertiesFail = true; }, "\"i.v2i\"", kRead,
       V2i(12), 1},
      {"impossible capacity", [] { Fake().capacity = UINT64_MAX / 512 + 1; }, "\"i.v2i\"", kRead,
       DISKLIB_INVALIDDISK, 1},
      {"unclosed quote", [] {}, "\"i.v2i", kRead, DISKLIB_INVAL, 0},
      {"absolute name", [] {}, "\"/etc/i.v2i\"", kRead, DISKLIB_PERMISSIONS, 0},
      {"name climbing out", [] {}, "\"../i.v2i\"", kRead, DISKLIB_PERMISSIONS, 0},
      // 0x81 has no character in the default ANSI code page.
      {"unconvertible name", [] {}, "\"i\x81.v2i\"", kRead, V2i(9), 0},
  };
  // Reinstalling the fake resets its counters and flags for each case.
  for (const Case &c : cases) {
    InstallFake(64);
    c.arrange();
    extent_ = nullptr;
    EXPECT_EQ(Open(c.text, c.flags), c.expected) << c.what;
    EXPECT_EQ(extent_, nullptr) << c.what;
    EXPECT_EQ(plat::DynLibLoadCount(kV2iLibName), c.loads) << c.what;
    // Every image the extent opened is closed again, except after a refused open, which returned
    // no handle to close.
    EXPECT_EQ(Fake().closes, Fake().opens - (Fake().refuseOpen ? 1 : 0)) << c.what;
  }
}

// Any one missing export refuses the open with V2i(5) before an image is opened. Loading directly
// returns 5 and leaves module and entries null.
TEST_F(V2iExtentTest, ALibraryWithoutOneEntryPointIsRefused) {
  const char *names[] = {kV2iOpenImageName,     kV2iCloseImageName,
                         kV2iGetImagePropertiesName, kV2iReadSectorsName,
                         kV2iGetLastResultName, kV2iGetActiveStateListName,
                         kV2iReadMbrName};
  for (const char *missing : names) {
    InstallFake(64, missing);
    EXPECT_EQ(Open("\"i.v2i\""), V2i(5)) << missing;
    EXPECT_EQ(Fake().opens, 0) << missing;
  }
  V2iLib lib{};
  EXPECT_EQ(V2iLib_Load(&lib), 5);
  EXPECT_EQ(lib.module, nullptr);
  EXPECT_EQ(lib.entries, nullptr);
}

TEST_F(V2iExtentTest, PathUpTo1023WideCharactersOpens) {
  // folder + "/" + name
  std::string folder = "/" + std::string(1010, 'd');
  // The folder is 1011 characters and fits is 1023 - 1011 - 1 = 11, so folder, '/' and name make
  // exactly 1023.
  std::string fits(1023 - folder.size() - 1, 'n');
  ASSERT_EQ(Open("\"" + fits + "\"", kRead, folder), DISKLIB_SUCCESS);
  EXPECT_EQ(Fake().openedPath.size(), 1023u);
  EXPECT_EQ(Fake().openedPath, std::u16string(folder.begin(), folder.end()) + u"/" +
                                   std::u16string(fits.begin(), fits.end()));
  kV2iExtentOps.close(extent_);
  extent_ = nullptr;

  // One character more, or 200 more, is refused like an unconvertible name, and the library is
  // never asked, so opens stays 1.
  EXPECT_EQ(Open("\"" + fits + "n\"", kRead, folder), V2i(9));
  EXPECT_EQ(Open("\"" + fits + std::string(200, 'n') + "\"", kRead, folder), V2i(9));
  EXPECT_EQ(Fake().opens, 1);
}

TEST_F(V2iExtentTest, NonAsciiNamesReachTheLibraryInWideCharacters) {
  // Byte 0xE9 must reach the library as U+00E9, while the extent's info keeps the name in its
  // original bytes.
  ASSERT_EQ(Open("\"caf\xE9.v2i\""), DISKLIB_SUCCESS);  // é in the ANSI code page
  EXPECT_EQ(Fake().openedPath, u"/images/caf\u00E9.v2i");
  ExtentInfo *info = nullptr;
  ASSERT_EQ(extent_->ops->getInfo(extent_, &info), DISKLIB_SUCCESS);
  EXPECT_STREQ(info->fileName, "/images/caf\xE9.v2i");
  ExtentInt_FreeInfo(info);
}

TEST_F(V2iExtentTest, InfoComesFromTheImageProperties) {
  // The fake stores capacity and size as the first two little-endian 64-bit fields and fills the
  // rest with 0xEE, so only those fields may feed the info.
  Fake().capacity = 1048576;
  Fake().size = 123456789;
  ASSERT_EQ(Open("\"i.v2i\""), DISKLIB_SUCCESS);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(extent_->ops->getInfo(extent_, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->capacity, 1048576u);
  EXPECT_EQ(info->backingSize, 123456789u);
  EXPECT_EQ(info->type, EXTENT_TYPE_V2I);
  EXPECT_STREQ(info->fileName, "/images/i.v2i");
  ExtentInt_FreeInfo(info);
}

TEST_F(V2iExtentTest, CloseClosesTheImage) {
  ASSERT_EQ(Open("\"i.v2i\""), DISKLIB_SUCCESS);
  EXPECT_EQ(extent_->ops->close(extent_), DISKLIB_SUCCESS);
  extent_ = nullptr;
  EXPECT_EQ(Fake().closes, 1);
}

// Each entry of 2048 bytes is 4 sectors: from sector 10, the reads are 10 to 14 and 14 to 18, as
// half-open ranges.
TEST_F(V2iExtentTest, EachEntryIsReadWithTheSectorsAfterThePreviousOne) {
  ASSERT_EQ(Open("\"i.v2i\""), DISKLIB_SUCCESS);
  std::string data;
  ASSERT_EQ(Request(true, 10, {2048, 2048}, &data), DISKLIB_SUCCESS);
  using Range = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(Fake().reads, (std::vector<Range>{{10, 14}, {14, 18}}));
  EXPECT_EQ(data, Fake().data.substr(10 * 512, 8 * 512));

  // Empty entries ask for nothing; the last sectors of the image read.
  Fake().reads.clear();
  // The zero-length middle entry makes no call; the reads end at 64, the image's last sector
  // boundary.
  ASSERT_EQ(Request(true, 60, {512, 0, 1536}, &data), DISKLIB_SUCCESS);
  EXPECT_EQ(Fake().reads, (std::vector<Range>{{60, 61}, {61, 64}}));
  EXPECT_EQ(data, Fake().data.substr(60 * 512));
}

// Each request is checked before any library call: unaligned entries, writes, and ranges past the
// 64-sector image.
TEST_F(V2iExtentTest, RequestsTheImageCannotServeFailWithoutAskingIt) {
  ASSERT_EQ(Open("\"i.v2i\""), DISKLIB_SUCCESS);
  struct Case {
    const char *what;
    bool read;
    uint64_t start;
    std::vector<uint32_t> lengths;
    DiskLibError expected;
  };
  const Case cases[] = {
      {"entry not whole sectors", true, 0, {1000, 24}, DISKLIB_INVAL},
      {"second entry not whole sectors", true, 0, {512, 1000, 24}, DISKLIB_INVAL},
      {"write", false, 0, {512}, V2i(10)},
      {"past the image's end", true, 63, {1024}, DISKLIB_OUTOFRANGE},
      {"starts past the end", true, 65, {512}, DISKLIB_OUTOFRANGE},
  };
  for (const Case &c : cases) {
    Fake().reads.clear();
    std::string data;
    EXPECT_EQ(Request(c.read, c.start, c.lengths, &data), c.expected) << c.what;
    EXPECT_TRUE(Fake().reads.empty()) << c.what;
  }
}

TEST_F(V2iExtentTest, ReadFailuresCarryTheLibrarysCode) {
  ASSERT_EQ(Open("\"i.v2i\""), DISKLIB_SUCCESS);
  struct Case {
    int32_t code;
    DiskLibError expected;
    int textFetches;
  };
  // Codes 7 and 11 pass through unchanged; 12 passes through as well and has its text fetched; 0,
  // 99 and -5 all become V2i(12) without a fetch.
  const Case cases[] = {
      {7, V2i(7), 0},
      {11, V2i(11), 0},
      {12, V2i(12), 1},   // its text is fetched for the log
      {0, V2i(12), 0},    // failed without a reason: the data was not read
      {99, V2i(12), 0},   // a code the library does not have
      {-5, V2i(12), 0},
  };
  for (const Case &c : cases) {
    Fake().failCode = c.code;
    // failReadAt 1 makes the second of the three one-sector reads fail, so the walk stops after
    // two calls.
    Fake().failReadAt = 1;
    Fake().reads.clear();
    Fake().textFetches = 0;
    std::string data;
    EXPECT_EQ(Request(true, 0, {512, 512, 512}, &data), c.expected) << c.code;
    EXPECT_EQ(Fake().reads.size(), 2u) << "the walk ends at the failed read";
    EXPECT_EQ(Fake().textFetches, c.textFetches) << c.code;
  }
}

TEST_F(V2iExtentTest, UnterminatedFailureTextsAreCutAtTheBuffer) {
  rvxtest::LogCapture log;
  // The refused open fetches the failure text, and the fake fills the whole buffer without a
  // terminator.
  Fake().refuseOpen = true;
  Fake().unterminatedText = true;
  EXPECT_EQ(Open("\"i.v2i\""), V2i(12));
  // The sanitizer build catches a read past the buffer; the log line shows
  // the text cut.
  EXPECT_TRUE(log.Contains(std::string(100, 'x')));
  // The logged run of x is at least 100 long but shorter than the buffer, so the logged text stops
  // short of the buffer's end.
  EXPECT_FALSE(log.Contains(std::string(kV2iResultTextChars, 'x')));
}

// With nothing loaded, each forwarder answers on its own: a null handle, false, or result 1 with a
// fixed message.
TEST(V2iLibForwarders, AnUnloadedLibraryAnswersWithoutCalling) {
  V2iLib lib{};
  uint8_t properties[kV2iPropertiesSize] = {};
  char buffer[512];
  EXPECT_EQ(V2iImage_Open(&lib, u"/x", 0), nullptr);
  EXPECT_FALSE(V2iImage_Close(&lib, &lib));
  EXPECT_FALSE(V2iImage_GetProperties(&lib, &lib, properties));
  EXPECT_FALSE(V2iImage_ReadSectors(&lib, &lib, buffer, 0, 1));

  char16_t text[64];
  EXPECT_EQ(V2iImage_GetLastResult(&lib, text, 64), 1);
  EXPECT_EQ(std::u16string(text), u"A required DLL is missing or corrupt.");
  char16_t small[9];
  memset(small, 0x7F, sizeof small);
  // A 9-character buffer gets the message's first 8 characters and a terminator; the 0x7F fill
  // shows nothing beyond it is left unterminated.
  EXPECT_EQ(V2iImage_GetLastResult(&lib, small, 9), 1);
  EXPECT_EQ(std::u16string(small), u"A requir");
  // A null buffer still gets the code.
  EXPECT_EQ(V2iImage_GetLastResult(&lib, nullptr, 0), 1);
}

// A foreign image as the only extent of a disk: opened read-only through
// its descriptor and read through the whole library.
class V2iDiskTest : public chaintest::StartedLibrary {
 protected:
  // The descriptor's only extent is a 64-sector RDONLY V2I extent named backup.v2i, resolved
  // against the descriptor's folder.
  void SetUp() override {
    chaintest::StartedLibrary::SetUp();
    InstallFake(64);
    path_ = dir_.Write("disk.vmdk",
               "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
               "createType=\"custom\"\n\nRDONLY 64 V2I \"backup.v2i\"\n");
  }
  void TearDown() override {
    plat::DynLibResetTableForTest();
    chaintest::StartedLibrary::TearDown();
  }
  std::string path_;
};

TEST_F(V2iDiskTest, ReadsThroughTheDiskAndRefusesWriters) {
  DiskLibHandle *h = nullptr;
  // Flags 0 ask for a writable disk, which is refused with V2i(10) before the image is opened.
  EXPECT_EQ(DiskLib_Open(path_.c_str(), 0, nullptr, &h), V2i(10));
  EXPECT_EQ(Fake().opens, 0);

  h = Open(path_, DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(h, nullptr);
  std::string data;
  ASSERT_EQ(Read(h, 5, 20, &data), DISKLIB_SUCCESS);
  EXPECT_EQ(data, Fake().data.substr(5 * 512, 20 * 512));
  // The library receives the folder joined to the extent's name.
  EXPECT_EQ(Fake().openedPath.substr(Fake().openedPath.size() - 11), u"/backup.v2i");
  // A write through a read-only disk must fail; the exact code is not fixed here.
  EXPECT_NE(DiskLib_ErrCode(Write(h, 0, std::string(512, 'w'))), DISKLIB_SUCCESS);
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  // Closing the disk closes the image exactly once.
  EXPECT_EQ(Fake().closes, 1);
}

}  // namespace
