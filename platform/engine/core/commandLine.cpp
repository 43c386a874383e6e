/*
 * Splits a Windows-style command line into arguments in one left-to-right pass. Leading blanks are
 * skipped, and the first argument is read with quotes grouping and no escapes. Each later argument
 * is read with backslash-run and doubled-quote handling until a blank outside quotes.
 */
#include "platform/engine/core/commandLine.h"

namespace engine {

namespace {

bool CoreIsBlank(char ch) { return ch == ' ' || ch == '\t'; }

}  // namespace

std::vector<std::string> Core_SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && CoreIsBlank(line[i])) i++;
  // A line that is empty or all blanks gives no arguments at all, not an empty program name.
  if (i >= n) return args;
  // The program name: quotes group, backslashes are plain.
  {
    std::string arg;
    bool quoted = false;
    for (; i < n; i++) {
      char ch = line[i];
      if (ch == '"') {
        quoted = !quoted;
      } else if (CoreIsBlank(ch) && !quoted) {
        break;
      } else {
        arg += ch;
      }
    }
    args.push_back(std::move(arg));
  }
  while (true) {
    while (i < n && CoreIsBlank(line[i])) i++;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char ch = line[i];
      if (ch == '\\') {
        size_t run = 0;
        while (i < n && line[i] == '\\') {
          run++;
          i++;
        }
        if (i < n && line[i] == '"') {
          // Example: three backslashes then a quote give one backslash and a literal quote; two
          // backslashes then a quote give one backslash, and the quote then toggles quoting.
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            i++;
          }
          // An even run leaves the quote to the next round.
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (ch == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        i++;
        continue;
      }
      if (CoreIsBlank(ch) && !quoted) break;
      arg += ch;
      i++;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace engine
