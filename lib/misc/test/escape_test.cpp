#include "lib/misc/escape.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// len by reference: it is read after the call that fills it.
std::string Take(char *s, const size_t &len) {
  if (s == nullptr) return "<NULL>";
  std::string r(s, len);
  EXPECT_EQ(s[len], '\0');
  free(s);
  return r;
}

TEST(EscapeDo, EscapesFlaggedBytesInUpperCaseHex) {
  int flags[256] = {};
  flags['|'] = 1;
  flags[0xE9] = 1;
  flags[0] = 1;
  const std::string in("a|b\xE9\0c", 6);
  size_t len = 0;
  EXPECT_EQ(Take(Escape_Do('|', flags, in.data(), in.size(), &len), len), "a|7Cb|E9|00c");
  EXPECT_EQ(len, 12u);
  char *empty = Escape_Do('|', flags, "", 0, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  free(empty);
}

struct UndoCase {
  std::string in;
  std::string out;
};

TEST(EscapeUndo, Table) {
  const UndoCase cases[] = {
      {"|4a", "\x4a"},
      {"|4A|7c", "J|"},
      {"|4G", "|4G"},       // not two digits: kept as it is
      {"||41", "||41"},     // the character after a lone escape is not one
      {"|||41", "||A"},
      {"|4", "|4"},         // cut short at the end
      {"|", "|"},
      {"ab|", "ab|"},
      {"|00x", std::string("\0x", 2)},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    size_t len = 0;
    EXPECT_EQ(Take(Escape_Undo('|', c.in.data(), c.in.size(), &len), len), c.out);
  }
}

TEST(EscapeUndo, UndoesEscapeDo) {
  int flags[256];
  for (int i = 0; i < 256; i++) flags[i] = (i < 0x20 || i >= 0x7F || i == '%') ? 1 : 0;
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  size_t len = 0;
  char *escaped = Escape_Do('%', flags, all.data(), all.size(), &len);
  ASSERT_NE(escaped, nullptr);
  size_t back = 0;
  EXPECT_EQ(Take(Escape_Undo('%', escaped, len, &back), back), all);
  free(escaped);
}

TEST(EscapeStripCR, DropsOnlyCarriageReturnsBeforeLineFeeds) {
  const UndoCase cases[] = {
      {"a\r\r\nb", "a\r\nb"},
      {"a\r", "a\r"},
      {"\r\n\r\n", "\n\n"},
      {"\n\r", "\n\r"},
      {"", ""},
  };
  for (const auto &c : cases) {
    size_t len = 0;
    EXPECT_EQ(Take(Escape_StripCR(c.in.data(), c.in.size(), &len), len), c.out);
  }
}

TEST(EscapeUrl, EscapesAllButLettersAndDigitsAndKeepsRoom) {
  char buf[64];
  Escape_Url("a b/\xE9Z9", buf, sizeof buf);
  EXPECT_STREQ(buf, "a%20b%2f%e9Z9");
  // Each character needs 4 bytes of room before it is written.
  Escape_Url("abcdef", buf, 6);
  EXPECT_STREQ(buf, "abc");
  Escape_Url(" x", buf, 6);
  EXPECT_STREQ(buf, "%20");
  Escape_Url(" x", buf, 7);
  EXPECT_STREQ(buf, "%20x");
  Escape_Url("abc", buf, 3);
  EXPECT_STREQ(buf, "");
  buf[0] = 'q';
  Escape_Url("abc", buf, 0);  // no room even for the terminator
  EXPECT_EQ(buf[0], 'q');
}

}  // namespace
