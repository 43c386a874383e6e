// Remote disks through the authorization service (connection type 1): the
// service logs in, hands over a socket to its "fsserver" service, and the
// block-device conversation runs on it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/connect/cnx.h"
#include "lib/connect/test/fakeAuthd.h"
#include "lib/nbdClient/nbdClient.h"
#include "test/support/logcapture.h"
#include "test/support/nbdserver.h"

namespace {

using authdtest::Peer;
using authdtest::Service;

// One MiB, so the client should report 1048576 / 512 = 2048 sectors of capacity.
constexpr uint64_t kDiskBytes = 1 << 20;

class NbdAuthdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake service greets without TLS.
    Cnx_SetAllowPlainLogin(true);
    Cnx_SetWaitTimeoutsForTest(5000, 5000);
    std::vector<uint8_t> pattern(kDiskBytes);
    // The byte pattern wraps modulo 256, so byte 0 holds 1, byte 1 holds 6 and byte 51 holds 0 (51
    // * 5 + 1 = 256).
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i * 5 + 1);
    nbd_.SetDisk(0, pattern);
  }
  void TearDown() override {
    // Both settings are process-wide, so they are put back for the tests that follow.
    Cnx_SetAllowPlainLogin(false);
    Cnx_SetWaitTimeoutsForTest(0, 0);
  }
  // Builds the fake service's side of a login: greeting, user line, password prompt, password
  // line, then the given reply. Only a reply starting with 230 goes on to read the service request
  // and serve the block device on that same socket.
  authdtest::Script Login(const std::string &loginReply) {
    return [this, loginReply](Peer &p) {
      p.Send(authdtest::kGreeting);
      p.ReadLine();
      p.Send("331 Password needed\r\n");
      p.ReadLine();
      p.Send(loginReply);
      if (loginReply.rfind("230", 0) != 0) return;
      p.ReadLine();
      p.Send("200 Connect fsserver\r\n");
      nbd_.ServeConnection(p.fd());
    };
  }
  rvxtest::NbdServer nbd_{kDiskBytes};
};

TEST_F(NbdAuthdTest, TheDiskIsReachedThroughTheServicesFsserver) {
  Service s({Login("230 Logged in\r\n")});
  // The password "s3/cr?t" holds '/' and '?', so only the first '/' after '?' may split user from
  // password.
  const std::string name =
      "AUTHD://vm/disk9@127.0.0.1:" + std::to_string(s.port()) + "?alice/s3/cr?t";
  rvxtest::LogCapture log;
  NBD_Context *c = nullptr;
  NbdDiskInfo info{};
  DiskLibError dle = 0;
  ASSERT_EQ(NBD_ClientOpen(name.c_str(), 0, 0, &c, &info, &dle), NBD_ERR_SUCCESS);
  EXPECT_EQ(info.capacity, kDiskBytes / 512);
  std::vector<uint8_t> got(12 * 1024);
  IOVEntry e{got.data(), static_cast<uint32_t>(got.size())};
  // Sector 4 starts at byte 2048; 12 KiB covers sectors 4 to 27.
  ASSERT_EQ(NBD_ReadV(c, 4, &e, 1, &dle), NBD_ERR_SUCCESS);
  std::vector<uint8_t> disk = nbd_.Disk();
  EXPECT_EQ(0, memcmp(got.data(), disk.data() + 4 * 512, got.size()));
  std::vector<uint8_t> data(1024, 0x42);
  IOVEntry w{data.data(), 1024};
  ASSERT_EQ(NBD_WriteV(c, 30, &w, 1, &dle), NBD_ERR_SUCCESS);
  EXPECT_EQ(NBD_Close(c, &dle), NBD_ERR_SUCCESS);
  // The disk is read back only after Close, so the write at sector 30 (byte 15360) has reached the
  // server.
  disk = nbd_.Disk();
  EXPECT_EQ(0, memcmp(disk.data() + 30 * 512, data.data(), data.size()));
  EXPECT_EQ(nbd_.OpenedPaths(), std::vector<std::string>{"vm/disk9"});
  std::vector<std::string> lines = s.Lines();
  // The three lines are the user, the password line and the service request; the password line is
  // deliberately not compared.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "USER alice");
  EXPECT_EQ(lines[2], "GLOBAL fsserver");
  for (const std::string &line : log.Texts()) {
    EXPECT_EQ(line.find("s3/cr?t"), std::string::npos) << line;
  }
}

TEST_F(NbdAuthdTest, ARefusedLoginFailsTheOpenWithTheServicesReason) {
  Service s({Login("530 Login incorrect\r\n")});
  const std::string name = "authd://d@127.0.0.1:" + std::to_string(s.port()) + "?alice/wrong";
  rvxtest::LogCapture log;
  NBD_Context *c = nullptr;
  NbdDiskInfo info{};
  DiskLibError dle = 0;
  EXPECT_EQ(NBD_ClientOpen(name.c_str(), 0, 0, &c, &info, &dle), NBD_ERR_NETWORK_CONNECT);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(log.Contains("NBD_ClientOpen: Couldn't connect to 127.0.0.1:"));
  // The refused login never reaches the block-device server.
  EXPECT_TRUE(nbd_.OpenedPaths().empty());
}

}  // namespace
