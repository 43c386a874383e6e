/*
 * Checks named pipes built on local sockets. PipeCreateServer, PipeConnect and PipeAccept set up a
 * connection under a pipe name, and PipeRead and PipeWrite move bytes with a time-out in
 * milliseconds. Failures come back as Windows-style codes through GetLastError. The fixture points
 * RVX_PIPE_DIR at a fresh TempDir, so each name maps to a file there and no two tests share a
 * pipe.
 */
#include "os/pipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "os/error.h"
#include "test/support/tempdir.h"

namespace {

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("RVX_PIPE_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("RVX_PIPE_DIR"); }
  rvxtest::TempDir dir_;
};

TEST_F(PipeTest, AClientAndServerTalkThroughTheNamedPipe) {
  int server = plat::PipeCreateServer("\\\\.\\pipe\\ravlen-authdpipe");
  ASSERT_GE(server, 0);
  // The client spells the prefix in capitals; the prefix matches without regard to case, so both
  // names reach the same server.
  int client = plat::PipeConnect("\\\\.\\PIPE\\ravlen-authdpipe");
  ASSERT_GE(client, 0);
  // The client connects before the accept, and the connection waits until PipeAccept takes it.
  int peer = plat::PipeAccept(server, 5000);
  ASSERT_GE(peer, 0);

  uint32_t n = 0;
  ASSERT_TRUE(plat::PipeWrite(client, "localconnect", 12, &n, 1000));
  EXPECT_EQ(n, 12u);
  char buf[64];
  ASSERT_TRUE(plat::PipeRead(peer, buf, sizeof buf, &n, 1000));
  EXPECT_EQ(std::string(buf, n), "localconnect");

  // Nothing to read: the wait ends at the time-out with 258.
  EXPECT_FALSE(plat::PipeRead(client, buf, sizeof buf, &n, 20));
  EXPECT_EQ(plat::GetLastError(), plat::kErrWaitTimeout);
  EXPECT_EQ(n, 0u);

  // A write larger than the socket can hold with nobody reading times out
  // part-way and says how much went.
  std::string big(8 << 20, 'x');
  EXPECT_FALSE(plat::PipeWrite(client, big.data(), static_cast<uint32_t>(big.size()), &n, 20));
  EXPECT_EQ(plat::GetLastError(), plat::kErrWaitTimeout);
  EXPECT_LT(n, big.size());

  // The other end closing is a broken pipe for both directions.
  plat::PipeClose(peer);
  EXPECT_FALSE(plat::PipeRead(client, buf, sizeof buf, &n, 1000));
  EXPECT_EQ(plat::GetLastError(), plat::kErrBrokenPipe);
  EXPECT_FALSE(plat::PipeWrite(client, "x", 1, &n, 1000));
  EXPECT_EQ(plat::GetLastError(), plat::kErrBrokenPipe);
  plat::PipeClose(client);
  plat::PipeClose(server);
}

TEST_F(PipeTest, AReadWaitsForDataThatComesLater) {
  int server = plat::PipeCreateServer("later");
  int client = plat::PipeConnect("later");
  int peer = plat::PipeAccept(server, 5000);
  ASSERT_GE(peer, 0);
  std::thread writer([&] {
    // The writer waits 30 ms first, so the read below really has to wait for data.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint32_t n;
    plat::PipeWrite(peer, "LOCALCONNECT 902", 16, &n, 1000);
  });
  char buf[64];
  uint32_t n = 0;
  // kPipeWaitForever lets the read block with no time-out until the bytes arrive.
  EXPECT_TRUE(plat::PipeRead(client, buf, sizeof buf, &n, plat::kPipeWaitForever));
  EXPECT_EQ(std::string(buf, n), "LOCALCONNECT 902");
  writer.join();
  plat::PipeClose(peer);
  plat::PipeClose(client);
  plat::PipeClose(server);
}

// A server with no room for another client answers "busy", which callers
// wait on and retry, not "not found".
TEST_F(PipeTest, AServerWithNoRoomLeftIsBusy) {
  int server = plat::PipeCreateServer("crowded");
  ASSERT_GE(server, 0);
  std::vector<int> clients;
  int fd;
  while (clients.size() < 256 && (fd = plat::PipeConnect("crowded")) >= 0) clients.push_back(fd);
  // Stopping short of 256 means the server ran out of room, and the PipeConnect that failed left
  // kErrPipeBusy.
  EXPECT_LT(clients.size(), 256u);
  EXPECT_EQ(plat::GetLastError(), plat::kErrPipeBusy);
  for (int c : clients) plat::PipeClose(c);
  plat::PipeClose(server);
}

TEST_F(PipeTest, NamesAndMissingServers) {
  EXPECT_EQ(plat::PipeConnect("nobody-here"), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  std::string path;
  // An empty name, the prefix alone, .., a slash and a path climbing out of the folder are each
  // refused with kErrInvalidName.
  for (const char *bad : {"", "\\\\.\\pipe\\", "..", "a/b", "\\\\.\\pipe\\../x"}) {
    EXPECT_FALSE(plat::PipePath(bad, &path)) << bad;
    EXPECT_EQ(plat::GetLastError(), plat::kErrInvalidName);
  }
  // A 200-character name is refused as well.
  EXPECT_FALSE(plat::PipePath(std::string(200, 'n'), &path));
  ASSERT_TRUE(plat::PipePath("\\\\.\\pipe\\p", &path));
  // The prefix is stripped and the rest becomes a file name in the pipe folder.
  EXPECT_EQ(path, dir_.File("p"));
  int server = plat::PipeCreateServer("lonely");
  ASSERT_GE(server, 0);
  // With no client, the accept gives up after 10 ms and returns -1.
  EXPECT_EQ(plat::PipeAccept(server, 10), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrWaitTimeout);
  plat::PipeClose(server);
}

}  // namespace
