// NFC sessions against an in-process fake file server on the other end of
// a socket pair: the server's answers are queued before each exchange and
// what the client sent is read back after it. Settings, the file-server
// exchanges, the server's errors and hostile answers, time-outs, the
// goodbye on close, and a failed connection through the service.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/connect/cnx.h"
#include "lib/nfclib/nfcLib.h"
#include "lib/nfclib/nfcMessage.h"
#include "lib/public/endian.h"
#include "lib/ssl/ssl.h"
#include "lib/user/hostinfo.h"
#include "os/clock.h"
#include "os/sleep.h"
#include "os/sockio.h"
#include "test/support/logcapture.h"
#include "test/support/testHooks.h"

namespace {

// Turns a fixed-size encoded message into a string so payload bytes can be appended and whole
// exchanges compared.
std::string Bytes(const NfcMessageBytes &m) { return std::string(m.begin(), m.end()); }

// Settings are reset on both sides so values set by NfcLib_Init in one test do not carry into the
// next.
class NfcSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { NfcLib_ResetSettingsForTest(); }
  void TearDown() override { NfcLib_ResetSettingsForTest(); }
};

TEST_F(NfcSettingsTest, DefaultsWithoutInit) {
  EXPECT_EQ(NfcLib_ReadTimeoutMs(), 60000);
  EXPECT_EQ(NfcLib_WriteSliceMs(), 6000);
  EXPECT_EQ(NfcLib_AcceptTimeoutMs(), 180000);
  EXPECT_EQ(NfcLib_RequestTimeoutMs(), 180000);
  EXPECT_EQ(NfcLib_LogLevel(), 0);
}

// The write time-out is kept as a count of 100 ms slices, rounded down. 1000 ms gives 10 slices,
// 150 ms gives 1 slice and is logged as 100 ms, and -1 gives the default 6000 slices, logged as
// 600000 ms.
TEST_F(NfcSettingsTest, InitKeepsTheWriteTimeOutInStepsOf100Ms) {
  struct Case {
    int32_t writeMs;
    int32_t sliceMs;
    const char *logged;
  };
  const Case cases[] = {
      {1000, 10, "NFC write timeout: 1000 milliseconds"},
      {150, 1, "NFC write timeout: 100 milliseconds"},
      {-1, 6000, "NFC write timeout: 600000 milliseconds"},
  };
  for (const Case &c : cases) {
    NfcLib_ResetSettingsForTest();
    // Started before NfcLib_Init so the debug lines that Init writes at level 3 are captured.
    rvxtest::LogCapture log;
    NfcLib_Init(3, -1, 5, -1, c.writeMs, nullptr, false);
    EXPECT_EQ(NfcLib_WriteSliceMs(), c.sliceMs) << c.writeMs;
    EXPECT_TRUE(log.Contains(std::string("[NFC DEBUG] ") + c.logged)) << c.writeMs;
    EXPECT_TRUE(log.Contains("NFC request timeout: 5 milliseconds"));
    EXPECT_EQ(NfcLib_ReadTimeoutMs(), 60000);
  }
}

// Level 0 logs nothing, levels 1 and 2 log errors only, and level 3 adds debug lines. The capture
// starts after NfcLib_Init so only the two lines below are judged.
TEST_F(NfcSettingsTest, LogLevelGatesErrorAndDebugLines) {
  struct Case {
    int32_t level;
    bool errors;
    bool debug;
  };
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, false}, {3, true, true}};
  for (const Case &c : cases) {
    NfcLib_Init(c.level, -1, -1, -1, -1, nullptr, false);
    rvxtest::LogCapture log;
    NfcError("e%d", 1);
    NfcDebug("d%d", 2);
    EXPECT_EQ(log.Contains("[NFC ERROR] e1"), c.errors) << c.level;
    EXPECT_EQ(log.Contains("[NFC DEBUG] d2"), c.debug) << c.level;
  }
}

// Known codes give format strings with %s holes for the caller to fill. An unknown code gives an
// empty string and logs an error, which level 1 lets through.
TEST_F(NfcSettingsTest, ErrorTexts) {
  NfcLib_Init(1, -1, -1, -1, -1, nullptr, false);
  EXPECT_STREQ(NfcErrorCodeToString(3), "Network error -- %s: %s");
  EXPECT_STREQ(NfcErrorCodeToString(9), "Timeout -- %s");
  rvxtest::LogCapture log;
  EXPECT_STREQ(NfcErrorCodeToString(42), "");
  EXPECT_TRUE(log.Contains("NfcErrorCodeToString: Unknown error code 42."));
}

// A session over one end of a socket pair; the test plays the server.
class NfcSessionTest : public ::testing::Test {
 protected:
  // fds[0] becomes the session's transport and fds[1] is kept as peer_, the fake server, left
  // blocking. The second NfcNewSession argument is false here; the handshake test passes true to
  // make the session start with a handshake.
  void SetUp() override {
    NfcLib_ResetSettingsForTest();
    NfcLib_Init(3, -1, -1, 2000, -1, nullptr, false);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Sockets come from the service non-blocking.
    ASSERT_TRUE(plat::SockSetNonBlocking(fds[0], true));
    peer_ = fds[1];
    ASSERT_EQ(NfcNewSession(&session_, false, false, fds[0]), NFC_SUCCESS);
  }
  // Tests that close peer_ themselves set it to -1, and those that close the session themselves
  // set session_ to nullptr before this runs.
  void TearDown() override {
    NfcSessionClose(session_);
    if (peer_ >= 0) close(peer_);
    NfcLib_ResetSettingsForTest();
  }

  // Queues the server's answer.
  void Answer(const std::string &bytes) {
    // The answer is written in full before the client call that reads it. Because peer_ blocks, an
    // answer larger than the socket pair's buffer would stall the test here.
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void AnswerError(uint32_t kind, uint32_t code, const std::string &text) {
    // An error message is followed by exactly textLength bytes of text.
    Answer(Bytes(NfcMsg_EncodeError({kind, code, static_cast<uint32_t>(text.size())})) + text);
  }
  // Everything the client has sent so far.
  std::string Sent() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  NfcSession *session_ = nullptr;
  int peer_ = -1;
};

// The name "[ds1] vm/vm.vmdk" has 16 characters, so the request carries nameLength 17 and 17 bytes
// including the NUL. The flags value 4 is passed through unchanged.
TEST_F(NfcSessionTest, DiskOpenSendsNameWithItsNulAndReadsTheGeometry) {
  Answer(Bytes(NfcMsg_EncodeDiskOpenReply({uint64_t{4} << 30, 512, 520, 255, 63})));
  NfcMsgDiskOpenReply reply{};
  uint32_t diskError = 0;
  ASSERT_EQ(NfcFssrvr_DiskOpen(session_, "[ds1] vm/vm.vmdk", 4, &reply, &diskError), NFC_SUCCESS);
  EXPECT_EQ(reply.capacity, uint64_t{4} << 30);
  EXPECT_EQ(reply.sectorSize, 512u);
  EXPECT_EQ(reply.cylinders, 520u);
  EXPECT_EQ(reply.heads, 255u);
  EXPECT_EQ(reply.sectors, 63u);
  std::string name("[ds1] vm/vm.vmdk", 17);  // with its NUL
  EXPECT_EQ(Sent(), Bytes(NfcMsg_EncodeDiskOpen({17, 4})) + name);
}

// For a read, the data follows the server's DISK_IO reply. For a write, the data follows the
// client's request and the reply is bare. The i * 7 pattern makes shifted or reordered bytes show.
TEST_F(NfcSessionTest, DiskIoReadsAndWritesTheDataAfterTheMessage) {
  std::string data(4096, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  Answer(Bytes(NfcMsg_EncodeBare(NFC_MSG_DISK_IO)) + data);
  std::string in(4096, 'x');
  uint32_t diskError = 0;
  ASSERT_EQ(NfcFssrvr_DiskIo(session_, false, 1 << 20, 4096, in.data(), &diskError), NFC_SUCCESS);
  EXPECT_EQ(in, data);
  EXPECT_EQ(Sent(), Bytes(NfcMsg_EncodeDiskIo({0, 1 << 20, 4096})));

  Answer(Bytes(NfcMsg_EncodeBare(NFC_MSG_DISK_IO)));
  ASSERT_EQ(NfcFssrvr_DiskIo(session_, true, 512, 4096, data.data(), &diskError), NFC_SUCCESS);
  EXPECT_EQ(Sent(), Bytes(NfcMsg_EncodeDiskIo({1, 512, 4096})) + data);

  // Closing the disk is a bare CLOSE message in each direction.
  Answer(Bytes(NfcMsg_EncodeBare(NFC_MSG_CLOSE)));
  EXPECT_EQ(NfcFssrvr_Close(session_, &diskError), NFC_SUCCESS);
  EXPECT_EQ(Sent(), Bytes(NfcMsg_EncodeBare(NFC_MSG_CLOSE)));
}

// A kind 1 error returns its own code and leaves diskError at 0. Any other kind returns
// NFC_DISKLIB_ERROR and reports the code in diskError. A kind 1 error with code 9 returns
// NFC_TIMEOUT even though its three-byte text has no NUL.
TEST_F(NfcSessionTest, ServerErrorsAndUnexpectedAnswers) {
  struct Case {
    const char *what;
    std::string answer;
    int32_t expected;
    uint32_t diskError;
  };
  auto error = [](uint32_t kind, uint32_t code, const std::string &text, uint32_t length) {
    return Bytes(NfcMsg_EncodeError({kind, code, length})) + text;
  };
  const Case cases[] = {
      {"disk library error", error(2, 0x1900, "busy", 4), NFC_DISKLIB_ERROR, 0x1900},
      {"disk library error, any kind but 1", error(77, 0x0D, "", 0), NFC_DISKLIB_ERROR, 0x0D},
      {"NFC error", error(1, NFC_FILE_ERROR, "no such file", 12), NFC_FILE_ERROR, 0},
      {"NFC error text without NUL is cut at its length", error(1, 9, "abc", 3), NFC_TIMEOUT, 0},
      // An error message that claims success (or no known code) is a failure.
      {"NFC error with code 0", error(1, 0, "", 0), NFC_SESSION_ERROR, 0},
      {"NFC error with an unknown code", error(1, 4242, "", 0), NFC_SESSION_ERROR, 0},
      // A text of gigabytes is not waited for.
      {"error text too long", error(2, 5, "", 0xFFFFFFF0u), NFC_SESSION_ERROR, 0},
      {"open reply to an IO request", Bytes(NfcMsg_EncodeDiskOpenReply({1, 2, 3, 4, 5})),
       NFC_SESSION_ERROR, 0},
      {"unknown type", Bytes(NfcMsg_EncodeBare(static_cast<NfcMessageType>(999))),
       NFC_SESSION_ERROR, 0},
  };
  // All cases share one session, so each must leave the stream in step. The error text is consumed
  // together with its message, and the oversized case sends no text at all.
  for (const Case &c : cases) {
    Answer(c.answer);
    char buf[512];
    uint32_t diskError = 0;
    EXPECT_EQ(NfcFssrvr_DiskIo(session_, false, 0, sizeof buf, buf, &diskError), c.expected)
        << c.what;
    EXPECT_EQ(diskError, c.diskError) << c.what;
    // Drains the client's request so the socket pair does not fill up across cases.
    Sent();
  }
}

// Only 100 of the 512 data bytes arrive before the write side is shut, so the read sees end of
// stream partway through. The close that follows then has no reply to receive either.
TEST_F(NfcSessionTest, AnswersThatStopShortFail) {
  rvxtest::LogCapture log;
  // Half a reply, then the server goes away.
  std::string reply = Bytes(NfcMsg_EncodeBare(NFC_MSG_DISK_IO));
  Answer(reply + std::string(100, 'd'));
  shutdown(peer_, SHUT_WR);
  char buf[512];
  uint32_t diskError = 0;
  EXPECT_EQ(NfcFssrvr_DiskIo(session_, false, 0, sizeof buf, buf, &diskError),
            NFC_SESSION_ERROR);
  EXPECT_TRUE(log.Contains("NfcFssrvr_DiskIo: failed to receive read data"));
  EXPECT_EQ(NfcFssrvr_Close(session_, &diskError), NFC_SESSION_ERROR);
  EXPECT_TRUE(log.Contains("NfcFssrvr_Close: failed to receive reply to close message"));
}

// After re-initialising with 50 as the fourth argument, a close with no answer queued fails with
// NFC_TIMEOUT. errorText is then the code 9 format filled in.
TEST_F(NfcSessionTest, ASilentServerTimesOut) {
  NfcLib_Init(3, -1, -1, 50, -1, nullptr, false);
  uint32_t diskError = 0;
  EXPECT_EQ(NfcFssrvr_Close(session_, &diskError), NFC_TIMEOUT);
  EXPECT_STREQ(session_->errorText,
               "Timeout -- Receive failed");
}

// The peer is closed before the write, so the send fails. The session keeps NFC_NETWORK_ERROR and
// a text built from the code 3 format.
TEST_F(NfcSessionTest, SendsToAServerThatHasGoneFail) {
  close(peer_);
  peer_ = -1;
  std::string data(4096, 'w');
  uint32_t diskError = 0;
  EXPECT_EQ(NfcFssrvr_DiskIo(session_, true, 0, 4096, data.data(), &diskError),
            NFC_NETWORK_ERROR);
  EXPECT_EQ(session_->errorCode, NFC_NETWORK_ERROR);
  EXPECT_NE(std::string(session_->errorText).find("Network error -- "), std::string::npos);
}

// A normal close sends a bare SESSION_END and closes the transport, so the peer's recv reads end
// of stream. With state NFC_SESSION_NO_GOODBYE nothing is sent. session_ is cleared after each
// close so TearDown does not close it again.
TEST_F(NfcSessionTest, CloseSaysGoodbyeOnlyWhenItShould) {
  NfcSessionClose(session_);
  session_ = nullptr;
  EXPECT_EQ(Sent(), Bytes(NfcMsg_EncodeBare(NFC_MSG_SESSION_END)));
  char c;
  EXPECT_EQ(recv(peer_, &c, 1, 0), 0) << "the transport is closed";

  // A fresh pair and session for the second half; the old peer end is closed first.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  close(peer_);
  peer_ = fds[1];
  ASSERT_EQ(NfcNewSession(&session_, false, false, fds[0]), NFC_SUCCESS);
  session_->state = NFC_SESSION_NO_GOODBYE;
  NfcSessionClose(session_);
  session_ = nullptr;
  EXPECT_EQ(Sent(), "");
}

// The TCP ops answer a null handle with a fixed text and plat::kInvalidSock.
TEST_F(NfcSessionTest, TransportTexts) {
  EXPECT_STREQ(kNfcNetTcpOps.getError(nullptr), "Socket not open");
  EXPECT_EQ(kNfcNetTcpOps.getSockFd(nullptr), plat::kInvalidSock);
  EXPECT_GE(kNfcNetTcpOps.getSockFd(session_->net), 0);
}

// Binding port 0 makes the system choose a free loopback port. Closing the socket straight away
// leaves nobody listening there, so the connection is refused.
TEST(NfcAuthd, AFailedConnectionReportsWithoutThePassword) {
  NfcLib_Init(3, -1, -1, -1, -1, nullptr, false);
  // A port with nobody listening.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  close(s);

  rvxtest::LogCapture log;
  NfcSession *session = nullptr;
  CnxConnection *connection = nullptr;
  char *text = nullptr;
  // On failure, the session and connection outputs stay null and text is allocated for the caller,
  // who frees it with free. Neither that text nor the log may contain the password.
  EXPECT_FALSE(NfcNewAuthdConnection("127.0.0.1", "root", "Pa55-w0rd!", NFC_SERVICE_GLOBAL,
                                     ntohs(addr.sin_port), &session, &connection, &text));
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(connection, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(log.Contains("NfcNewAuthdConnectionEx: Failed to connect to peer. Error: "));
  EXPECT_FALSE(log.Contains("Pa55-w0rd!"));
  EXPECT_EQ(std::string(text).find("Pa55-w0rd!"), std::string::npos);
  free(text);
  NfcLib_ResetSettingsForTest();
}

}  // namespace

namespace {

// A clock that moves only when the throttle sleeps or the test says so.
uint64_t gFakeNowUs = 0;
// Counts calls to the sleep hook; the throttle cases compare this count.
int gSleeps = 0;

// The counter hooks report a frequency of 1000000 and a count of gFakeNowUs, so the counter reads
// in microseconds. The sleep hook advances that count by its milliseconds times 1000.
// Hostinfo_ResetTimerForTest runs after the hooks are installed and again after they are removed,
// so the timer keeps no values from the other clock.
class NfcThrottleTest : public NfcSessionTest {
 protected:
  void SetUp() override {
    NfcSessionTest::SetUp();
    gFakeNowUs = 1000000;
    gSleeps = 0;
    clock_.emplace(plat::CounterHooks{[](uint64_t *f) {
                                        *f = 1000000;
                                        return true;
                                      },
                                      [](uint64_t *t) {
                                        *t = gFakeNowUs;
                                        return true;
                                      }});
    Hostinfo_ResetTimerForTest();
    sleep_.emplace([](void *, uint32_t ms) {
      gFakeNowUs += uint64_t{ms} * 1000;
      gSleeps++;
    });
  }
  void TearDown() override {
    sleep_.reset();
    clock_.reset();
    Hostinfo_ResetTimerForTest();
    NfcSessionTest::TearDown();
  }
  std::optional<rvxtest::ScopedClock> clock_;
  std::optional<rvxtest::ScopedSleepHook> sleep_;
};

// Each block is 125000 bytes, which is 1 Mbit, and three blocks are sent 10 ms of fake time apart.
// Each case's sleep count records how many 50 ms waits passed before the rate fell under the limit
// that applies.
TEST_F(NfcThrottleTest, SendsWaitUntilTheRateFallsBelowTheLimit) {
  struct Case {
    const char *what;
    uint32_t limit;
    uint32_t second;
    bool secondOn;
    int32_t state;
    int sleeps;
  };
  // Two sends of 1 Mbit 10 ms apart: 2 Mbit over 10 ms. Each 50 ms sleep
  // lowers the rate: 28.6, 16.7, 11.8, 9.1, 7.4, ... 3.85 Mbit/s.
  const Case cases[] = {
      {"limit 8", 8, 0, false, NFC_SESSION_NEW, 5},
      {"second limit 4 for a session not made through the service", 8, 4, true,
       NFC_SESSION_NEW, 10},
      {"second limit ignored for a session made through the service", 8, 4, true,
       NFC_SESSION_AUTHD, 5},
      {"limit 0 does not stop sending", 0, 0, false, NFC_SESSION_NEW, 0},
  };
  std::string block(125000, 'b');
  for (const Case &c : cases) {
    // The throttle state is cleared for every case so the previous case's rate history does not
    // count.
    session_->throttle = {};
    session_->throttle.enabled = 1;
    session_->throttle.rateLimit = c.limit;
    session_->throttle.secondLimit = c.second;
    session_->throttle.secondLimitEnabled = c.secondOn;
    session_->state = c.state;
    gSleeps = 0;
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(NfcNet_Send(session_, block.data(), block.size()), NFC_SUCCESS) << c.what;
      // The socket pair takes each block whole, and draining it leaves room for the next block.
      EXPECT_EQ(Sent().size(), block.size()) << c.what;
      gFakeNowUs += 10000;
    }
    EXPECT_EQ(gSleeps, c.sleeps) << c.what;
  }
}

// A write time-out of 100 ms is one slice of 1 ms. With nobody reading the 8 MiB, the send gives
// up after the 101st failed wait, never a 102nd, and logs how much went out.
TEST_F(NfcSessionTest, ASendThatFindsNoRoomFailsAtThe101stSlice) {
  NfcLib_Init(3, -1, -1, -1, 100, nullptr, false);  // slices of 1 ms
  rvxtest::LogCapture log;
  std::string big(8 << 20, 'w');  // more than the socket pair can hold
  EXPECT_EQ(NfcNet_Send(session_, big.data(), big.size()), NFC_NETWORK_ERROR);
  EXPECT_TRUE(log.Contains("NfcNetTcpWrite: timed out waiting for socket to be ready (101)"));
  EXPECT_FALSE(log.Contains("(102)"));
  EXPECT_TRUE(log.Contains("NfcNet_Send: requested 8388608, sent only "));
}

// createListener with no host and port 0 fills in the chosen port. Before accept, a read on the
// listener handle gives NFC_NOT_CONNECTED and a write sends nothing.
TEST(NfcTransport, ListenAcceptAndConnectOverLoopback) {
  NfcLib_Init(3, -1, -1, 2000, -1, nullptr, false);
  NfcNetTarget target = {nullptr, 0};
  NfcNetHandle *listener = nullptr;
  ASSERT_EQ(kNfcNetTcpOps.createListener(&target, &listener), NFC_SUCCESS);
  EXPECT_NE(target.port, 0);

  char early[4];
  size_t none = 0;
  EXPECT_EQ(kNfcNetTcpOps.read(listener, early, 4, &none, 10), NFC_NOT_CONNECTED);
  EXPECT_EQ(kNfcNetTcpOps.write(listener, "x", 1), 0u);

  NfcNetTarget to = {"127.0.0.1", target.port};
  NfcNetHandle *client = nullptr;
  ASSERT_EQ(kNfcNetTcpOps.connect(&to, &client), NFC_SUCCESS);
  // Accepts with a null terminate flag and a time-out of 5. Later, a flag already set with a
  // time-out of 0 ends accept with NFC_SESSION_TERMINATE.
  ASSERT_EQ(kNfcNetTcpOps.accept(listener, nullptr, 5), NFC_SUCCESS);

  EXPECT_EQ(kNfcNetTcpOps.write(client, "hello", 5), 5u);
  char buf[5];
  size_t count = 0;
  ASSERT_EQ(kNfcNetTcpOps.read(listener, buf, 5, &count, 2000), NFC_SUCCESS);
  EXPECT_EQ(std::string(buf, count), "hello");
  kNfcNetTcpOps.free(client);
  // The peer's close ends a read with a session error.
  EXPECT_EQ(kNfcNetTcpOps.read(listener, buf, 5, &count, 2000), NFC_SESSION_ERROR);
  kNfcNetTcpOps.free(listener);

  ASSERT_EQ(kNfcNetTcpOps.createListener(&target, &listener), NFC_SUCCESS);
  volatile bool terminate = true;
  EXPECT_EQ(kNfcNetTcpOps.accept(listener, &terminate, 0), NFC_SESSION_TERMINATE);
  kNfcNetTcpOps.free(listener);

  // The .invalid top-level domain never resolves, so connect fails and leaves client null.
  NfcNetTarget nowhere = {"no-such-host.invalid", 1};
  EXPECT_EQ(kNfcNetTcpOps.connect(&nowhere, &client), NFC_NETWORK_ERROR);
  EXPECT_EQ(client, nullptr);
  NfcLib_ResetSettingsForTest();
}

// A host that answers on IPv6 only is reached too.
TEST(NfcTransport, ConnectsOverIpv6) {
  NfcLib_Init(3, -1, -1, 2000, -1, nullptr, false);
  // A plain IPv6 socket on ::1 plays the server; the bind fails on a machine without IPv6
  // loopback.
  int server = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0)
      << "no IPv6 loopback on this machine";
  ASSERT_EQ(listen(server, 1), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&a), &len), 0);
  NfcNetTarget to = {"::1", ntohs(a.sin6_port)};
  NfcNetHandle *client = nullptr;
  ASSERT_EQ(kNfcNetTcpOps.connect(&to, &client), NFC_SUCCESS);
  int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(kNfcNetTcpOps.write(client, "hello", 5), 5u);
  char buf[5];
  EXPECT_EQ(recv(peer, buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  kNfcNetTcpOps.free(client);
  close(peer);
  close(server);

  // The port is closed now: refused, with no handle left behind.
  client = nullptr;
  EXPECT_EQ(kNfcNetTcpOps.connect(&to, &client), NFC_NETWORK_ERROR);
  EXPECT_EQ(client, nullptr);
  NfcLib_ResetSettingsForTest();
}

}  // namespace

namespace {

// The session is made with a handshake (second argument true) over a socket whose peer is already
// closed. NfcNewSession still succeeds, and the failed handshake shows up as NFC_NETWORK_ERROR on
// the first exchange.
TEST(NfcHandshake, AFailedHandshakeMakesTheFirstTransferFail) {
  NfcLib_Init(3, -1, -1, 2000, -1, nullptr, false);
  SSL_Init(nullptr, nullptr, nullptr);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  close(fds[1]);  // the peer is gone before the handshake
  NfcSession *session = nullptr;
  ASSERT_EQ(NfcNewSession(&session, true, false, fds[0]), NFC_SUCCESS);
  uint32_t diskError = 0;
  EXPECT_EQ(NfcFssrvr_Close(session, &diskError), NFC_NETWORK_ERROR);
  NfcSessionClose(session);
  NfcLib_ResetSettingsForTest();
}

}  // namespace
