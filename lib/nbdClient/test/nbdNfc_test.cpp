// Remote disks over NFC (tazo-nfc:// and ha-nfc:// names): a fake
// authorization service logs in, accepts the NFC service's command and then
// plays an NFC file server over a memory disk. Opened through
// NBD_ClientOpen and through DiskLib_Open, read and written end to end;
// hostile replies fail cleanly and the password never reaches the log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/connect/cnx.h"
#include "lib/connect/test/fakeAuthd.h"
#include "lib/disklib/diskLib.h"
#include "lib/nbdClient/nbdClient.h"
#include "lib/nbdClient/nbdClientInt.h"
#include "lib/nbdClient/test/nbdClientTestUtil.h"
#include "lib/nfclib/nfcLib.h"
#include "lib/nfclib/nfcMessage.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

using authdtest::Peer;
using authdtest::Script;
using authdtest::Service;
using nbdtest::Pattern;

constexpr char kPassword[] = "Pa55/w0rd?x";
constexpr uint64_t kBacking = 1 << 20;  // the bytes the fake really keeps

std::string Bytes(const NfcMessageBytes &m) { return std::string(m.begin(), m.end()); }

// The NFC file server behind the fake service. A disk of 1 GiB with
// geometry 1024/64/32 is announced; the first kBacking bytes are kept.
struct NfcDisk {
  enum class Hook { kServe, kHandled, kHangUp };
  std::mutex mu;
  std::vector<uint8_t> bytes = Pattern(kBacking, 3);
  NfcMsgDiskOpenReply geometry{uint64_t{1} << 30, 512, 1024, 64, 32};
  std::vector<std::string> opened;
  std::vector<uint32_t> openFlags;
  std::vector<NfcMsgDiskIo> ios;
  int closes = 0;
  bool goodbye = false;
  // Sees each request first (write data already read); may answer it
  // itself or hang up.
  std::function<Hook(const NfcMessage &, Peer &)> hook;

  std::vector<uint8_t> Disk() {
    std::lock_guard<std::mutex> lock(mu);
    return bytes;
  }

  void Serve(Peer &p) {
    for (;;) {
      std::string raw = p.Receive(kNfcMessageSize);
      NfcMessage m{};
      if (raw.size() != kNfcMessageSize ||
          !NfcMsg_Decode({reinterpret_cast<const uint8_t *>(raw.data()), raw.size()}, &m)) {
        return;
      }
      std::string data;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (m.type == NFC_MSG_DISK_OPEN) {
          std::string name = p.Receive(m.diskOpen.nameLength);
          opened.push_back(name.substr(0, name.find('\0')));
          openFlags.push_back(m.diskOpen.flags);
        } else if (m.type == NFC_MSG_DISK_IO) {
          ios.push_back(m.diskIo);
          if (m.diskIo.write) data = p.Receive(m.diskIo.length);
        } else if (m.type == NFC_MSG_CLOSE) {
          closes++;
        } else if (m.type == NFC_MSG_SESSION_END) {
          goodbye = true;
          return;
        }
      }
      if (hook) {
        Hook h = hook(m, p);
        if (h == Hook::kHangUp) return;
        if (h == Hook::kHandled) continue;
      }
      Answer(p, m, data);
    }
  }

  void Answer(Peer &p, const NfcMessage &m, const std::string &data) {
    std::lock_guard<std::mutex> lock(mu);
    switch (m.type) {
      case NFC_MSG_DISK_OPEN: p.Send(Bytes(NfcMsg_EncodeDiskOpenReply(geometry))); break;
      case NFC_MSG_CLOSE: p.Send(Bytes(NfcMsg_EncodeBare(NFC_MSG_CLOSE))); break;
      case NFC_MSG_DISK_IO: {
        const NfcMsgDiskIo &io = m.diskIo;
        if (io.offset > kBacking || io.length > kBacking - io.offset) {
          std::string text = "beyond the kept bytes";
          p.Send(Bytes(NfcMsg_EncodeError({2, 0x1900, static_cast<uint32_t>(text.size())})) +
                 text);
          break;
        }
        std::string reply = Bytes(NfcMsg_EncodeBare(NFC_MSG_DISK_IO));
        if (io.write) {
          memcpy(bytes.data() + io.offset, data.data(), data.size());
        } else {
          reply.append(reinterpret_cast<const char *>(bytes.data() + io.offset), io.length);
        }
        p.Send(reply);
        break;
      }
      default: break;
    }
  }
};

// Logs in, answers the NFC service's command, then serves disk.
Script NfcHost(NfcDisk *disk) {
  return [disk](Peer &p) {
    p.Send(authdtest::kGreeting);
    p.ReadLine();
    p.Send("331 Password needed\r\n");
    p.ReadLine();
    p.Send("230 Logged in\r\n");
    std::string command = p.ReadLine();
    p.Send("200 Connect " + command.substr(command.find(' ') + 1) + "\r\n");
    disk->Serve(p);
  };
}

class NbdNfcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug lines on, so that every NFC line is checked for the password.
    NfcLib_Init(3, -1, -1, 5000, -1, nullptr, false);
    Cnx_SetAllowPlainLogin(true);  // the fake service offers no TLS
    Cnx_SetWaitTimeoutsForTest(5000, 5000);
  }
  void TearDown() override {
    Cnx_SetAllowPlainLogin(false);
    Cnx_SetWaitTimeoutsForTest(0, 0);
    NfcLib_ResetSettingsForTest();
  }
  static std::string Name(const char *scheme, int port, const char *path = "[ds1] vm/vm.vmdk") {
    return std::string(scheme) + path + "@127.0.0.1:" + std::to_string(port) + "?root/" +
           kPassword;
  }
  void ExpectNoPassword() {
    for (const std::string &line : log_.Texts()) {
      EXPECT_EQ(line.find("w0rd"), std::string::npos) << line;
    }
  }

  rvxtest::LogCapture log_;
  NfcDisk disk_;
};

struct SchemeCase {
  const char *scheme;
  const char *command;  // what the service is asked for
};
constexpr SchemeCase kSchemes[] = {{"tazo-nfc://", "CONNECT_TAZO tazo-nfc"},
                                   {"HA-NFC://", "GLOBAL ha-nfc"}};

// Opens the disk of this name; the context is closed at the end unless the
// test closed it.
struct Opened {
  NbdError Open(const std::string &name, uint32_t overlayFlags = 0, uint32_t openFlags = 0) {
    return NBD_ClientOpen(name.c_str(), overlayFlags, openFlags, &c, &info, &dle);
  }
  NbdError Read(uint64_t sector, void *buffer, uint32_t length) {
    IOVEntry e{buffer, length};
    return NBD_ReadV(c, sector, &e, 1, &dle);
  }
  NbdError Write(uint64_t sector, const void *data, uint32_t length) {
    IOVEntry e{const_cast<void *>(data), length};
    return NBD_WriteV(c, sector, &e, 1, &dle);
  }
  NbdError Close() {
    NbdError r = NBD_Close(c, &dle);
    c = nullptr;
    return r;
  }
  ~Opened() {
    if (c != nullptr) Close();
  }
  NBD_Context *c = nullptr;
  NbdDiskInfo info{};
  DiskLibError dle = 0;
};

TEST_F(NbdNfcTest, EachSchemeOpensReadsWritesAndClosesOverItsService) {
  for (const SchemeCase &s : kSchemes) {
    SCOPED_TRACE(s.scheme);
    NfcDisk disk;
    std::vector<std::string> lines;
    {
      Service service({NfcHost(&disk)});
      Opened o;
      ASSERT_EQ(o.Open(Name(s.scheme, service.port()), 0, 0x14), NBD_ERR_SUCCESS);
      EXPECT_EQ(o.info.size, uint64_t{1} << 30);
      EXPECT_EQ(o.info.sectorSize, 512u);
      EXPECT_EQ(o.info.capacity, 2097152u);
      EXPECT_EQ(o.info.cylinders, 1024u);
      EXPECT_EQ(o.info.heads, 64u);
      EXPECT_EQ(o.info.sectors, 32u);

      // Two entries: the second starts where the first ended; one request
      // each, whatever its length.
      std::vector<uint8_t> a(12 * 1024), b(1024);
      IOVEntry reads[] = {{a.data(), 12 * 1024}, {b.data(), 1024}};
      ASSERT_EQ(NBD_ReadV(o.c, 4, reads, 2, &o.dle), NBD_ERR_SUCCESS);
      std::vector<uint8_t> before = disk.Disk();
      EXPECT_EQ(0, memcmp(a.data(), before.data() + 4 * 512, a.size()));
      EXPECT_EQ(0, memcmp(b.data(), before.data() + 28 * 512, b.size()));

      std::vector<uint8_t> data = Pattern(3 * 512, 99);
      ASSERT_EQ(o.Write(40, data.data(), 3 * 512), NBD_ERR_SUCCESS);
      // A write over NFC is answered before the call returns.
      EXPECT_EQ(0, memcmp(disk.Disk().data() + 40 * 512, data.data(), data.size()));
      EXPECT_EQ(o.Close(), NBD_ERR_SUCCESS);
      lines = service.Lines();
    }
    ASSERT_EQ(disk.ios.size(), 3u);
    EXPECT_EQ(disk.ios[0].offset, 4u * 512);
    EXPECT_EQ(disk.ios[0].length, 12u * 1024);
    EXPECT_EQ(disk.ios[0].write, 0);
    EXPECT_EQ(disk.ios[1].offset, 28u * 512);
    EXPECT_EQ(disk.ios[2].offset, 40u * 512);
    EXPECT_EQ(disk.ios[2].write, 1);
    EXPECT_EQ(disk.opened, std::vector<std::string>{"[ds1] vm/vm.vmdk"});
    EXPECT_EQ(disk.openFlags, std::vector<uint32_t>{0x14});
    EXPECT_EQ(disk.closes, 1);
    EXPECT_TRUE(disk.goodbye);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "USER root");
    EXPECT_EQ(lines[2], s.command);
  }
  EXPECT_TRUE(log_.Contains("attempting to create connection to tazo-nfc://[ds1] vm/vm.vmdk@"));
  ExpectNoPassword();
}

TEST_F(NbdNfcTest, DiskLibOpensEachSchemeAsARemoteDisk) {
  ASSERT_TRUE(DiskLib_Init());
  for (const SchemeCase &s : kSchemes) {
    SCOPED_TRACE(s.scheme);
    NfcDisk disk;
    {
      // The library may open the name more than once.
      Service service({NfcHost(&disk), NfcHost(&disk), NfcHost(&disk)});
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(Name(s.scheme, service.port()).c_str(), 0, nullptr, &h),
                DISKLIB_SUCCESS);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
      EXPECT_EQ(info->capacity, 2097152u);
      DiskLib_FreeInfo(info);
      std::vector<uint8_t> data = Pattern(30 * 512, 77);
      ASSERT_EQ(DiskLib_Write(h, 100, 30, data.data(), nullptr, nullptr), DISKLIB_SUCCESS);
      std::vector<uint8_t> back(40 * 512);
      ASSERT_EQ(DiskLib_Read(h, 95, 40, back.data(), nullptr, nullptr), DISKLIB_SUCCESS);
      std::vector<uint8_t> now = disk.Disk();
      EXPECT_EQ(0, memcmp(back.data(), now.data() + 95 * 512, back.size()));
      EXPECT_EQ(0, memcmp(now.data() + 100 * 512, data.data(), data.size()));
      EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
    }
    // Every open the library made was closed.
    EXPECT_EQ(static_cast<size_t>(disk.closes), disk.opened.size());
    EXPECT_TRUE(disk.goodbye);
  }
  DiskLib_Exit();
  ExpectNoPassword();
}

// Beyond the bytes it keeps, the server answers with a disk library error,
// which reaches the library's caller as the client's code. Disabled: the
// data cache logs the disk name, password and all, when a page read fails
// ("DISKLIB-CACHE :'%s' page read failed"); enable once it logs the name
// without credentials.
TEST_F(NbdNfcTest, AServerErrorReachesTheLibraryWithoutThePassword) {
  ASSERT_TRUE(DiskLib_Init());
  NfcDisk disk;
  {
    Service service({NfcHost(&disk), NfcHost(&disk), NfcHost(&disk)});
    DiskLibHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(Name("tazo-nfc://", service.port()).c_str(), 0, nullptr, &h),
              DISKLIB_SUCCESS);
    std::vector<uint8_t> back(512);
    EXPECT_EQ(DiskLib_Read(h, kBacking / 512, 1, back.data(), nullptr, nullptr),
              DiskLib_MakeError(DISKLIB_NBD, NBD_ERR_DISKLIB));
    EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  }
  DiskLib_Exit();
  ExpectNoPassword();
}

// ------------------------------------------------------------ hostile hosts

std::string ErrorReply(uint32_t kind, uint32_t code, const std::string &text,
                       uint32_t announced) {
  return Bytes(NfcMsg_EncodeError({kind, code, announced})) + text;
}

// Each case answers the first read of sector 8 its own way; the client must
// fail that read with the case's code, and afterwards either keep working
// (the server answered with a whole error message) or refuse the session
// (the stream no longer lines up with the requests).
TEST_F(NbdNfcTest, HostileReadRepliesFailCleanly) {
  struct Case {
    const char *what;
    std::string reply;     // sent instead of the real answer
    bool hangUp;           // then the server goes
    NbdError expected;
    DiskLibError expectedDle;
    bool stillUsable;
  };
  const std::string open = Bytes(NfcMsg_EncodeDiskOpenReply({1 << 20, 512, 1, 1, 1}));
  const std::string ioReply = Bytes(NfcMsg_EncodeBare(NFC_MSG_DISK_IO));
  const Case cases[] = {
      {"disk library error", ErrorReply(2, 0x1900, "no such sector", 14), false,
       NBD_ERR_DISKLIB, 0x1900, true},
      {"NFC file error", ErrorReply(1, NFC_FILE_ERROR, "gone", 4), false, NBD_ERR_GENERIC, 0,
       true},
      {"NFC error that reads as success", ErrorReply(1, 0, "", 0), false, NBD_ERR_GENERIC, 0,
       false},
      {"NFC error of no known code", ErrorReply(1, 77, "", 0), false, NBD_ERR_GENERIC, 0, false},
      {"server's network error", ErrorReply(1, NFC_NETWORK_ERROR, "net", 3), false,
       NBD_ERR_NETWORK_CONNECT, 0, false},
      {"error text too long to believe", ErrorReply(2, 5, "", 0x80000000u), false,
       NBD_ERR_GENERIC, 0, false},
      {"an open reply to a read", open, false, NBD_ERR_GENERIC, 0, false},
      // Data that looks like another reply must not be read as the next
      // answer.
      {"an open reply and then an io reply with data",
       open + ioReply + std::string(512, 'X'), false, NBD_ERR_GENERIC, 0, false},
      {"half the data, then nothing", ioReply + std::string(256, 'h'), true, NBD_ERR_GENERIC, 0,
       false},
      {"half a message, then nothing", ioReply.substr(0, 100), true, NBD_ERR_GENERIC, 0, false},
      {"nothing at all", "", true, NBD_ERR_GENERIC, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NfcDisk disk;
    bool answered = false;
    disk.hook = [&](const NfcMessage &m, Peer &p) {
      if (m.type != NFC_MSG_DISK_IO || m.diskIo.offset != 8 * 512 || answered) {
        return NfcDisk::Hook::kServe;
      }
      answered = true;
      p.Send(c.reply);
      return c.hangUp ? NfcDisk::Hook::kHangUp : NfcDisk::Hook::kHandled;
    };
    Service service({NfcHost(&disk)});
    Opened o;
    ASSERT_EQ(o.Open(Name("ha-nfc://", service.port())), NBD_ERR_SUCCESS);
    std::vector<uint8_t> got(512, 0);
    NbdError r = o.Read(8, got.data(), 512);
    if (c.expected == NBD_ERR_GENERIC && c.hangUp) {
      // The end of the stream or a short message: the network's or the
      // session's failure, never success.
      EXPECT_TRUE(r == NBD_ERR_GENERIC || r == NBD_ERR_NETWORK_CONNECT) << r;
    } else {
      EXPECT_EQ(r, c.expected);
    }
    EXPECT_EQ(o.dle, c.expectedDle);
    std::vector<uint8_t> again(512, 0);
    if (c.stillUsable) {
      ASSERT_EQ(o.Read(8, again.data(), 512), NBD_ERR_SUCCESS);
      EXPECT_EQ(0, memcmp(again.data(), disk.Disk().data() + 8 * 512, 512));
    } else {
      EXPECT_EQ(o.Read(8, again.data(), 512), NBD_ERR_LOST_CONNECTION);
      EXPECT_EQ(o.Write(8, again.data(), 512), NBD_ERR_LOST_CONNECTION);
    }
    EXPECT_EQ(o.Close(), NBD_ERR_SUCCESS);
  }
  ExpectNoPassword();
}

TEST_F(NbdNfcTest, HostileOpenRepliesLeaveNoContext) {
  struct Case {
    const char *what;
    std::string reply;
    NbdError expected;
    DiskLibError expectedDle;
  };
  const Case cases[] = {
      // The capacity is counted in the server's sectors.
      {"no sector size", Bytes(NfcMsg_EncodeDiskOpenReply({1 << 20, 0, 1, 1, 1})),
       NBD_ERR_GENERIC, 0},
      {"disk library error", ErrorReply(2, 7, "not found", 9), NBD_ERR_DISKLIB, 7},
      {"NFC file error", ErrorReply(1, NFC_FILE_ERROR, "", 0), NBD_ERR_GENERIC, 0},
      {"a close reply", Bytes(NfcMsg_EncodeBare(NFC_MSG_CLOSE)), NBD_ERR_GENERIC, 0},
      {"nothing", "", NBD_ERR_GENERIC, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NfcDisk disk;
    disk.hook = [&](const NfcMessage &m, Peer &p) {
      if (m.type != NFC_MSG_DISK_OPEN) return NfcDisk::Hook::kServe;
      p.Send(c.reply);
      return c.reply.empty() ? NfcDisk::Hook::kHangUp : NfcDisk::Hook::kHandled;
    };
    Service service({NfcHost(&disk)});
    Opened o;
    o.c = reinterpret_cast<NBD_Context *>(1);
    NbdError r = o.Open(Name("tazo-nfc://", service.port()));
    if (c.reply.empty()) {
      EXPECT_TRUE(r == NBD_ERR_GENERIC || r == NBD_ERR_NETWORK_CONNECT) << r;
    } else {
      EXPECT_EQ(r, c.expected);
    }
    EXPECT_EQ(o.dle, c.expectedDle);
    EXPECT_EQ(o.c, nullptr);
  }
  ExpectNoPassword();
}

TEST_F(NbdNfcTest, ARefusedLoginFailsTheOpenWithoutShowingThePassword) {
  Script refuse = [](Peer &p) {
    p.Send(authdtest::kGreeting);
    p.ReadLine();
    p.Send("331 Password needed\r\n");
    p.ReadLine();
    p.Send("530 Login incorrect\r\n");
  };
  Service service({refuse});
  Opened o;
  EXPECT_EQ(o.Open(Name("tazo-nfc://", service.port())), NBD_ERR_NETWORK_CONNECT);
  EXPECT_EQ(o.c, nullptr);
  EXPECT_TRUE(log_.Contains("NBD_ClientOpen: Couldn't connect to 127.0.0.1:" +
                            std::to_string(service.port())));
  ExpectNoPassword();
}

// The write overlay keeps writes local over NFC as well; closing the disk
// removes its overlay file.
TEST_F(NbdNfcTest, TheOverlayFileGoesWithTheDisk) {
  rvxtest::TempDir dir;
  NfcDisk disk;
  {
    NbdSetOverlayFoldersForTest({dir.path()});
    rvxtest::AtScopeEnd defaultFolders([] { NbdSetOverlayFoldersForTest({}); });
    Service service({NfcHost(&disk)});
    Opened o;
    ASSERT_EQ(o.Open(Name("ha-nfc://", service.port()), NBD_OVERLAY_ON | NBD_OVERLAY_FILE),
              NBD_ERR_SUCCESS);
    std::vector<uint8_t> data = Pattern(2 * 512, 50);
    ASSERT_EQ(o.Write(10, data.data(), 2 * 512), NBD_ERR_SUCCESS);
    std::vector<uint8_t> back(4 * 512);
    ASSERT_EQ(o.Read(9, back.data(), 4 * 512), NBD_ERR_SUCCESS);
    EXPECT_EQ(0, memcmp(back.data() + 512, data.data(), data.size()));
    EXPECT_EQ(0, memcmp(back.data(), disk.Disk().data() + 9 * 512, 512));
    EXPECT_EQ(o.Close(), NBD_ERR_SUCCESS);
  }
  for (const NfcMsgDiskIo &io : disk.ios) EXPECT_EQ(io.write, 0);
  EXPECT_EQ(disk.closes, 1);
  DIR *d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) left.push_back(e->d_name);
  }
  closedir(d);
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
