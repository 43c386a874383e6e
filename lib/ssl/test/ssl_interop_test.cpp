// The socket object against OpenSSL's own test server (openssl s_server).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/ssl/ssl.h"
#include "lib/ssl/test/tlsTestPeer.h"
#include "lib/user/util.h"
#include "os/registry.h"
#include "test/support/command.h"
#include "test/support/logcapture.h"
#include "test/support/productsandbox.h"

namespace {

// Binds a listener so the system picks a port, then closes it so openssl s_server can listen on
// that port; another process could take the port in between.
int FreePort() {
  int port = 0;
  int fd = ssltest::Listen(&port);
  close(fd);
  return port;
}

// openssl s_server for one connection, answering each line reversed.
class SServer {
 public:
  SServer(const rvxtest::TempDir &dir, const ssltest::Credential &cred) : port_(FreePort()) {
    std::string cert = dir.Write("server.crt", cred.CertPem());
    std::string key = dir.Write("server.key", cred.KeyPem());
    // The 20 s timeout bounds the thread, so the destructor's join cannot wait forever on a server
    // that never gets its one connection.
    thread_ = std::thread([=, this] {
      rvxtest::RunCommand({"timeout", "20", "openssl", "s_server", "-quiet", "-rev", "-naccept", "1",
                           "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key});
    });
  }
  // Waits until s_server exits, either after serving its single connection or when the timeout
  // stops it.
  ~SServer() { thread_.join(); }

  // A connection once the server listens (the first connection is the one
  // it serves), or -1.
  int Connect() {
    // Tries 200 times, 25 ms apart (about 5 s), because the thread may not be listening yet;
    // ConnectTo returns -1 while the port refuses connections.
    for (int i = 0; i < 200; i++) {
      int fd = ssltest::ConnectTo(port_);
      if (fd >= 0) return fd;
      usleep(25000);
    }
    return -1;
  }

 private:
  int port_;
  std::thread thread_;
};

class SslInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new ssltest::Pki;
    sandbox_ = new rvxtest::ProductSandbox;
    // The context trusts only the test authority, given as the installation's certificate file;
    // the empty key text writes no key file.
    ASSERT_TRUE(ssltest::InitWithInstallation(*sandbox_, pki_->ca->CertPem(), ""));
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    delete pki_;
  }
  // Fails each test at once when no openssl program can be found.
  void SetUp() override { ASSERT_TRUE(rvxtest::HaveProgram("openssl")); }

  static ssltest::Pki *pki_;
  static rvxtest::ProductSandbox *sandbox_;
};
ssltest::Pki *SslInterop::pki_ = nullptr;
rvxtest::ProductSandbox *SslInterop::sandbox_ = nullptr;

TEST_F(SslInterop, TalksToOpensslServer) {
  rvxtest::TempDir dir;
  SServer server(dir, *pki_->good);
  int fd = server.Connect();
  ASSERT_GE(fd, 0);
  SslSocket *s = SSL_New(fd, true);
  ASSERT_TRUE(SSL_Connect(s, "localhost"));
  const std::string line = "remote disk\n";
  ASSERT_EQ(SSL_Write(s, line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
  std::string got;
  char buf[64];
  // TLS may hand the echoed line back over several reads, so reading goes on until the newline
  // arrives.
  while (got.find('\n') == std::string::npos) {
    int n = SSL_Read(s, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "ksid etomer\n");
  SSL_Shutdown(s);
}

TEST_F(SslInterop, RefusesOpensslServerWithUntrustedCertificate) {
  rvxtest::TempDir dir;
  // This leaf is self-signed rather than signed by the trusted test authority, so the handshake's
  // verification rejects it.
  SServer server(dir, *pki_->selfSigned);
  int fd = server.Connect();
  ASSERT_GE(fd, 0);
  SslSocket *s = SSL_New(fd, true);
  rvxtest::LogCapture log;
  EXPECT_FALSE(SSL_Connect(s, "localhost"));
  EXPECT_TRUE(log.Contains("SSL: connect failed"));
  SSL_Shutdown(s);
}

}  // namespace
