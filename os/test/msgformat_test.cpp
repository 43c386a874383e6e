/*
 * Checks plat::FormatMessageFromString. It expands %-escapes, plain %n inserts and typed %n!spec!
 * inserts, read from a va_list, into a newly allocated NUL-terminated string and returns its
 * length. The Format helper forwards its own arguments and turns each outcome into one string to
 * compare.
 */
#include "os/msgformat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "os/error.h"
#include "test/support/scopedenv.h"

namespace {

// Returns the text, "<EMPTY>" for an empty result or "<ERR n>" on failure.
std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  // out and the last error start with values that neither success nor failure would leave, so the
  // checks below prove the call sets both itself.
  char *out = reinterpret_cast<char *>(1);
  plat::SetLastError(999);
  size_t n = plat::FormatMessageFromString(format, args, &out);
  va_end(args);
  if (n == 0) {
    EXPECT_EQ(out, nullptr);
    uint32_t err = plat::GetLastError();
    // Both an empty result and a failure return 0; the last error tells them apart, 0 meaning
    // empty.
    return err == 0 ? "<EMPTY>" : "<ERR " + std::to_string(err) + ">";
  }
  std::string r(out, n);
  EXPECT_EQ(out[n], '\0');
  // The caller owns the returned buffer and releases it with free.
  free(out);
  return r;
}

const std::string kBad = "<ERR " + std::to_string(plat::kErrInvalidParameter) + ">";

TEST(MsgFormat, EscapesAndLineBreaks) {
  struct Case {
    const char *format;
    std::string expected;
  };
  // %n and a bare line feed both become CR LF while a lone CR stays, %0 ends the output, and a
  // trailing %, an unknown escape or an unsupported spec is refused as an invalid parameter.
  const Case cases[] = {
      {"plain", "plain"},
      {"100%%", "100%"},
      {"a%nb", "a\r\nb"},
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\rb", "a\rb"},
      {"x%ty%rz", "x\ty\rz"},
      {"%.%!% ", ".! "},
      {"stop%0here", "stop"},
      {"", "<EMPTY>"},
      {"%0", "<EMPTY>"},
      {"50%", kBad},
      {"%q", kBad},
      {"%1!", kBad},
      {"%1!!", kBad},
      {"%1!*d!", kBad},
      {"%1!.*s!", kBad},
      {"%1!f!", kBad},
      {"%1!n!", kBad},
      {"%1!5lf!", kBad},
      {"%1!wd!", kBad},
      {"%1!hp!", kBad},
      {"%1!d", kBad},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    // Each case passes a single int 0 as its only argument.
    EXPECT_EQ(Format(c.format, 0), c.expected);
  }
}

TEST(MsgFormat, InsertsAndSizes) {
  EXPECT_EQ(Format("%1!d! %2!s! %3!I64d!", -5, "two", INT64_C(-3000000000)),
            "-5 two -3000000000");
  EXPECT_EQ(Format("%2!s! %1!s!", "one", "two"), "two one");
  EXPECT_EQ(Format("%1 and %1", "it"), "it and it");  // plain insert is a string
  EXPECT_EQ(Format("%1!5ld!|%2!-4I32u!|%3!#llx!", 7L, 8u, 255ULL), "    7|8   |0xff");
  EXPECT_EQ(Format("%1!zu! %2!Iu! %3!jd! %4!td!", size_t{1}, size_t{2}, intmax_t{3},
                   ptrdiff_t{4}),
            "1 2 3 4");
  // hh and h narrow the value: 258 keeps its low byte, 2, and 65537 its low 16 bits, 1.
  EXPECT_EQ(Format("%1!hhu! %2!hd!", 258, 65537), "2 1");
  EXPECT_EQ(Format("%1!c!%2!hc!", 'a', 'b'), "ab");
  EXPECT_EQ(Format("%1!08X!", 0xBEEFu), "0000BEEF");
  EXPECT_EQ(Format("%1!.3s!", "abcdef"), "abc");
  EXPECT_EQ(Format("%1!s!", static_cast<const char *>(nullptr)), "(null)");
  // Numbers go to 99; a third digit is text.
  EXPECT_EQ(Format("%10!s!", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"), "ten");
  // %10 takes the tenth argument and the following 0 stays as text, giving ten0.
  EXPECT_EQ(Format("%100", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"), "ten0");
}

TEST(MsgFormat, WideTextComesOutInTheAnsiCodePage) {
  rvxtest::ScopedEnv ansi("RVX_ANSI_CODEPAGE", nullptr);
  // With the setting cleared, é becomes the single byte 0xE9 and a character the code page lacks
  // becomes a question mark.
  EXPECT_EQ(Format("%1!S!|%2!ls!|%3!C!|%4!hS!", u"caf\u00e9", u"\u4e2d", int{u'\u00e9'}, "n"),
            "caf\xE9|?|\xE9|n");
  EXPECT_EQ(Format("%1!-6S!|", u"ab"), "ab    |");
  EXPECT_EQ(Format("%1!S!", static_cast<const char16_t *>(nullptr)), "(null)");
  // A lone high surrogate cannot be converted, so the whole call fails instead of putting a
  // substitute in its place.
  const char16_t lone[] = {0xD800, 0};
  EXPECT_EQ(Format("%1!S!", lone),
            "<ERR " + std::to_string(plat::kErrNoUnicodeTranslation) + ">");
}

// A 64-bit %1 followed by strings only reads right if every slot is fetched with the type its
// number is given, in number order.
TEST(MsgFormat, ArgumentsAreReadOnceInNumberOrder) {
  // %3 is used first and twice; %2 is not used at all but keeps its slot.
  EXPECT_EQ(Format("%3!s!%1!I64u!%3!s!", UINT64_C(1) << 40, "unused", "s"),
            "s1099511627776s");
  // Conflicting types for one argument can't be read.
  EXPECT_EQ(Format("%1!s! %1!I64d!", "x"), kBad);
}

TEST(MsgFormat, LongInsertsAndText) {
  std::string big(10000, 'x');
  std::string r = Format("[%1!s!]%2!-300d!|", big.c_str(), 1);
  // 10000 inserted bytes, two brackets, a 300-wide field and the bar make 10303 bytes in all.
  ASSERT_EQ(r.size(), 10000u + 2 + 300 + 1);
  EXPECT_EQ(r.substr(0, 3), "[xx");
  // Offset 0 holds the bracket and 1 to 10000 the inserted text, so offset 10001 is the closing
  // bracket, followed by the left-aligned 1 and its padding.
  EXPECT_EQ(r.substr(10001, 3), "]1 ");
  EXPECT_EQ(r.back(), '|');
}

}  // namespace
