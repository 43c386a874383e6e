// What a proxy or the local pipe answers: the HTTP status line, the pipe's
// port (and token) reply, its automation reply, and a bypass list of proxy settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/connect/cnx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *line = text.c_str();  // up to the first NUL, as read from a line

  char *version = nullptr;
  char *reason = nullptr;
  int32_t status = 0;
  const char *error = nullptr;
  if (CnxReadHttpStatus(line, &version, &status, &reason, &error) == 0 &&
      (status < 0 || status > 999)) {
    abort();
  }
  free(version);
  free(reason);

  CnxConnection *c = Cnx_NewConnection();
  for (bool tokenForm : {false, true}) {
    int32_t port = 0;
    char token[kCnxTokenMax + 1] = {};
    if (CnxParseLocalConnectReply(c, line, tokenForm, &port, token, sizeof token) &&
        (port <= 0 || port > 65535 || strlen(token) > kCnxTokenMax)) {
      abort();
    }
  }
  int32_t state = CnxParseAutomationReply(c, data, size);
  if (state < -1 || state > 1) abort();
  Cnx_FreeConnection(c);

  // First line the host, the rest the bypass list.
  CnxParams *p = Cnx_NewParams();
  size_t nl = text.find('\n');
  p->useProxy = 1;
  p->hostName = strdup(text.substr(0, nl).c_str());
  if (nl != std::string::npos) p->proxyBypass = strdup(text.c_str() + nl + 1);
  (void)CnxProxyConfigured(p);
  Cnx_FreeParams(p);
  return 0;
}
