// No remote disk name's password reaches the log: every form of name (the
// four schemes in any case, with and without a port, passwords holding
// blanks, quotes, '?', '%' and line ends) goes through every module that
// logs names, and no captured line holds any part of the password.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/nbdClient/nbdClient.h"
#include "lib/nfclib/nfcLib.h"
#include "lib/log/log.h"
#include "lib/user/msg.h"
#include "os/sockio.h"
#include "test/support/logcapture.h"

namespace {

// Both ends of every password, so that neither its start nor its tail shows.
constexpr char kHead[] = "Qz7head";
constexpr char kTail[] = "tail9Kx";

std::vector<std::string> Names() {
  const std::string passwords[] = {
      std::string(kHead) + kTail,
      std::string(kHead) + " two 'words' \"and\" more " + kTail,
      std::string(kHead) + "?x/y@z:1%s%d" + kTail,
      std::string(kHead) + "\r\nnext line " + kTail,
  };
  const char *schemes[] = {"authd://", "AUTHD://", "tazo-nfc://", "Tazo-NFC://",
                           "ha-nfc://", "HA-NFC://", "blklst://",  "BlkLst://"};
  // Closed loopback ports refuse at once; the names without a port stop at
  // the parse.
  const char *places[] = {"disk1@127.0.0.1:1", "disk1@127.0.0.1", "[ds1] vm/vm.vmdk@127.0.0.1:1",
                          "vm/d?x.vmdk@127.0.0.1:1"};
  std::vector<std::string> names;
  for (const char *scheme : schemes) {
    for (const char *place : places) {
      for (const std::string &password : passwords) {
        names.push_back(std::string(scheme) + place + "?root/" + password);
      }
    }
  }
  return names;
}

struct Logger {
  const char *module;
  std::function<void(const std::string &)> log;
};

void NfcOpenOverClosedPeer(const std::string &name) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE(plat::SockSetNonBlocking(fds[0], true));
  close(fds[1]);
  NfcSession *session = nullptr;
  ASSERT_EQ(NfcNewSession(&session, false, false, fds[0]), NFC_SUCCESS);
  NfcMsgDiskOpenReply reply{};
  uint32_t diskLibError = 0;
  NfcFssrvr_DiskOpen(session, name.c_str(), 0, &reply, &diskLibError);
  session->state = NFC_SESSION_NO_GOODBYE;
  NfcSessionClose(session);
}

const Logger kLoggers[] = {
    {"log", [](const std::string &n) {
       Log_Info("Opening %s\n", n.c_str());
       Log_Warning("'%s' failed\n", n.c_str());
       Log_Write(1, kLogMaskAll, __LINE__, "test", "Cannot open \"%s\": refused.\n", n.c_str());
     }},
    {"user", [](const std::string &n) {
       Msg_Append("Cannot open the disk '%s'.\n", n.c_str());
       Msg_Reset(true);  // logs what was pending
     }},
    {"disklib", [](const std::string &n) {
       DiskLibHandle *h = nullptr;
       if (DiskLib_IsSuccess(DiskLib_Open(n.c_str(), 0, nullptr, &h))) DiskLib_Close(h);
     }},
    {"nbdClient", [](const std::string &n) {
       NBD_Context *c = nullptr;
       NbdDiskInfo info{};
       DiskLibError error = 0;
       if (NBD_ClientOpen(n.c_str(), 0, 0, &c, &info, &error) == NBD_ERR_SUCCESS) {
         NBD_Close(c, &error);
       }
     }},
    {"nfclib", &NfcOpenOverClosedPeer},
};

TEST(RemoteNameLog, NoModuleLogsAPasswordOfAnyNameForm) {
  ASSERT_TRUE(DiskLib_Init());
  NfcLib_Init(3, -1, -1, 2000, -1, nullptr, false);  // NFC debug lines on
  for (const Logger &logger : kLoggers) {
    for (const std::string &name : Names()) {
      rvxtest::LogCapture log;
      logger.log(name);
      for (const std::string &line : log.Texts()) {
        EXPECT_EQ(line.find(kHead), std::string::npos) << logger.module << ": " << line;
        EXPECT_EQ(line.find(kTail), std::string::npos) << logger.module << ": " << line;
      }
    }
  }
  NfcLib_ResetSettingsForTest();
  DiskLib_Exit();
}

}  // namespace
