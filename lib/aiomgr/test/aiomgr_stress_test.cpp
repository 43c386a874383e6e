// Requests between 2 and 4 GiB: they move in pieces instead of stopping the
// process, and land where they belong.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "os/file.h"
#include "test/support/tempdir.h"

namespace {

// Checks that the "Simple" and "Unbuf" managers carry one read of just over 2 GiB, split over two
// vector entries, from an unaligned offset of a sparse 3 GiB file. SparseWithMarks builds the file
// through the platform file layer and Mapping supplies the buffer, while the parameterized fixture
// brackets each case with AIOMgr_Init and AIOMgr_Exit. Marks at both ends of the range show where
// the bytes landed.
constexpr uint64_t kGiB = 1ull << 30;

// An anonymous private mapping with MAP_NORESERVE, so a 2 GiB buffer needs no swap up front; p
// stays null when mmap fails, and only a real mapping is unmapped.
struct Mapping {
  uint8_t *p;
  size_t n;
  explicit Mapping(size_t size) : n(size) {
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    p = m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
  }
  ~Mapping() {
    if (p != nullptr) munmap(p, n);
  }
};

// A sparse file of size bytes with marks near both ends.
std::string SparseWithMarks(const rvxtest::TempDir &dir, uint64_t size, uint64_t head, uint64_t tail) {
  std::string path = dir.File("big");
  plat::FileOpenSpec spec;
  spec.access = plat::kFileAccessRead | plat::kFileAccessWrite;
  // kCreateNew needs a name that is not already in the folder.
  spec.disposition = plat::FileDisposition::kCreateNew;
  plat::File *f = plat::FileOpen(path.c_str(), spec);
  EXPECT_NE(f, nullptr);
  // Growing the file by truncation leaves it sparse: everything but the two marks reads as zeros.
  EXPECT_TRUE(plat::FileTruncate(f, size));
  char a[] = "HEAD", b[] = "TAIL";
  struct iovec ia = {a, 4}, ib = {b, 4};
  size_t n;
  EXPECT_TRUE(plat::FileWriteAt(f, &ia, 1, head, &n));
  EXPECT_TRUE(plat::FileWriteAt(f, &ib, 1, tail, &n));
  plat::FileClose(f);
  return path;
}

class AIOMgrHuge : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { AIOMgr_Init(); }
  void TearDown() override { AIOMgr_Exit(); }
};

TEST_P(AIOMgrHuge, UnalignedReadAbove2GiB) {
  rvxtest::TempDir dir;
  const uint64_t offset = 1000;
  const uint64_t length = 2 * kGiB + 3000;
  // The tail mark starts at 1000 + 2 GiB + 3000 - 4, so its last byte is the request's last byte.
  std::string path = SparseWithMarks(dir, 3 * kGiB, offset, offset + length - 4);
  AIOMgrHandle *h = nullptr;
  ASSERT_EQ(AIOMgr_Open(&h, path.c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN, GetParam()), 0u);
  Mapping buf(length);
  ASSERT_NE(buf.p, nullptr);
  // Each entry length fits in uint32_t (1 GiB and 1 GiB + 3000) although their 2 GiB + 3000 total
  // does not.
  IOVEntry e[2] = {{buf.p, static_cast<uint32_t>(kGiB)}, {buf.p + kGiB, static_cast<uint32_t>(length - kGiB)}};
  ASSERT_EQ(AIOMgr_Queue(h, e, 2, false, offset, length, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(memcmp(buf.p, "HEAD", 4), 0);
  EXPECT_EQ(memcmp(buf.p + length - 4, "TAIL", 4), 0);
  // Buffer byte kGiB is file offset 1 GiB + 1000, inside the hole, so it must be zero.
  EXPECT_EQ(buf.p[kGiB], 0);
  AIOMgr_Close(h);
}

INSTANTIATE_TEST_SUITE_P(Managers, AIOMgrHuge, ::testing::Values("Simple", "Unbuf"));

}  // namespace
