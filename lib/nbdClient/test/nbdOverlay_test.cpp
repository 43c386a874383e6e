// The local write overlay: writes stay local (memory or overlay file),
// reads see them over the server's data, and the server is never written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/nbdClient/nbdClient.h"
#include "lib/nbdClient/nbdClientInt.h"
#include "lib/nbdClient/test/nbdClientTestUtil.h"
#include "test/support/logcapture.h"
#include "test/support/nbdserver.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::LogCapture;
using nbdtest::Pattern;
using rvxtest::NbdServer;

// Four MiB, so 8192 sectors of 512 bytes; the overlay file test expects a file of exactly this
// size and treats sector 8192 as the first one past the end.
constexpr uint64_t kDiskBytes = 4 << 20;

class NbdOverlayTest : public nbdtest::ClientFixture<::testing::TestWithParam<uint32_t>> {
 protected:
  // Overlay files go into this test's own temporary folder, set before any test opens the client.
  NbdOverlayTest() : ClientFixture(kDiskBytes) { NbdSetOverlayFoldersForTest({dir_.path()}); }
  void TearDown() override {
    Close();  // the overlay file goes before its folder
    // Restores the default folder list so later tests never reach for this folder once it has been
    // removed.
    NbdSetOverlayFoldersForTest({});
  }
  size_t ServerWrites() const {
    size_t n = 0;
    // Op 3 is how a write shows up at the server, as the no-overlay test confirms, so a nonzero
    // count means the overlay leaked a write.
    for (const auto &r : server_.Requests()) n += r.op == 3;
    return n;
  }

  rvxtest::TempDir dir_;
};

// Runs of sectors the overlay lacks come from the server in one request
// each; held sectors come from the overlay.
TEST_P(NbdOverlayTest, ReadsMergeLocalWritesOverTheServersData) {
  ASSERT_EQ(Open(GetParam()), NBD_ERR_SUCCESS);
  std::vector<uint8_t> mine = Pattern(1024, 200);
  ASSERT_EQ(Write(10, mine.data(), 1024), NBD_ERR_SUCCESS);
  std::vector<uint8_t> got(6 * 512);
  // Sectors 10 and 11 are held locally, so this read of sectors 8 to 13 is split three ways: 8 and
  // 9 from the server (offset 4096, 1024 bytes), 10 and 11 from the overlay, and 12 and 13 from
  // the server (offset 6144, 1024 bytes).
  ASSERT_EQ(Read(8, got.data(), 6 * 512), NBD_ERR_SUCCESS);
  std::vector<NbdServer::Request> r = server_.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].offset, 8u * 512);
  EXPECT_EQ(r[0].length, 1024u);
  EXPECT_EQ(r[1].offset, 12u * 512);
  EXPECT_EQ(r[1].length, 1024u);
  std::vector<uint8_t> disk = server_.Disk();
  EXPECT_EQ(0, memcmp(got.data(), disk.data() + 8 * 512, 1024));
  EXPECT_EQ(0, memcmp(got.data() + 1024, mine.data(), 1024));
  EXPECT_EQ(0, memcmp(got.data() + 2048, disk.data() + 12 * 512, 1024));
  // Overwriting keeps the newest data.
  std::vector<uint8_t> newer = Pattern(512, 77);
  ASSERT_EQ(Write(11, newer.data(), 512), NBD_ERR_SUCCESS);
  ASSERT_EQ(Read(11, got.data(), 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(0, memcmp(got.data(), newer.data(), 512));
  EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
  // With the overlay on, nothing reached the server as a write and its disk is byte for byte
  // unchanged.
  EXPECT_EQ(ServerWrites(), 0u);
  EXPECT_EQ(server_.Disk(), disk);
}

TEST_P(NbdOverlayTest, EntriesOfPartSectorsAreRefused) {
  ASSERT_EQ(Open(GetParam()), NBD_ERR_SUCCESS);
  std::vector<uint8_t> buffer(1000);
  LogCapture log;
  // 1000 bytes is not a multiple of 512, so with the overlay on both wrappers refuse the entry and
  // log the reason.
  EXPECT_EQ(Write(0, buffer.data(), 1000), NBD_ERR_INVALID_INPUT);
  EXPECT_TRUE(log.Contains("NBDWriteWrapper: iov_len (1000) not a multiple of sector size"));
  EXPECT_EQ(Read(0, buffer.data(), 1000), NBD_ERR_INVALID_INPUT);
  EXPECT_TRUE(log.Contains("NBDReadWrapper: iov_len (1000) not a multiple of sector size"));
}

// Every TEST_P runs twice: once with a memory-only overlay and once with the overlay backed by a
// file.
INSTANTIATE_TEST_SUITE_P(MemoryAndFile, NbdOverlayTest,
                         ::testing::Values(NBD_OVERLAY_ON, NBD_OVERLAY_ON | NBD_OVERLAY_FILE));

using NbdOverlayMemoryTest = NbdOverlayTest;

// The first write fills one chunk with 1000 distinct sectors. Rewriting sector 999 adds no sector,
// and sector 1000 is new, so it opens a second chunk; sectorsHeld counts distinct sectors, 1001.
TEST_F(NbdOverlayMemoryTest, The1001stDistinctSectorStartsASecondChunk) {
  ASSERT_EQ(Open(NBD_OVERLAY_ON), NBD_ERR_SUCCESS);
  std::vector<uint8_t> sectors = Pattern(1000 * 512, 1);
  ASSERT_EQ(Write(0, sectors.data(), 1000 * 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(client_.c->memory.chunks.size(), 1u);
  ASSERT_EQ(Write(999, sectors.data(), 512), NBD_ERR_SUCCESS);  // held already
  EXPECT_EQ(client_.c->memory.chunks.size(), 1u);
  ASSERT_EQ(Write(1000, sectors.data(), 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(client_.c->memory.chunks.size(), 2u);
  EXPECT_EQ(client_.c->memory.sectorsHeld, 1001u);
}

TEST_F(NbdOverlayMemoryTest, WithoutTheOverlayAnyEntryGoesToTheServerAsItIs) {
  ASSERT_EQ(Open(0), NBD_ERR_SUCCESS);
  std::vector<uint8_t> buffer = Pattern(1000, 3);
  // Without the overlay, no sector check applies and the odd-sized entry goes out as one write
  // request of 1000 bytes.
  ASSERT_EQ(Write(0, buffer.data(), 1000), NBD_ERR_SUCCESS);
  EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
  std::vector<NbdServer::Request> r = server_.Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].op, 3u);
  EXPECT_EQ(r[0].length, 1000u);
}

// --------------------------------------------------------- overlay file

TEST(NbdOverlayFile, NeededSpaceGrowsWithTheDiskUpTo500MB) {
  struct Case {
    uint64_t capacity;
    uint32_t mb;
  } cases[] = {
      {0, 50}, {100 * 102400ull, 150}, {449 * 102400ull, 499}, {450 * 102400ull, 500},
      {1000 * 102400ull, 500}, {UINT64_MAX, 500},
  };
  // The cases fit 50 MB plus one MB per 102400 of capacity, capped at 500. For example, 449 ×
  // 102400 gives 499, and 450 × 102400 already reaches the cap, which still holds at UINT64_MAX.
  for (const Case &c : cases) EXPECT_EQ(NbdHashFileNeededMB(c.capacity), c.mb) << c.capacity;
}

TEST_F(NbdOverlayMemoryTest, TheOverlayFileIsPrivateAndGoneAfterTheClose) {
  ASSERT_EQ(Open(NBD_OVERLAY_ON | NBD_OVERLAY_FILE), NBD_ERR_SUCCESS);
  const std::string name = client_.c->file.name;
  // rfind at position 0 is a prefix test, so the file must sit directly in the test folder under
  // the kivhash_ prefix.
  ASSERT_EQ(name.rfind(dir_.path() + "/kivhash_", 0), 0u) << name;
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kDiskBytes);
  // Writes beyond the disk would reach past the sector bitmap.
  std::vector<uint8_t> sector(512);
  // Sector 8192 starts past the 4 MiB disk and is refused, while the last sector, 8191, is
  // accepted.
  EXPECT_EQ(Write(kDiskBytes / 512, sector.data(), 512), NBD_ERR_INVALID_INPUT);
  EXPECT_EQ(Write(kDiskBytes / 512 - 1, sector.data(), 512), NBD_ERR_SUCCESS);
  LogCapture log;
  EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
  EXPECT_TRUE(log.Contains("hash file size = "));
  // A nonzero result from access means the close removed the file.
  EXPECT_NE(access(name.c_str(), F_OK), 0);
}

// A sector the overlay holds but cannot give back fails the read: the
// server's older data must not stand in for it.
TEST_F(NbdOverlayMemoryTest, AnOverlayFileThatCantBeReadFailsTheRead) {
  ASSERT_EQ(Open(NBD_OVERLAY_ON | NBD_OVERLAY_FILE), NBD_ERR_SUCCESS);
  std::vector<uint8_t> mine = Pattern(512, 1);
  ASSERT_EQ(Write(3, mine.data(), 512), NBD_ERR_SUCCESS);
  int writeOnly = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writeOnly, 0);
  // The overlay's descriptor now points at a write-only /dev/null, so reading back sector 3, which
  // the overlay holds, fails. The read of sectors 0 to 3 must then report the error rather than
  // use the server's copy.
  ASSERT_GE(dup2(writeOnly, plat::FileDescriptorOf(client_.c->file.file)), 0);
  close(writeOnly);
  std::vector<uint8_t> got(4 * 512);
  EXPECT_EQ(Read(0, got.data(), 4 * 512), NBD_ERR_HASHFILE_IO);
}

// A write the overlay file refused leaves the sectors to the server's data
// rather than to whatever the file holds there.
TEST_F(NbdOverlayMemoryTest, AFailedOverlayFileWriteHoldsNoSectors) {
  ASSERT_EQ(Open(NBD_OVERLAY_ON | NBD_OVERLAY_FILE), NBD_ERR_SUCCESS);
  const int fd = plat::FileDescriptorOf(client_.c->file.file);
  // Keeps the real overlay file so it can be put back after the failed write.
  const int saved = dup(fd);
  int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  ASSERT_GE(dup2(readOnly, fd), 0);
  close(readOnly);
  std::vector<uint8_t> mine = Pattern(1024, 1);
  LogCapture log;
  EXPECT_EQ(Write(6, mine.data(), 1024), NBD_ERR_HASHFILE_IO);
  EXPECT_TRUE(log.Contains("NBDHashFileWrite() error: write to file failed"));
  ASSERT_GE(dup2(saved, fd), 0);
  close(saved);
  // After the refused write, sectors 6 and 7 are not counted as held, so the read below goes to
  // the server.
  EXPECT_EQ(client_.c->file.sectorsHeld, 0u);
  std::vector<uint8_t> got(1024);
  ASSERT_EQ(Read(6, got.data(), 1024), NBD_ERR_SUCCESS);
  EXPECT_EQ(0, memcmp(got.data(), server_.Disk().data() + 6 * 512, 1024));
}

// The name is predictable: whatever already stands under it (a file, a
// link planted by someone else) is neither followed nor replaced.
TEST_F(NbdOverlayMemoryTest, AnOverlayFileNameThatIsTakenIsNeverReused) {
  const std::string target = dir_.Write("target", "keep me");
  // Fills all 10000 four-digit names with links to one target, leaving the open no free name to
  // create.
  for (int i = 0; i < 10000; i++) {
    char name[64];
    snprintf(name, sizeof name, "/kivhash_%04d.tmp", i);
    ASSERT_EQ(symlink(target.c_str(), (dir_.path() + name).c_str()), 0);
  }
  LogCapture log;
  EXPECT_EQ(Open(NBD_OVERLAY_ON | NBD_OVERLAY_FILE), NBD_ERR_HANDSHAKE);
  EXPECT_EQ(client_.c, nullptr);
  EXPECT_TRUE(log.Contains("can't create sparse file"));
  EXPECT_TRUE(log.Contains("Could not initialize NBD hash"));
  // The planted target was neither followed nor overwritten.
  EXPECT_EQ(rvxtest::TempDir::Read(target), "keep me");
}

TEST_F(NbdOverlayMemoryTest, NoFolderThatFitsFailsTheOpen) {
  NbdSetOverlayFoldersForTest({"/proc/self"});  // no room for files
  LogCapture log;
  // With no usable folder, the open fails as a handshake error and leaves no context behind.
  EXPECT_EQ(Open(NBD_OVERLAY_ON | NBD_OVERLAY_FILE), NBD_ERR_HANDSHAKE);
  EXPECT_EQ(client_.c, nullptr);
  EXPECT_TRUE(log.Contains("Could not initialize NBD hash"));
}

}  // namespace
