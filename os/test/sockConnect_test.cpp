/*
 * Tests plat::SockConnectTcp against real loopback listeners. A successful connect must honour the
 * asked family, blocking mode, keep-alive and close-on-exec, and must carry data. A failed one
 * must fill SockConnectFailure with its stage and errno or lookup code, and set the last error.
 * Listener supplies a bound, listening socket and its port. FillQueue and SignalStorm together
 * make a connect wait while SIGALRM keeps interrupting it, to check that the time limit neither
 * ends early nor stretches.
 */
#include "os/sockConnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "os/error.h"

namespace {

// A listening socket on a loopback address with a port of the system's
// choosing; backlog 0 lets tests fill its queue.
struct Listener {
  // Stays -1 when socket, bind or listen failed; each test asserts on it before using the
  // listener.
  int fd = -1;
  // Host byte order, read back through getsockname because binding port 0 lets the system choose
  // one.
  uint16_t port = 0;
  explicit Listener(int family, int backlog = 16) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // Any failing step closes what was opened and leaves fd at -1, so the destructor never closes
    // a descriptor twice.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    // len already holds the family's address size from above and serves here as the in/out size.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// listenFamily is the socket family the listener binds, while family is what the connect is asked
// to resolve, so a case can pair or mix them.
struct Case {
  const char *name;
  int listenFamily;
  const char *host;
  plat::SockFamily family;
};

TEST(SockConnectTcpTest, ConnectsOverIpv4AndIpv6WithTheOptionsAsked) {
  const Case cases[] = {
      {"ipv4 numeric", AF_INET, "127.0.0.1", plat::SockFamily::kAny},
      {"ipv4 only", AF_INET, "127.0.0.1", plat::SockFamily::kIPv4},
      {"ipv6 numeric", AF_INET6, "::1", plat::SockFamily::kAny},
      {"ipv6 only", AF_INET6, "::1", plat::SockFamily::kIPv6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Listener l(c.listenFamily);
    ASSERT_GE(l.fd, 0) << "cannot listen on the loopback address of this family";
    // Each address is tried in both modes, so the non-blocking flag seen afterwards is shown to
    // follow the option and not the connect's own wait.
    for (bool nonBlocking : {false, true}) {
      plat::SockConnectOptions o;
      o.family = c.family;
      o.nonBlocking = nonBlocking;
      o.keepAlive = true;
      o.noDelay = true;
      o.timeoutMs = 5000;
      plat::SockConnectFailure f;
      int fd = plat::SockConnectTcp(c.host, l.port, o, &f);
      ASSERT_GE(fd, 0) << "errno " << f.err;
      EXPECT_EQ(f.stage, plat::SockConnectStage::kNone);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a started program would inherit it";
      EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
      int v = 0;
      socklen_t len = sizeof v;
      getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
      EXPECT_NE(v, 0);
      // The handshake completes in the listener's queue, so accept after the connect returns finds
      // it at once.
      int peer = accept(l.fd, nullptr, nullptr);
      ASSERT_GE(peer, 0);
      ASSERT_EQ(plat::SockSend(fd, "ping", 4), 4);
      char buf[4];
      // MSG_WAITALL keeps reading until all four bytes arrive, so a short read cannot pass as
      // success.
      EXPECT_EQ(recv(peer, buf, 4, MSG_WAITALL), 4);
      close(peer);
      plat::SockClose(fd);
    }
  }
}

TEST(SockConnectTcpTest, FailuresNameTheirStageAndSetTheLastError) {
  // A port that was just in use and is closed now refuses.
  uint16_t closedPort;
  {
    Listener l(AF_INET);
    ASSERT_GE(l.fd, 0);
    // Copied out before the block ends, since l and its socket go with it.
    closedPort = l.port;
  }
  // A live IPv6 listener gives the last case a real port, so its failure can only come from asking
  // IPv4 for an IPv6 address.
  Listener v6(AF_INET6);
  ASSERT_GE(v6.fd, 0);
  struct Failing {
    const char *name;
    const char *host;
    uint16_t port;
    plat::SockFamily family;
    plat::SockConnectStage stage;
    int err;
    uint32_t lastError;
  } cases[] = {
      {"refused port", "127.0.0.1", closedPort, plat::SockFamily::kAny,
       plat::SockConnectStage::kConnect, ECONNREFUSED, plat::kErrWsaConnRefused},
      {"no such host", "srv1.invalid", 80, plat::SockFamily::kAny, plat::SockConnectStage::kLookup,
       0, plat::kErrWsaHostNotFound},
      {"null host", nullptr, 80, plat::SockFamily::kAny, plat::SockConnectStage::kLookup, 0,
       plat::kErrWsaHostNotFound},
      {"ipv6 address asked for ipv4", "::1", v6.port, plat::SockFamily::kIPv4,
       plat::SockConnectStage::kLookup, 0, plat::kErrWsaHostNotFound},
  };
  for (const Failing &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared first, so a value left by an earlier case cannot make the last-error check pass.
    plat::SetLastError(0);
    plat::SockConnectFailure f;
    plat::SockConnectOptions o;
    o.family = c.family;
    EXPECT_EQ(plat::SockConnectTcp(c.host, c.port, o, &f), plat::kInvalidSock);
    EXPECT_EQ(f.stage, c.stage);
    // Lookup failures carry their reason in lookupErr, not errno, so err is compared only where
    // the table gives one.
    if (c.err != 0) {
      EXPECT_EQ(f.err, c.err);
    }
    if (c.stage == plat::SockConnectStage::kLookup) {
      EXPECT_NE(f.lookupErr, 0);
      EXPECT_NE(plat::SockLookupErrorText(f.lookupErr), nullptr);
    }
    EXPECT_EQ(plat::GetLastError(), c.lastError);
  }
}

// Counts SIGALRM deliveries; the handler only increments it, and tests read it after the storm has
// ended.
std::atomic<int> gSignals{0};
void CountSignal(int) { gSignals.fetch_add(1, std::memory_order_relaxed); }

// Interrupts the thread with SIGALRM every few milliseconds, with no
// automatic restart of system calls, for the life of the object.
struct SignalStorm {
  // The handler that was in place before the storm, put back by the destructor.
  struct sigaction old {};
  explicit SignalStorm() {
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART, so a blocking call the signal hits returns EINTR instead of resuming.
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old);
    // First tick after 3 ms and one every 3 ms after that, which is about 100 signals in a 300 ms
    // wait.
    itimerval t{{0, 3000}, {0, 3000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  // The timer stops before the old handler returns, so no pending tick reaches SIGALRM's default
  // action, which ends the process.
  ~SignalStorm() {
    itimerval t{};
    setitimer(ITIMER_REAL, &t, nullptr);
    sigaction(SIGALRM, &old, nullptr);
  }
};

// Fills the queue of a backlog-0 listener, so that the next connect waits:
// the listener drops its handshake until the queue has room again.
std::vector<int> FillQueue(const Listener &l) {
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l.port);
  // Three non-blocking connects, never waited on, take up the queue; their descriptors stay open
  // in the returned vector until the caller closes them.
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fds.push_back(fd);
  }
  // Gives the handshakes time to land in the queue before the connect under test starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fds;
}

TEST(SockConnectTcpTest, SignalsDuringTheWaitNeitherAbortNorStretchIt) {
  // Times out: the limit holds although signals keep cutting the wait short.
  {
    Listener l(AF_INET, 0);
    ASSERT_GE(l.fd, 0);
    std::vector<int> fillers = FillQueue(l);
    // Reset because gSignals is global and shared by both halves of the test.
    gSignals = 0;
    plat::SockConnectOptions o;
    o.timeoutMs = 300;
    plat::SockConnectFailure f;
    auto start = std::chrono::steady_clock::now();
    int fd;
    {
      SignalStorm storm;
      fd = plat::SockConnectTcp("127.0.0.1", l.port, o, &f);
    }
    auto took = std::chrono::steady_clock::now() - start;
    if (fd >= 0) close(fd);
    for (int x : fillers) close(x);
    EXPECT_EQ(fd, plat::kInvalidSock);
    EXPECT_EQ(f.stage, plat::SockConnectStage::kConnect);
    EXPECT_EQ(f.err, ETIMEDOUT);
    // More than 5 shows the storm really hit the connect; with 3 ms ticks a 300 ms wait sees far
    // more.
    EXPECT_GT(gSignals.load(), 5) << "the wait was never interrupted";
    // 10 ms below the 300 ms limit leaves room for timer rounding; a wait that ended at the first
    // EINTR would fall far short.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    // If each interruption restarted the full 300 ms, ticks every 3 ms would keep it waiting; this
    // upper bound catches that.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  // Succeeds: a connect interrupted many times still completes once the
  // listener makes room.
  {
    Listener l(AF_INET, 0);
    ASSERT_GE(l.fd, 0);
    std::vector<int> fillers = FillQueue(l);
    std::atomic<bool> done{false};
    std::thread drain([&] {
      // The signals are for the connecting thread.
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGALRM);
      // A process-wide SIGALRM goes to a thread that does not block it, so blocking it here leaves
      // the connecting thread as the one interrupted.
      pthread_sigmask(SIG_BLOCK, &block, nullptr);
      // The 100 ms delay keeps the queue full long enough for about 30 ticks to land during the
      // connect's wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while (!done.load()) {
        // A wait of 20 at a time lets the loop notice done soon after the connect returns.
        if (plat::SockWait(l.fd, true, 20)) {
          // Each accepted peer is closed at once; emptying the queue lets the dropped handshake of
          // the connect under test complete on a retry.
          int p = accept(l.fd, nullptr, nullptr);
          if (p >= 0) close(p);
        }
      }
    });
    gSignals = 0;
    plat::SockConnectOptions o;
    // 20 s is far past the 100 ms delay, so only a connect that gives up on EINTR would fail here.
    o.timeoutMs = 20000;
    plat::SockConnectFailure f;
    int fd;
    {
      SignalStorm storm;
      fd = plat::SockConnectTcp("127.0.0.1", l.port, o, &f);
    }
    // Set only after the connect returns, so the drain keeps making room for the whole wait.
    done = true;
    drain.join();
    for (int x : fillers) close(x);
    EXPECT_GE(fd, 0) << "stage " << int(f.stage) << " errno " << f.err;
    EXPECT_GT(gSignals.load(), 5) << "the wait was never interrupted";
    if (fd >= 0) close(fd);
  }
}

}  // namespace
