// Runs one custom action of an installer library against a session built
// from the command line, then prints the action's result, the session's
// properties and every message box shown:
//   rvinsthost --lib PATH --action NAME [--prop NAME=VALUE]...
//              [--answers yes,no,...] [--window CLASS:TITLE]...
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer/session.h"
#include "os/dynlib.h"
#include "os/error.h"

namespace {

int HostUsage(const char *why) {
  fprintf(stderr,
          "rvinsthost: %s\n"
          "usage: rvinsthost --lib PATH --action NAME [--prop NAME=VALUE]... "
          "[--answers yes,no,...] [--window CLASS:TITLE]...\n",
          why);
  return 2;
}

// Line ends and backslashes would split or blur the output's lines.
std::string HostEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::string lib, action;
  std::vector<std::pair<std::string, std::string>> props;
  std::vector<int> answers;
  std::vector<std::string> windows;
  for (int i = 1; i < argc; ++i) {
    std::string_view opt = argv[i];
    if (i + 1 >= argc) return HostUsage("option without its value");
    std::string_view val = argv[++i];
    if (opt == "--lib") {
      lib = val;
    } else if (opt == "--action") {
      action = val;
    } else if (opt == "--prop") {
      size_t eq = val.find('=');
      if (eq == std::string_view::npos || eq == 0) return HostUsage("--prop needs NAME=VALUE");
      props.emplace_back(std::string(val.substr(0, eq)), std::string(val.substr(eq + 1)));
    } else if (opt == "--answers") {
      while (!val.empty()) {
        size_t comma = val.find(',');
        int code = 0;
        if (!plat::MsiParseAnswer(val.substr(0, comma), &code)) return HostUsage("unknown answer");
        answers.push_back(code);
        val = comma == std::string_view::npos ? std::string_view() : val.substr(comma + 1);
      }
    } else if (opt == "--window") {
      if (val.find(':') == std::string_view::npos) return HostUsage("--window needs CLASS:TITLE");
      windows.emplace_back(val);
    } else {
      return HostUsage("unknown option");
    }
  }
  if (lib.empty() || action.empty()) return HostUsage("--lib and --action are required");
  if (lib[0] != '/') return HostUsage("--lib needs a full path");

  plat::MsiHandle session = plat::MsiOpenSession();
  for (const auto &[name, value] : props) plat::MsiSetProperty(session, name, value);
  for (const std::string &w : windows) {
    size_t colon = w.find(':');
    plat::MsiAddWindow(std::string_view(w).substr(0, colon), std::string_view(w).substr(colon + 1));
  }
  plat::MsiScriptAnswers(answers);

  static plat::DynLib *module;  // kept, and reachable, until the process ends
  module = plat::DynLibLoad(lib.c_str());
  if (module == nullptr) {
    fprintf(stderr, "rvinsthost: cannot load %s (error %u)\n", lib.c_str(), plat::GetLastError());
    return 3;
  }
  using Action = unsigned (*)(uint32_t);
  auto fn = reinterpret_cast<Action>(plat::DynLibSymbol(module, action.c_str()));
  if (fn == nullptr) {
    fprintf(stderr, "rvinsthost: %s has no action %s\n", lib.c_str(), action.c_str());
    plat::DynLibFree(module);
    return 3;
  }
  unsigned result = fn(session);

  printf("result: %u\n", result);
  for (const auto &[name, value] : plat::MsiProperties(session)) {
    printf("property: %s=%s\n", name.c_str(),
           plat::MsiIsSecretProperty(session, name) ? "****" : HostEscape(value).c_str());
  }
  for (const plat::MsiBoxRecord &box : plat::MsiTranscript()) {
    printf("box: owner=%s caption=%s style=0x%x reply=%d%s text=%s\n",
           plat::MsiWindowName(box.owner).c_str(), HostEscape(box.caption).c_str(), box.style, box.reply,
           box.scripted ? "" : " unscripted", HostEscape(box.text).c_str());
  }
  fflush(stdout);
  // The library stays loaded until the process ends: its process-wide
  // state (the install log's) lives as long as the process, as under the
  // installer.
  plat::MsiCloseSession(session);
  return 0;
}
