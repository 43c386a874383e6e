/*
 * Tests the block list API end to end: the slave backend against a fake helper, protocol
 * selection, the map-file backend, the error texts and the map line parsers. SlaveFixture loads
 * map text into the fake, opens one client on first use and gets a list through the LUN callbacks;
 * TearDown ends I/O, calls Done and closes the client in that order. The callbacks write opens and
 * closes into gLuns, and gLuns can make one named open fail, so tests can check which LUNs were
 * opened and closed and in what order.
 */
#include "lib/blockList/blockList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test/support/fakeFetchling.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::FakeFetchling;
using rvxtest::FakeMapRange;
using rvxtest::FakeMapText;

constexpr uint64_t kMiB = 1048576;
// Going by the offsets the tests expect, each entry reads as file offset, length, identifier, LUN
// number and LUN offset. The three ranges cover 0 to 4 MiB with no gaps.
const std::vector<FakeMapRange> kThreeRanges = {
    {0, kMiB, "naa.600a", 0, 0},
    {kMiB, kMiB, "naa.600a", 1, 8 * kMiB},
    {2 * kMiB, 2 * kMiB, "naa.600a", 0, kMiB},
};

// Records LUN opens and closes, and fails the open of one name on request.
struct LunLog {
  std::vector<std::string> events;
  std::string failOpen;
};
// The callbacks write here; SetUp resets it so each test starts with no events.
LunLog gLuns;

// Returns a handle derived from the event count, so each open gets a distinct value, and checks
// that the list passes protocol 1.
int32_t TestLunOpen(BlockList *, int32_t protocol, const char *name, void **handle) {
  gLuns.events.push_back(std::string("open ") + name);
  if (gLuns.failOpen == name) return 3330;
  *handle = reinterpret_cast<void *>(uintptr_t{0x1000} + gLuns.events.size());
  EXPECT_EQ(protocol, 1);
  return 0;
}

int32_t TestLunClose(BlockList *, int32_t, const char *name, void *) {
  gLuns.events.push_back(std::string("close ") + name);
  return 0;
}

class SlaveFixture : public ::testing::Test {
 protected:
  void SetUp() override { gLuns = LunLog(); }
  // EndIO runs only while I/O is started, because Done is refused until it has ended.
  void TearDown() override {
    if (list_ != nullptr) {
      if (BlockList_GetStatus(list_) == BLOCKLIST_STATUS_IO_STARTED) BlockList_EndIO(list_);
      BlockList_Done(client_, list_);
    }
    if (client_ != nullptr) BlockList_Call(client_);
  }
  // The client is opened once with the default protocol and host "array1". The recorded helper
  // calls show that this goes through the slave backend.
  int32_t Get(const std::string &path, const std::string &text) {
    fake_.SetMap(path, text);
    if (client_ == nullptr) {
      EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_DEFAULT, "array1", "", "", &client_), 0);
    }
    return BlockList_Get(client_, path.c_str(), BLOCKLIST_MAP_VIRTDISK, nullptr, &TestLunOpen,
                         &TestLunClose, &list_);
  }
  FakeFetchling fake_;
  rvxtest::LogCapture log_;
  BlockListClient *client_ = nullptr;
  BlockList *list_ = nullptr;
};

TEST_F(SlaveFixture, MapOfThreeRangesIsAcceptedAndMapsOffsets) {
  ASSERT_EQ(Get("vm/disk.vmdk", FakeMapText("vm/disk.vmdk", 4 * kMiB, kThreeRanges,
                                             {{"CID", "fffffffe"}, {"ddb.adapterType", "lsilogic"}})),
            0);
  EXPECT_EQ(BlockList_GetSize(list_), 4 * kMiB);
  EXPECT_EQ(BlockList_GetBlockSize(list_), 512u);
  // The helper was asked with host and path as plain arguments.
  ASSERT_FALSE(fake_.Calls().empty());
  EXPECT_EQ(fake_.Calls()[0], (std::vector<std::string>{"fetchling", "array1", "GetBlockList",
                                                        "vm/disk.vmdk", "VirtDisk", "-"}));
  void *handle = nullptr;
  uint64_t lunOffset = 0, left = 0;
  // 4 MiB equals the size, so it lies one byte past the end.
  EXPECT_EQ(BlockList_MapOffset(list_, 4 * kMiB, &handle, &lunOffset, &left), BLOCKLIST_BEYOND_END);
  // kMiB + 4 falls in the second range, which starts at kMiB with LUN offset 8 MiB, giving 8 MiB +
  // 4 with kMiB - 4 bytes left in the range.
  ASSERT_EQ(BlockList_MapOffset(list_, kMiB + 4, &handle, &lunOffset, &left), 0);
  EXPECT_EQ(lunOffset, 8 * kMiB + 4);
  EXPECT_EQ(left, kMiB - 4);
  // 4 MiB - 1 falls in the third range, which starts at 2 MiB with LUN offset kMiB. That gives 3
  // MiB - 1 with one byte left.
  ASSERT_EQ(BlockList_MapOffset(list_, 4 * kMiB - 1, &handle, &lunOffset, &left), 0);
  EXPECT_EQ(lunOffset, 3 * kMiB - 1);
  EXPECT_EQ(left, 1u);

  char *cid = BlockList_GetProperty(list_, "CID");
  ASSERT_NE(cid, nullptr);
  EXPECT_STREQ(cid, "fffffffe");
  free(cid);
  // Property names are compared case-sensitively.
  EXPECT_EQ(BlockList_GetProperty(list_, "cid"), nullptr);
  // The list is null-terminated, and the caller frees each name and then the array.
  char **names = BlockList_GetPropertyNames(list_);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "CID");
  EXPECT_STREQ(names[1], "ddb.adapterType");
  EXPECT_EQ(names[2], nullptr);
  for (char **n = names; *n != nullptr; n++) free(*n);
  free(names);
}

TEST_F(SlaveFixture, LunRowsAreOnePerIdentifierAndNumber) {
  // naa.600a/0 twice and naa.600a/1 once: two rows, the newest first.
  ASSERT_EQ(Get("d", FakeMapText("d", 4 * kMiB, kThreeRanges)), 0);
  ASSERT_EQ(BlockList_StartIO(list_), 0);
  EXPECT_EQ(gLuns.events, (std::vector<std::string>{"open naa.600a/1", "open naa.600a/0"}));
  // Each LUN's end is its highest LUN offset plus length. For /0 that is kMiB + 2 MiB = 3 MiB, and
  // for /1 it is 8 MiB + kMiB = 9 MiB.
  EXPECT_EQ(BlockList_GetLunEnd(list_, "naa.600a/0"), 3 * kMiB);
  EXPECT_EQ(BlockList_GetLunEnd(list_, "naa.600a/1"), 9 * kMiB);
}

TEST_F(SlaveFixture, IoStatusRules) {
  ASSERT_EQ(Get("d", FakeMapText("d", 4 * kMiB, kThreeRanges)), 0);
  // EndIO before StartIO fails with -1.
  EXPECT_EQ(BlockList_EndIO(list_), -1);
  ASSERT_EQ(BlockList_StartIO(list_), 0);
  EXPECT_EQ(BlockList_StartIO(list_), BLOCKLIST_IO_STARTED);
  EXPECT_EQ(BlockList_Done(client_, list_), BLOCKLIST_IO_NOT_ENDED);
  EXPECT_TRUE(log_.Contains("Call close first before calling done."));
  EXPECT_EQ(BlockList_EndIO(list_), 0);
  // Ending I/O does not give the lease back; only Done does.
  EXPECT_EQ(fake_.CountCalls("Release"), 0);
  EXPECT_EQ(BlockList_Done(client_, list_), 0);
  // Cleared so TearDown does not call Done a second time.
  list_ = nullptr;
  ASSERT_EQ(fake_.CountCalls("Release"), 1);
  // The fake's lease handle goes out as eight zero-padded hex digits.
  EXPECT_EQ(fake_.Calls().back(),
            (std::vector<std::string>{"fetchling", "array1", "Release", "0x0", "0x00005eed", "-"}));
}

TEST_F(SlaveFixture, FailedLunOpenClosesTheOpenedOnesOnce) {
  ASSERT_EQ(Get("d", FakeMapText("d", 4 * kMiB, kThreeRanges)), 0);
  // naa.600a/1 is opened first and succeeds, then the open of naa.600a/0 fails with 3330.
  gLuns.failOpen = "naa.600a/0";
  EXPECT_EQ(BlockList_StartIO(list_), BLOCKLIST_LUN_OPEN);
  EXPECT_TRUE(log_.Contains("Opening LUN #1, protocol 1 name naa.600a/0 failed with error 3330"));
  EXPECT_EQ(BlockList_GetStatus(list_), BLOCKLIST_STATUS_RELEASED);
  // EndIO after the failure must not close naa.600a/1 a second time.
  EXPECT_EQ(BlockList_EndIO(list_), 0);
  EXPECT_EQ(gLuns.events, (std::vector<std::string>{"open naa.600a/1", "open naa.600a/0",
                                                    "close naa.600a/1"}));
}

TEST_F(SlaveFixture, RenewalFailureMarksTheListReleased) {
  ASSERT_EQ(Get("d", FakeMapText("d", 4 * kMiB, kThreeRanges)), 0);
  EXPECT_EQ(BlockList_RenewLease(client_, list_), 0);
  EXPECT_EQ(fake_.Calls().back(),
            (std::vector<std::string>{"fetchling", "array1", "Renew", "0x0", "0x00005eed", "-"}));
  fake_.SetRenewResult(BLOCKLIST_LEASE_EXPIRED);
  // A renewal the helper refuses passes its code through and leaves the list released.
  EXPECT_EQ(BlockList_RenewLease(client_, list_), BLOCKLIST_LEASE_EXPIRED);
  EXPECT_EQ(BlockList_GetStatus(list_), BLOCKLIST_STATUS_RELEASED);
}

// Answers a peer may give that must not become a block list. Where the
// helper handed out a lease, it is given back.
TEST_F(SlaveFixture, HostileAnswersAreRefused) {
  // The header declares 4 MiB, and tail is an empty property list that completes an otherwise
  // valid map.
  const std::string h = "Mapping for file d (4194304 bytes in Size):\n";
  const std::string tail = "NUM_PROPERTIES: 0\n";
  struct Case {
    const char *what;
    std::string output;  // the helper's whole output
    int32_t code;
    bool leased;
  };
  // Cases that start with this line were given lease 0x77, so exactly one Release is expected for
  // each of them.
  const std::string handle = "Handle: 0x1 0x77\n";
  // "range past the end" maps 8 MiB into a 4 MiB file. "lun offset overflows" adds a length to
  // INT64_MAX. "negative length" fails because numbers take no sign. 106 identifier characters and
  // 3000 trailing blanks exceed the identifier and line limits. "helper reports a failure" expects
  // code 5 to come back unchanged.
  const Case cases[] = {
      {"middle range missing",
       handle + h + "[0:1048576] --> [a/0:(0 --> 1)]\n[2097152:2097152] --> [a/0:(1048576 --> 1)]\n" + tail,
       BLOCKLIST_GENERIC, true},
      {"zero length range", handle + h + "[0:0] --> [a/0:(0 --> 0)]\n" + tail, BLOCKLIST_BADREPLY, true},
      {"range past the end", handle + h + "[0:8388608] --> [a/0:(0 --> 1)]\n" + tail,
       BLOCKLIST_BADREPLY, true},
      {"lun offset overflows",
       handle + h + "[0:4194304] --> [a/0:(9223372036854775807 --> 1)]\n" + tail, BLOCKLIST_BADREPLY,
       true},
      {"negative length", handle + h + "[0:-1] --> [a/0:(0 --> 1)]\n" + tail, BLOCKLIST_RPC, true},
      {"offset beyond 64 bits",
       handle + h + "[0:99999999999999999999] --> [a/0:(0 --> 1)]\n" + tail, BLOCKLIST_RPC, true},
      {"overlapping LUN bytes",
       handle + h + "[0:2097152] --> [a/0:(0 --> 1)]\n[2097152:2097152] --> [a/0:(1048576 --> 1)]\n" + tail,
       BLOCKLIST_BADREPLY, true},
      {"truncated map", handle + h + "[0:1048576] --> [a/0:(0 --> 1)]\n", BLOCKLIST_INCOMPLETE, true},
      {"identifier too long",
       handle + h + "[0:4194304] --> [" + std::string(106, 'x') + "/0:(0 --> 1)]\n" + tail,
       BLOCKLIST_RPC, true},
      {"line too long", handle + h + "[0:4194304] --> [a/0:(0 --> 1)]" + std::string(3000, ' ') + "\n",
       BLOCKLIST_RPC, true},
      {"no header", handle + "[0:4194304] --> [a/0:(0 --> 1)]\n", BLOCKLIST_NOENT, true},
      {"other path's header",
       handle + "Mapping for file e (4194304 bytes in Size):\n[0:4194304] --> [a/0:(0 --> 1)]\n" + tail,
       BLOCKLIST_NOENT, true},
      {"no property count", handle + h + "[0:4194304] --> [a/0:(0 --> 1)]\n", BLOCKLIST_RPC, true},
      {"huge property count", handle + h + "[0:4194304] --> [a/0:(0 --> 1)]\nNUM_PROPERTIES: 99999999\n",
       BLOCKLIST_RPC, true},
      {"negative property count", handle + h + "[0:4194304] --> [a/0:(0 --> 1)]\nNUM_PROPERTIES: -1\n",
       BLOCKLIST_RPC, true},
      {"short property list",
       handle + h + "[0:4194304] --> [a/0:(0 --> 1)]\nNUM_PROPERTIES: 2\nPROPERTY: a --- b\n",
       BLOCKLIST_RPC, true},
      {"property without value",
       handle + h + "[0:4194304] --> [a/0:(0 --> 1)]\nNUM_PROPERTIES: 1\nPROPERTY: a ---\n",
       BLOCKLIST_RPC, true},
      {"empty size", handle + "Mapping for file d (0 bytes in Size):\n" + tail, BLOCKLIST_BADREPLY, true},
      {"helper reports a failure", "*RESULT* 5\n", BLOCKLIST_LOCKED, false},
      {"helper reports success without a map", "*RESULT* 0\n", BLOCKLIST_BADREPLY, false},
      {"no output", "", BLOCKLIST_RPC, false},
      {"garbage handle", "Handle: zz\n", BLOCKLIST_RPC, false},
  };
  ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "array1", "", "", &client_), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the helper's whole output for d, lease line included.
    fake_.SetRawAnswer("d", c.output);
    // Releases are counted before and after each case, so only the Release made by this case is
    // compared.
    int releases = fake_.CountCalls("Release");
    BlockList *list = nullptr;
    EXPECT_EQ(BlockList_Get(client_, "d", BLOCKLIST_MAP_VIRTDISK, nullptr, &TestLunOpen,
                            &TestLunClose, &list),
              c.code);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fake_.CountCalls("Release") - releases, c.leased ? 1 : 0);
  }
}

TEST(BlockListProtocols, UnsupportedAndUnknown) {
  struct Case {
    int32_t protocol;
    int32_t code;
    const char *logged;
  };
  const Case cases[] = {
      {BLOCKLIST_PROTOCOL_ONC, BLOCKLIST_VERSION, "Protocol onc is not supported"},
      {BLOCKLIST_PROTOCOL_RVODL, BLOCKLIST_VERSION, "Protocol rvodl is not supported"},
      {BLOCKLIST_PROTOCOL_YOL, BLOCKLIST_BAD_INIT_ARG, "No backend known with name yol"},
      {9, BLOCKLIST_VERSION, "is not supported"},
  };
  for (const Case &c : cases) {
    rvxtest::LogCapture log;
    BlockListClient *client = nullptr;
    // Every failed open leaves client null and logs its reason.
    EXPECT_EQ(BlockList_Open(c.protocol, "x", "", "", &client), c.code);
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  }
}

TEST(BlockListProtocols, SlaveInitRules) {
  BlockListClient *a = nullptr, *b = nullptr;
  EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "", "", "", &a), BLOCKLIST_BAD_INIT_ARG);
  // A host that the helper would read as an option is refused.
  EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "-rf", "", "", &a), BLOCKLIST_BAD_INIT_ARG);
  ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "h1", "", "", &a), 0);
  // A second host is refused while h1 is in use, but h1 itself may be opened again.
  EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "h2", "", "", &b), BLOCKLIST_ALREADY_INITIALIZED);
  ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "h1", "", "", &b), 0);
  BlockList_Call(a);
  BlockList_Call(b);
  // The last use gone, another host may be used.
  ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "h2", "", "", &a), 0);
  BlockList_Call(a);
}

TEST(BlockListProtocols, MapFileBackend) {
  rvxtest::TempDir dir;
  // The noise line before the header is skipped by the header search.
  std::string map = dir.Write("map.txt", "noise before\n" + FakeMapText("d", 4 * kMiB, kThreeRanges));
  BlockListClient *client = nullptr, *second = nullptr;
  EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_FILE, "", "", "", &client), BLOCKLIST_BAD_INIT_ARG);
  ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_FILE, map.c_str(), "", "", &client), 0);
  // Refused even though the path is the same.
  EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_FILE, map.c_str(), "", "", &second),
            BLOCKLIST_ALREADY_INITIALIZED);
  BlockList *list = nullptr;
  // Map type 3 is not a known map type.
  EXPECT_EQ(BlockList_Get(client, "d", 3, nullptr, &TestLunOpen, &TestLunClose, &list),
            BLOCKLIST_BADMAPTYPE);
  EXPECT_EQ(BlockList_Get(client, "e", BLOCKLIST_MAP_FILE, nullptr, &TestLunOpen, &TestLunClose,
                          &list),
            BLOCKLIST_NOENT);
  ASSERT_EQ(BlockList_Get(client, "d", BLOCKLIST_MAP_FILE, nullptr, &TestLunOpen, &TestLunClose,
                          &list),
            0);
  // The file backend has no lease, so renewal always succeeds.
  EXPECT_EQ(BlockList_RenewLease(client, list), 0);
  EXPECT_EQ(BlockList_Done(client, list), 0);
  BlockList_Call(client);

  // Init only stores the name, so a missing file surfaces at Get as BLOCKLIST_RPC.
  ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_FILE, dir.File("missing").c_str(), "", "", &client), 0);
  EXPECT_EQ(BlockList_Get(client, "d", BLOCKLIST_MAP_FILE, nullptr, &TestLunOpen, &TestLunClose,
                          &list),
            BLOCKLIST_RPC);
  BlockList_Call(client);
}

TEST(BlockListTexts, ShortAndLong) {
  EXPECT_STREQ(BlockList_ShortText(9), "block lease has expired");
  EXPECT_STREQ(BlockList_ShortText(23), "undefined error code");
  EXPECT_STREQ(BlockList_ShortText(99), "undefined error code");
  EXPECT_STREQ(BlockList_LongText(18), "One LUN could not be opened");
  EXPECT_STREQ(BlockList_LongText(26), "Invalid SCSI disk ID specified");
  EXPECT_STREQ(BlockList_LongText(0), "Unknown error code");
  EXPECT_STREQ(BlockList_LongText(27), "Unknown error code");
  rvxtest::LogCapture log;
  BlockList_PrintError(4, "Could not get block layout");
  EXPECT_TRUE(log.Contains("Could not get block layout: no such file or virtual disk."));
}

TEST(BlockListMapLines, HeaderAndMappingFields) {
  std::string path;
  uint64_t size = 0;
  // The path ends at the last " (", so it may contain spaces.
  EXPECT_TRUE(BlockList_ParseHeader("Mapping for file a b (12 bytes in Size):", &path, &size));
  EXPECT_EQ(path, "a b");
  EXPECT_EQ(size, 12u);
  // An empty path is refused.
  EXPECT_FALSE(BlockList_ParseHeader("Mapping for file  (12 bytes in Size):", &path, &size));
  // Text after the number makes the header fail.
  EXPECT_FALSE(BlockList_ParseHeader("Mapping for file a (12x bytes in Size):", &path, &size));
  uint64_t offset = 0;
  BlockListMapEntry e;
  // Blanks and tabs before the identifier are stripped.
  EXPECT_EQ(BlockList_ParseMapping("[0:512] --> [ \t<ZERO>/0:(0 --> 512)]", &offset, &e), 6);
  EXPECT_EQ(e.lunId, "<ZERO>");
  // A return of 3 means the identifier was read but the LUN number was not.
  EXPECT_EQ(BlockList_ParseMapping("[0:512] --> [a/x", &offset, &e), 3);
  // 2147483648 exceeds INT32_MAX, so the LUN number field fails.
  EXPECT_EQ(BlockList_ParseMapping("[0:512] --> [a/2147483648:(0 --> 1)]", &offset, &e), 3);
  EXPECT_EQ(BlockList_ParseMapping("", &offset, &e), 0);
}

}  // namespace
