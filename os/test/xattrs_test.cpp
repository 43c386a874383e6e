// Extended attributes read back whole, whatever their length: short ones in
// one call, long ones through the size query.
#include "os/xattrs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "test/support/tempdir.h"

namespace {

TEST(Xattrs, ValuesOfEveryLengthReadBackWhole) {
  rvxtest::TempDir dir;
  const std::string file = dir.Write("f.dat", "data");
  const int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirFd, 0);
  for (const size_t length : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{1500}}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> want(length);
    for (size_t i = 0; i < length; i++) want[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string name = "user.len" + std::to_string(length);
    ASSERT_TRUE(plat::XattrSet(fd, name.c_str(), want)) << strerror(errno);
    std::vector<uint8_t> got{9, 9};
    ASSERT_TRUE(plat::XattrGet(fd, name.c_str(), &got)) << strerror(errno);
    EXPECT_EQ(got, want);
    got.assign(3, 9);
    ASSERT_TRUE(plat::XattrGetAt(dirFd, "f.dat", name.c_str(), &got)) << strerror(errno);
    EXPECT_EQ(got, want);
  }
  std::vector<std::string> names;
  ASSERT_TRUE(plat::XattrList(fd, &names));
  EXPECT_EQ(names.size(), 6u);
  // A missing attribute fails with ENODATA and leaves no stale bytes.
  std::vector<uint8_t> got{1, 2, 3};
  errno = 0;
  EXPECT_FALSE(plat::XattrGet(fd, "user.missing", &got));
  EXPECT_EQ(errno, ENODATA);
  EXPECT_TRUE(got.empty());
  close(dirFd);
  close(fd);
}

}  // namespace
