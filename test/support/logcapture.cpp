/*
 * Collects the library's log lines for a test. The constructor publishes the object through a
 * global pointer and registers a static callback with the log library. The callback looks up the
 * current object and appends each line under a mutex, so the accessors can read while logging goes
 * on. The destructor unregisters the callback before clearing the pointer.
 */
#include "test/support/logcapture.h"

#include <atomic>

#include "lib/log/log.h"

namespace rvxtest {

namespace {
// The callback receives no user data, so this pointer is how it finds the object; a second capture
// replaces the first.
std::atomic<LogCapture *> gCurrent{nullptr};
}

LogCapture::LogCapture(int32_t maxLevel, uint32_t mask) {
  gCurrent.store(this);
  Log_SetCallback(&LogCapture::Callback, maxLevel, mask);
}

LogCapture::~LogCapture() {
  // The callback is removed before the pointer is cleared, and the callback returns early when it
  // finds no object.
  Log_SetCallback(nullptr, 1, 0);
  gCurrent.store(nullptr);
}

int32_t LogCapture::Callback(int32_t level, uint32_t mask, int32_t line, const char *file,
                             const char *text) {
  LogCapture *self = gCurrent.load();
  if (self == nullptr) return 0;
  std::lock_guard<std::mutex> lock(self->mu_);
  self->lines_.push_back(
      LogLine{level, mask, line, file ? file : "", file == nullptr, text ? text : ""});
  return 0;
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Texts() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto &l : lines_) out.push_back(l.text);
  return out;
}

bool LogCapture::Contains(const std::string &needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto &l : lines_) {
    if (l.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

size_t LogCapture::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_.size();
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace rvxtest
