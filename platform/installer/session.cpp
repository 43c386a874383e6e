/*
 * Keeps every session's properties, the announced owner windows, the scripted message-box replies
 * and the transcript in one process-wide state guarded by one mutex. Each public function holds
 * that lock for its whole body, except MsiIsSecretProperty, which reads the hidden list through
 * MsiGetProperty and its lock. A message box takes the next scripted reply, or its style's first
 * button once the script runs out, hands it to the system box and records the call. Window handles
 * are table positions plus one, which keeps 0 free for "no window".
 */
#include "platform/installer/session.h"

#include <map>
#include <mutex>

#include "os/msgbox.h"

namespace plat {

namespace {

struct MsiState {
  std::mutex mu;
  // Starts at 1 and only grows, so 0 never names a session and a closed handle is not handed out
  // again.
  MsiHandle next = 1;
  // std::less<> lets find take a string_view name without building a std::string first.
  std::map<MsiHandle, std::map<std::string, std::string, std::less<>>> sessions;
  std::vector<std::pair<std::string, std::string>> windows;  // index + 1 is the window
  std::vector<int> answers;
  size_t nextAnswer = 0;
  std::vector<MsiBoxRecord> transcript;
};

MsiState &State() {
  static MsiState *state = new MsiState;  // usable until the process ends
  return *state;
}

// Clearing bit 0x20 folds ASCII lower case onto upper: 'a' (0x61) and 'A' (0x41) both become 0x41,
// so "Db_Password" matches "PASSWORD" at position 3.
bool MsiContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && (text[i + j] & ~0x20) == (word[j] & ~0x20)) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

int MsiFirstButton(uint32_t style) {
  // Only the low four bits of the style choose the button set; the rest of the style has no say in
  // the default reply.
  switch (style & 0xF) {
    case kMsgBoxAbortRetryIgnore: return kMsgBoxAnswerAbort;
    case kMsgBoxYesNoCancel:
    case kMsgBoxYesNo: return kMsgBoxAnswerYes;
    case kMsgBoxRetryCancel: return kMsgBoxAnswerRetry;
    default: return kMsgBoxAnswerOk;
  }
}

}  // namespace

MsiHandle MsiOpenSession() {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  MsiHandle h = s.next++;
  // Creating the empty property map is what makes the handle valid for the get and set calls.
  s.sessions[h];
  return h;
}

void MsiCloseSession(MsiHandle session) {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  s.sessions.erase(session);
}

uint32_t MsiGetProperty(MsiHandle session, std::string_view name, std::string *value) {
  if (value == nullptr) return kMsiBadArguments;
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  auto it = s.sessions.find(session);
  if (it == s.sessions.end()) return kMsiInvalidHandle;
  auto p = it->second.find(name);
  *value = p == it->second.end() ? std::string() : p->second;
  return kMsiOk;
}

uint32_t MsiSetProperty(MsiHandle session, std::string_view name, std::string_view value) {
  if (name.empty()) return kMsiBadArguments;
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  auto it = s.sessions.find(session);
  if (it == s.sessions.end()) return kMsiInvalidHandle;
  // An empty value removes the entry instead of storing "", which is why MsiProperties lists only
  // non-empty values.
  if (value.empty()) {
    auto p = it->second.find(name);
    if (p != it->second.end()) it->second.erase(p);
  } else {
    it->second.insert_or_assign(std::string(name), std::string(value));
  }
  return kMsiOk;
}

std::vector<std::pair<std::string, std::string>> MsiProperties(MsiHandle session) {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  std::vector<std::pair<std::string, std::string>> out;
  auto it = s.sessions.find(session);
  // A copy taken under the lock, in name order; an unknown session gives an empty list.
  if (it != s.sessions.end()) out.assign(it->second.begin(), it->second.end());
  return out;
}

bool MsiIsSecretProperty(MsiHandle session, std::string_view name) {
  // The name test comes first, so a name such as DB_KEY is secret even for an unknown session,
  // where the list cannot be read and the result is otherwise false.
  for (std::string_view word : {"PASSWORD", "SECRET", "KEY"}) {
    if (MsiContainsNoCase(name, word)) return true;
  }
  std::string list;
  if (MsiGetProperty(session, "MsiHiddenProperties", &list) != kMsiOk) return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    // Each ';'-separated entry is compared exactly: with the list "A;BC", "B" matches nothing and
    // "BC" matches the second entry.
    if (rest.substr(0, semi) == name) return true;
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return false;
}

MsiWindow MsiAddWindow(std::string_view cls, std::string_view title) {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  s.windows.emplace_back(std::string(cls), std::string(title));
  // The new size is the new entry's index plus one; duplicates are kept, and MsiFindWindow returns
  // the earliest.
  return s.windows.size();
}

MsiWindow MsiFindWindow(const char *cls, const char *title) {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  for (size_t i = 0; i < s.windows.size(); ++i) {
    // A null class or title matches any value, so two nulls find the first window.
    if (cls != nullptr && s.windows[i].first != cls) continue;
    if (title != nullptr && s.windows[i].second != title) continue;
    return i + 1;
  }
  return 0;
}

std::string MsiWindowName(MsiWindow window) {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  // Handles are positions, so after MsiClearWindows an old handle reads as unknown until new
  // windows refill its slot.
  if (window == 0 || window > s.windows.size()) return "";
  return s.windows[window - 1].first + ":" + s.windows[window - 1].second;
}

void MsiClearWindows() {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  s.windows.clear();
}

void MsiScriptAnswers(std::vector<int> answers) {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  s.answers = std::move(answers);
  s.nextAnswer = 0;
}

int MsiMessageBox(MsiWindow owner, const char *text, const char *caption, uint32_t style) {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  MsiBoxRecord r;
  r.owner = owner;
  r.style = style;
  // With the script [7], the first box takes 7 and every later one gets its style's first button.
  r.scripted = s.nextAnswer < s.answers.size();
  int answer = r.scripted ? s.answers[s.nextAnswer++] : MsiFirstButton(style);
  // The system's box records the call; the reply is the one scripted for it.
  MsgBoxSetAnswer(answer);
  r.reply = MsgBoxShow(text, caption, style);
  r.caption = caption ? caption : "";
  r.text = text ? text : "";
  s.transcript.push_back(std::move(r));
  // r was moved into the transcript, so the reply is read back from the stored copy.
  return s.transcript.back().reply;
}

std::vector<MsiBoxRecord> MsiTranscript() {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  return s.transcript;
}

void MsiClearTranscript() {
  MsiState &s = State();
  std::lock_guard lock(s.mu);
  s.transcript.clear();
  MsgBoxClearCalls();
}

bool MsiParseAnswer(std::string_view word, int *code) {
  static constexpr std::string_view kNames[] = {"ok", "cancel", "abort", "retry", "ignore", "yes", "no"};
  // Index i gives code i + 1, and the digit '1' + i names the same code: "no" is index 6 and gives
  // 7, "2" gives 2, while "0", "8" and "" match nothing.
  for (int i = 0; i < 7; ++i) {
    if (word == kNames[i] || (word.size() == 1 && word[0] == '1' + i)) {
      *code = i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace plat
