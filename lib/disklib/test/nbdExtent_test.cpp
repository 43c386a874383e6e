// The "nbd" extent: remote disk names open through DiskLib_Open against a
// loopback block-device server and read and write end to end; client
// failures reach the library as NBD errors and I/O results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/nbdExtent.h"
#include "lib/nbdClient/nbdClient.h"
#include "lib/nbdClient/test/nbdClientTestUtil.h"
#include "test/support/fatal.h"
#include "test/support/logcapture.h"
#include "test/support/nbdserver.h"

namespace {

using nbdtest::Pattern;
using rvxtest::NbdServer;

// 2048 sectors of 512 bytes, so the served disk is 1,048,576 bytes and DiskLib should report a
// capacity of 2048.
constexpr uint64_t kSectors = 2048;

class NbdDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DiskLib_Init());
    // Every fixture test starts from the same pattern (seed 4), and the zero-write test rebuilds
    // it to check the sectors it must not touch.
    server_.SetDisk(0, Pattern(kSectors * 512, 4));
  }
  void TearDown() override { DiskLib_Exit(); }
  std::string DbGet(DiskLibHandle *h, const char *key) {
    char *v = nullptr;
    if (DiskLib_IsFailure(DiskLib_DBGet(h, key, &v)) || v == nullptr) return "<none>";
    std::string s(v);
    free(v);
    return s;
  }
  NbdServer server_{kSectors * 512};
};

TEST_F(NbdDiskTest, ARemoteDiskNameOpensReadsAndWritesThroughTheLibrary) {
  // The geometry is set on the server before the open, and the test expects it back under the
  // geometry.* database keys.
  server_.cylinders = 2;
  server_.heads = 16;
  server_.sectorsPerTrack = 63;
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(server_.Name("vm/disk1").c_str(), 0, nullptr, &h), DISKLIB_SUCCESS);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->capacity, kSectors);
  DiskLib_FreeInfo(info);
  EXPECT_EQ(DbGet(h, "adapterType"), "buslogic");
  EXPECT_EQ(DbGet(h, "virtualHWVersion"), "4");
  EXPECT_EQ(DbGet(h, "toolsVersion"), "1");
  EXPECT_EQ(DbGet(h, "geometry.cylinders"), "2");
  EXPECT_EQ(DbGet(h, "geometry.heads"), "16");
  EXPECT_EQ(DbGet(h, "geometry.sectors"), "63");

  std::vector<uint8_t> got(40 * 512);
  // This reads sectors 3 through 42 (40 sectors), which must match the server's bytes starting at
  // offset 3*512 = 1536.
  ASSERT_EQ(DiskLib_Read(h, 3, 40, got.data(), nullptr, nullptr), DISKLIB_SUCCESS);
  std::vector<uint8_t> disk = server_.Disk();
  EXPECT_EQ(0, memcmp(got.data(), disk.data() + 3 * 512, got.size()));

  std::vector<uint8_t> data = Pattern(30 * 512, 77);
  // This writes 30 sectors at sector 100 (bytes 51200 to 66559). The test reads them back through
  // the handle first, then checks the server's own copy only after the close.
  ASSERT_EQ(DiskLib_Write(h, 100, 30, data.data(), nullptr, nullptr), DISKLIB_SUCCESS);
  std::vector<uint8_t> back(30 * 512);
  ASSERT_EQ(DiskLib_Read(h, 100, 30, back.data(), nullptr, nullptr), DISKLIB_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  disk = server_.Disk();
  EXPECT_EQ(0, memcmp(disk.data() + 100 * 512, data.data(), data.size()));
  // Every path the server saw opened must be the name's path part. An empty list passes trivially.
  for (const std::string &p : server_.OpenedPaths()) EXPECT_EQ(p, "vm/disk1");
}

TEST_F(NbdDiskTest, AFailedReadIsAnNbdErrorOfTheLibrary) {
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(server_.Name().c_str(), 0, nullptr, &h), DISKLIB_SUCCESS);
  // From here on the server closes the connection on any request, so the next read cannot complete
  // and must surface as a DISKLIB_NBD error.
  server_.hook = [](int, const NbdServer::Request &, const std::vector<uint8_t> &) {
    return NbdServer::Handled::kClose;
  };
  std::vector<uint8_t> got(512);
  DiskLibError e = DiskLib_Read(h, 0, 1, got.data(), nullptr, nullptr);
  EXPECT_EQ(DiskLib_ErrCode(e), DISKLIB_NBD);
  DiskLib_Close(h);
}

// Writes the server refused are reported when the disk is closed, not
// lost behind a success.
TEST_F(NbdDiskTest, WritesRefusedByTheServerFailTheClose) {
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(server_.Name().c_str(), 0, nullptr, &h), DISKLIB_SUCCESS);
  // The server is set to refuse writes. The write call below still succeeds, and the refusal has
  // to come back from the close as NBD_ERR_WRITE_FAILED.
  server_.writeError = 2;
  std::vector<uint8_t> data = Pattern(512, 1);
  ASSERT_EQ(DiskLib_Write(h, 5, 1, data.data(), nullptr, nullptr), DISKLIB_SUCCESS);
  EXPECT_EQ(DiskLib_Close(h), DiskLib_MakeError(DISKLIB_NBD, NBD_ERR_WRITE_FAILED));
}

TEST(NbdExtent, OpenFailuresCarryTheClientsCode) {
  const ExtentOps *ops = ExtentRegistry_Ops(EXTENT_TYPE_NBD);
  ASSERT_STREQ(ops->name, "nbd");
  // A loopback port with nothing listening, so both the plain and the tazo-nfc names fail at
  // connect.
  const std::string port = std::to_string(rvxtest::UnusedLoopbackPort());
  const std::string refused = "d@127.0.0.1:" + port;
  // Over NFC, the authorization service that isn't there refuses too.
  const std::string nfcRefused = "tazo-nfc://d@127.0.0.1:" + port + "?u/p";
  struct Case {
    const char *name;
    DiskLibError expected;
  } cases[] = {
      {"disk@host:", DiskLib_MakeError(DISKLIB_NBD, NBD_ERR_MALFORMED_NAME)},
      {refused.c_str(), DiskLib_MakeError(DISKLIB_NBD, NBD_ERR_NETWORK_CONNECT)},
      {nfcRefused.c_str(), DiskLib_MakeError(DISKLIB_NBD, NBD_ERR_NETWORK_CONNECT)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // x starts as a non-null sentinel so that the later check proves a failed open clears it and
    // does not just leave it untouched.
    Extent *x = reinterpret_cast<Extent *>(1);
    EXPECT_EQ(ops->open(0, EXTENT_ACCESS_RW, c.name, "", 0, 0, nullptr, &x), c.expected);
    EXPECT_EQ(x, nullptr);
  }
}

// The extent is the whole remote disk and carries no encryption: a caller
// that asks otherwise is a bug, caught before anything is connected.
TEST(NbdExtent, OnlyTheWholeDiskWithoutKeyCanBeOpened) {
  const ExtentOps *ops = ExtentRegistry_Ops(EXTENT_TYPE_NBD);
  Extent *x = nullptr;
  // The fifth argument is 0 in every whole-disk open in this file. A non-zero value here must hit
  // the NOT_IMPLEMENTED fatal.
  EXPECT_FATAL(ops->open(0, EXTENT_ACCESS_RW, "d@h:1", "", 8, 0, nullptr, &x), "NOT_IMPLEMENTED");
  // Only a non-null key is needed to trigger the refusal. The test expects the fatal check to come
  // before the pointer is ever used.
  EncryptionKey *key = reinterpret_cast<EncryptionKey *>(8);
  EXPECT_FATAL(ops->open(0, EXTENT_ACCESS_RW, "d@h:1", "", 0, 0, key, &x), "NOT_IMPLEMENTED");
}

TEST(NbdExtent, ClientResultsMapToErrorsAndIOResults) {
  // An I/O-manager failure the library keeps as IOMGR (a sector check).
  const DiskLibError serverIo = DiskLib_MakeError(DISKLIB_IOMGR, 0x15);
  // This confirms the constructed error keeps its IOMGR category, so the fourth case tests that a
  // server error of another category passes through unchanged.
  ASSERT_EQ(DiskLib_ErrCode(serverIo), DISKLIB_IOMGR);
  struct Case {
    int32_t nbd;
    DiskLibError server;
    DiskLibError error;
    AIOMgrResult io;
  } cases[] = {
      {NBD_ERR_SUCCESS, 0, DISKLIB_SUCCESS, 0},
      {NBD_ERR_SOCKET_IO, 0, DiskLib_MakeError(DISKLIB_NBD, 10), 166},
      {NBD_ERR_DISKLIB, DISKLIB_FILENOTFOUND, DISKLIB_FILENOTFOUND, 19 * 16 + 6},
      {NBD_ERR_DISKLIB, serverIo, serverIo, serverIo >> 8},
      // A DISKLIB code without the server's failure is no success.
      {NBD_ERR_DISKLIB, 0, DiskLib_MakeError(DISKLIB_NBD, 19), 19 * 16 + 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nbd);
    // Both mappings take the client's code together with the server's DiskLib error. With
    // NBD_ERR_DISKLIB the server error decides the result, and for serverIo the expected I/O
    // result is that error shifted right by 8.
    EXPECT_EQ(NbdExtentError(c.nbd, c.server), c.error);
    EXPECT_EQ(NbdExtentIOResult(c.nbd, c.server), c.io);
  }
}

TEST(NbdExtent, RemotePathsHoldAnAtWithAColonAfterIt) {
  struct Case {
    const char *path;
    bool remote;
  } cases[] = {
      {"d@h:1", true}, {"a:b@h:1", true}, {"d@h", false}, {"d:1@h", false},
      {"/disks/d.vmdk", false}, {"", false}, {nullptr, false},
  };
  // A name counts as remote only when a ':' follows its '@'. So "d:1@h" (colon before the at) is
  // not remote, "a:b@h:1" is, and null or empty names are not.
  for (const Case &c : cases) EXPECT_EQ(NbdExtent_IsNbdPath(c.path), c.remote) << c.path;
}

// Records each completion callback: how many times it ran and the last status it was given.
struct Done {
  uint64_t calls = 0;
  DiskLibError status = DISKLIB_SUCCESS;
  static void Fn(void *data, DiskLibError error) {
    auto *d = static_cast<Done *>(data);
    d->calls++;
    d->status = error;
  }
};

// Sectors written without a buffer are zeros the server must store.
TEST_F(NbdDiskTest, ZeroMarkedWritesStoreZerosOnTheServer) {
  const ExtentOps *ops = ExtentRegistry_Ops(EXTENT_TYPE_NBD);
  Extent *x = nullptr;
  ASSERT_EQ(ops->open(0, EXTENT_ACCESS_RW, server_.Name().c_str(), "", 0, 0, nullptr, &x),
            DISKLIB_SUCCESS);
  // One piece with a single zero-mark entry covers 1500 sectors from sector 10 (768,000 bytes).
  // This reaches past the 1024-sector middle of the disk but stays short of the 2048-sector end.
  IOVector *piece = IOV_Allocate(1);
  piece->read = false;
  piece->startSector = 10;
  piece->numSectors = 1500;
  piece->numBytes = 1500 * 512;
  piece->numEntries = 1;
  piece->entries[0] = {kIOVZeroMarkBase, 0};
  Done done;
  CompletionToken token;
  // Progress is sized to the piece's bytes, so the callback fires once every byte has been
  // reported.
  DiskLib_ProgressInit(&token, &Done::Fn, &done, piece->numBytes);
  // io returns DISKLIB_ASYNC, yet the callback must already have run exactly once before the next
  // line checks it.
  EXPECT_EQ(ops->io(x, nullptr, piece, &token), DISKLIB_ASYNC);
  EXPECT_EQ(done.calls, 1u);
  EXPECT_EQ(done.status, DISKLIB_SUCCESS);
  IOV_Free(piece);
  EXPECT_EQ(ops->close(x), DISKLIB_SUCCESS);
  std::vector<uint8_t> disk = server_.Disk();
  // Bytes 5120 up to 772,608 (sectors 10 to 1509) must all be zero on the server.
  for (size_t i = 10 * 512; i < 1510 * 512; i++) ASSERT_EQ(disk[i], 0) << i;
  const std::vector<uint8_t> before = Pattern(kSectors * 512, 4);
  // Sector 1510, just past the write, must still hold the original pattern, which shows the
  // zeroing did not overrun.
  EXPECT_EQ(0, memcmp(disk.data() + 1510 * 512, before.data() + 1510 * 512, 512));
}

}  // namespace
