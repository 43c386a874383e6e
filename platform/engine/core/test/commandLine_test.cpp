/*
 * Checks Core_SplitCommandLine against a table of lines and the arguments each should give. Runs
 * of spaces and tabs separate arguments and double quotes group words. Backslashes count only
 * before a quote: 2n give n and then the quote opens or closes a group, and 2n+1 give n and a
 * literal quote. A doubled quote inside quotes is one quote, an unterminated quote runs to the
 * end, and the first word keeps its backslashes.
 */
#include <gtest/gtest.h>

#include "platform/engine/core/commandLine.h"

namespace {

using engine::Core_SplitCommandLine;
using Args = std::vector<std::string>;

TEST(CommandLine, SplitsAsTheRunTimeDoes) {
  struct Case {
    const char *line;
    Args want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"format C:\\mnt\\2.1 /q /fs:NTFS", {"format", "C:\\mnt\\2.1", "/q", "/fs:NTFS"}},
      {"a\tb  c", {"a", "b", "c"}},
      {"p \"two words\" x", {"p", "two words", "x"}},
      {"p \"src\\\\\" \"dst\\\\\"", {"p", "src\\", "dst\\"}},        // ferry's doubled backslash
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},                             // 2n+1: literal quote
      {"p a\\\\\\\\\"b c\"", {"p", "a\\\\b c"}},                    // 2n: quote groups
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},                           // no quote: plain
      {"p \"a\"\"b\"", {"p", "a\"b"}},                               // "" inside quotes
      {"p \"\"", {"p", ""}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"\"C:\\Program Files\\x.exe\" -y", {"C:\\Program Files\\x.exe", "-y"}},
      {"C:\\dir\\\"x\" y", {"C:\\dir\\x", "y"}},  // the program name takes no escapes
      {"tar-1.12.msdos.exe -czf \"..\\Kiv-Session-1.2.2026-3.4\" \"/tmp/s\"",
       {"tar-1.12.msdos.exe", "-czf", "..\\Kiv-Session-1.2.2026-3.4", "/tmp/s"}},
  };
  // Each failure is followed by the line being split, so a mismatch names the case that broke.
  for (const Case &c : cases) EXPECT_EQ(Core_SplitCommandLine(c.line), c.want) << c.line;
}

}  // namespace
