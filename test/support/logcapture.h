// Captures what the library logs, for the test that installed it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace rvxtest {

struct LogLine {
  int32_t level;
  uint32_t mask;
  int32_t line;
  std::string file;  // empty when the writer passed NULL
  bool fileNull;
  std::string text;
};

// Installs itself as the library's logger for its lifetime (one at a time).
class LogCapture {
 public:
  explicit LogCapture(int32_t maxLevel = 5, uint32_t mask = 7);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogLine> Lines() const;
  std::vector<std::string> Texts() const;
  // True when some captured text contains needle.
  bool Contains(const std::string &needle) const;
  size_t Count() const;
  void Clear();

 private:
  static int32_t Callback(int32_t level, uint32_t mask, int32_t line, const char *file,
                          const char *text);
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace rvxtest
