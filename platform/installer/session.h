// The installer session that custom-action libraries run against: a
// handle names a set of properties; the owner windows the actions look for
// and the message boxes they show live beside it. Message boxes are drawn by
// nobody: each is answered from a script of replies the host was given and
// written to a transcript.
//
// This library is shared: the host and the custom-action library it loads
// must see one session table, one window table and one transcript.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

using MsiHandle = uint32_t;
using MsiWindow = uintptr_t;  // 0 is "no window"

// Results as the installer numbers them.
inline constexpr uint32_t kMsiOk = 0;
inline constexpr uint32_t kMsiInvalidHandle = 6;
inline constexpr uint32_t kMsiBadArguments = 160;

// A new, empty session; 0 never names one.
MsiHandle MsiOpenSession();
void MsiCloseSession(MsiHandle session);

// An unset property reads as "". Names compare exactly, as the installer's do.
uint32_t MsiGetProperty(MsiHandle session, std::string_view name, std::string *value);
uint32_t MsiSetProperty(MsiHandle session, std::string_view name, std::string_view value);
// Every property with a non-empty value, by name.
std::vector<std::pair<std::string, std::string>> MsiProperties(MsiHandle session);

// True when the value must not be shown: the name is on the ';'-separated
// list in the property MsiHiddenProperties, or names a secret (it contains
// PASSWORD, SECRET or KEY, in any case).
bool MsiIsSecretProperty(MsiHandle session, std::string_view name);

// The owner windows the host announces (class, title). Finding one by title
// alone passes cls as nullptr.
MsiWindow MsiAddWindow(std::string_view cls, std::string_view title);
MsiWindow MsiFindWindow(const char *cls, const char *title);
// "class:title" of a window, "" for 0 or an unknown one.
std::string MsiWindowName(MsiWindow window);
void MsiClearWindows();

// Message boxes. Replies are the codes 1-7 (OK, Cancel, Abort, Retry,
// Ignore, Yes, No). A box beyond the script gets its first button and is
// marked unscripted in the transcript.
void MsiScriptAnswers(std::vector<int> answers);
int MsiMessageBox(MsiWindow owner, const char *text, const char *caption, uint32_t style);

struct MsiBoxRecord {
  MsiWindow owner = 0;
  std::string caption;
  std::string text;
  uint32_t style = 0;
  int reply = 0;
  bool scripted = false;
};
std::vector<MsiBoxRecord> MsiTranscript();
void MsiClearTranscript();

// "ok", "cancel", "abort", "retry", "ignore", "yes", "no" or a digit 1-7.
bool MsiParseAnswer(std::string_view word, int *code);

}  // namespace plat
