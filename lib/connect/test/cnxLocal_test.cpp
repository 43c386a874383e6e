// The other ways to the authorization service: the HTTP proxy's CONNECT
// tunnel (against a fake proxy that, once the tunnel is up, plays the
// service itself) and the service's local pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/connect/cnx.h"
#include "lib/connect/test/fakeAuthd.h"
#include "os/error.h"
#include "os/pipe.h"
#include "os/pipeHandle.h"
#include "os/sleep.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

using authdtest::kGreeting;
using authdtest::Peer;
using authdtest::Script;
using authdtest::Service;

// Reads the CONNECT request up to its empty line, answers with reply; when
// the tunnel opens, logs in and connects like the service.
Script Proxy(const std::string &reply, bool actAsService) {
  // The reply may include headers and the empty line. In service mode the script then sends the
  // greeting, answers the login line with 230 and the service line with 200, matching what the
  // client sends through the tunnel.
  return [reply, actAsService](Peer &p) {
    p.ReadRequest();
    p.Send(reply);
    if (!actAsService) return;
    p.Send(kGreeting);
    p.ReadLine();
    p.Send("230 ok\r\n");
    p.ReadLine();
    p.Send("200 Connect fsserver\r\n");
  };
}

// Every test starts with plain login allowed, 2000 ms wait limits, credentials for
// authd.example:902 and the global service fsserver. TearDown disallows plain login again and sets
// the limits back to 0.
class CnxLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Cnx_SetAllowPlainLogin(true);
    Cnx_SetWaitTimeoutsForTest(2000, 2000);
    params_ = Cnx_NewParams();
    cnx_ = Cnx_NewConnection();
    Cnx_SetCredentials(params_, "authd.example", 902, "alice", "secret");
    Cnx_SetGlobalService(params_, "fsserver");
  }
  void TearDown() override {
    Cnx_FreeConnection(cnx_);
    Cnx_FreeParams(params_);
    Cnx_SetAllowPlainLogin(false);
    Cnx_SetWaitTimeoutsForTest(0, 0);
  }
  // Overwrites proxyHost without freeing it, so a caller that already set a host frees the old
  // string first, as ProxyFailuresTable does.
  void UseProxy(int port) {
    params_->useProxy = 1;
    params_->proxyHost = strdup("127.0.0.1");
    params_->proxyPort = port;
  }
  CnxParams *params_ = nullptr;
  CnxConnection *cnx_ = nullptr;
};

// Checks each bypass rule: blanks around entries are trimmed, matching ignores case, empty entries
// never match, and an entry longer than the host can never be its suffix.
TEST(CnxProxyDecision, BypassListTable) {
  struct {
    uint8_t useProxy;
    const char *bypass;  // nullptr: no list
    const char *host;
    bool proxied;
  } cases[] = {
      {0, nullptr, "a.example.com", false},
      {1, nullptr, "a.example.com", true},
      {1, "  .EXAMPLE.com , other.net", "a.example.com", false},
      {1, "other.net,.example.com", "a.Example.COM", false},
      {1, ",other.net", "a.example.com", true},  // an empty entry bypasses nothing
      {1, "", "a.example.com", true},
      {1, " , ", "a.example.com", true},
      {1, "example.com", "a.example.org", true},
      {1, "verylonghostname.example.com", "example.com", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.bypass != nullptr ? c.bypass : "<none>") + " / " + c.host);
    CnxParams *p = Cnx_NewParams();
    p->useProxy = c.useProxy;
    p->proxyBypass = c.bypass != nullptr ? strdup(c.bypass) : nullptr;
    p->hostName = strdup(c.host);
    EXPECT_EQ(CnxProxyConfigured(p), c.proxied);
    Cnx_FreeParams(p);
  }
}

// The blank inside "a b" survives trimming. The second call finds no separator and sets rest to
// null, and an all-blank field yields an empty string.
TEST(CnxEnumStrings, TrimsAndPointsPastTheSeparator) {
  const char *rest = nullptr;
  char *first = EnumStrings("  a b \t, c", ',', &rest);
  EXPECT_STREQ(first, "a b");
  ASSERT_NE(rest, nullptr);
  char *second = EnumStrings(rest, ',', &rest);
  EXPECT_STREQ(second, "c");
  EXPECT_EQ(rest, nullptr);
  char *empty = EnumStrings("   ", ',', &rest);
  EXPECT_STREQ(empty, "");
  free(first);
  free(second);
  free(empty);
}

// Successful rows check the parsed parts; failing rows check the exact message and that no string
// was allocated. "HTTP/1.1 200 " is accepted with an empty reason because the blank after the code
// is present.
TEST(CnxHttpStatus, StatusLineTable) {
  struct {
    const char *line;
    int32_t result;
    const char *version;
    int32_t status;
    const char *reason;
    const char *error;
  } cases[] = {
      {"HTTP/1.1 200 Connection established", 0, "1.1", 200, "Connection established", nullptr},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n", 0, "1.0", 407,
       "Proxy Authentication Required", nullptr},
      {"HTTP/1.1 200 ", 0, "1.1", 200, "", nullptr},
      {"SSH-2.0-OpenSSH", 1, nullptr, 0, nullptr,
       "Response status line did not begin with 'HTTP/'."},
      {"", 1, nullptr, 0, nullptr, "Response status line did not begin with 'HTTP/'."},
      {"HTTP/1.1", 1, nullptr, 0, nullptr,
       "Premature end of status line while getting version number."},
      {"HTTP/1.1 200", 1, nullptr, 0, nullptr,
       "Premature end of status line while getting status code."},
      {"HTTP/1.1 ", 1, nullptr, 0, nullptr,
       "Premature end of status line while getting status code."},
      {"HTTP/1.1 2x0 OK", 1, nullptr, 0, nullptr, "Invalid data read while getting status code."},
      {"HTTP/1.1 2000 OK", 1, nullptr, 0, nullptr, "Invalid data read while getting status code."},
      {"HTTP/1.1 -20 OK", 1, nullptr, 0, nullptr, "Invalid data read while getting status code."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    char *version = nullptr;
    char *reason = nullptr;
    // Preset to -1 so that a success shows the parser wrote the status.
    int32_t status = -1;
    const char *error = nullptr;
    EXPECT_EQ(CnxReadHttpStatus(c.line, &version, &status, &reason, &error), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(version, c.version);
      EXPECT_EQ(status, c.status);
      EXPECT_STREQ(reason, c.reason);
    } else {
      EXPECT_STREQ(error, c.error);
      EXPECT_EQ(version, nullptr);
      EXPECT_EQ(reason, nullptr);
    }
    free(version);
    free(reason);
  }
}

// The proxy records every line it receives. These are the CONNECT request, its Host header and the
// empty line, then the USER and GLOBAL lines that went through the tunnel after the 200 reply and
// its headers.
TEST_F(CnxLocalTest, TunnelThroughProxyThenLogsIn) {
  Service proxy({Proxy("HTTP/1.1 200 Connection established\r\nProxy-agent: fake\r\n\r\n", true)});
  UseProxy(proxy.port());
  ASSERT_TRUE(Cnx_Connect(params_, cnx_)) << Cnx_GetErrorText(cnx_);
  auto lines = proxy.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "CONNECT authd.example:902 HTTP/1.1");
  EXPECT_EQ(lines[1], "Host: authd.example");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "USER alice");
  EXPECT_EQ(lines[4], "GLOBAL fsserver");
  // The tunnel's socket stays the connection's socket after login.
  EXPECT_NE(Cnx_GetSocket(cnx_, false), plat::kInvalidSock);
}

// Each row uses a fresh fake proxy and connection, and "%d" in the expected text is replaced with
// the proxy's port. Every failure must report CNX_ERR_PROXY and leave no working socket. "closed
// in headers" sends a good status and a header but no empty line, and "oversized status line" is
// longer than the 4096-byte line buffer.
TEST_F(CnxLocalTest, ProxyFailuresTable) {
  struct {
    const char *name;
    std::string reply;
    const char *text;  // "%d": the proxy's port
  } cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "Failed to connect to proxy 127.0.0.1:%d.  Error 407: Proxy Authentication Required."},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n", "Response status line did not begin with 'HTTP/'."},
      {"short status", "HTTP/1.1 40\r\n", "Premature end of status line while getting status code."},
      {"closed in headers", "HTTP/1.1 200 OK\r\nVia: x\r\n",
       "Tunnel connection was closed unexpectedly."},
      {"closed at once", "", "Invalid response from proxy while requesting tunnel."},
      {"oversized status line", std::string(5000, 'H') + "\r\n",
       "Invalid response from proxy while requesting tunnel."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Service proxy({Proxy(c.reply, false)});
    CnxConnection *cnx = Cnx_NewConnection();
    // Frees the previous row's proxy host before UseProxy sets a new one.
    free(params_->proxyHost);
    UseProxy(proxy.port());
    EXPECT_FALSE(Cnx_Connect(params_, cnx));
    EXPECT_EQ(cnx->errorKind, CNX_ERR_PROXY);
    std::string expected = c.text;
    if (size_t at = expected.find("%d"); at != std::string::npos) {
      expected.replace(at, 2, std::to_string(proxy.port()));
    }
    EXPECT_EQ(Cnx_GetErrorText(cnx), expected);
    EXPECT_EQ(cnx->workingSocket, plat::kInvalidSock);
    Cnx_FreeConnection(cnx);
  }
}

// The first rows fail on the settings alone, before any socket is opened. A host containing CR LF
// or a blank would otherwise split the CONNECT request.
TEST_F(CnxLocalTest, ProxySettingsRefusedBeforeConnecting) {
  struct {
    const char *proxyHost;
    int32_t proxyPort;
    const char *host;
    const char *text;
  } cases[] = {
      {nullptr, 3128, "authd.example", "Proxy host not specified."},
      {"", 3128, "authd.example", "Proxy host not specified."},
      {"127.0.0.1", 0, "authd.example", "Proxy port not specified."},
      {"127.0.0.1", 3128, "a.example\r\nX-Evil: 1", "Invalid host name for a tunnel through proxy."},
      {"127.0.0.1", 3128, "a b", "Invalid host name for a tunnel through proxy."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    CnxParams *p = Cnx_NewParams();
    CnxConnection *cnx = Cnx_NewConnection();
    Cnx_SetCredentials(p, c.host, 902, "u", "pw");
    Cnx_SetGlobalService(p, "fsserver");
    p->useProxy = 1;
    p->proxyHost = c.proxyHost != nullptr ? strdup(c.proxyHost) : nullptr;
    p->proxyPort = c.proxyPort;
    EXPECT_FALSE(Cnx_Connect(p, cnx));
    EXPECT_EQ(cnx->errorKind, CNX_ERR_PROXY);
    EXPECT_STREQ(Cnx_GetErrorText(cnx), c.text);
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
  }
  // Nobody listening at the proxy's port.
  int port = 0;
  // Listens on a free port and closes it at once, so the connection to the proxy is refused.
  close(ssltest::Listen(&port));
  UseProxy(port);
  EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  EXPECT_STREQ(Cnx_GetErrorText(cnx_), "Could not establish a connection to the proxy.");
}

// --- local pipe ---

class CnxPipeTest : public CnxLocalTest {
 protected:
  // Selects the local pipe with local authentication and points the client at the test's pipe
  // name.
  void SetUp() override {
    CnxLocalTest::SetUp();
    params_->connectionKind = CNX_CONN_LOCAL;
    params_->authKind = CNX_AUTH_LOCAL;
    Cnx_SetPipeNameForTest("authd-test");
  }
  void TearDown() override {
    // The serving thread is joined before its server pipe is closed, and the default pipe name is
    // restored for later tests.
    if (pipeThread_.joinable()) pipeThread_.join();
    if (server_ >= 0) plat::PipeClose(server_);
    Cnx_SetPipeNameForTest(nullptr);
    CnxLocalTest::TearDown();
  }
  // Serves one client: records its message and answers reply, with handle
  // passed along when it is not -1.
  void ServePipe(const std::string &reply, int handle = -1) {
    // The server pipe is created before the thread starts, so the client can find it. The thread
    // accepts one client within 5000 ms and records at most 255 bytes of its message.
    server_ = plat::PipeCreateServer("authd-test");
    ASSERT_GE(server_, 0);
    pipeThread_ = std::thread([this, reply, handle] {
      int fd = plat::PipeAccept(server_, 5000);
      if (fd < 0) return;
      char buf[256] = {};
      uint32_t got = 0;
      if (plat::PipeRead(fd, buf, sizeof buf - 1, &got, 5000)) message_.assign(buf, got);
      uint32_t sent = 0;
      if (handle >= 0) {
        plat::PipeWriteWithHandle(fd, reply.data(), static_cast<uint32_t>(reply.size()), handle, 5000);
      } else {
        plat::PipeWrite(fd, reply.data(), static_cast<uint32_t>(reply.size()), &sent, 5000);
      }
      plat::PipeClose(fd);
    });
  }
  rvxtest::TempDir dir_;
  // Sets RVX_PIPE_DIR to the temporary directory for the test's lifetime; dir_ is declared first,
  // so its path already exists when this member is built.
  rvxtest::ScopedEnv pipeDir_{"RVX_PIPE_DIR", dir_.path().c_str()};
  int server_ = -1;
  std::thread pipeThread_;
  std::string message_;
};

// With local authentication, the service receives GLOBAL as the first line, with no USER login
// before it.
TEST_F(CnxPipeTest, LocalConnectGoesToThePortThePipeNames) {
  Service s({[](Peer &p) {
    p.Send(kGreeting);
    p.ReadLine();
    p.Send("200 Connect fsserver\r\n");
  }});
  ServePipe("LOCALCONNECT " + std::to_string(s.port()));
  ASSERT_TRUE(Cnx_ConnectEx(params_, cnx_)) << Cnx_GetErrorText(cnx_);
  pipeThread_.join();
  EXPECT_EQ(message_, "localconnect");
  EXPECT_EQ(s.Lines().at(0), "GLOBAL fsserver");
  EXPECT_EQ(cnx_->remoteHost, nullptr);  // only remote connections record a host
}

// In token form the pipe is asked with "tlocalconnect", and the token from its reply is used to
// log in.
TEST_F(CnxPipeTest, TokenFormLogsInWithTheToken) {
  Service s({[](Peer &p) {
    p.Send(kGreeting);
    p.ReadLine();
    p.Send("230 ok\r\n");
    p.ReadLine();
    p.Send("200 Connect fsserver\r\n");
  }});
  params_->authKind = CNX_AUTH_TOKEN;
  ServePipe("TLOCALCONNECT " + std::to_string(s.port()) + " tok-123");
  ASSERT_TRUE(Cnx_Connect(params_, cnx_)) << Cnx_GetErrorText(cnx_);
  pipeThread_.join();
  EXPECT_EQ(message_, "tlocalconnect");
  EXPECT_EQ(s.Lines().at(0), "TOKENKEY tok-123");
}

// Rows cover both forms. A token-form row shows only the reply's first 14 characters followed by
// "...", while a plain-form row shows it whole, as with the TLOCALCONNECT reply read in plain
// form.
TEST_F(CnxPipeTest, ReplyTable) {
  const std::string longToken(40, 'k');
  struct {
    std::string reply;
    bool tokenForm;
    bool ok;
    int32_t port;
    const char *token;
    std::string text;
  } cases[] = {
      {"LOCALCONNECT 902", false, true, 902, "", ""},
      {"TLOCALCONNECT 903 abc", true, true, 903, "abc", ""},
      {"ERROR", false, false, 0, "", "Failed to read ravlen-authd port number: "},
      {"ERROR no service here", false, false, 0, "",
       "Failed to read ravlen-authd port number: no service here"},
      {"HELLO", false, false, 0, "", "Unknown response \"HELLO\""},
      {"TLOCALCONNECT 5 t", false, false, 0, "", "Unknown response \"TLOCALCONNECT 5 t\""},
      {"LOCALCONNECT", false, false, 0, "", "Malformatted response \"LOCALCONNECT\""},
      {"LOCALCONNECT abc", false, false, 0, "", "Malformatted response \"LOCALCONNECT abc\""},
      {"LOCALCONNECT 70000", false, false, 0, "", "Malformatted response \"LOCALCONNECT 70000\""},
      {"TLOCALCONNECT 5", true, false, 0, "", "Malformatted response \"TLOCALCONNECT ...\""},
      {"TLOCALCONNECT 5 " + longToken, true, false, 0, "",
       "Malformatted response \"TLOCALCONNECT ...\""},
      {"LOCALCONNECT 902", true, false, 0, "", "Unknown response \"LOCALCONNECT 9...\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    CnxConnection *cnx = Cnx_NewConnection();
    int32_t port = 0;
    char token[kCnxTokenMax + 1] = {};
    EXPECT_EQ(CnxParseLocalConnectReply(cnx, c.reply.c_str(), c.tokenForm, &port, token,
                                        sizeof token),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(port, c.port);
      EXPECT_STREQ(token, c.token);
    } else {
      EXPECT_EQ(cnx->errorKind, CNX_ERR_CONNECT);
      EXPECT_EQ(Cnx_GetErrorText(cnx), c.text);
      // The 40-character token must never appear in the error text.
      EXPECT_EQ(std::string(Cnx_GetErrorText(cnx)).find("kkkk"), std::string::npos);
    }
    Cnx_FreeConnection(cnx);
  }
}

// No server pipe exists, so the connect fails with a non-busy error and is not retried. The
// message must begin with the pipe's name.
TEST_F(CnxPipeTest, NobodyServesThePipe) {
  EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  EXPECT_EQ(cnx_->errorKind, CNX_ERR_CONNECT);
  EXPECT_EQ(std::string(Cnx_GetErrorText(cnx_)).rfind("Could not connect to pipe authd-test: ", 0),
            0u);
}

// Fills the server pipe's queue of waiting clients, up to 64, until one more connect is told the
// pipe is busy.
TEST_F(CnxPipeTest, EightBusyAnswersGiveUp) {
  server_ = plat::PipeCreateServer("authd-test");
  ASSERT_GE(server_, 0);
  // Fill the pipe's queue of waiting clients so the next one is told busy.
  std::vector<int> waiting;
  for (int i = 0; i < 64; i++) {
    int fd = plat::PipeConnect("authd-test");
    if (fd < 0) break;
    waiting.push_back(fd);
  }
  ASSERT_EQ(plat::PipeConnect("authd-test"), -1);
  ASSERT_EQ(plat::GetLastError(), static_cast<uint32_t>(plat::kErrPipeBusy));
  std::vector<uint32_t> sleeps;
  {
    // The hook records each pause the client requests into sleeps.
    rvxtest::ScopedSleepHook sleep(
        [](void *ctx, uint32_t ms) { static_cast<std::vector<uint32_t> *>(ctx)->push_back(ms); }, &sleeps);
    EXPECT_FALSE(Cnx_Connect(params_, cnx_));
  }
  EXPECT_STREQ(Cnx_GetErrorText(cnx_), "Could not connect to pipe authd-test within retry period");
  // One 500 ms pause follows each of the eight busy answers.
  EXPECT_EQ(sleeps, std::vector<uint32_t>(8, 500));
  for (int fd : waiting) plat::PipeClose(fd);
}

// Builds a reply from the prefix, two blanks, the record size as four big-endian bytes, and
// recordBytes zero bytes.
std::string AutomationReply(uint32_t recordSize, size_t recordBytes) {
  std::string r = "RVAUTOMATION  ";
  for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((recordSize >> shift) & 0xFF);
  return r + std::string(recordBytes, '\0');
}

// One end of a socket pair is passed through the pipe with the reply. Data sent on the
// connection's socket that arrives at the other end shows the passed descriptor became the
// connection's socket.
TEST_F(CnxPipeTest, AutomationSocketComesWithTheReply) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ServePipe(AutomationReply(372, 372), pair[1]);
  params_->serviceKind = CNX_SERVICE_AUTOMATION;
  params_->automationNumber = 7;
  params_->vmConfigPath = strdup("/vms/a b.cfg");
  ASSERT_TRUE(Cnx_Connect(params_, cnx_)) << Cnx_GetErrorText(cnx_);
  pipeThread_.join();
  close(pair[1]);
  // The config path goes into the message as it is, blank included.
  EXPECT_EQ(message_, "openrvautomation " + std::to_string(getpid()) + " 7 /vms/a b.cfg");
  plat::SockHandle s = Cnx_GetSocket(cnx_, false);
  ASSERT_EQ(plat::SockSend(s, "ping", 4), 4);
  char buf[8] = {};
  ASSERT_EQ(read(pair[0], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
  close(pair[0]);
}

// A complete reply that carries no descriptor, or carries a regular file, is refused with the same
// error in both cases.
TEST_F(CnxPipeTest, AutomationReplyWithoutASocketIsRefused) {
  struct {
    const char *name;
    bool sendFile;  // a descriptor that is not a socket
  } cases[] = {{"no descriptor", false}, {"a file instead of a socket", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int handle = -1;
    if (c.sendFile) {
      std::string file = dir_.File("not-a-socket");
      handle = open(file.c_str(), O_CREAT | O_RDWR, 0600);
    }
    ServePipe(AutomationReply(372, 372), handle);
    CnxConnection *cnx = Cnx_NewConnection();
    params_->serviceKind = CNX_SERVICE_AUTOMATION;
    EXPECT_FALSE(Cnx_Connect(params_, cnx));
    pipeThread_.join();
    // Closes the server pipe and clears server_, so the next row's ServePipe creates a new pipe
    // and TearDown does not close this one again.
    plat::PipeClose(server_);
    server_ = -1;
    if (handle >= 0) close(handle);
    EXPECT_EQ(cnx->errorKind, CNX_ERR_CONNECT);
    EXPECT_STREQ(Cnx_GetErrorText(cnx), "Cannot map a socket into this process. Error: 10038");
    Cnx_FreeConnection(cnx);
  }
}

// Results are 0 for complete, 1 for waiting on more bytes with no error recorded, and -1 with the
// message. "huge record size" shows the size printed as a signed int, and "other reply" shows its
// two control bytes as '?'.
TEST(CnxAutomationReply, ParseTable) {
  struct {
    const char *name;
    std::string reply;
    int32_t result;
    const char *text;
  } cases[] = {
      {"whole", AutomationReply(372, 372), 0, ""},
      {"whole without blanks", std::string("RVAUTOMATION\0\0\x01\x74", 16) + std::string(372, 'x'), 0, ""},
      {"record still coming", AutomationReply(372, 100), 1, ""},
      {"size still coming", "RVAUTOMATION  \0", 1, ""},
      {"prefix still coming", "RVAUTO", 1, ""},
      {"empty", "", 1, ""},
      {"other record size", AutomationReply(371, 371), -1,
       "Received unexpected socket descriptor size: 371"},
      {"huge record size", AutomationReply(0xFFFFFFFF, 10), -1,
       "Received unexpected socket descriptor size: -1"},
      {"error", "ERROR no such machine", -1, "Failed to read ravlen-authd port number: no such machine"},
      {"bare error", "ERROR", -1, "Failed to read ravlen-authd port number: "},
      {"other reply", std::string("HELLO\x01\x02", 7), -1, "Unknown response \"HELLO??\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CnxConnection *cnx = Cnx_NewConnection();
    EXPECT_EQ(CnxParseAutomationReply(cnx, reinterpret_cast<const uint8_t *>(c.reply.data()),
                                      c.reply.size()),
              c.result);
    EXPECT_STREQ(Cnx_GetErrorText(cnx), c.text);
    Cnx_FreeConnection(cnx);
  }
}

}  // namespace
