// Stand-in for the system's message box. Nothing is drawn: every call is
// recorded (caption, text, buttons and style) for tests to read, and answered
// at once with a preset answer, so a library message never blocks a thread
// that has no one to click.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Buttons (low four bits of the style) and icons, as the system numbers them.
enum MsgBoxStyle : uint32_t {
  kMsgBoxOk = 0x0,
  kMsgBoxOkCancel = 0x1,
  kMsgBoxAbortRetryIgnore = 0x2,
  kMsgBoxYesNoCancel = 0x3,
  kMsgBoxYesNo = 0x4,
  kMsgBoxRetryCancel = 0x5,
  kMsgBoxIconError = 0x10,
  kMsgBoxIconQuestion = 0x20,
  kMsgBoxIconWarning = 0x30,
  kMsgBoxIconInformation = 0x40,
};

// What the user "pressed".
enum MsgBoxAnswer : int {
  kMsgBoxAnswerOk = 1,
  kMsgBoxAnswerCancel = 2,
  kMsgBoxAnswerAbort = 3,
  kMsgBoxAnswerRetry = 4,
  kMsgBoxAnswerIgnore = 5,
  kMsgBoxAnswerYes = 6,
  kMsgBoxAnswerNo = 7,
};

struct MsgBoxCall {
  std::string caption;
  std::string text;
  uint32_t style;
};

// Records the call and returns the preset answer (NULL texts record as "").
int MsgBoxShow(const char *text, const char *caption, uint32_t style);

// The calls so far, oldest first, and forgetting them.
std::vector<MsgBoxCall> MsgBoxCalls();
void MsgBoxClearCalls();

// The answer every later call gets (initially kMsgBoxAnswerOk).
void MsgBoxSetAnswer(int answer);

}  // namespace plat
