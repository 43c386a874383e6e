// The authorization-service client against a fake service on a loopback
// port: greeting, TLS, login, connect commands, tickets and what a hostile
// or broken service answers.
#include "lib/connect/cnx.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/connect/test/fakeAuthd.h"
#include "lib/misc/base64.h"
#include "os/error.h"
#include "test/support/logcapture.h"

namespace {

using authdtest::kGreeting;
using authdtest::kTlsGreeting;
using authdtest::Peer;
using authdtest::Script;
using authdtest::Service;

// Turns the heap string from the scrambler into a std::string and frees it. A null result becomes
// "<null>", so a comparison fails visibly instead of crashing.
std::string Scrambled(const char *password) {
  char *s = AuthdProtocol_ObfuscatePassword(password);
  std::string out = s != nullptr ? s : "<null>";
  free(s);
  return out;
}

// Greets in plain text, takes USER/XPAS, answers reply to the service
// command, then says "hello" on the handed-over socket.
Script PlainLogin(const std::string &serviceReply) {
  // The service side of a full login: it reads USER, asks for a password with 331, reads the
  // password line and accepts with 230. It then reads the service command and answers with
  // serviceReply. The trailing "hello" follows that reply on the same socket, so after a
  // successful connect it is the first thing the caller reads; after a failing reply it is never
  // read.
  return [serviceReply](Peer &p) {
    p.Send(kGreeting);
    p.ReadLine();
    p.Send("331 Password needed\r\n");
    p.ReadLine();
    p.Send("230 Logged in\r\n");
    p.ReadLine();
    p.Send(serviceReply);
    p.Send("hello");
  };
}

class CnxTest : public ::testing::Test {
 protected:
  // Built once for the whole suite. The CA certificate is installed into the sandbox so the client
  // trusts the fake services' certificates in the TLS tests.
  static void SetUpTestSuite() {
    pki_ = new ssltest::Pki;
    sandbox_ = new rvxtest::ProductSandbox;
    ASSERT_TRUE(ssltest::InitWithInstallation(*sandbox_, pki_->ca->CertPem(), ""));
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    delete pki_;
  }
  void SetUp() override {
    // Plain login is allowed by default so loopback services without TLS can receive credentials;
    // tests that check the refusal turn it off again.
    Cnx_SetAllowPlainLogin(true);
    Cnx_SetWaitTimeoutsForTest(5000, 5000);
    params_ = Cnx_NewParams();
    cnx_ = Cnx_NewConnection();
  }
  // These settings are process-wide, so each one is put back here. Otherwise a test that shortens
  // timeouts, forbids plain login or changes the scramble key would carry that into the next test.
  void TearDown() override {
    Cnx_FreeConnection(cnx_);
    Cnx_FreeParams(params_);
    Cnx_SetAllowPlainLogin(false);
    Cnx_SetWaitTimeoutsForTest(0, 0);
    Cnx_SetScrambleKey(nullptr);
  }
  // Points the shared params at a service with the fixed user alice and password secret, which
  // later assertions compare against.
  void Target(const Service &s, const char *host = "127.0.0.1", const char *service = "fsserver") {
    Cnx_SetCredentials(params_, host, s.port(), "alice", "secret");
    Cnx_SetGlobalService(params_, service);
  }
  // Waits for the first five bytes on the socket the connection handed over, without taking
  // ownership of it. The zeroed 16-byte buffer keeps the result terminated. If nothing arrives in
  // 100 tries, an empty string comes back and the comparison fails.
  std::string ReadHandedOver() {
    plat::SockHandle s = Cnx_GetSocket(cnx_, false);
    char buf[16] = {};
    for (int i = 0; i < 100; i++) {
      if (plat::SockWait(s, true, 5000) && plat::SockRecv(s, buf, 5) > 0) break;
    }
    return buf;
  }

  static ssltest::Pki *pki_;
  static rvxtest::ProductSandbox *sandbox_;
  CnxParams *params_ = nullptr;
  CnxConnection *cnx_ = nullptr;
};
ssltest::Pki *CnxTest::pki_ = nullptr;
rvxtest::ProductSandbox *CnxTest::sandbox_ = nullptr;

TEST_F(CnxTest, LogsInWithScrambledPasswordAndHandsOverTheSocket) {
  Service s({PlainLogin("200 Connect fsserver\r\n")});
  Target(s);
  rvxtest::LogCapture log;
  ASSERT_TRUE(Cnx_ConnectEx(params_, cnx_)) << Cnx_GetErrorText(cnx_);
  EXPECT_EQ(ReadHandedOver(), "hello");
  EXPECT_STREQ(cnx_->remoteHost, "127.0.0.1");
  EXPECT_EQ(cnx_->displayProtocol, 1);
  auto lines = s.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "USER alice");
  EXPECT_EQ(lines[1], "XPAS " + Scrambled("secret"));
  EXPECT_EQ(lines[2], "GLOBAL fsserver");
  // Neither the plain password nor its scrambled form may appear anywhere in the captured log.
  EXPECT_FALSE(log.Contains("secret"));
  EXPECT_FALSE(log.Contains(Scrambled("secret")));
  // Taken over: the connection no longer closes it.
  plat::SockHandle fd = Cnx_GetSocket(cnx_, true);
  // After the take-over the connection reports no socket, so the test must close fd itself.
  EXPECT_EQ(Cnx_GetSocket(cnx_, false), plat::kInvalidSock);
  close(fd);
}

// A 230 answer straight to USER means already logged in. Only USER and the service command are
// recorded, which makes two lines.
TEST_F(CnxTest, LoggedInByUserReplySendsNoPassword) {
  Service s({[](Peer &p) {
    p.Send(kGreeting);
    p.ReadLine();
    p.Send("230 Welcome\r\n");
    p.ReadLine();
    p.Send("200 Connect ok\r\n");
  }});
  Target(s);
  ASSERT_TRUE(Cnx_Connect(params_, cnx_)) << Cnx_GetErrorText(cnx_);
  auto lines = s.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "GLOBAL fsserver");
}

TEST_F(CnxTest, PlainPasswordWhenScramblingIsOff) {
  Service s({PlainLogin("200 Connect fsserver\r\n")});
  Target(s);
  // With scrambling off, the password goes out in the clear as PASS instead of XPAS.
  params_->scramblePassword = 0;
  ASSERT_TRUE(Cnx_Connect(params_, cnx_)) << Cnx_GetErrorText(cnx_);
  EXPECT_EQ(s.Lines().at(1), "PASS secret");
}

// One failing answer to the service command; kind and text are the error kind and text the
// connection is expected to report.
struct ReplyCase {
  const char *name;
  int32_t serviceKind;
  const char *reply;  // to the service command
  int32_t kind;
  const char *text;
};

TEST_F(CnxTest, ConnectRepliesTable) {
  // Worked cases: a global 200 reply lacking "Connect" still fails. The VM reply "551-Cannot" then
  // "551 start it" comes back as "Cannot\nstart it", with codes stripped and lines joined. Replies
  // 552, 553 and 513 replace the server's words with fixed texts, while 511 keeps "Busy now".
  const ReplyCase cases[] = {
      {"global 200 without Connect", CNX_SERVICE_GLOBAL, "200 OK\r\n", 11, "200 OK"},
      {"global 550", CNX_SERVICE_GLOBAL, "550 No such service\r\n", 4, "550 No such service"},
      {"global 500", CNX_SERVICE_GLOBAL, "500 Refused\r\n", 11, "500 Refused"},
      {"agent 500", CNX_SERVICE_AGENT, "500 Refused\r\n", 6, "500 Refused"},
      {"agent 550", CNX_SERVICE_AGENT, "550 Denied\r\n", 4, "550 Denied"},
      {"vm 551 multi-line, codes removed", CNX_SERVICE_VM, "551-Cannot\r\n551 start it\r\n", 9,
       "Cannot\nstart it"},
      {"vm 552", CNX_SERVICE_VM, "552 x\r\n", 13, "Check to see if it is running in a Local Console."},
      {"vm 553", CNX_SERVICE_VM, "553 x\r\n", 9, "Virtual machine config file does not exist."},
      {"vm 513", CNX_SERVICE_VM, "513 x\r\n", 6, "Error creating ticket."},
      {"vm 511", CNX_SERVICE_VM, "511 Busy now\r\n", 11, "Busy now"},
      {"vm 630 malformed ticket", CNX_SERVICE_VM, "630 Ticket abc\r\n", 11, "630 Ticket abc"},
      {"proxy 201", CNX_SERVICE_PROXY, "201 what\r\n", 11, "201 what"},
  };
  // Each case gets its own service, params and connection, so no error or socket carries over.
  // serviceText and vmConfigPath are set for every kind so any command can be built. The same
  // reply can map to different kinds: "500 Refused" gives 11 for a global service but 6 for an
  // agent.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Service s({PlainLogin(c.reply)});
    CnxParams *p = Cnx_NewParams();
    CnxConnection *cnx = Cnx_NewConnection();
    Cnx_SetCredentials(p, "127.0.0.1", s.port(), "alice", "secret");
    p->serviceKind = c.serviceKind;
    p->serviceText = strdup("svc");
    p->vmConfigPath = strdup("/vm/a.cfg");
    EXPECT_FALSE(Cnx_Connect(p, cnx));
    char *text = nullptr;
    EXPECT_EQ(Cnx_GetError(cnx, &text), c.kind);
    EXPECT_STREQ(text, c.text);
    // A refused service command must leave no working socket behind.
    EXPECT_EQ(cnx->workingSocket, plat::kInvalidSock);
    free(text);
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
  }
}

// Covers the answer to the password. 530 gets a fixed login message, while another refusal such as
// 421 is reported with the server's own line.
TEST_F(CnxTest, LoginFailures) {
  struct {
    const char *passwordReply;
    int32_t kind;
    const char *text;
  } cases[] = {
      {"530 Login incorrect\r\n", 4, "Login (username/password) incorrect"},
      {"421 Go away\r\n", 11, "421 Go away"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.passwordReply);
    std::string reply = c.passwordReply;
    Service s({[reply](Peer &p) {
      p.Send(kGreeting);
      p.ReadLine();
      p.Send("331 Password\r\n");
      p.ReadLine();
      p.Send(reply);
      // Holding the socket open until the client closes means the client acts on the reply rather
      // than on an end of file.
      p.WaitClose();
    }});
    // A fresh connection per case keeps the previous case's error from being read. params_ is
    // reused because only the port changes.
    Cnx_FreeConnection(cnx_);
    cnx_ = Cnx_NewConnection();
    Target(s);
    EXPECT_FALSE(Cnx_Connect(params_, cnx_));
    EXPECT_EQ(cnx_->errorKind, c.kind);
    EXPECT_STREQ(Cnx_GetErrorText(cnx_), c.text);
    EXPECT_EQ(s.Lines().size(), 2u);  // no service command after a failed login
  }
}

struct HostileCase {
  const char *name;
  std::string bytes;  // what the service sends instead of the USER reply
  bool hangUp;
  int32_t kind;
  const char *textStart;
};

TEST_F(CnxTest, HostileRepliesTable) {
  // Short timeouts let the "silence" case end quickly; TearDown restores the defaults.
  Cnx_SetWaitTimeoutsForTest(300, 300);
  // Worked cases: "23" is too short to carry a code, "230x" lacks the space or dash after its
  // code, and 550 followed by 551 breaks a multi-line reply. An indented line such as "    really"
  // is accepted inside a multi-line reply while "nonsense" is not. The last case therefore reaches
  // its closing 530 and fails as a login error.
  const HostileCase cases[] = {
      {"oversized line", std::string(3000, 'A') + "\r\n", false, 12,
       "Buffer overrun while reading from network connection"},
      {"LF without CR", "230 ok\n", false, 12, "Malformed response from server"},
      {"short line", "23\r\n", false, 12, "Badly formed response from ravlen-authd: '23'"},
      {"no code", "hello there\r\n", false, 12, "Badly formed response from ravlen-authd: 'hello"},
      {"code without separator", "230x ok\r\n", false, 12, "Badly formed response"},
      {"code mismatch", "550-first\r\n551 second\r\n", false, 12,
       "Error code mismatch in multi-line ravlen-authd response. First line error code 550, next "
       "line 551."},
      {"second line without code", "550-first\r\nnonsense\r\n", false, 12,
       "Badly formed response from ravlen-authd: 'nonsense'"},
      {"disconnect mid-line", "230 half", true, 10, "Connection terminated by server"},
      {"disconnect before reply", "", true, 10, "Connection terminated by server"},
      {"silence", "", false, 7, "Timeout while attempting read"},
      {"continuation then 530", "530-no\r\n    really\r\n530 not\r\n", false, 4,
       "Login (username/password) incorrect"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    bool hangUp = c.hangUp;
    // With hangUp set, the script returns right after sending; otherwise it waits for the client
    // to close. The client must decide from the bytes alone or, for "silence", time out.
    Service s({[bytes, hangUp](Peer &p) {
      p.Send(kGreeting);
      p.ReadLine();
      p.Send(bytes);
      if (!hangUp) p.WaitClose();
    }});
    Cnx_FreeConnection(cnx_);
    cnx_ = Cnx_NewConnection();
    Target(s);
    EXPECT_FALSE(Cnx_Connect(params_, cnx_));
    EXPECT_EQ(cnx_->errorKind, c.kind);
    // rfind at position 0 matches only at the start, so this checks that the error text begins
    // with textStart.
    EXPECT_EQ(std::string(Cnx_GetErrorText(cnx_)).rfind(c.textStart, 0), 0u)
        << Cnx_GetErrorText(cnx_);
    // Whatever the failure, no socket is left open or offered to the caller.
    EXPECT_EQ(cnx_->workingSocket, plat::kInvalidSock);
    EXPECT_EQ(Cnx_GetSocket(cnx_, false), plat::kInvalidSock);
  }
}

// Version and display-protocol checks run on greeting strings alone, without a network. Only 1.10,
// 1.0, 1.2 and 1.3 pass here; 1.11, 2.0, another daemon name, a non-numeric version and a missing
// one are refused. No protocol tag gives 1, VNC gives 2, IPC with VNC gives 3 and IPC alone gives
// 1.
TEST_F(CnxTest, GreetingVersionsTable) {
  struct {
    const char *greeting;
    bool ok;
    int32_t display;
  } cases[] = {
      {"220 Ravlen Authentication Daemon Version 1.10", true, 1},
      {"220 Ravlen Authentication Daemon Version 1.0 , ZomaDisplayProtocol:VNC", true, 2},
      {"220 Ravlen Authentication Daemon Version 1.2 , ZomaDisplayProtocol:IPC,VNC", true, 3},
      {"220 Ravlen Authentication Daemon Version 1.3 , ZomaDisplayProtocol:IPC", true, 1},
      {"220 Ravlen Authentication Daemon Version 1.11", false, 0},
      {"220 Ravlen Authentication Daemon Version 2.0", false, 0},
      {"220 Other Daemon Version 1.0", false, 0},
      {"220 Ravlen Authentication Daemon Version x", false, 0},
      {"220 Ravlen Authentication Daemon", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.greeting);
    CnxConnection *cnx = Cnx_NewConnection();
    EXPECT_EQ(AuthdProtocol_CheckVersion(cnx, c.greeting), c.ok);
    if (c.ok) {
      EXPECT_EQ(AuthdProtocol_DisplayProtocol(c.greeting), c.display);
    } else {
      EXPECT_EQ(cnx->errorKind, CNX_ERR_SERVER_REFUSED);
      EXPECT_NE(strstr(Cnx_GetErrorText(cnx), "does not match that of client (1.10)"), nullptr);
    }
    Cnx_FreeConnection(cnx);
  }
}

// The refusal happens on the greeting, before USER, so the service records no lines.
TEST_F(CnxTest, RefusedGreetingEndsBeforeLogin) {
  Service s({[](Peer &p) {
    p.Send("220 Ravlen Authentication Daemon Version 2.0\r\n");
    p.ReadLine();
  }});
  Target(s);
  EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  EXPECT_STREQ(Cnx_GetErrorText(cnx_),
               "ravlen-authd version (2.0) does not match that of client (1.10)");
  EXPECT_TRUE(s.Lines().empty());
}

// The host is "localhost" so the name in the good certificate can match. Plain login is forbidden,
// so success shows the credentials went only after the switch to TLS, with tlsOn set.
TEST_F(CnxTest, TlsGreetingSwitchesToTlsAndChecksTheHostName) {
  Script tls = [](Peer &p) {
    p.Send(kTlsGreeting + "");
    if (!p.StartTls()) return;
    p.ReadLine();
    p.Send("331 Password\r\n");
    p.ReadLine();
    p.Send("230 ok\r\n");
    p.ReadLine();
    p.Send("200 Connect fsserver\r\n");
  };
  {
    Service s({tls}, pki_->good.get());
    Target(s, "localhost");
    Cnx_SetAllowPlainLogin(false);
    ASSERT_TRUE(Cnx_Connect(params_, cnx_)) << Cnx_GetErrorText(cnx_);
    EXPECT_EQ(cnx_->tlsOn, 1);
    EXPECT_EQ(s.Lines().at(2), "GLOBAL fsserver");
  }
  // A certificate for another name is refused before any credential goes.
  Service other({tls}, pki_->otherName.get());
  CnxConnection *cnx = Cnx_NewConnection();
  Cnx_SetCredentials(params_, "localhost", other.port(), "alice", "secret");
  EXPECT_FALSE(Cnx_Connect(params_, cnx));
  // The failed certificate check shows up as a lost connection, not as a refusal.
  EXPECT_EQ(cnx->errorKind, CNX_ERR_CONNECTION_LOST);
  EXPECT_TRUE(other.Lines().empty());
  Cnx_FreeConnection(cnx);
}

TEST_F(CnxTest, TunnelledTlsChecksTheServiceNameNotTheProxys) {
  // The fake proxy plays the service too, so the service's name need not
  // resolve: the certificate alone decides.
  Script tunnel = [](Peer &p) {
    // The proxy reads the CONNECT request, agrees, and then plays the authorization service over
    // the same socket.
    p.ReadRequest();
    p.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    p.Send(kTlsGreeting);
    if (!p.StartTls()) return;
    p.ReadLine();
    p.Send("230 ok\r\n");
    p.ReadLine();
    p.Send("200 Connect fsserver\r\n");
  };
  Cnx_SetAllowPlainLogin(false);
  struct {
    const ssltest::Credential *cred;
    bool ok;
  } cases[] = {{pki_->otherName.get(), true}, {pki_->good.get(), false}};
  for (const auto &c : cases) {
    Service proxy({tunnel}, c.cred);
    CnxConnection *cnx = Cnx_NewConnection();
    // Port 902 is only written into the CONNECT line; the client dials the proxy's port.
    Cnx_SetCredentials(params_, "other.example", 902, "alice", "secret");
    Cnx_SetGlobalService(params_, "fsserver");
    params_->useProxy = 1;
    // The loop reuses params_, so the previous proxy host is freed before it is replaced; on the
    // first pass it is null.
    free(params_->proxyHost);
    params_->proxyHost = strdup("127.0.0.1");
    params_->proxyPort = proxy.port();
    EXPECT_EQ(Cnx_Connect(params_, cnx), c.ok) << Cnx_GetErrorText(cnx);
    auto lines = proxy.Lines();
    if (c.ok) {
      EXPECT_EQ(lines.at(0), "CONNECT other.example:902 HTTP/1.1");
      EXPECT_EQ(lines.back(), "GLOBAL fsserver");
    } else {
      EXPECT_EQ(lines.size(), 3u);  // the request only: no USER after a failed check
    }
    Cnx_FreeConnection(cnx);
  }
}

// Raw kinds return the socket right after the greeting, with no USER or command sent. With
// CNX_SERVICE_RAW the greeting is left for the caller, who reads "220 R" first. With
// CNX_SERVICE_RAW_GREETED the client reads the greeting, sets soap, and the caller starts at
// "hello".
TEST_F(CnxTest, RawServicesAreHandedOverWithoutLogin) {
  struct {
    int32_t serviceKind;
    const char *firstBytes;  // what the caller reads first on the socket
  } cases[] = {{CNX_SERVICE_RAW, "220 R"}, {CNX_SERVICE_RAW_GREETED, "hello"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.serviceKind);
    Service s({[](Peer &p) {
      p.Send("220 Ravlen Authentication Daemon Version 1.4 , ServerDaemonProtocol:SOAP\r\n");
      p.Send("hello");
      p.WaitClose();
    }});
    Cnx_FreeConnection(cnx_);
    cnx_ = Cnx_NewConnection();
    Cnx_SetCredentials(params_, "127.0.0.1", s.port(), "alice", "secret");
    params_->serviceKind = c.serviceKind;
    ASSERT_TRUE(Cnx_Connect(params_, cnx_)) << Cnx_GetErrorText(cnx_);
    EXPECT_EQ(cnx_->soap, c.serviceKind == CNX_SERVICE_RAW_GREETED ? 1 : 0);
    EXPECT_EQ(ReadHandedOver(), c.firstBytes);
    Cnx_FreeConnection(cnx_);  // lets the service's thread end
    cnx_ = Cnx_NewConnection();
    EXPECT_TRUE(s.Lines().empty());
  }
  // Another platform's local socket is not offered.
  params_->connectionKind = CNX_CONN_SOCKET;
  EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  EXPECT_EQ(cnx_->errorKind, CNX_ERR_CONNECT);
  EXPECT_STREQ(Cnx_GetErrorText(cnx_), "Connection kind 3 is not offered.");
}

// Without TLS and with plain login off, the client refuses to send credentials after a plain
// greeting.
TEST_F(CnxTest, NoCredentialsOverARemoteLinkWithoutTls) {
  Service s({[](Peer &p) {
    p.Send(kGreeting);
    p.ReadLine();
  }});
  Target(s);
  Cnx_SetAllowPlainLogin(false);
  EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  EXPECT_EQ(cnx_->errorKind, CNX_ERR_SERVER_REFUSED);
  EXPECT_TRUE(s.Lines().empty());  // USER never sent
}

// The first service answers the VM command with a ticket naming the second service's port. The
// client then logs in there using the ticket as both user and password. With startVm set, the
// command is CONNECT followed by the config path and serviceText. hasTicket is cleared once the
// ticket has been used.
TEST_F(CnxTest, TicketReconnectsWithTheTicketAsCredentials) {
  Service second({PlainLogin("200 Connect vm\r\n")});
  std::string ticket =
      "630 Ticket tk-42,127.0.0.1," + std::to_string(second.port()) + "\r\n";
  Service first({PlainLogin(ticket)});
  Cnx_SetCredentials(params_, "127.0.0.1", first.port(), "alice", "secret");
  params_->serviceKind = CNX_SERVICE_VM;
  params_->startVm = 1;
  params_->vmConfigPath = strdup("/vms/a.cfg");
  params_->serviceText = strdup("arg");
  rvxtest::LogCapture log;
  ASSERT_TRUE(Cnx_Connect(params_, cnx_)) << Cnx_GetErrorText(cnx_);
  EXPECT_TRUE(log.Contains("Connection has ticket.  Reconnecting"));
  EXPECT_EQ(first.Lines().at(2), "CONNECT /vms/a.cfg arg");
  auto lines = second.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "USER tk-42");
  EXPECT_EQ(lines[1], "XPAS " + Scrambled("tk-42"));
  EXPECT_EQ(cnx_->hasTicket, 0);
  EXPECT_EQ(ReadHandedOver(), "hello");
}

TEST_F(CnxTest, EndlessTicketsStop) {
  std::vector<Script> scripts;
  // Each connection names this same service again.
  auto holder = std::make_shared<int>(0);
  // Eight scripts, each sending a ticket that points back to this same service, so the client
  // keeps being redirected until it gives up.
  for (int i = 0; i < 8; i++) {
    scripts.push_back([holder](Peer &p) {
      PlainLogin("630 Ticket t,127.0.0.1," + std::to_string(*holder) + "\r\n")(p);
    });
  }
  Service s(scripts);
  *holder = s.port();
  Cnx_SetCredentials(params_, "127.0.0.1", s.port(), "alice", "secret");
  params_->serviceKind = CNX_SERVICE_VM;
  params_->vmConfigPath = strdup("/vms/a.cfg");
  params_->serviceText = strdup("");
  EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  EXPECT_EQ(cnx_->errorKind, CNX_ERR_UNEXPECTED_REPLY);
  EXPECT_STREQ(Cnx_GetErrorText(cnx_), "Too many ticket redirections from ravlen-authd.");
  // Without startVm the command is CONNECT_NOSTART, and the empty serviceText leaves the trailing
  // space.
  EXPECT_EQ(s.Lines().at(2), "CONNECT_NOSTART /vms/a.cfg ");
}

// The accepted shape is "630 Ticket ticket,host,port", with all three parts non-empty and the port
// plain decimal within TCP's range. So 70000, 0, a 20-digit overflow and "12x" are all refused. On
// refusal the whole reply becomes the error text, hasTicket stays 0 and no ticket string is kept.
TEST_F(CnxTest, TicketParseTable) {
  struct {
    const char *reply;
    bool ok;
    const char *ticket, *host;
    int32_t port;
  } cases[] = {
      {"630 Ticket abc,host.example,902", true, "abc", "host.example", 902},
      {"630 Ticket abc,host.example", false},
      {"630 Ticket abc", false},
      {"630 Ticket abc,host,99999999999999999999", false},
      {"630 Ticket abc,host,70000", false},
      {"630 Ticket abc,host,0", false},
      {"630 Ticket abc,host,12x", false},
      {"630 Ticket abc,host,", false},
      {"630 Ticket ,host,902", false},
      {"630 Ticket abc,,902", false},
      {"630 Tick abc,host,902", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    CnxConnection *cnx = Cnx_NewConnection();
    EXPECT_EQ(AuthdProtocol_ParseTicket(cnx, c.reply), c.ok);
    EXPECT_EQ(cnx->hasTicket, c.ok ? 1 : 0);
    if (c.ok) {
      EXPECT_STREQ(cnx->ticket.ticket, c.ticket);
      EXPECT_STREQ(cnx->ticket.host, c.host);
      EXPECT_EQ(cnx->ticket.port, c.port);
    } else {
      EXPECT_EQ(cnx->errorKind, CNX_ERR_UNEXPECTED_REPLY);
      EXPECT_STREQ(Cnx_GetErrorText(cnx), c.reply);
      EXPECT_EQ(cnx->ticket.ticket, nullptr);
    }
    Cnx_FreeConnection(cnx);
  }
}

// Commands holding CR or LF, or too long, are not sent, so the injected "GLOBAL other" never
// reaches the service. The connect ends as a lost connection. The script stops when ReadLine
// reports "<eof>", which happens when the client closes without sending USER. Every recorded line
// stays below 1020 bytes, so the 1100-character service name never went out.
TEST_F(CnxTest, CommandsCarryingLineBreaksOrTooLongAreNotSent) {
  struct {
    const char *name;
    std::string user;
    std::string service;
  } cases[] = {
      {"user with CR LF", "bob\r\nGLOBAL other", "fsserver"},
      {"service with LF", "alice", "fsserver\nGLOBAL other"},
      {"too long", "alice", std::string(1100, 's')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Service s({[](Peer &p) {
      p.Send(kGreeting);
      if (p.ReadLine() == "<eof>") return;
      p.Send("230 ok\r\n");
      p.ReadLine();
    }});
    CnxParams *p = Cnx_NewParams();
    CnxConnection *cnx = Cnx_NewConnection();
    Cnx_SetCredentials(p, "127.0.0.1", s.port(), c.user.c_str(), "pw");
    Cnx_SetGlobalService(p, c.service.c_str());
    EXPECT_FALSE(Cnx_Connect(p, cnx));
    EXPECT_EQ(cnx->errorKind, CNX_ERR_CONNECTION_LOST);
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
    for (const auto &line : s.Lines()) EXPECT_EQ(line.find("other"), std::string::npos) << line;
    for (const auto &line : s.Lines()) EXPECT_LT(line.size(), 1020u);
  }
}

// A null user name is rejected before connecting, so port 1 is never dialed.
TEST_F(CnxTest, NoUserNameFailsBeforeConnecting) {
  Cnx_SetCredentials(params_, "127.0.0.1", 1, nullptr, nullptr);
  Cnx_SetGlobalService(params_, "fsserver");
  EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  EXPECT_EQ(cnx_->errorKind, CNX_ERR_NO_CREDENTIALS);
  EXPECT_STREQ(Cnx_GetErrorText(cnx_), "Must specify username and password");
}

TEST_F(CnxTest, ConnectFailuresAreKindTwo) {
  int port = 0;
  // Listen takes a free port that is closed right away, so the connect is refused on a port
  // nothing serves.
  int fd = ssltest::Listen(&port);
  close(fd);  // nobody listens there now
  Cnx_SetCredentials(params_, "127.0.0.1", port, "alice", "pw");
  Cnx_SetGlobalService(params_, "fsserver");
  EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  EXPECT_EQ(cnx_->errorKind, CNX_ERR_CONNECT);
  EXPECT_EQ(std::string(Cnx_GetErrorText(cnx_)).rfind("Cannot connect to host 127.0.0.1: ", 0), 0u);

  // Names under .invalid never resolve, so the lookup error text is checked here instead of a
  // connect error.
  Cnx_SetCredentials(params_, "no-such-host.invalid", port, "alice", "pw");
  EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  EXPECT_EQ(std::string(Cnx_GetErrorText(cnx_))
                .rfind("Host address lookup for server no-such-host.invalid failed: ", 0),
            0u);
}

// Four characters come back as eight. The unscrambled bytes are "abcd" plus two zero bytes, six in
// all, and six bytes encode to eight Base64 characters.
TEST(CnxScramble, FourCharactersGiveEightAndTheKeyIsASetting) {
  char *s = AuthdProtocol_ObfuscatePassword("abcd");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(strlen(s), 8u);
  // Undoing it with the key gives back the password and its padding.
  uint8_t *bytes = nullptr;
  size_t n = 0;
  ASSERT_TRUE(Base64_EasyDecode(s, &bytes, &n));
  ASSERT_EQ(n, 6u);
  const char key[] = "Rv1n-Ath";
  std::string plain;
  // Each byte is XORed with its key byte lowered by 128, and the int result is cut back to a char.
  // With the default key this reverses the scrambling.
  for (size_t i = 0; i < n; i++) {
    plain += static_cast<char>(bytes[i] ^ static_cast<uint8_t>(static_cast<uint8_t>(key[i]) - 128));
  }
  EXPECT_EQ(plain, std::string("abcd\0\0", 6));
  free(bytes);

  // A different key gives a different result, and a null key restores the default, so the earlier
  // output comes back. An empty password scrambles to an empty string.
  Cnx_SetScrambleKey("ZZZZZZZZ");
  char *other = AuthdProtocol_ObfuscatePassword("abcd");
  EXPECT_STRNE(other, s);
  Cnx_SetScrambleKey(nullptr);
  char *again = AuthdProtocol_ObfuscatePassword("abcd");
  EXPECT_STREQ(again, s);
  char *empty = AuthdProtocol_ObfuscatePassword("");
  EXPECT_STREQ(empty, "");
  free(s);
  free(other);
  free(again);
  free(empty);
}

// A null password is stored as an empty string. New credentials default to user-password
// authentication over a remote connection with scrambling on. CnxClearAuth nulls user, password,
// host and proxy host.
TEST(CnxParamsTest, CredentialsErrorsAndClearing) {
  CnxParams *p = Cnx_NewParams();
  Cnx_SetCredentials(p, "h", 902, "u", nullptr);
  EXPECT_EQ(p->authKind, CNX_AUTH_USER_PASSWORD);
  EXPECT_EQ(p->connectionKind, CNX_CONN_REMOTE);
  EXPECT_STREQ(p->password, "");
  EXPECT_EQ(p->scramblePassword, 1);
  Cnx_SetAgentService(p, "tazo-nfc");
  EXPECT_EQ(p->serviceKind, CNX_SERVICE_AGENT);
  p->proxyHost = strdup("proxy");
  CnxClearAuth(p);
  EXPECT_EQ(p->userName, nullptr);
  EXPECT_EQ(p->password, nullptr);
  EXPECT_EQ(p->hostName, nullptr);
  EXPECT_EQ(p->proxyHost, nullptr);
  Cnx_FreeParams(p);

  EXPECT_STREQ(Cnx_GetErrorText(nullptr), "NULL connection handle");
  CnxConnection *c = Cnx_NewConnection();
  // A non-null marker shows that Cnx_GetError writes null when there is no error.
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(Cnx_GetError(c, &text), CNX_ERR_NONE);
  EXPECT_EQ(text, nullptr);
  // An empty message leaves the text null while the kind is still set.
  Cnx_SetError(c, CNX_ERR_NOT_CONNECTED, "%s", "");
  EXPECT_EQ(Cnx_GetError(c, &text), CNX_ERR_NOT_CONNECTED);
  EXPECT_EQ(text, nullptr);
  Cnx_SetError(c, CNX_ERR_TIMEOUT, "%s %d", "x", 7);
  EXPECT_EQ(Cnx_GetError(c, &text), CNX_ERR_TIMEOUT);
  EXPECT_STREQ(text, "x 7");
  // The text from Cnx_GetError belongs to the caller and must be freed.
  free(text);
  // Without a socket a command can't go.
  EXPECT_FALSE(AuthdConnection_SendCommand(c, "USER %s", "u"));
  EXPECT_EQ(c->errorKind, CNX_ERR_NOT_CONNECTED);
  Cnx_FreeConnection(c);
}

}  // namespace
