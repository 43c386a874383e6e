// The source computer's server: what the engine lists, what the disk
// client reads through it, and what it refuses.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/rvxsource/rvxsource.h"
#include "lib/nbdClient/nbdClient.h"
#include "platform/engine/core/remoteComputer.h"
#include "platform/engine/engine.h"
#include "test/support/nbdserver.h"
#include "test/support/tempdir.h"

extern char **environ;

namespace {

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  return v;
}

std::string WriteImage(const rvxtest::TempDir &dir, const std::string &name, size_t size) {
  std::vector<uint8_t> data = Pattern(size);
  return dir.Write(name, std::string(data.begin(), data.end()));
}

// The real program on a loopback port (one of the system's choosing unless
// given), its log kept in a file when one is named; stopped at the end.
class SourceProcess {
 public:
  explicit SourceProcess(std::vector<std::string> args, int port = 0, std::string log = "") {
    port_ = port != 0 ? port : rvxtest::UnusedLoopbackPort();
    std::vector<std::string> argv{RVXSOURCE_EXE, "--listen", "127.0.0.1", "--port",
                                  std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> raw;
    for (std::string &a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!log.empty()) posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    EXPECT_EQ(posix_spawn(&pid_, raw[0], &fa, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Up once it accepts connections.
    for (int i = 0; i < 200; i++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~SourceProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(RvxSource, ListsItsImagesAndTheDiskClientReadsThemByteForByte) {
  rvxtest::TempDir dir;
  constexpr size_t kSize = 3 * 1024 * 1024 + 512 * 7;
  std::string image = WriteImage(dir, "src1.img", kSize);
  std::string second = WriteImage(dir, "src2.img", 4096);
  SourceProcess server({"--allow", "127.0.0.1", image, second});

  auto computer = engine::Core_ConnectComputer("127.0.0.1", server.port());
  auto disks = computer->Disks();
  ASSERT_EQ(disks->Count(), 2);
  EXPECT_EQ(disks->Item(1)->DeviceName(), image);
  EXPECT_EQ(disks->Item(1)->SizeMB(), 3);
  EXPECT_EQ(disks->Item(1)->ModelName(), "Image file");
  EXPECT_EQ(disks->Item(2)->DeviceName(), second);
  EXPECT_THROW(disks->Item(3), engine::EngineError);

  std::string name = image + "@127.0.0.1:" + std::to_string(server.port());
  NBD_Context *c = nullptr;
  NbdDiskInfo info{};
  DiskLibError dle = 0;
  ASSERT_EQ(NBD_ClientOpen(name.c_str(), 0, 0, &c, &info, &dle), NBD_ERR_SUCCESS);
  EXPECT_EQ(info.size, kSize);
  std::vector<uint8_t> all(kSize);
  IOVEntry e{all.data(), static_cast<uint32_t>(kSize)};
  EXPECT_EQ(NBD_ReadV(c, 0, &e, 1, &dle), NBD_ERR_SUCCESS);
  EXPECT_TRUE(all == Pattern(kSize));
  // Writes are refused, and the image stays as it was.
  std::vector<uint8_t> zeros(512);
  IOVEntry w{zeros.data(), 512};
  NbdError wr = NBD_WriteV(c, 0, &w, 1, &dle);
  NbdError rd = NBD_ReadV(c, 0, &e, 1, &dle);
  EXPECT_TRUE(wr != NBD_ERR_SUCCESS || rd != NBD_ERR_SUCCESS);
  NBD_Close(c, &dle);
  std::vector<uint8_t> want = Pattern(kSize);
  EXPECT_EQ(rvxtest::TempDir::Read(image), std::string(want.begin(), want.end()));

  // A name it does not serve is not opened.
  std::string other = dir.Write("other.img", std::string(4096, 'x'));
  std::string otherName = other + "@127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(NBD_ClientOpen(otherName.c_str(), 0, 0, &c, &info, &dle), NBD_ERR_SUCCESS);
}

TEST(RvxSource, RefusesPeersNotAllowed) {
  rvxtest::TempDir dir;
  std::string image = WriteImage(dir, "src1.img", 8192);
  SourceProcess server({"--allow", "127.0.0.2", image});
  EXPECT_THROW(engine::Core_ConnectComputer("127.0.0.1", server.port()), engine::EngineError);
}

TEST(RvxSource, ArgumentsAndServedNames) {
  rvxtest::TempDir dir;
  std::string image = WriteImage(dir, "ok.img", 4096);
  std::string bad = WriteImage(dir, "bad@name.img", 4096);
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"rvxsource", "--allow", "127.0.0.1", image}, true},
      {{"rvxsource", image}, false},                                   // no --allow
      {{"rvxsource", "--allow", "127.0.0.1"}, false},                  // nothing to serve
      {{"rvxsource", "--allow", "srv1", image}, false},                // not an address
      {{"rvxsource", "--port", "70000", "--allow", "127.0.0.1", image}, false},
      {{"rvxsource", "--port", "-5", "--allow", "127.0.0.1", image}, false},
      {{"rvxsource", "--port", "1e9", "--allow", "127.0.0.1", image}, false},
      {{"rvxsource", "--bogus", "--allow", "127.0.0.1", image}, false},
      {{"rvxsource", "--record-limit", "0", "--allow", "127.0.0.1", image}, false},
      {{"rvxsource", "--allow", "127.0.0.1", image, "--record-limit"}, false},
  };
  for (const Case &c : cases) {
    SourceOptions o;
    std::string error;
    EXPECT_EQ(Source_ParseArgs(c.args, &o, &error), c.ok) << c.args.back() << " " << error;
  }
  SourceOptions limits;
  std::string why;
  ASSERT_TRUE(Source_ParseArgs(std::vector<std::string>{"rvxsource", "--record-limit", "3", "--busy-idle-limit", "4",
                                                        "--allow", "127.0.0.1", image},
                               &limits, &why))
      << why;
  EXPECT_EQ(limits.recordSeconds, 3);
  EXPECT_EQ(limits.busyIdleSeconds, 4);
  EXPECT_EQ(limits.idleSeconds, kSourceIdleSeconds);
  std::vector<SourceDisk> disks;
  std::string error;
  EXPECT_TRUE(Source_PrepareDisks({image}, &disks, &error)) << error;
  EXPECT_FALSE(Source_PrepareDisks({bad}, &disks, &error));
  EXPECT_FALSE(Source_PrepareDisks({dir.File("missing.img")}, &disks, &error));
  EXPECT_FALSE(Source_PrepareDisks({dir.path()}, &disks, &error));  // a folder
  EXPECT_FALSE(Source_PrepareDisks({image, image}, &disks, &error));
}

// Hostile records, answered in memory.
std::vector<uint8_t> Request(uint32_t op, uint64_t offset, uint32_t length, uint32_t stated = 36) {
  std::vector<uint8_t> r(kNbdRequestSize);
  NbdEncodeRequest(op, offset, length, std::span<uint8_t, kNbdRequestSize>(r.data(), r.size()));
  Endian_StoreLE32(&r[12], stated);
  return r;
}

std::vector<uint8_t> Open(const std::string &path) {
  std::vector<uint8_t> r(kNbdOpenRequestSize);
  EXPECT_TRUE(NbdEncodeOpenRequest(path, std::span<uint8_t, kNbdOpenRequestSize>(r.data(), r.size())));
  return r;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RvxSource, HostileRequests) {
  rvxtest::TempDir dir;
  std::string image = WriteImage(dir, "src.img", 8192);
  std::vector<SourceDisk> disks;
  std::string error;
  ASSERT_TRUE(Source_PrepareDisks({image}, &disks, &error));
  uint8_t openOk[kNbdOpenReplySize];
  NbdEncodeOpenReply({0, 8192, 0, 255, 63}, openOk);
  auto replyOf = [](const std::vector<uint8_t> &out, size_t at) {
    return NbdDecodeReply(std::span<const uint8_t, kNbdReplySize>(out.data() + at, kNbdReplySize));
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> input;
    size_t replyAt;          // where the reply to look at starts
    uint32_t wantErrorNonzero;  // 1: an error reply, 0: data
    size_t wantSize;         // the whole answer's size
  } cases[] = {
      {"read without open", Request(2, 0, 512), 0, 1, 24},
      {"read past end", Cat({Open(image), Request(2, 8192 - 256, 512)}), 80, 1, 104},
      {"offset overflow", Cat({Open(image), Request(2, UINT64_MAX - 100, 512)}), 80, 1, 104},
      {"zero length", Cat({Open(image), Request(2, 0, 0)}), 80, 1, 104},
      {"oversized read", Cat({Open(image), Request(2, 0, 1u << 20)}), 80, 1, 104},
      {"unknown op", Cat({Open(image), Request(9, 0, 512)}), 80, 1, 104},
      {"write refused", Cat({Open(image), Request(3, 0, 512), std::vector<uint8_t>(512, 0xEE)}), 80, 1,
       104},
      {"good read", Cat({Open(image), Request(2, 512, 512)}), 80, 0, 104 + 512},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> out = Source_AnswerBytes(c.input, disks);
    ASSERT_EQ(out.size(), c.wantSize) << c.what;
    NbdReply r = replyOf(out, c.replyAt);
    EXPECT_EQ(r.error != 0, c.wantErrorNonzero == 1) << c.what;
    if (c.wantErrorNonzero == 0) {
      EXPECT_EQ(r.dataLength, 512u);
      EXPECT_TRUE(std::equal(out.begin() + 104, out.end(), Pattern(8192).begin() + 512)) << c.what;
    } else {
      EXPECT_EQ(r.dataLength, 0u) << c.what;
    }
  }
  // Records whose stated length is wrong end the connection unanswered.
  EXPECT_TRUE(Source_AnswerBytes(Request(2, 0, 512, 35), disks).empty());
  EXPECT_TRUE(Source_AnswerBytes(Request(0, 0, 512, 36), disks).empty());
  EXPECT_TRUE(Source_AnswerBytes(Request(2, 0, 512, 0xFFFFFFFF), disks).empty());
  // A write longer than a request may carry is not swallowed.
  EXPECT_TRUE(Source_AnswerBytes(Cat({Open(image), Request(3, 0, 1u << 30)}), disks).size() == 80);
  // Unserved, relative and look-alike paths are not opened.
  for (const std::string &path : std::vector<std::string>{dir.File("other.img"), "src.img", image + "/", "/etc/passwd"}) {
    std::vector<uint8_t> out = Source_AnswerBytes(Open(path), disks);
    ASSERT_EQ(out.size(), kNbdOpenReplySize) << path;
    EXPECT_NE(NbdDecodeOpenReply(std::span<const uint8_t, kNbdOpenReplySize>(out.data(), out.size())).status,
              0u)
        << path;
  }
  std::vector<uint8_t> open = Source_AnswerBytes(Open(image), disks);
  EXPECT_TRUE(std::equal(open.begin(), open.end(), openOk));
  // Nothing was written.
  std::vector<uint8_t> want = Pattern(8192);
  EXPECT_EQ(rvxtest::TempDir::Read(image), std::string(want.begin(), want.end()));
}

// Requests sent ahead of their replies (as the disk client pipelines them)
// are answered together, yet each reply is the one it would get alone, in
// the order asked: runs of adjacent reads, refusals among them, a write and
// a second open between them, and more requests than one batch holds.
TEST(RvxSource, PipelinedRequestsGetTheRepliesTheyGetAloneInOrder) {
  rvxtest::TempDir dir;
  constexpr size_t kSize = 2 * 1024 * 1024;
  std::string image = WriteImage(dir, "src.img", kSize);
  std::vector<SourceDisk> disks;
  std::string error;
  ASSERT_TRUE(Source_PrepareDisks({image}, &disks, &error));
  std::vector<std::vector<uint8_t>> requests;
  uint64_t at = 0;
  for (int i = 0; i < 150; i++) {
    const uint32_t length = i % 7 == 3 ? 512 : 10240;
    requests.push_back(Request(2, at, length));
    at += length;
    if (i == 10) requests.push_back(Request(2, kSize - 512, 1024));       // past the end
    if (i == 20) requests.push_back(Request(2, 0, 0));                    // empty
    if (i == 30) requests.push_back(Request(2, 4096, 10241));             // too long
    if (i == 40) requests.push_back(Cat({Request(3, 0, 512), std::vector<uint8_t>(512, 0xEE)}));
    if (i == 50) requests.push_back(Request(9, 0, 512));                  // unknown
    if (i == 60) requests.push_back(Open(image));
    if (i == 70) at = kSize - 10240 * 3;                                  // up to the very end
    if (i == 72) at = 512 * 3;                                            // back, unaligned
  }
  std::vector<uint8_t> input = Open(image), want;
  const size_t openReply = Source_AnswerBytes(Open(image), disks).size();
  for (const auto &r : requests) {
    input.insert(input.end(), r.begin(), r.end());
    std::vector<uint8_t> alone = Source_AnswerBytes(Cat({Open(image), r}), disks);
    ASSERT_GT(alone.size(), openReply);
    want.insert(want.end(), alone.begin() + static_cast<long>(openReply), alone.end());
  }
  std::vector<uint8_t> got = Source_AnswerBytes(input, disks);
  ASSERT_EQ(got.size(), openReply + want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + static_cast<long>(openReply)));
}

TEST(RvxSource, DiskListRecord) {
  std::vector<NbdDiskListEntry> in{{"/dev/sda", "fooType 1", 1ull << 40}, {"/img/b.img", "", 5}};
  std::vector<uint8_t> data = NbdEncodeDiskList(in);
  ASSERT_EQ(data.size(), 4 + 136 * 2u);
  std::vector<NbdDiskListEntry> out;
  ASSERT_TRUE(NbdDecodeDiskList(data, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].device, "/dev/sda");
  EXPECT_EQ(out[0].model, "fooType 1");
  EXPECT_EQ(out[0].bytes, 1ull << 40);
  EXPECT_EQ(out[1].model, "");
  // Hostile lists.
  std::vector<uint8_t> shortened(data.begin(), data.end() - 1);
  EXPECT_FALSE(NbdDecodeDiskList(shortened, &out));
  std::vector<uint8_t> longer = data;
  longer.push_back(0);
  EXPECT_FALSE(NbdDecodeDiskList(longer, &out));
  std::vector<uint8_t> tooMany(4 + 136 * 65, 0);
  Endian_StoreLE32(tooMany.data(), 65);
  EXPECT_FALSE(NbdDecodeDiskList(tooMany, &out));
  std::vector<uint8_t> unterminated = data;
  std::fill(unterminated.begin() + 4, unterminated.begin() + 4 + 64, 'a');
  EXPECT_FALSE(NbdDecodeDiskList(unterminated, &out));
  EXPECT_FALSE(NbdDecodeDiskList(std::vector<uint8_t>{1, 0}, &out));
}

// A fake source computer answering the disk-list request with given bytes.
void ExpectListRefused(std::vector<uint8_t> answer, const char *what) {
  rvxtest::NbdServer fake(512);
  fake.hook = [&](int fd, const rvxtest::NbdServer::Request &, const std::vector<uint8_t> &) {
    rvxtest::NbdServer::SendAll(fd, answer.data(), answer.size());
    return rvxtest::NbdServer::Handled::kClose;
  };
  EXPECT_THROW(engine::Core_ConnectComputer("127.0.0.1", fake.port()), engine::EngineError) << what;
}

std::vector<uint8_t> ListReply(uint32_t error, uint32_t length, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> r(kNbdReplySize);
  NbdEncodeReply(error, length, std::span<uint8_t, kNbdReplySize>(r.data(), r.size()));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(RvxSource, EngineRefusesHostileListsAndBadAddresses) {
  std::vector<NbdDiskListEntry> good{{"/dev/sdb", "m", 1 << 20}};
  std::vector<uint8_t> list = NbdEncodeDiskList(good);
  ExpectListRefused(ListReply(5, 0, {}), "error reply");
  ExpectListRefused(ListReply(0, 100000, list), "huge length");
  ExpectListRefused(ListReply(0, static_cast<uint32_t>(list.size()) + 1, list), "length mismatch");
  ExpectListRefused(ListReply(0, static_cast<uint32_t>(list.size()), {}), "ends early");
  for (const char *name : {"/dev/sd@b", "dev/sdb", "/dev/../etc", "/dev/sd:b", "tazo-nfc://x", "/dev/s\nb",
                           "/dev/sd?b"}) {
    std::vector<NbdDiskListEntry> bad{{name, "m", 1 << 20}};
    std::vector<uint8_t> badList = NbdEncodeDiskList(bad);
    ExpectListRefused(ListReply(0, static_cast<uint32_t>(badList.size()), badList), name);
  }
  // A well-formed list passes the same fake.
  {
    // The answer outlives the server thread that sends it.
    std::vector<uint8_t> answer = ListReply(0, static_cast<uint32_t>(list.size()), list);
    rvxtest::NbdServer fake(512);
    fake.hook = [&](int fd, const rvxtest::NbdServer::Request &r, const std::vector<uint8_t> &) {
      EXPECT_EQ(r.op, kNbdOpDiskList);
      rvxtest::NbdServer::SendAll(fd, answer.data(), answer.size());
      return rvxtest::NbdServer::Handled::kClose;
    };
    auto disks = engine::Core_ConnectComputer("127.0.0.1", fake.port())->Disks();
    ASSERT_EQ(disks->Count(), 1);
    EXPECT_EQ(disks->Item(1)->DeviceName(), "/dev/sdb");
    EXPECT_EQ(disks->Item(1)->SizeMB(), 1);
  }
  struct {
    const char *host;
    long port;
  } refused[] = {{"", 7000}, {"127.0.0.1", 0}, {"127.0.0.1", 70000}, {"127.0.0.1", -5},
                 {"srv1@evil", 7000}, {"srv1:80", 7000}, {"http://srv1", 7000}, {"srv1\n", 7000},
                 {"1.2.3", 7000}, {"1.2.3.256", 7000}, {"-srv1", 7000}, {"srv1..lan", 7000}};
  for (const auto &r : refused) {
    try {
      engine::Core_ConnectComputer(r.host, r.port);
      ADD_FAILURE() << r.host << ":" << r.port;
    } catch (const engine::EngineError &e) {
      EXPECT_EQ(e.Number(), engine::kEngineErrInvalidArgument) << r.host << ":" << r.port;
    }
  }
  for (const char *ok : {"srv1", "srv1.lan", "10.0.0.7", "host-2.example.lan"})
    EXPECT_TRUE(engine::Core_IsValidRemoteHost(ok)) << ok;
  EXPECT_TRUE(engine::Core_IsValidRemotePort(1));
  EXPECT_TRUE(engine::Core_IsValidRemotePort(65535));
}

}  // namespace

#include "test/support/loopdevice.h"

namespace {

// A block device is served like an image: its size from the kernel, its
// bytes as they are.
TEST(RvxSource, ServesABlockDevice) {
  rvxtest::TempDir dir;
  std::string image = WriteImage(dir, "dev.img", 1 << 20);
  rvxtest::LoopDevice loop(image);
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
  std::vector<SourceDisk> disks;
  std::string error;
  ASSERT_TRUE(Source_PrepareDisks({loop.device()}, &disks, &error)) << error;
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, loop.device());
  EXPECT_EQ(disks[0].bytes, 1u << 20);
  std::vector<uint8_t> out = Source_AnswerBytes(Cat({Open(loop.device()), Request(2, 4096, 8192)}), disks);
  ASSERT_EQ(out.size(), 80u + 24u + 8192u);
  EXPECT_EQ(NbdDecodeOpenReply(std::span<const uint8_t, kNbdOpenReplySize>(out.data(), kNbdOpenReplySize)).size,
            1u << 20);
  std::vector<uint8_t> want = Pattern(1 << 20);
  EXPECT_TRUE(std::equal(out.begin() + 104, out.end(), want.begin() + 4096));
}

}  // namespace

#include <sys/stat.h>

#include <future>

#include "os/sleep.h"
#include "test/support/logcapture.h"

namespace {

// Waits for text to show in the server's log file; the bound only guards
// against a hang.
bool LogShows(const std::string &log, const std::string &text) {
  for (int i = 0; i < 600; i++) {
    if (rvxtest::TempDir::Read(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int ConnectLoopback(int port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  return fd;
}

class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds) close(fd);
  }
  std::vector<int> fds;
};

// A remote disk opened through the client, read whole and compared.
class RemoteDisk {
 public:
  RemoteDisk(const std::string &image, int port)
      : name_(image + "@127.0.0.1:" + std::to_string(port)) {}
  ~RemoteDisk() {
    DiskLibError dle = 0;
    if (c_ != nullptr) NBD_Close(c_, &dle);
  }
  NbdError Open() {
    DiskLibError dle = 0;
    return NBD_ClientOpen(name_.c_str(), 0, 0, &c_, &info_, &dle);
  }
  NbdError ReadAll(std::vector<uint8_t> *out) {
    out->assign(info_.size, 0);
    IOVEntry e{out->data(), static_cast<uint32_t>(out->size())};
    DiskLibError dle = 0;
    return NBD_ReadV(c_, 0, &e, 1, &dle);
  }
  const std::string &name() const { return name_; }

 private:
  std::string name_;
  NBD_Context *c_ = nullptr;
  NbdDiskInfo info_{};
};

// The client's pauses between attempts to connect again, not slept.
class NoPauses {
 public:
  NoPauses() { previous_ = plat::SetSleepHookForTest([](void *, uint32_t) {}, nullptr, &ctx_); }
  ~NoPauses() { plat::SetSleepHookForTest(previous_, ctx_); }

 private:
  plat::SleepHook previous_ = nullptr;
  void *ctx_ = nullptr;
};

// The connection to the source goes away under the client: the server is
// restarted between two reads, or closes the connection at its idle limit.
// The client connects again and the read goes on; a server that comes back
// with another disk at that name is not read from.
TEST(RvxSourceReconnect, ReadsGoOnAfterARestartAndAfterTheIdleLimit) {
  rvxtest::TempDir dir;
  constexpr size_t kSize = 1024 * 1024;
  std::string image = WriteImage(dir, "src.img", kSize);
  const std::string log = dir.File("server.log");
  const std::vector<uint8_t> want = Pattern(kSize);
  std::vector<uint8_t> got;
  auto server = std::make_unique<SourceProcess>(
      std::vector<std::string>{"--idle-limit", "1", "--allow", "127.0.0.1", image}, 0, log);
  const int port = server->port();
  RemoteDisk disk(image, port);
  ASSERT_EQ(disk.Open(), NBD_ERR_SUCCESS);
  ASSERT_EQ(disk.ReadAll(&got), NBD_ERR_SUCCESS);
  EXPECT_TRUE(got == want);

  // Idle past the server's limit.
  ASSERT_TRUE(LogShows(log, "closed the connection from 127.0.0.1 (nothing sent for 1 s)"));
  ASSERT_EQ(disk.ReadAll(&got), NBD_ERR_SUCCESS);
  EXPECT_TRUE(got == want);

  // Restarted between two reads.
  server.reset();
  server = std::make_unique<SourceProcess>(
      std::vector<std::string>{"--allow", "127.0.0.1", image}, port, log);
  ASSERT_EQ(disk.ReadAll(&got), NBD_ERR_SUCCESS);
  EXPECT_TRUE(got == want);

  // Back with a disk of another size under the name: refused.
  server.reset();
  std::vector<uint8_t> bigger = Pattern(2 * kSize);
  dir.Write("src.img", std::string(bigger.begin(), bigger.end()));
  server = std::make_unique<SourceProcess>(
      std::vector<std::string>{"--allow", "127.0.0.1", image}, port, log);
  NoPauses noPauses;
  rvxtest::LogCapture clientLog;
  EXPECT_EQ(disk.ReadAll(&got), NBD_ERR_LOST_CONNECTION);
  EXPECT_TRUE(clientLog.Contains(disk.name() + " now answers with a disk of 2097152 bytes, not 1048576"));
}

// Peers that hold a slot and do nothing with it: 16 that connect and never
// send, 16 that ask for more than they ever read. A real client still
// opens and reads the disk, and the server's log says why slots were
// taken back.
TEST(RvxSourceSlots, SilentAndNonReadingPeersGiveWayToARealClient) {
  rvxtest::TempDir dir;
  constexpr size_t kSize = 2 * 1024 * 1024;
  std::string image = WriteImage(dir, "src.img", kSize);
  const std::string log = dir.File("server.log");
  SourceProcess server({"--busy-idle-limit", "1", "--allow", "127.0.0.1", image}, 0, log);
  Sockets peers;
  for (int i = 0; i < 16; i++) peers.fds.push_back(ConnectLoopback(server.port()));
  std::vector<uint8_t> asks = Open(image);
  for (int i = 0; i < 2000; i++) {
    std::vector<uint8_t> r = Request(2, (i * 10240ull) % (kSize - 10240), 10240);
    asks.insert(asks.end(), r.begin(), r.end());
  }
  for (int i = 0; i < 16; i++) {
    int fd = ConnectLoopback(server.port(), 4096);
    peers.fds.push_back(fd);
    ASSERT_GT(send(fd, asks.data(), asks.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);
  }
  NBD_SetReadTimeout(120);  // a hang guard only
  RemoteDisk disk(image, server.port());
  NbdError opened = disk.Open();
  std::vector<uint8_t> got;
  NbdError read = opened == NBD_ERR_SUCCESS ? disk.ReadAll(&got) : opened;
  NBD_SetReadTimeout(600);
  ASSERT_EQ(opened, NBD_ERR_SUCCESS);
  ASSERT_EQ(read, NBD_ERR_SUCCESS);
  EXPECT_TRUE(got == Pattern(kSize));
  EXPECT_TRUE(LogShows(log, "closed the connection from 127.0.0.1 (idle"));
}

// Without anyone waiting, a peer that takes no reply loses its connection
// at the send limit; when every slot is taken and the waiting room is full,
// a newcomer is refused, and the log says why.
TEST(RvxSourceSlots, LimitsAndRefusalsAreLoggedWithTheirReason) {
  rvxtest::TempDir dir;
  constexpr size_t kSize = 2 * 1024 * 1024;
  std::string image = WriteImage(dir, "src.img", kSize);
  const std::string log = dir.File("server.log");
  SourceProcess server({"--send-limit", "1", "--busy-idle-limit", "600", "--allow", "127.0.0.1", image},
                       0, log);
  Sockets peers;
  std::vector<uint8_t> asks = Open(image);
  for (int i = 0; i < 2000; i++) {
    std::vector<uint8_t> r = Request(2, 0, 10240);
    asks.insert(asks.end(), r.begin(), r.end());
  }
  int stalled = ConnectLoopback(server.port(), 4096);
  peers.fds.push_back(stalled);
  ASSERT_GT(send(stalled, asks.data(), asks.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);
  EXPECT_TRUE(LogShows(log, "closed the connection from 127.0.0.1 (a reply not taken for 1 s)"));

  for (int i = 0; i < 16 + 64; i++) peers.fds.push_back(ConnectLoopback(server.port()));
  int refused = ConnectLoopback(server.port());
  peers.fds.push_back(refused);
  EXPECT_TRUE(LogShows(log, "refused a connection from 127.0.0.1 (all 16 connections busy and 64 waiting)"));
  char byte;
  EXPECT_EQ(recv(refused, &byte, 1, 0), 0);  // closed at once, not left hanging
}

// The server reads what the operator named when it started: a link put at
// the name later, or a FIFO, changes nothing for a client, and a FIFO named
// at the start is refused without waiting on it.
TEST(RvxSource, ServesWhatTheNameNamedAtTheStart) {
  rvxtest::TempDir dir;
  std::string image = WriteImage(dir, "src.img", 8192);
  std::string secret = dir.Write("secret.img", std::string(8192, 'S'));
  std::vector<uint8_t> request = Cat({Open(image), Request(2, 0, 4096)});
  std::vector<uint8_t> want = Pattern(8192);
  auto answeredWithImage = [&](const std::vector<uint8_t> &out) {
    return out.size() == 80 + 24 + 4096 &&
           NbdDecodeReply(std::span<const uint8_t, kNbdReplySize>(out.data() + 80, kNbdReplySize)).error == 0 &&
           std::equal(out.begin() + 104, out.end(), want.begin());
  };
  // A hang guard: a server that waits on the FIFO is let go by a writer.
  auto answer = [&](const std::vector<SourceDisk> &disks) {
    auto done = std::async(std::launch::async, [&] { return Source_AnswerBytes(request, disks); });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the server waits on a FIFO";
      int w = open(image.c_str(), O_WRONLY | O_NONBLOCK);
      done.wait();
      if (w >= 0) close(w);
    }
    return done.get();
  };
  {
    std::vector<SourceDisk> disks;
    std::string error;
    ASSERT_TRUE(Source_PrepareDisks({image}, &disks, &error)) << error;
    std::string link = dir.File("link.img");
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    ASSERT_EQ(rename(link.c_str(), image.c_str()), 0);
    EXPECT_TRUE(answeredWithImage(answer(disks))) << "a link swapped in";
    ASSERT_EQ(unlink(image.c_str()), 0);
    ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);
    EXPECT_TRUE(answeredWithImage(answer(disks))) << "a FIFO put in";
  }
  std::vector<SourceDisk> disks;
  std::string error;
  auto prepared = std::async(std::launch::async, [&] { return Source_PrepareDisks({image}, &disks, &error); });
  if (prepared.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "preparing waits on a FIFO";
    int w = open(image.c_str(), O_WRONLY | O_NONBLOCK);
    prepared.wait();
    if (w >= 0) close(w);
  }
  EXPECT_FALSE(prepared.get());
  EXPECT_NE(error.find("not a block device or image file"), std::string::npos) << error;
}

}  // namespace

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <climits>

namespace {

// A connection from a loopback address of the test's choosing (the server
// is told to allow it), so that its log tells hostile peers from the host.
int ConnectFrom(int port, const char *from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Hostile peers of one kind from 127.0.0.2, each on its own thread until
// the end of the test; each connects again when the server closes it.
//  kTrickle: sends open records one byte every 200 ms;
//  kBusy: opens the disk and reads 512 bytes every 20 ms;
//  kWaiting: connects and sends nothing.
class HostilePeers {
 public:
  enum Kind { kTrickle, kBusy, kWaiting };
  static constexpr int kCount = 16;

  HostilePeers(int port, const std::string &image, Kind kind) : open_(Open(image)) {
    for (int i = 0; i < kCount; i++) threads_.emplace_back([this, port, kind] { Run(port, kind); });
  }
  ~HostilePeers() {
    stop_ = true;
    for (std::thread &t : threads_) t.join();
  }
  // Until each peer has connected (and, trickling, sent a byte) once; the
  // bound only guards against a hang.
  bool AllStarted() const {
    for (int i = 0; i < 1000 && started_ < kCount; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return started_ >= kCount;
  }

 private:
  // Whether the socket has something to say (bytes, its end) within ms;
  // false when stopping.
  bool Readable(int fd, int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, std::min(50, ms - waited)) != 0) return true;
    }
    return false;
  }
  bool ReceiveAll(int fd, size_t size) {
    std::vector<uint8_t> into(size);
    for (size_t got = 0; got < size;) {
      if (!Readable(fd, INT_MAX)) return false;
      ssize_t n = recv(fd, into.data() + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  bool SendAll(int fd, const void *data, size_t size) {
    return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }

  void Run(int port, Kind kind) {
    bool counted = false;
    auto started = [&] {
      if (!counted) started_++;
      counted = true;
    };
    size_t at = 0;  // the trickle's next byte
    while (!stop_) {
      int fd = ConnectFrom(port, "127.0.0.2");
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (kind == kWaiting) {
        started();
        // Until the server closes it (or the test ends).
        while (!stop_ && !Readable(fd, 1000)) {
        }
      } else if (kind == kTrickle) {
        while (!stop_ && SendAll(fd, &open_[at % open_.size()], 1)) {
          at++;
          started();
          if (Readable(fd, 200)) break;  // closed: the server says nothing else
        }
      } else if (SendAll(fd, open_.data(), open_.size())) {
        started();
        const std::vector<uint8_t> read = Request(2, 0, 512);
        bool open = ReceiveAll(fd, kNbdOpenReplySize);
        while (open && !stop_ && SendAll(fd, read.data(), read.size()) && ReceiveAll(fd, kNbdReplySize + 512)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      close(fd);
    }
  }

  const std::vector<uint8_t> open_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::vector<std::thread> threads_;
};

// A hang guard for the client's reads, restored at the end.
class ReadTimeout {
 public:
  explicit ReadTimeout(uint32_t seconds) { NBD_SetReadTimeout(seconds); }
  ~ReadTimeout() { NBD_SetReadTimeout(600); }
};

// Peers that trickle their first request a byte at a time hold no slot:
// the server closes each once its request is not whole within the record
// limit, and a newcomer opens and reads the disk.
TEST(RvxSourceSlots, TricklingPeersGiveWayToANewcomer) {
  rvxtest::TempDir dir;
  constexpr size_t kSize = 2 * 1024 * 1024;
  std::string image = WriteImage(dir, "src.img", kSize);
  const std::string log = dir.File("server.log");
  SourceProcess server({"--record-limit", "1", "--allow", "127.0.0.1", "--allow", "127.0.0.2", image}, 0, log);
  HostilePeers trickle(server.port(), image, HostilePeers::kTrickle);
  ASSERT_TRUE(trickle.AllStarted());
  ReadTimeout guard(20);
  RemoteDisk disk(image, server.port());
  ASSERT_EQ(disk.Open(), NBD_ERR_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_EQ(disk.ReadAll(&got), NBD_ERR_SUCCESS);
  EXPECT_TRUE(got == Pattern(kSize));
  EXPECT_TRUE(LogShows(log, "closed the connection from 127.0.0.2 (a request not whole 1 s after its first byte)"));
}

// One newcomer takes back one slot, the one idle longest, not every slot
// idle past the busy-idle limit.
TEST(RvxSourceSlots, ANewcomerTakesBackOneSlotTheLongestIdle) {
  rvxtest::TempDir dir;
  std::string image = WriteImage(dir, "src.img", 1024 * 1024);
  const std::string log = dir.File("server.log");
  SourceProcess server({"--busy-idle-limit", "1", "--allow", "127.0.0.1", "--allow", "127.0.0.2", image}, 0, log);
  Sockets idle;
  idle.fds.push_back(ConnectFrom(server.port(), "127.0.0.2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 1; i < 16; i++) idle.fds.push_back(ConnectFrom(server.port(), "127.0.0.2"));
  // Every one idle past the limit when the newcomer comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ReadTimeout guard(20);
  RemoteDisk disk(image, server.port());
  ASSERT_EQ(disk.Open(), NBD_ERR_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_EQ(disk.ReadAll(&got), NBD_ERR_SUCCESS);
  char byte;
  EXPECT_EQ(recv(idle.fds[0], &byte, 1, 0), 0) << "the longest idle is closed";
  std::vector<pollfd> others;
  for (size_t i = 1; i < idle.fds.size(); i++) others.push_back({idle.fds[i], POLLIN, 0});
  EXPECT_EQ(poll(others.data(), others.size(), 500), 0) << "the others are left alone";
  std::string text = rvxtest::TempDir::Read(log);
  size_t closes = 0;
  for (size_t at = 0; (at = text.find("while others wait", at)) != std::string::npos; at++) closes++;
  EXPECT_EQ(closes, 1u) << text;
}

// The converting host's connection, idle between two reads while another
// client keeps every other slot busy and peers trickle and wait around it,
// keeps its slot: the host's next read is answered on it at once.
TEST(RvxSourceSlots, TheHostsIdleConnectionOutlastsHostilePeers) {
  rvxtest::TempDir dir;
  constexpr size_t kSize = 1024 * 1024;
  std::string image = WriteImage(dir, "src.img", kSize);
  const std::string log = dir.File("server.log");
  SourceProcess server({"--busy-idle-limit", "1", "--allow", "127.0.0.1", "--allow", "127.0.0.2", image}, 0, log);
  RemoteDisk disk(image, server.port());
  ASSERT_EQ(disk.Open(), NBD_ERR_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_EQ(disk.ReadAll(&got), NBD_ERR_SUCCESS);
  // Those that never open a disk come first and give their slots to the
  // busy ones one by one, around the host.
  HostilePeers waiting(server.port(), image, HostilePeers::kWaiting);
  HostilePeers trickle(server.port(), image, HostilePeers::kTrickle);
  HostilePeers busy(server.port(), image, HostilePeers::kBusy);
  ASSERT_TRUE(waiting.AllStarted() && trickle.AllStarted() && busy.AllStarted());
  // The host idle well past the busy-idle limit while newcomers wait.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ReadTimeout guard(10);
  NoPauses noPauses;
  rvxtest::LogCapture clientLog;
  ASSERT_EQ(disk.ReadAll(&got), NBD_ERR_SUCCESS);
  EXPECT_TRUE(got == Pattern(kSize));
  EXPECT_FALSE(clientLog.Contains("connecting again"));
  EXPECT_EQ(rvxtest::TempDir::Read(log).find("closed the connection from 127.0.0.1"), std::string::npos);
}

// A connection served on one end of a socket pair, in this process; the
// end of serving shows as the end of the stream.
class ServedPair {
 public:
  ServedPair(const std::vector<SourceDisk> &disks, SourceOptions options) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    thread_ = std::thread([this, &disks, options] {
      Source_ServeConnection(fds_[1], disks, options);
      shutdown(fds_[1], SHUT_RDWR);
    });
  }
  ~ServedPair() {
    shutdown(fds_[0], SHUT_RDWR);
    thread_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  bool Send(const std::vector<uint8_t> &bytes) {
    return send(fds_[0], bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Up to size bytes, fewer when the server stops (*ended) or sends
  // nothing more; the bound only guards against a hang.
  std::vector<uint8_t> Receive(size_t size, bool *ended = nullptr) {
    std::vector<uint8_t> out(size);
    size_t got = 0;
    if (ended != nullptr) *ended = false;
    while (got < size) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) break;
      ssize_t n = recv(fds_[0], out.data() + got, size - got, 0);
      if (n <= 0) {
        if (ended != nullptr) *ended = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

// Every whole request received is answered before the server waits for
// more: a read is not held back by the start of the next record behind it.
// A request that does not arrive whole within the record limit of its
// first byte ends the connection.
TEST(RvxSource, AnswersWhatIsWholeAndEndsRequestsThatTrickle) {
  rvxtest::TempDir dir;
  std::string image = WriteImage(dir, "src.img", 8192);
  std::vector<SourceDisk> disks;
  std::string error;
  ASSERT_TRUE(Source_PrepareDisks({image}, &disks, &error));
  const std::vector<uint8_t> open = Open(image), want = Pattern(8192);
  {
    SourceOptions options;
    options.recordSeconds = 600;
    ServedPair pair(disks, options);
    std::vector<uint8_t> partOfOpen(open.begin(), open.begin() + 100);
    ASSERT_TRUE(pair.Send(Cat({open, Request(2, 512, 512), partOfOpen})));
    std::vector<uint8_t> got = pair.Receive(kNbdOpenReplySize + kNbdReplySize + 512);
    ASSERT_EQ(got.size(), kNbdOpenReplySize + kNbdReplySize + 512) << "the read's reply waits";
    EXPECT_TRUE(std::equal(got.end() - 512, got.end(), want.begin() + 512));
    ASSERT_TRUE(pair.Send(std::vector<uint8_t>(open.begin() + 100, open.end())));
    EXPECT_EQ(pair.Receive(kNbdOpenReplySize).size(), kNbdOpenReplySize);
  }
  // Write data and a request's head alike: the record limit counts from
  // the first byte, bytes arriving meanwhile change nothing.
  const std::vector<uint8_t> write = Cat({Request(3, 0, 512), std::vector<uint8_t>(512, 0xEE)});
  for (const std::vector<uint8_t> &record : {open, write}) {
    SourceOptions options;
    options.recordSeconds = 1;
    ServedPair pair(disks, options);
    // Sent until the server ends the connection (or 3 s, well past it).
    for (size_t i = 0; i < 20; i++) {
      const auto at = record.begin() + static_cast<long>(i);
      if (!pair.Send(std::vector<uint8_t>(at, at + 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    bool ended = false;
    EXPECT_TRUE(pair.Receive(1, &ended).empty());
    EXPECT_TRUE(ended) << "the connection ends";
  }
}

}  // namespace
