// A socket handed over a local pipe along with the reply's bytes.
#include "os/pipeHandle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/error.h"

namespace {

TEST(PipeHandle, DescriptorTravelsWithTheBytesAndOnlyWithThem) {
  int pipe[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pipe), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(plat::PipeWriteWithHandle(pipe[0], "reply", 5, pair[1], 1000));
  close(pair[1]);  // the receiver's copy keeps it open

  char buf[16] = {};
  uint32_t got = 0;
  int handle = -1;
  ASSERT_TRUE(plat::PipeReadWithHandle(pipe[1], buf, sizeof buf, &got, &handle, 1000));
  EXPECT_EQ(got, 5u);
  EXPECT_STREQ(buf, "reply");
  ASSERT_GE(handle, 0);
  ASSERT_EQ(write(handle, "x", 1), 1);
  char ch = 0;
  ASSERT_EQ(read(pair[0], &ch, 1), 1);
  EXPECT_EQ(ch, 'x');
  close(handle);

  // Plain bytes bring no descriptor; nothing more times out; a closed
  // sender is a broken pipe.
  ASSERT_EQ(write(pipe[0], "more", 4), 4);
  ASSERT_TRUE(plat::PipeReadWithHandle(pipe[1], buf, sizeof buf, &got, &handle, 1000));
  EXPECT_EQ(handle, -1);
  EXPECT_FALSE(plat::PipeReadWithHandle(pipe[1], buf, sizeof buf, &got, &handle, 10));
  EXPECT_EQ(plat::GetLastError(), static_cast<uint32_t>(plat::kErrWaitTimeout));
  close(pipe[0]);
  EXPECT_FALSE(plat::PipeReadWithHandle(pipe[1], buf, sizeof buf, &got, &handle, 1000));
  EXPECT_EQ(plat::GetLastError(), static_cast<uint32_t>(plat::kErrBrokenPipe));
  EXPECT_FALSE(plat::PipeWriteWithHandle(pipe[1], "x", 1, pair[0], 1000));
  EXPECT_FALSE(plat::PipeWriteWithHandle(pipe[1], "", 0, pair[0], 1000));
  close(pipe[1]);
  close(pair[0]);
}

}  // namespace
