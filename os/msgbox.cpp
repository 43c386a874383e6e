/*
 * Records every message box call in one process-wide record under a mutex and returns the preset
 * answer without showing anything. Tests read or clear the recorded calls and set the answer
 * through the same lock.
 */
#include "os/msgbox.h"

#include <mutex>

namespace plat {

namespace {

struct MsgBoxRecord {
  std::mutex mu;
  std::vector<MsgBoxCall> calls;
  int answer = kMsgBoxAnswerOk;
};

MsgBoxRecord &Record() {
  // The record is never deleted, so calls made during static destruction still find it.
  static MsgBoxRecord *record = new MsgBoxRecord;  // usable until the process ends
  return *record;
}

}  // namespace

int MsgBoxShow(const char *text, const char *caption, uint32_t style) {
  MsgBoxRecord &r = Record();
  std::lock_guard<std::mutex> lock(r.mu);
  r.calls.push_back(MsgBoxCall{caption ? caption : "", text ? text : "", style});
  return r.answer;
}

std::vector<MsgBoxCall> MsgBoxCalls() {
  MsgBoxRecord &r = Record();
  std::lock_guard<std::mutex> lock(r.mu);
  // Returns a copy, so the caller reads it without holding the lock.
  return r.calls;
}

void MsgBoxClearCalls() {
  MsgBoxRecord &r = Record();
  std::lock_guard<std::mutex> lock(r.mu);
  r.calls.clear();
}

void MsgBoxSetAnswer(int answer) {
  MsgBoxRecord &r = Record();
  std::lock_guard<std::mutex> lock(r.mu);
  r.answer = answer;
}

}  // namespace plat
