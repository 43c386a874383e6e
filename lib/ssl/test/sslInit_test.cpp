// The context before and at its setup, in a process of its own (the context
// is the process's, and the program runs other tests that set it up).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/ssl/ssl.h"
#include "lib/ssl/test/tlsTestPeer.h"
#include "os/error.h"
#include "test/support/fatal.h"
#include "test/support/productsandbox.h"

namespace {

int gPathCalls = 0;
char *CountingPath(const char *path, void *userData) {
  gPathCalls++;
  EXPECT_STREQ(path, "libssl");
  EXPECT_EQ(userData, &gPathCalls);
  return strdup("/opt/lib/libssl.so");
}

void ContextLifecycle() {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  SslSocket *s = SSL_New(sv[0], true);
  // A handshake before the context is set up is a bug in the caller.
  EXPECT_FATAL(SSL_Connect(s, "localhost"), "ASSERT ");
  EXPECT_FATAL(SSL_Accept(s), "ASSERT ");

  rvxtest::ProductSandbox sandbox;  // no installation folder recorded
  SSL_Init(CountingPath, "libssl", &gPathCalls);
  SSL_Init(CountingPath, "libssl", &gPathCalls);
  EXPECT_EQ(gPathCalls, 1);  // the library is set up once
  // No installation folder: no certificate files, not even relative ones.
  EXPECT_STREQ(SSL_GetCertificatePath(), "");
  EXPECT_STREQ(SSL_GetPrivateKeyPath(), "");
  SSL_Shutdown(s);
  close(sv[1]);

  // Nothing trusted but the system's authorities: a test authority's
  // server is refused.
  ssltest::Pki pki;
  ssltest::TlsServer server(pki.good.get(), ssltest::Behaviour::Echo);
  SslSocket *c = SSL_New(ssltest::ConnectTo(server.port()), true);
  EXPECT_FALSE(SSL_Connect(c, "localhost"));
  SSL_Shutdown(c);
}

TEST(SslInit, ContextLifecycle) {
  // "threadsafe" starts the program afresh for the statement, with only this
  // test selected: a process whose context nothing has set up yet.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ContextLifecycle();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
