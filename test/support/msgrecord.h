// Records the messages the calling thread posts and reads its pending
// message, for tests of code that reports through lib/user/msg.h. Header
// only: tests that use it link the user module anyway.
#pragma once

#include <string>
#include <vector>

#include "lib/user/msg.h"

namespace rvxtest {

struct PostedMsg {
  MsgSeverity severity;
  std::string text;
  std::string id;
};

class MsgRecorder {
 public:
  MsgRecorder() {
    Msg_GetCallbacks(&saved_);
    MsgCallbacks cb = saved_;
    cb.post = &MsgRecorder::Post;
    cb.postAlt = &MsgRecorder::Post;
    Msg_SetCallbacks(&cb);
    Msg_Reset(false);
    Posts().clear();
  }
  ~MsgRecorder() {
    Msg_Reset(false);
    Msg_SetCallbacks(&saved_);
    Posts().clear();
  }
  MsgRecorder(const MsgRecorder &) = delete;
  MsgRecorder &operator=(const MsgRecorder &) = delete;

  // What was posted on this thread while the recorder lived.
  static std::vector<PostedMsg> &Posts() {
    thread_local std::vector<PostedMsg> posts;
    return posts;
  }
  // True when a posted message had this identifier.
  static bool Posted(const std::string &id) {
    for (const PostedMsg &p : Posts()) {
      if (p.id == id) return true;
    }
    return false;
  }
  // The pending (appended, not yet posted) message in its English log form:
  // "[id] text" for each text.
  static std::string Pending() {
    const DynBuf &b = MsgGetState()->pendingLog;
    std::string out;
    const char *p = static_cast<const char *>(DynBuf_Get(&b));
    for (uint32_t i = 0; i < DynBuf_GetSize(&b); ++i) {
      if (p[i] != '\0') out.push_back(p[i]);
    }
    return out;
  }
  static bool PendingHas(const std::string &id) {
    return Pending().find("[" + id + "]") != std::string::npos;
  }
  static void Clear() {
    Msg_Reset(false);
    Posts().clear();
  }

 private:
  static void Post(MsgSeverity severity, const char *text, const char *id) {
    Posts().push_back({severity, text != nullptr ? text : "", id != nullptr ? id : ""});
  }
  MsgCallbacks saved_;
};

}  // namespace rvxtest
