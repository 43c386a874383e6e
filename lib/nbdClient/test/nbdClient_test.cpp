// The network block device client against a block-device server on a
// loopback port: names, the request records, pipelined writes, and peers
// that answer wrongly, drop the connection or fall silent.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lib/nbdClient/nbdClient.h"
#include "lib/nbdClient/nbdClientInt.h"
#include "lib/nbdClient/test/nbdClientTestUtil.h"
#include "test/support/logcapture.h"
#include "os/sleep.h"
#include "test/support/nbdserver.h"

namespace {

using rvxtest::LogCapture;
using nbdtest::Pattern;
using rvxtest::NbdServer;

constexpr uint64_t kDiskBytes = 1 << 20;

// A client opened on a fresh server; closed at the end unless the test did.
class NbdClientTest : public nbdtest::ClientFixture<::testing::Test> {
 protected:
  NbdClientTest() : ClientFixture(kDiskBytes) {}
  void TearDown() override {
    NBD_SetReadTimeout(600);
    NBD_SetWriteTimeout(600);
  }
};

// ------------------------------------------------------------------ names

TEST(NbdConnectionString, ParsesEveryConnectionType) {
  struct Case {
    const char *name;
    int32_t type;
    const char *path, *host;
    int32_t port;
    const char *user, *password;
  } cases[] = {
      {"disk1@host:9000", 0, "disk1", "host", 9000, "", ""},
      {"AUTHD://vm/d.vmdk@srv1:902?root/pw", 1, "vm/d.vmdk", "srv1", 902, "root", "pw"},
      {"disk@h:0x2328", 0, "disk", "h", 9000, "", ""},
      {"disk@h:010", 0, "disk", "h", 8, "", ""},
      {"tazo-nfc://p@h:902?u/pa/ss?@:word", 2, "p", "h", 902, "u", "pa/ss?@:word"},
      {"ha-nfc://p@h:902?u/", 3, "p", "h", 902, "u", ""},
      {"a:b@h:1", 0, "a:b", "h", 1, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NbdConnectionString s;
    ASSERT_EQ(NbdParseConnectionString(c.name, &s), NBD_ERR_SUCCESS);
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.user, c.user);
    EXPECT_EQ(s.password.text, c.password);
  }
}

TEST(NbdConnectionString, RefusesHostileNamesWithTheirReason) {
  const std::string longPath(255, 'p');
  const std::string longName = "d@h:1" + std::string(1020, '0');
  struct Case {
    std::string name;
    const char *log;
  } cases[] = {
      {"authd://d@h:902", "Failed to get username"},
      {"authd://d@h:902?useronly", "Failed to get password"},
      {"disk@host", "Failed to get port"},
      {"diskhost:9", "Failed to get hostname"},
      {"disk@:9", "Failed to get hostname"},
      {"disk@h:", "Failed to get port"},
      {"disk@h:9x", "Failed to get port"},
      {"disk@h:65536", "Failed to get port"},
      {"disk@h:0", "Failed to get port"},
      {"disk@h:-1", "Failed to get port"},
      {"disk@h:99999999999999999999", "Failed to get port"},
      {"disk@h:9?u/p", "Failed to get port"},  // type 0 has no credentials
      {"", "Failed to get hostname"},
      {longPath + "@h:9", "path longer than"},
      {longName, "name longer than"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    LogCapture log;
    NbdConnectionString s;
    EXPECT_EQ(NbdParseConnectionString(c.name, &s), NBD_ERR_MALFORMED_NAME);
    EXPECT_TRUE(log.Contains(c.log));
  }
}

// Names are logged through the one masker, with or without a port, whatever
// the scheme; a name the client cannot parse is logged masked as well.
TEST(NbdConnectionString, LoggedNamesLoseTheirCredentials) {
  struct Case {
    const char *name, *logged, *secret;
  } cases[] = {
      {"authd://d@127.0.0.1:1?root/se?cret", "authd://d@127.0.0.1:1?***", "se?cret"},
      {"authd://d@127.0.0.1?root/secret", "authd://d@127.0.0.1?***", "secret"},
      {"HA-NFC://d?x@127.0.0.1:1?u/pw9", "HA-NFC://d?***", "pw9"},
      {"blklst://d@127.0.0.1:1?u/pw9", "blklst://d@127.0.0.1:1?***", "pw9"},
      {"disk@127.0.0.1:1", "disk@127.0.0.1:1", nullptr},
      {"authd://nothing", "authd://nothing", nullptr},
      {"plain?text@h:1?u/p", "plain?text@h:1?u/p", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    NBD_Context *context = nullptr;
    NbdDiskInfo info{};
    DiskLibError error = 0;
    ASSERT_NE(NBD_ClientOpen(c.name, 0, 0, &context, &info, &error), NBD_ERR_SUCCESS);
    EXPECT_TRUE(log.Contains(std::string("attempting to create connection to ") + c.logged));
    if (c.secret != nullptr) {
      EXPECT_FALSE(log.Contains(c.secret));
    }
  }
}

TEST(NbdErrString, NamesEveryCodeAndRefusesOthers) {
  EXPECT_STREQ(NBD_ErrString(0), "@&!*@*@(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS");
  EXPECT_STREQ(NBD_ErrString(10), "@&!*@*@(msg.nbd.NBD_ERR_SOCKET_IO)NBD_ERR_SOCKET_IO");
  EXPECT_STREQ(NBD_ErrString(19), "@&!*@*@(msg.nbd.NBD_ERR_DISKLIB)NBD_ERR_DISKLIB");
  for (int32_t code : {20, -1, INT32_MIN}) {
    EXPECT_STREQ(NBD_ErrString(code), "@&!*@*@(msg.nbd.invalid)invalid NBD error code");
  }
}

// --------------------------------------------------------------- opening

TEST_F(NbdClientTest, OpensTheNamedPathAndReportsTheServersGeometry) {
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  EXPECT_EQ(server_.OpenedPaths(), std::vector<std::string>{"disk1"});
  EXPECT_EQ(client_.info.size, kDiskBytes);
  EXPECT_EQ(client_.info.sectorSize, 512u);
  EXPECT_EQ(client_.info.capacity, kDiskBytes / 512);
  EXPECT_EQ(client_.info.cylinders, 1024u);
  EXPECT_EQ(client_.info.heads, 64u);
  EXPECT_EQ(client_.info.sectors, 32u);
}

TEST_F(NbdClientTest, AnOpenRefusedByTheServerLeavesNothingBehind) {
  server_.openStatus = 3;
  LogCapture log;
  EXPECT_EQ(Open(), NBD_ERR_HANDSHAKE);
  EXPECT_EQ(client_.c, nullptr);
  EXPECT_TRUE(log.Contains("Open failed with return status 3"));
}

TEST(NbdClientOpen, FailsCleanlyWhereNoServerCanBeReached) {
  struct Case {
    std::string name;
    NbdError expected;
  } cases[] = {
      {"d@127.0.0.1:" + std::to_string(rvxtest::UnusedLoopbackPort()), NBD_ERR_NETWORK_CONNECT},
      {"d@no-such-host.invalid:9", NBD_ERR_HOSTNAME_LOOKUP},
      {"d@h", NBD_ERR_MALFORMED_NAME},
      {"authd://d@127.0.0.1:" + std::to_string(rvxtest::UnusedLoopbackPort()) + "?u/p",
       NBD_ERR_NETWORK_CONNECT},
      {"tazo-nfc://d@127.0.0.1:" + std::to_string(rvxtest::UnusedLoopbackPort()) + "?u/p",
       NBD_ERR_NETWORK_CONNECT},
      {"ha-nfc://d@127.0.0.1:" + std::to_string(rvxtest::UnusedLoopbackPort()) + "?u/p",
       NBD_ERR_NETWORK_CONNECT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NBD_Context *ctx = reinterpret_cast<NBD_Context *>(1);
    NbdDiskInfo info{};
    DiskLibError dle = 7;
    EXPECT_EQ(NBD_ClientOpen(c.name.c_str(), 0, 0, &ctx, &info, &dle), c.expected);
    EXPECT_EQ(ctx, nullptr);
  }
}

TEST(NbdClientOpen, NeverLogsThePassword) {
  LogCapture log;
  NBD_Context *ctx = nullptr;
  NbdDiskInfo info{};
  DiskLibError dle = 0;
  NBD_ClientOpen("authd://d@127.0.0.1:9?admin/Sw0rdf1sh", 0, 0, &ctx, &info, &dle);
  EXPECT_TRUE(log.Contains("authd://d@127.0.0.1:9"));
  for (const std::string &line : log.Texts()) {
    EXPECT_EQ(line.find("Sw0rdf1sh"), std::string::npos) << line;
  }
}

// ---------------------------------------------------------- reads, writes

TEST_F(NbdClientTest, ReadsGoOutInRequestsOfAtMost10240Bytes) {
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  const uint32_t length = 2 * 10240 + 3 * 512;
  std::vector<uint8_t> got(length);
  ASSERT_EQ(Read(7, got.data(), length), NBD_ERR_SUCCESS);
  std::vector<uint8_t> disk = server_.Disk();
  EXPECT_EQ(0, memcmp(got.data(), disk.data() + 7 * 512, length));
  std::vector<NbdServer::Request> r = server_.Requests();
  ASSERT_EQ(r.size(), 3u);
  const uint64_t base = 7 * 512;
  EXPECT_EQ(r[0].offset, base);
  EXPECT_EQ(r[0].length, 10240u);
  EXPECT_EQ(r[1].offset, base + 10240);
  EXPECT_EQ(r[1].length, 10240u);
  EXPECT_EQ(r[2].offset, base + 20480);
  EXPECT_EQ(r[2].length, 1536u);
  for (const auto &q : r) EXPECT_EQ(q.op, 2u);
}

TEST_F(NbdClientTest, VectorEntriesAdvanceTheSectorByTheirLength) {
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  std::vector<uint8_t> a = Pattern(1024, 50), b = Pattern(512, 90);
  IOVEntry entries[] = {{a.data(), 1024}, {b.data(), 512}};
  DiskLibError dle = 0;
  ASSERT_EQ(NBD_WriteV(client_.c, 100, entries, 2, &dle), NBD_ERR_SUCCESS);
  std::vector<uint8_t> back(1536);
  ASSERT_EQ(Read(100, back.data(), 1536), NBD_ERR_SUCCESS);
  EXPECT_EQ(0, memcmp(back.data(), a.data(), 1024));
  EXPECT_EQ(0, memcmp(back.data() + 1024, b.data(), 512));
}

// Writes are answered in batches: the 20th in flight, or a read, collects
// the replies.
TEST_F(NbdClientTest, WritesArePipelinedUpTo20Unanswered) {
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  std::vector<uint8_t> sector = Pattern(512, 3);
  for (int i = 0; i < 5; i++) ASSERT_EQ(Write(i, sector.data(), 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(client_.c->unanswered, 5u);
  std::vector<uint8_t> got(512);
  ASSERT_EQ(Read(0, got.data(), 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(client_.c->unanswered, 0u);
  EXPECT_EQ(got, sector);
  for (int i = 0; i < 19; i++) ASSERT_EQ(Write(i, sector.data(), 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(client_.c->unanswered, 19u);
  ASSERT_EQ(Write(19, sector.data(), 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(client_.c->unanswered, 0u);
  // A long write is cut into chunks, each one counting.
  std::vector<uint8_t> big = Pattern(3 * 10240, 8);
  ASSERT_EQ(Write(40, big.data(), static_cast<uint32_t>(big.size())), NBD_ERR_SUCCESS);
  EXPECT_EQ(client_.c->unanswered, 3u);
  EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
  std::vector<uint8_t> disk = server_.Disk();
  EXPECT_EQ(0, memcmp(disk.data() + 40 * 512, big.data(), big.size()));
}

TEST_F(NbdClientTest, ARefusedWriteFailsEveryLaterCallAndTheClose) {
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  server_.writeError = 9;
  std::vector<uint8_t> sector = Pattern(512, 3);
  ASSERT_EQ(Write(0, sector.data(), 512), NBD_ERR_SUCCESS);  // not answered yet
  std::vector<uint8_t> got(512);
  LogCapture log;
  EXPECT_EQ(Read(0, got.data(), 512), NBD_ERR_DEVICE_SERVER);
  EXPECT_TRUE(log.Contains("NBDDrainWriteReplies(): Got error 9 from read"));
  EXPECT_EQ(Read(0, got.data(), 512), NBD_ERR_WRITE_FAILED);
  EXPECT_EQ(Write(0, sector.data(), 512), NBD_ERR_WRITE_FAILED);
  EXPECT_EQ(Close(), NBD_ERR_WRITE_FAILED);
}

// A write whose refusal only shows when the connection closes is not
// reported as done.
TEST_F(NbdClientTest, ARefusalFoundAtCloseIsReported) {
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  server_.writeError = 1;
  std::vector<uint8_t> sector = Pattern(512, 3);
  ASSERT_EQ(Write(0, sector.data(), 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(Close(), NBD_ERR_WRITE_FAILED);
}

// ------------------------------------------------------- hostile replies

// Each hook answers the first read its own way; the read must fail with
// the code given, never write past its buffer, and the context must refuse
// further I/O when the stream no longer lines up. A server that lets the
// connection go is connected to again and the read repeated on the new
// connection.
TEST_F(NbdClientTest, HostileReadRepliesFailTheRead) {
  using H = NbdServer::Handled;
  enum After { kUsable, kRefused, kReconnected };
  struct Case {
    const char *what;
    NbdServer::Hook hook;
    NbdError expected;
    After after;
  } cases[] = {
      {"longer than asked",
       [](int fd, const NbdServer::Request &r, const std::vector<uint8_t> &) {
         std::vector<uint8_t> big(r.length + 512, 0xEE);
         NbdServer::SendReply(fd, 0, r.length + 512);
         NbdServer::SendAll(fd, big.data(), big.size());
         return H::kYes;
       },
       NBD_ERR_LOST_CONNECTION, kRefused},
      {"4 GiB announced",
       [](int fd, const NbdServer::Request &, const std::vector<uint8_t> &) {
         NbdServer::SendReply(fd, 0, 0xFFFFFFFFu);
         return H::kYes;
       },
       NBD_ERR_LOST_CONNECTION, kRefused},
      {"no data",
       [](int fd, const NbdServer::Request &, const std::vector<uint8_t> &) {
         NbdServer::SendReply(fd, 0, 0);
         return H::kYes;
       },
       NBD_ERR_LOST_CONNECTION, kRefused},
      {"refused",
       [](int fd, const NbdServer::Request &, const std::vector<uint8_t> &) {
         NbdServer::SendReply(fd, 4, 0);
         return H::kYes;
       },
       NBD_ERR_DEVICE_SERVER, kUsable},
      {"refused with data",
       [](int fd, const NbdServer::Request &r, const std::vector<uint8_t> &) {
         NbdServer::SendReply(fd, 4, r.length);
         return H::kYes;
       },
       NBD_ERR_DEVICE_SERVER, kRefused},
      {"short reply then gone",
       [](int fd, const NbdServer::Request &, const std::vector<uint8_t> &) {
         NbdServer::SendAll(fd, "\0\0\0\0\0\0\0\0\0\0", 10);
         return H::kClose;
       },
       NBD_ERR_SUCCESS, kReconnected},
      {"gone mid-transfer",
       [](int fd, const NbdServer::Request &r, const std::vector<uint8_t> &) {
         std::vector<uint8_t> half(r.length / 2, 1);
         NbdServer::SendReply(fd, 0, r.length);
         NbdServer::SendAll(fd, half.data(), half.size());
         return H::kClose;
       },
       NBD_ERR_SUCCESS, kReconnected},
      {"gone before replying",
       [](int, const NbdServer::Request &, const std::vector<uint8_t> &) { return H::kClose; },
       NBD_ERR_SUCCESS, kReconnected},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    NbdServer server(kDiskBytes);
    server.SetDisk(0, Pattern(kDiskBytes, 21));
    bool first = true;
    server.hook = [&](int fd, const NbdServer::Request &r, const std::vector<uint8_t> &d) {
      if (!first) return H::kNo;
      first = false;
      return c.hook(fd, r, d);
    };
    NBD_Context *ctx = nullptr;
    NbdDiskInfo info{};
    DiskLibError dle = 0;
    ASSERT_EQ(NBD_ClientOpen(server.Name().c_str(), 0, 0, &ctx, &info, &dle), NBD_ERR_SUCCESS);
    // The buffer is followed by a guard that must stay untouched.
    std::vector<uint8_t> buffer(4096 + 1024, 0x5A);
    IOVEntry e{buffer.data(), 4096};
    EXPECT_EQ(NBD_ReadV(ctx, 0, &e, 1, &dle), c.expected);
    for (size_t i = 4096; i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0x5A) << i;
    if (c.after == kReconnected) {
      EXPECT_EQ(server.Connections(), 2u);
      EXPECT_EQ(server.OpenedPaths(), (std::vector<std::string>{"disk1", "disk1"}));
      EXPECT_EQ(0, memcmp(buffer.data(), server.Disk().data(), 4096));
    }
    NbdError again = NBD_ReadV(ctx, 0, &e, 1, &dle);
    EXPECT_EQ(again, c.after == kRefused ? NBD_ERR_LOST_CONNECTION : NBD_ERR_SUCCESS);
    NBD_Close(ctx, &dle);
  }
}

// ---------------------------------------------------------- pipelining

// The data cache hands over a run of 4 KiB pages as one vector: it goes out
// as one range in requests of the full 10240 bytes, across the entries.
TEST_F(NbdClientTest, AVectorOfPagesIsReadAsOneRangeInFullRequests) {
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  constexpr uint32_t kPages = 16;
  std::vector<std::vector<uint8_t>> pages(kPages, std::vector<uint8_t>(4096, 0));
  std::vector<IOVEntry> entries;
  for (auto &p : pages) entries.push_back(IOVEntry{p.data(), 4096});
  DiskLibError dle = 0;
  ASSERT_EQ(NBD_ReadV(client_.c, 24, entries.data(), kPages, &dle), NBD_ERR_SUCCESS);
  std::vector<uint8_t> disk = server_.Disk();
  for (uint32_t i = 0; i < kPages; i++) {
    EXPECT_EQ(0, memcmp(pages[i].data(), disk.data() + 24 * 512 + i * 4096, 4096)) << i;
  }
  std::vector<NbdServer::Request> r = server_.Requests();
  ASSERT_EQ(r.size(), 7u);  // 6 x 10240 + 4096, not 16 x 4096
  for (size_t i = 0; i < r.size(); i++) {
    EXPECT_EQ(r[i].offset, 24 * 512 + i * 10240);
    EXPECT_EQ(r[i].length, i < 6 ? 10240u : 4096u);
  }
}

// Requests go out before the replies of the earlier ones have come: a
// server that answers only once it holds all three still gets the read
// done (one request at a time would wait for the first reply in vain).
TEST_F(NbdClientTest, ReadRequestsAreSentAheadOfTheirReplies) {
  // Shared with the hook, so a server thread still inside it after a failed
  // body never writes into a vector that is gone.
  auto held = std::make_shared<std::vector<NbdServer::Request>>();
  // Reads only: the close the fixture sends after this body has ended is
  // answered as usual.
  server_.hook = [this, held](int fd, const NbdServer::Request &r, const std::vector<uint8_t> &) {
    if (r.op != kNbdOpRead) return NbdServer::Handled::kNo;
    held->push_back(r);
    if (held->size() < 3) return NbdServer::Handled::kYes;
    std::vector<uint8_t> disk = server_.Disk();
    for (const NbdServer::Request &q : *held) {
      NbdServer::SendReply(fd, 0, q.length);
      NbdServer::SendAll(fd, disk.data() + q.offset, q.length);
    }
    held->clear();
    return NbdServer::Handled::kYes;
  };
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  // A hang guard only: with one request at a time the third never comes
  // and the read ends here. Long enough for a loaded machine's server thread.
  NBD_SetReadTimeout(30);
  const uint32_t length = 3 * 10240;
  std::vector<uint8_t> got(length);
  ASSERT_EQ(Read(5, got.data(), length), NBD_ERR_SUCCESS);
  EXPECT_EQ(0, memcmp(got.data(), server_.Disk().data() + 5 * 512, length));
}

// Replies that carry less than asked, or refuse one request among several
// in flight: the rest is asked for again, or the refusal is reported and
// the connection, still in line, serves the next read.
TEST_F(NbdClientTest, ShortAndRefusedRepliesAmongRequestsInFlight) {
  struct Case {
    const char *what;
    uint32_t error;       // of the second request's reply
    uint32_t shortBy;     // bytes fewer than asked
    NbdError expected;
    size_t requests;      // what the server saw for the read
  } cases[] = {
      {"second reply short", 0, 1536, NBD_ERR_SUCCESS, 4},
      {"second refused", 7, 0, NBD_ERR_DEVICE_SERVER, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NbdServer server(kDiskBytes);
    server.SetDisk(0, Pattern(kDiskBytes, 33));
    int seen = 0;
    server.hook = [&](int fd, const NbdServer::Request &r, const std::vector<uint8_t> &) {
      if (++seen != 2) return NbdServer::Handled::kNo;
      if (c.error != 0) {
        NbdServer::SendReply(fd, c.error, 0);
      } else {
        std::vector<uint8_t> disk = server.Disk();
        NbdServer::SendReply(fd, 0, r.length - c.shortBy);
        NbdServer::SendAll(fd, disk.data() + r.offset, r.length - c.shortBy);
      }
      return NbdServer::Handled::kYes;
    };
    nbdtest::Client client;
    ASSERT_EQ(client.Open(server.Name()), NBD_ERR_SUCCESS);
    const uint32_t length = 3 * 10240;
    std::vector<uint8_t> got(length);
    EXPECT_EQ(client.Read(0, got.data(), length), c.expected);
    std::vector<NbdServer::Request> r = server.Requests();
    EXPECT_EQ(r.size(), c.requests);
    if (c.expected == NBD_ERR_SUCCESS) {
      EXPECT_EQ(0, memcmp(got.data(), server.Disk().data(), length));
      EXPECT_EQ(r.back().offset, 2 * 10240u - c.shortBy);
      EXPECT_EQ(r.back().length, c.shortBy);
    }
    std::vector<uint8_t> more(4096);
    ASSERT_EQ(client.Read(100, more.data(), 4096), NBD_ERR_SUCCESS);
    EXPECT_EQ(0, memcmp(more.data(), server.Disk().data() + 100 * 512, 4096));
  }
}

// ---------------------------------------------------------- reconnecting

// Pauses between attempts to connect again, counted instead of slept.
class NoPauses {
 public:
  NoPauses() { previous_ = plat::SetSleepHookForTest(&Count, this, &previousCtx_); }
  ~NoPauses() { plat::SetSleepHookForTest(previous_, previousCtx_); }
  std::vector<uint32_t> pauses;
  std::function<void()> onPause;  // after each pause is counted

 private:
  static void Count(void *self, uint32_t ms) {
    auto *p = static_cast<NoPauses *>(self);
    p->pauses.push_back(ms);
    if (p->onPause) p->onPause();
  }
  plat::SleepHook previous_ = nullptr;
  void *previousCtx_ = nullptr;
};

// A server that is gone for good fails the read after a few attempts, with
// the disk and the address in the log. That spends the patience: each later
// read or write still tries again, but once, without a pause, and fails at
// once.
TEST(NbdReconnect, AServerGoneForGoodFailsTheReadNamingDiskAndAddress) {
  NoPauses pauses;
  auto server = std::make_unique<NbdServer>(kDiskBytes);
  const std::string name = server->Name();
  nbdtest::Client client;
  ASSERT_EQ(client.Open(name), NBD_ERR_SUCCESS);
  std::vector<uint8_t> got(4096);
  ASSERT_EQ(client.Read(0, got.data(), 4096), NBD_ERR_SUCCESS);
  server.reset();
  const struct {
    bool write;
    size_t attempts;
  } requests[] = {{false, std::size(kNbdReconnectPausesMs)}, {false, 1}, {true, 1}};
  for (size_t i = 0; i < std::size(requests); i++) {
    SCOPED_TRACE(i);
    pauses.pauses.clear();
    LogCapture log;
    const NbdError r =
        requests[i].write ? client.Write(0, got.data(), 512) : client.Read(0, got.data(), 4096);
    EXPECT_EQ(r, NBD_ERR_LOST_CONNECTION);
    EXPECT_TRUE(log.Contains("lost the connection to " + name + " and could not connect again"));
    EXPECT_EQ(pauses.pauses.size(), requests[i].attempts - 1);
    // Each attempt on the closed port logs its refused connect.
    const std::vector<std::string> texts = log.Texts();
    const auto connects = std::count_if(texts.begin(), texts.end(), [](const std::string &t) {
      return t.find("Connect failed") != std::string::npos;
    });
    EXPECT_EQ(static_cast<size_t>(connects), requests[i].attempts);
  }
  EXPECT_EQ(client.Close(), NBD_ERR_SUCCESS);
}

// With a patience, a lost connection is tried again past the scheduled
// attempts, the last pause repeated until the pauses add up to it: a server
// back within it carries on the read; one that is not fails it then. The
// patience counts per lost connection: reads that find it lost share what
// is left of it, reads after it is spent try once without a pause, and a
// connection that stands again gives the next loss the whole patience.
TEST(NbdReconnect, APatienceWaitsForAServerToComeBack) {
  constexpr size_t kNever = SIZE_MAX;
  struct Read {
    // The server takes the disk again after this many pauses of the read
    // (0: before it); until then it refuses the open.
    size_t backAfterPauses;
    // Instead of the server, the address answers with another disk then.
    bool otherDisk;
    NbdError result;
    std::vector<uint32_t> pauses;
    uint32_t connections;  // attempts the read made on the server
    int64_t patienceSeconds = -1;  // set before the read; -1: the case's
  };
  struct Case {
    const char *name;
    uint32_t patienceSeconds;
    std::vector<Read> reads;
  } cases[] = {
      {"back within the patience",
       20,
       {{6, false, NBD_ERR_SUCCESS, {1000, 2000, 4000, 4000, 4000, 4000}, 7},
        {kNever, false, NBD_ERR_LOST_CONNECTION, {1000, 2000, 4000, 4000, 4000, 4000, 4000}, 8}}},
      {"not back within it",
       10,
       {{kNever, false, NBD_ERR_LOST_CONNECTION, {1000, 2000, 4000, 4000}, 5},  // 11 s
        {kNever, false, NBD_ERR_LOST_CONNECTION, {}, 1},
        {kNever, false, NBD_ERR_LOST_CONNECTION, {}, 1},
        {0, false, NBD_ERR_SUCCESS, {}, 1},
        {kNever, false, NBD_ERR_LOST_CONNECTION, {1000, 2000, 4000, 4000}, 5}}},
      {"no patience, back too late",
       0,
       {{6, false, NBD_ERR_LOST_CONNECTION, {1000, 2000, 4000}, 4},
        {0, false, NBD_ERR_SUCCESS, {}, 1},
        {kNever, false, NBD_ERR_LOST_CONNECTION, {1000, 2000, 4000}, 4},
        {kNever, false, NBD_ERR_LOST_CONNECTION, {}, 1}}},
      // A read that ends early leaves the rest of the patience to the next.
      {"another disk answers for a while",
       10,
       {{2, true, NBD_ERR_LOST_CONNECTION, {1000, 2000}, 2},
        {kNever, false, NBD_ERR_LOST_CONNECTION, {1000, 2000, 4000}, 4},  // 3 + 7 s
        {kNever, false, NBD_ERR_LOST_CONNECTION, {}, 1}}},
      // Given up is given up until a connection stands, whatever the
      // patience is set to meanwhile.
      {"patience raised after it was spent",
       0,
       {{kNever, false, NBD_ERR_LOST_CONNECTION, {1000, 2000, 4000}, 4},
        {kNever, false, NBD_ERR_LOST_CONNECTION, {}, 1, 20}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NoPauses pauses;
    NbdServer server(kDiskBytes);
    server.SetDisk(0, Pattern(4096, 9));
    NbdServer other(2 * kDiskBytes);
    // Each read finds the connection that stood when it began dropped.
    std::atomic<uint32_t> dropOn{1};
    server.hook = [&](int, const NbdServer::Request &, const std::vector<uint8_t> &) {
      return server.Connections() == dropOn ? NbdServer::Handled::kClose : NbdServer::Handled::kNo;
    };
    nbdtest::Client client;
    ASSERT_EQ(client.Open(server.Name()), NBD_ERR_SUCCESS);
    NBD_SetReconnectPatience(c.patienceSeconds);
    for (size_t i = 0; i < c.reads.size(); i++) {
      const Read &read = c.reads[i];
      SCOPED_TRACE(i);
      if (read.patienceSeconds >= 0) {
        NBD_SetReconnectPatience(static_cast<uint32_t>(read.patienceSeconds));
      }
      client.c->name->port = server.port();
      server.openStatus = read.backAfterPauses == 0 ? 0 : 1;
      pauses.pauses.clear();
      pauses.onPause = [&] {
        if (pauses.pauses.size() != read.backAfterPauses) return;
        if (read.otherDisk) {
          // The name the context connects to again now leads to a disk of
          // another size.
          client.c->name->port = other.port();
        } else {
          server.openStatus = 0;
        }
      };
      const uint32_t before = server.Connections();
      dropOn = before;
      LogCapture log;
      std::vector<uint8_t> got(4096);
      EXPECT_EQ(client.Read(0, got.data(), 4096), read.result);
      EXPECT_EQ(pauses.pauses, read.pauses);
      EXPECT_EQ(server.Connections() - before, read.connections);
      if (read.result == NBD_ERR_SUCCESS) {
        EXPECT_EQ(got, Pattern(4096, 9));
      } else if (read.otherDisk) {
        EXPECT_TRUE(log.Contains("now answers with a disk of 2097152 bytes, not 1048576"));
      } else {
        EXPECT_TRUE(log.Contains("lost the connection to " + server.Name() +
                                 " and could not connect again"));
      }
    }
    NBD_SetReconnectPatience(0);
    client.Close();
  }
}

// A write whose reply went with the connection may be lost: connecting
// again must not hide it.
TEST_F(NbdClientTest, AWriteLostWithTheConnectionIsNotHiddenByConnectingAgain) {
  server_.hook = [](int, const NbdServer::Request &r, const std::vector<uint8_t> &) {
    return r.op == 3 ? NbdServer::Handled::kClose : NbdServer::Handled::kNo;
  };
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  std::vector<uint8_t> sector = Pattern(512, 3);
  ASSERT_EQ(Write(0, sector.data(), 512), NBD_ERR_SUCCESS);  // not answered yet
  std::vector<uint8_t> got(512);
  EXPECT_NE(Read(0, got.data(), 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(Read(0, got.data(), 512), NBD_ERR_WRITE_FAILED);
  EXPECT_EQ(Close(), NBD_ERR_WRITE_FAILED);
}

TEST_F(NbdClientTest, ASilentServerTimesOutWithinTheReadTimeOut) {
  server_.hook = [](int, const NbdServer::Request &, const std::vector<uint8_t> &) {
    return NbdServer::Handled::kYes;  // never answers
  };
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  // A time-out shorter than one 10-second slice still waits that long.
  NBD_SetReadTimeout(1);
  LogCapture log;
  std::vector<uint8_t> got(512);
  EXPECT_EQ(Read(0, got.data(), 512), NBD_ERR_SOCKET_IO);
  EXPECT_TRUE(log.Contains("NbdSocketRead: timed out waiting for socket to be ready"));
  EXPECT_EQ(Read(0, got.data(), 512), NBD_ERR_LOST_CONNECTION);
}

// A time-out shorter than one wait slice is still waited for in full,
// rather than failing every read that finds no data at once.
TEST_F(NbdClientTest, AShortTimeOutStillWaitsForALateReply) {
  server_.hook = [](int fd, const NbdServer::Request &r, const std::vector<uint8_t> &) {
    usleep(200 * 1000);
    std::vector<uint8_t> data(r.length, 0x33);
    NbdServer::SendReply(fd, 0, r.length);
    NbdServer::SendAll(fd, data.data(), data.size());
    return NbdServer::Handled::kYes;
  };
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  NBD_SetReadTimeout(5);
  std::vector<uint8_t> got(512);
  ASSERT_EQ(Read(0, got.data(), 512), NBD_ERR_SUCCESS);
  EXPECT_EQ(got, std::vector<uint8_t>(512, 0x33));
}

TEST_F(NbdClientTest, WritesCanFollowAReadTimeOutOnlyAsFailures) {
  server_.hook = [](int, const NbdServer::Request &r, const std::vector<uint8_t> &) {
    return r.op == 3 ? NbdServer::Handled::kYes : NbdServer::Handled::kNo;  // writes unanswered
  };
  ASSERT_EQ(Open(), NBD_ERR_SUCCESS);
  NBD_SetReadTimeout(1);
  std::vector<uint8_t> sector = Pattern(512, 3);
  ASSERT_EQ(Write(0, sector.data(), 512), NBD_ERR_SUCCESS);
  std::vector<uint8_t> got(512);
  EXPECT_EQ(Read(0, got.data(), 512), NBD_ERR_SOCKET_IO);
  EXPECT_EQ(Write(0, sector.data(), 512), NBD_ERR_WRITE_FAILED);
  EXPECT_EQ(Close(), NBD_ERR_WRITE_FAILED);
}

// The open reply itself may be short or missing.
TEST(NbdClientOpen, AServerThatHangsUpDuringTheOpenFailsTheHandshake) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const char partial[40] = {};
  ASSERT_EQ(write(sv[1], partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
  shutdown(sv[1], SHUT_WR);
  NBD_Context *ctx = nullptr;
  NbdDiskInfo info{};
  LogCapture log;
  EXPECT_EQ(NbdOpenOnSocket(sv[0], "d", 0, &ctx, &info), NBD_ERR_HANDSHAKE);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_TRUE(log.Contains("Couldn't read open reply"));
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
