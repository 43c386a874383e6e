// Feeds arbitrary console input to the console question, hint and file-name
// prompts: each must end (input is finite) with an answer it offered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/user/msg.h"

namespace {

// An empty input opens /dev/null instead, so fmemopen is never handed a zero-length buffer.
// Otherwise the stream reads the string's own bytes, so copy must outlive the stream.
FILE *OpenInput(std::string &copy) {
  return copy.empty() ? fopen("/dev/null", "r") : fmemopen(copy.data(), copy.size(), "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Opened once and kept for the whole process; every prompt the console functions print goes
  // here.
  static FILE *sink = fopen("/dev/null", "w");
  const char *const buttons[] = {"Retry", "Overwrite", "Cancel", nullptr};
  std::string input(reinterpret_cast<const char *>(data), size);

  // Each prompt gets a fresh copy, so all three read the same bytes from the start.
  std::string copy = input;
  FILE *in = OpenInput(copy);
  Msg_SetConsoleStreams(in, sink);
  int answer = MsgConsoleQuestion(2, buttons, "Question", "msg.fuzz");
  fclose(in);
  // With three buttons only 0, 1 or 2 can come back. End of input yields the default, 2.
  if (answer < 0 || answer > 2) abort();

  copy = input;
  in = OpenInput(copy);
  Msg_SetConsoleStreams(in, sink);
  bool keep = true;
  int hint = MsgConsoleHint("Hint", 1, &keep);
  fclose(in);
  // Kind 1 offers OK and Cancel, so the hint can only answer 0 or 1.
  if (hint < 0 || hint > 1) abort();

  copy = input;
  in = OpenInput(copy);
  Msg_SetConsoleStreams(in, sink);
  char *name = MsgConsoleGetFileName("Title", "suggestion");
  fclose(in);
  // The answer is one word, or an empty string at end of input, so it can never hold a blank.
  if (name == nullptr || strpbrk(name, " \t\r\n") != nullptr) abort();
  free(name);

  // Null streams send the console back to stdin and stdout before the streams closed above could
  // be used again.
  Msg_SetConsoleStreams(nullptr, nullptr);
  return 0;
}
