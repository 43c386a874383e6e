// Any text as a remote disk name: the parse either refuses it or gives
// parts that fit their fields, and the logged form of a schemed name never
// keeps its credentials.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/cred/credentials.h"
#include "lib/nbdClient/nbdClient.h"
#include "lib/nbdClient/nbdClientInt.h"
#include "lib/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    Log_SetCallback([](int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }, 5,
                    7);
    return true;
  }();
  (void)quiet;
  std::string name(reinterpret_cast<const char *>(data), size);
  NbdConnectionString parsed;
  if (NbdParseConnectionString(name, &parsed) == NBD_ERR_SUCCESS) {
    if (parsed.path.size() > kNbdMaxPathLength) abort();
    if (parsed.port < 1 || parsed.port > 65535) abort();
    if (parsed.host.empty() || parsed.host.find(':') != std::string::npos) abort();
    if (parsed.path.find('@') != std::string::npos) abort();
    if (parsed.type == 0 && (!parsed.user.empty() || !parsed.password.text.empty())) abort();
    if (parsed.user.find('/') != std::string::npos) abort();
  }
  // The logged form of a schemed name never holds its credentials.
  std::string text(name.c_str());  // as a C string
  std::string logged = Cred_MaskInText(text);
  NbdConnectionString again;
  if (NbdParseConnectionString(text, &again) == NBD_ERR_SUCCESS && again.type != 0 &&
      logged.find("?" + again.user + "/" + again.password.text) != std::string::npos) {
    abort();
  }
  return 0;
}
