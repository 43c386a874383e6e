#include "lib/ssl/ssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "lib/ssl/test/tlsTestPeer.h"
#include "lib/user/util.h"
#include "os/error.h"
#include "os/registry.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/productsandbox.h"

using ssltest::Behaviour;
using ssltest::TlsServer;

namespace {

// The context is the process's: it is set up once, with the test authority
// trusted through the installation's certificate file, which also serves as
// the server credentials (leaf for "localhost", then the authority).
class SslSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new ssltest::Pki;
    sandbox_ = new rvxtest::ProductSandbox;
    ASSERT_TRUE(ssltest::InitWithInstallation(*sandbox_, pki_->good->CertPem() + pki_->ca->CertPem(),
                                              pki_->good->KeyPem()));
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    delete pki_;
  }
  // Each test's first accept loads the server credentials, as a process's
  // first accept does.
  void SetUp() override { SSL_ForgetServerCredentialsForTest(); }
  void TearDown() override {
    SSL_SetHandshakeTimeoutForTest(0);
    SSL_ForgetServerCredentialsForTest();
  }

  // A client object over a fresh connection to port.
  static SslSocket *Client(int port) {
    int fd = ssltest::ConnectTo(port);
    EXPECT_GE(fd, 0);
    return SSL_New(fd, true);
  }

  static ssltest::Pki *pki_;
  static rvxtest::ProductSandbox *sandbox_;
};
ssltest::Pki *SslSocketTest::pki_ = nullptr;
rvxtest::ProductSandbox *SslSocketTest::sandbox_ = nullptr;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(SslSocketTest, PathsComeFromTheInstallationFolder) {
  std::string install = sandbox_->dir().File("install");
  EXPECT_EQ(std::string(SSL_GetCertificatePath()), install + "/ssl/qon.crt");
  EXPECT_EQ(std::string(SSL_GetPrivateKeyPath()), install + "/ssl/qon.key");
}

TEST_F(SslSocketTest, ConnectsAndExchangesBytes) {
  TlsServer server(pki_->good.get(), Behaviour::Echo);
  SslSocket *s = Client(server.port());
  ASSERT_TRUE(SSL_Connect(s, "localhost"));
  EXPECT_EQ(s->encrypted, 1);
  EXPECT_NE(s->sslCnx, nullptr);
  // More than one TLS record each way.
  std::string sent(40000, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7);
  size_t off = 0;
  while (off < sent.size()) {
    int n = SSL_Write(s, sent.data() + off, static_cast<int>(sent.size() - off));
    ASSERT_GT(n, 0) << plat::GetLastError();
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[3000];
  while (got.size() < sent.size()) {
    int n = SSL_Read(s, buf, sizeof buf);
    ASSERT_GT(n, 0) << plat::GetLastError();
    got.append(buf, static_cast<size_t>(n));
    // What a record held beyond the buffer waits in the session.
    if (got.size() < sent.size()) {
      EXPECT_GE(SSL_Pending(s), 0);
    }
  }
  EXPECT_EQ(got, sent);
  SSL_Shutdown(s);
}

TEST_F(SslSocketTest, WithoutAHostNameTheChainIsStillChecked) {
  {
    TlsServer server(pki_->otherName.get(), Behaviour::Echo);
    SslSocket *s = Client(server.port());
    EXPECT_TRUE(SSL_Connect(s));
    SSL_Shutdown(s);
  }
  TlsServer server(pki_->selfSigned.get(), Behaviour::Echo);
  SslSocket *s = Client(server.port());
  EXPECT_FALSE(SSL_Connect(s));
  SSL_Shutdown(s);
}

struct RefusedPeer {
  const char *name;
  int which;  // 0 expired, 1 self-signed, 2 other name, -1 no TLS
  Behaviour how;
  const char *logged;  // a line the failure must log
};

class SslRefusal : public SslSocketTest, public ::testing::WithParamInterface<RefusedPeer> {};

TEST_P(SslRefusal, HandshakeFailsAndTheObjectStaysClosed) {
  const RefusedPeer &c = GetParam();
  const ssltest::Credential *cred[] = {pki_->expired.get(), pki_->selfSigned.get(), pki_->otherName.get()};
  TlsServer server(c.which >= 0 ? cred[c.which] : pki_->good.get(), c.how);
  SslSocket *s = Client(server.port());
  rvxtest::LogCapture log;
  EXPECT_FALSE(SSL_Connect(s, "localhost"));
  EXPECT_NE(plat::GetLastError(), 0u);
  EXPECT_TRUE(log.Contains("SSL: connect failed"));
  EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  EXPECT_EQ(s->connectionFailed, 1);
  EXPECT_EQ(s->encrypted, 0);
  EXPECT_EQ(s->sslCnx, nullptr);
  // Nothing more goes through it, in either direction, and nothing falls
  // back to plain text.
  char buf[16];
  plat::SetLastError(0);
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaAccess);
  plat::SetLastError(0);
  EXPECT_EQ(SSL_Write(s, "x", 1), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaAccess);
  EXPECT_FALSE(SSL_Connect(s, "localhost"));
  SSL_Shutdown(s);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SslRefusal,
    ::testing::Values(RefusedPeer{"Expired", 0, Behaviour::Echo, "certificate has expired"},
                      RefusedPeer{"SelfSigned", 1, Behaviour::Echo, "self-signed certificate"},
                      RefusedPeer{"OtherName", 2, Behaviour::Echo, "hostname mismatch"},
                      RefusedPeer{"PlainText", -1, Behaviour::Junk, "SSL Error: "},
                      RefusedPeer{"HangsUp", -1, Behaviour::Hangup, "SSL: connect failed"},
                      RefusedPeer{"NoiseRecord", -1, Behaviour::BadRecord, "SSL Error: "},
                      RefusedPeer{"OversizedRecord", -1, Behaviour::HugeRecord, "SSL Error: "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SslSocketTest, SilentPeerTimesOutAndBlockingSocketStaysBlocking) {
  SSL_SetHandshakeTimeoutForTest(300);
  TlsServer server(pki_->good.get(), Behaviour::Silent);
  SslSocket *s = Client(server.port());
  ASSERT_EQ(fcntl(s->fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(SSL_Connect(s, "localhost"));
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaTimedOut);
  EXPECT_EQ(fcntl(s->fd, F_GETFL) & O_NONBLOCK, 0);
  SSL_Shutdown(s);
}

TEST_F(SslSocketTest, ReadThatNeedsDataWouldBlock) {
  TlsServer server(pki_->good.get(), Behaviour::TlsThenIdle);
  SslSocket *s = Client(server.port());
  // The callers' select loops hand over non-blocking sockets.
  ASSERT_EQ(fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_TRUE(SSL_Connect(s, "localhost"));
  EXPECT_NE(fcntl(s->fd, F_GETFL) & O_NONBLOCK, 0);
  char buf[16];
  plat::SetLastError(0);
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaWouldBlock);
  EXPECT_EQ(SSL_Pending(s), 0);
  SSL_Shutdown(s);
}

TEST_F(SslSocketTest, PeerGoneIsAFailedCallNotASignal) {
  SslSocket *s;
  {
    TlsServer server(pki_->good.get(), Behaviour::Echo);
    s = Client(server.port());
    ASSERT_TRUE(SSL_Connect(s, "localhost"));
  }  // the server closes its end
  // Writes go on until the socket reports the peer gone.
  std::string big(1 << 16, 'x');
  int rc = 0;
  for (int i = 0; i < 64 && rc >= 0; i++) rc = SSL_Write(s, big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(rc, -1);
  EXPECT_NE(plat::GetLastError(), 0u);
  EXPECT_NE(plat::GetLastError(), plat::kErrWsaWouldBlock);
  char buf[16];
  EXPECT_LE(SSL_Read(s, buf, sizeof buf), 0);  // its close notification, or the failure
  SSL_Shutdown(s);
}

// The credentials are loaded on the first accept that finds them; without
// the service that opens their files there are none.
TEST_F(SslSocketTest, AcceptWithoutTheFileOpenServiceFails) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Non-blocking, so that out of order (credentials already loaded) the
  // accept fails at once instead of waiting for a client.
  ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
  SslSocket *s = SSL_New(sv[0], true);
  rvxtest::LogCapture log;
  EXPECT_FALSE(SSL_Accept(s));
  EXPECT_TRUE(log.Contains("Error opening server certificate"));
  EXPECT_EQ(s->connectionFailed, 1);
  char buf[4];
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaAccess);
  SSL_Shutdown(s);
  close(sv[1]);
}

// A private key that can't be read whole leaves the server without
// credentials, never with a part of them.
TEST_F(SslSocketTest, AcceptWithAnUnreadableKeyFails) {
  SslFileOpenService previous =
      SSL_SetFileOpenService([](const char *path) { return open(path, O_RDONLY | O_CLOEXEC); });
  rvxtest::FaultyIO io;
  io.OnlyPaths("qon.key");
  io.FailAll(plat::IoOp::kRead, EIO);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Non-blocking: should credentials be loaded already, the accept returns
  // at once instead of waiting for a client.
  ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
  SslSocket *s = SSL_New(sv[0], true);
  rvxtest::LogCapture log;
  EXPECT_FALSE(SSL_Accept(s));
  EXPECT_TRUE(log.Contains("Unable to read file."));
  EXPECT_TRUE(log.Contains("Error reading server private key data"));
  EXPECT_EQ(s->connectionFailed, 1);
  EXPECT_FALSE(io.Records(plat::IoOp::kRead).empty());
  SSL_Shutdown(s);
  close(sv[1]);
  SSL_SetFileOpenService(previous);
}

TEST_F(SslSocketTest, AcceptServesWithTheInstallationCredentials) {
  SslFileOpenService previous =
      SSL_SetFileOpenService([](const char *path) { return open(path, O_RDONLY | O_CLOEXEC); });
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
  SslSocket *server = SSL_New(sv[0], true);
  rvxtest::LogCapture log;
  // Started only: the client has said nothing yet.
  ASSERT_TRUE(SSL_Accept(server));
  EXPECT_TRUE(log.Contains("Create Memory BIO succeeded."));
  std::string reply;
  bool connected = false;
  std::thread client([&] {
    SslSocket *c = SSL_New(sv[1], true);
    connected = SSL_Connect(c, "localhost");
    if (connected && SSL_Write(c, "ping", 4) == 4) {
      char buf[8];
      int n = SSL_Read(c, buf, sizeof buf);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
    SSL_Shutdown(c);
  });
  // The caller's select loop: WSAEWOULDBLOCK until the handshake and the
  // data have come.
  char buf[8];
  int n = -1;
  for (int i = 0; i < 500 && n < 0; i++) {
    n = SSL_Read(server, buf, sizeof buf);
    if (n < 0) {
      ASSERT_EQ(plat::GetLastError(), plat::kErrWsaWouldBlock);
      plat::SockWait(sv[0], true, 10);
    }
  }
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(SSL_Write(server, "pong", 4), 4);
  client.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(reply, "pong");
  SSL_Shutdown(server);
  SSL_SetFileOpenService(previous);
}

// Plain mode and the object's own rules, over a socket pair.
class SslPlainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SslPlainTest, TlsOffPassesBytesStraightThrough) {
  SslSocket *s = SSL_New(fds_[0], false);
  EXPECT_EQ(SSL_Write(s, "abc", 3), 3);
  char buf[8] = {};
  ASSERT_EQ(read(fds_[1], buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ASSERT_EQ(write(fds_[1], "xyz", 3), 3);
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), 3);
  EXPECT_EQ(SSL_Pending(s), 0);
  fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  plat::SetLastError(0);
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaWouldBlock);
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), 0);  // orderly close
  plat::SetLastError(0);
  EXPECT_EQ(SSL_Write(s, "abc", 3), -1);       // and no SIGPIPE
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaShutdown);
  SSL_Shutdown(s);
}

TEST_F(SslPlainTest, ClosedObjectLeavesTheSocketAlone) {
  SslSocket *s = SSL_New(fds_[0], false);
  s->connectionFailed = 1;  // as after a failed handshake
  ASSERT_EQ(write(fds_[1], "data", 4), 4);
  char buf[8];
  plat::SetLastError(0);
  EXPECT_EQ(SSL_Read(s, buf, sizeof buf), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaAccess);
  // The bytes are still there for whoever reads the socket.
  EXPECT_EQ(recv(fds_[0], buf, sizeof buf, MSG_DONTWAIT), 4);
  SSL_Shutdown(s);
}

TEST_F(SslPlainTest, ReleaseClosesTheSocketOnlyWhenOwned) {
  SSL_Shutdown(SSL_New(fds_[0], false));
  ASSERT_TRUE(IsOpen(fds_[0]));
  ASSERT_EQ(write(fds_[0], "k", 1), 1);  // still usable
  char c;
  EXPECT_EQ(read(fds_[1], &c, 1), 1);
  SSL_Shutdown(SSL_New(fds_[0], true));
  EXPECT_FALSE(IsOpen(fds_[0]));
  fds_[0] = -1;
  SSL_Shutdown(nullptr);
}

TEST_F(SslPlainTest, BadSizesAreRefused) {
  SslSocket *s = SSL_New(fds_[0], false);
  char buf[4];
  EXPECT_EQ(SSL_Read(s, buf, -1), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaInval);
  EXPECT_EQ(SSL_Write(s, nullptr, 5), -1);
  EXPECT_EQ(plat::GetLastError(), plat::kErrWsaInval);
  SSL_Shutdown(s);
}

}  // namespace
