// Whether the source computer answers: its server on loopback, a port
// nothing listens on, and one that takes the connection but never replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/engine/core/remoteComputer.h"
#include "test/support/sourceserver.h"
#include "test/support/tempdir.h"

namespace {

// A socket listening on a loopback port that never accepts: connections
// land in its backlog and nothing is ever answered.
struct SilentListener {
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~SilentListener() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(SourceAnswers, OnlyAServerThatRepliesAnswers) {
  rvxtest::TempDir dir;
  dir.Write("disk.img", std::string(1 << 20, '\0'));
  rvxtest::LoopbackSource source({dir.File("disk.img")});
  ASSERT_GT(source.port(), 0) << source.error();
  std::string why;
  EXPECT_TRUE(engine::Core_SourceAnswers("127.0.0.1", source.port(), 2000, &why)) << why;

  SilentListener silent;
  ASSERT_GT(silent.port, 0);
  // A closed port: refused at once. One that never replies: given up after
  // the time asked.
  const int closedPort = [] {
    SilentListener gone;
    return gone.port;
  }();
  struct Case {
    const char *name, *host;
    long port;
    const char *why;
  } cases[] = {
      {"nothing listens", "127.0.0.1", closedPort, "Cannot connect to 127.0.0.1:"},
      {"never replies", "127.0.0.1", silent.port, "no answer within 200 ms"},
      {"no address", "no host!", 7000, "not a source computer's address"},
      {"no port", "127.0.0.1", 0, "not a source computer's address"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    why.clear();
    EXPECT_FALSE(engine::Core_SourceAnswers(c.host, c.port, 200, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

}  // namespace
