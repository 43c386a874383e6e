// NFC sessions made through a fake authorization service: the service
// command each NFC service asks for, the session's state, and a disk opened
// over the handed-over socket by the fake NFC server behind the service.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "lib/connect/cnx.h"
#include "lib/connect/test/fakeAuthd.h"
#include "lib/nfclib/nfcLib.h"
#include "lib/nfclib/nfcMessage.h"
#include "test/support/logcapture.h"

namespace {

using authdtest::kGreeting;
using authdtest::Peer;
using authdtest::Script;
using authdtest::Service;

// Logs in, accepts the service command, then serves one disk open.
Script NfcHost(std::string *received) {
  // The script plays the server's side in a fixed order: greeting, two login lines answered with
  // 331 and then 230, then the service command line, and only after that the NFC traffic on the
  // same socket.
  return [received](Peer &p) {
    p.Send(kGreeting);
    p.ReadLine();
    p.Send("331 Password needed\r\n");
    p.ReadLine();
    p.Send("230 Logged in\r\n");
    std::string command = p.ReadLine();
    // Everything after the first space is echoed back, so "GLOBAL ha-nfc" gets "200 Connect
    // ha-nfc"; a command with no space would echo whole, since npos + 1 wraps to 0.
    p.Send("200 Connect " + command.substr(command.find(' ') + 1) + "\r\n");
    *received = p.Receive(kNfcMessageSize + 7);  // the open message and "d.vmdk\0"
    // The first field, 1 << 20, is the capacity the test checks after the open.
    NfcMessageBytes reply = NfcMsg_EncodeDiskOpenReply({1 << 20, 512, 2, 16, 63});
    p.Send(std::string(reply.begin(), reply.end()));
    *received += p.Receive(kNfcMessageSize);  // the goodbye
  };
}

class NfcAuthdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NfcLib_Init(3, -1, -1, 5000, -1, nullptr, false);
    Cnx_SetAllowPlainLogin(true);  // the fake service offers no TLS
  }
  void TearDown() override {
    // Plain login is switched back off so tests that follow do not inherit it.
    Cnx_SetAllowPlainLogin(false);
    // The settings from NfcLib_Init in SetUp are reset here so each test starts from the same
    // state.
    NfcLib_ResetSettingsForTest();
  }
};

TEST_F(NfcAuthdTest, EachServiceGetsItsCommandAndASessionThatOpensDisks) {
  struct Case {
    int32_t service;
    const char *command;
  };
  // Each case pairs a service with the exact command line the fake service must receive after the
  // two login lines.
  const Case cases[] = {{NFC_SERVICE_AGENT, "CONNECT_TAZO tazo-nfc"},
                        {NFC_SERVICE_GLOBAL, "GLOBAL ha-nfc"}};
  for (const Case &c : cases) {
    std::string received;
    // The capture covers connect, disk open and close, so the password check at the end covers all
    // of them.
    rvxtest::LogCapture log;
    {
      // The service is destroyed when this scope ends, before received is compared below.
      Service service({NfcHost(&received)});
      NfcSession *session = nullptr;
      CnxConnection *connection = nullptr;
      char *error = nullptr;
      ASSERT_TRUE(NfcNewAuthdConnection("127.0.0.1", "root", "Pa55-w0rd!", c.service,
                                        service.port(), &session, &connection, &error))
          << (error != nullptr ? error : "");
      EXPECT_EQ(session->state, NFC_SESSION_AUTHD);
      EXPECT_EQ(session->magic, kNfcSessionMagic);
      EXPECT_EQ(session->connected, 1);

      NfcMsgDiskOpenReply reply{};
      uint32_t diskError = 0;
      EXPECT_EQ(NfcFssrvr_DiskOpen(session, "d.vmdk", 4, &reply, &diskError), NFC_SUCCESS);
      EXPECT_EQ(reply.capacity, 1u << 20);
      // Closing the session sends the goodbye that the script reads last, and it comes before the
      // connection is freed.
      NfcSessionClose(session);
      Cnx_FreeConnection(connection);
      // Index 2 is the third line the service read: two login lines, then the service command.
      ASSERT_GE(service.Lines().size(), 3u);
      EXPECT_EQ(service.Lines()[2], c.command);
    }
    // The 7 is the length of "d.vmdk" with its NUL, and the 4 is the flags value passed to
    // NfcFssrvr_DiskOpen.
    NfcMessageBytes open = NfcMsg_EncodeDiskOpen({7, 4});
    NfcMessageBytes end = NfcMsg_EncodeBare(NFC_MSG_SESSION_END);
    EXPECT_EQ(received, std::string(open.begin(), open.end()) + std::string("d.vmdk", 7) +
                            std::string(end.begin(), end.end()));
    EXPECT_FALSE(log.Contains("Pa55-w0rd!"));
  }
}

TEST_F(NfcAuthdTest, ARefusedServiceGivesTheConnectionsText) {
  Script refuse = [](Peer &p) {
    p.Send(kGreeting);
    p.ReadLine();
    p.Send("331 Password needed\r\n");
    p.ReadLine();
    // The login is refused, so no service command and no NFC traffic ever follow.
    p.Send("530 Login incorrect\r\n");
  };
  Service service({refuse});
  rvxtest::LogCapture log;
  NfcSession *session = nullptr;
  CnxConnection *connection = nullptr;
  char *error = nullptr;
  EXPECT_FALSE(NfcNewAuthdConnection("127.0.0.1", "root", "Pa55-w0rd!", NFC_SERVICE_GLOBAL,
                                     service.port(), &session, &connection, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error), "");
  // The text handed back to the caller must be the same text the connection logged.
  EXPECT_TRUE(log.Contains(std::string("NfcNewAuthdConnectionEx: Failed to connect to peer. "
                                       "Error: ") + error));
  EXPECT_FALSE(log.Contains("Pa55-w0rd!"));
  // The error string belongs to the caller and is released with free.
  free(error);
}

}  // namespace
