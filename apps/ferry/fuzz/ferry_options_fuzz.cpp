// Splits the input at NUL bytes into a command line and parses it.
#include <cstdint>
#include <string>
#include <vector>

#include "apps/ferry/ferry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args = {"ferry"};
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 64; i++) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  args.push_back(cur);
  std::vector<char *> argv;
  for (auto &a : args) {
    // -l would create files; the parser's handling of its value is the same
    // as for -m
    for (char &c : a) {
      if (c == 'l') c = 'm';
    }
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  ferry::ResetRun();
  ferry::ParseOptions(int(args.size()), argv.data());
  ferry::ResetRun();
  return 0;
}
