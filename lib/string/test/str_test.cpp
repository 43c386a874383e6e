/*
 * Runs the bounded copies and formatters of lib/string/str over tables of inputs with expected
 * outputs, using EXPECT_FATAL for the inputs that must end in the "Buffer too small" stop. Buffer
 * formatting tests cover truncation, the -1 result and the Windows "I64", "I32" and "I" size
 * prefixes, also as seen in captured log lines. Allocation tests cover numbered inserts, CR LF
 * stripping, empty results and the formats Str_Asprintf turns down with NULL. Take turns each
 * allocated result into a std::string and frees it, so results can be compared inline. The format
 * warnings stay off between the push and pop because the compiler's check does not know the
 * Windows prefixes.
 */
#include "lib/string/str.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test/support/fatal.h"
#include "test/support/logcapture.h"

namespace {

// The Windows "%I64d" forms are what message catalogs and old callers pass;
// the compiler's printf check does not know them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-overflow"

std::string Take(char *s) {
  // A NULL result becomes "<NULL>", so a rejected format shows up as a failed comparison, because
  // std::string may not be built from a null pointer.
  std::string r = s == nullptr ? "<NULL>" : s;
  free(s);
  return r;
}

// ---- bounded copies -------------------------------------------------------

TEST(StrStrcpy, FitsUpToSizeMinusOne) {
  char buf[10];
  EXPECT_EQ(Str_Strcpy(buf, "123456789", sizeof buf), buf);
  EXPECT_STREQ(buf, "123456789");
  // Size 9 leaves no room for the terminator after 9 characters (9 >= 9). Size 0 stops even for
  // "", because 0 >= 0.
  EXPECT_FATAL(Str_Strcpy(buf, "123456789", 9), "lib/string/str:");
  EXPECT_FATAL(Str_Strcpy(buf, "", 0), "Buffer too small 0x");
}

// One row drives both Str_Strcat and Str_Strncat with the same dst, src and size; n is used only
// by Str_Strncat.
struct CatCase {
  const char *dst;
  const char *src;
  size_t size;
  size_t n;  // for Str_Strncat
  const char *catResult;   // nullptr: fatal stop
  const char *ncatResult;  // nullptr: fatal stop
};

// Both functions stop when the appended length is >= size - strlen(dst). For "abc" + "def" at size
// 6 that is 3 >= 3, so both stop; with n 2 Str_Strncat appends only 2 characters (2 < 3) and gives
// "abcde". For the SIZE_MAX rows, strnlen(src, n) yields 2 or 3, so no sum that could wrap is ever
// formed.
TEST(StrStrcat, Table) {
  const CatCase cases[] = {
      {"abc", "def", 7, 3, "abcdef", "abcdef"},
      {"abc", "def", 6, 3, nullptr, nullptr},  // 3+3 >= 6
      {"abc", "def", 6, 2, nullptr, "abcde"},  // only two characters appended
      {"abc", "de", 6, 9, "abcde", "abcde"},   // n large but source short: fits
      {"", "", 1, 0, "", ""},
      {"abc", "", 4, 5, "abc", "abc"},
      {"abc", "x", 4, 1, nullptr, nullptr},
      {"abc", "xyz", 10, 0, "abcxyz", "abc"},
      // A huge n must not wrap around the size check.
      {"abc", "xy", 6, SIZE_MAX, "abcxy", "abcxy"},
      {"abc", "xyz", 6, SIZE_MAX, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.dst) + " + " + c.src + " size " + std::to_string(c.size));
    char buf[32];
    // buf is refilled before each call because the previous call appended to it.
    strcpy(buf, c.dst);
    if (c.catResult != nullptr) {
      EXPECT_EQ(Str_Strcat(buf, c.src, c.size), buf);
      EXPECT_STREQ(buf, c.catResult);
    } else {
      EXPECT_FATAL(Str_Strcat(buf, c.src, c.size), "Buffer too small");
    }
    // Str_Strncat must start from the same dst text that Str_Strcat saw, not from its result.
    strcpy(buf, c.dst);
    if (c.ncatResult != nullptr) {
      EXPECT_EQ(Str_Strncat(buf, c.size, c.src, c.n), buf);
      EXPECT_STREQ(buf, c.ncatResult);
    } else {
      EXPECT_FATAL(Str_Strncat(buf, c.size, c.src, c.n), "Buffer too small");
    }
  }
}

// No terminator lies within the first 4 bytes, so strnlen returns 4 == size, and even an empty
// source stops.
TEST(StrStrcat, DestinationWithoutTerminatorInsideSizeStops) {
  char buf[8];
  memset(buf, 'a', sizeof buf);
  EXPECT_FATAL(Str_Strcat(buf, "", 4), "Buffer too small");
  EXPECT_FATAL(Str_Strncat(buf, 4, "", 0), "Buffer too small");
}

// strnlen(src, 3) reads no further than the third byte, so an unterminated array of exactly n
// characters is accepted; 3 < 8 - 2 fits.
TEST(StrStrncat, SourceNeedNotBeTerminatedBeyondN) {
  const char src[3] = {'x', 'y', 'z'};  // no terminator
  char buf[8] = "ab";
  Str_Strncat(buf, sizeof buf, src, 3);
  EXPECT_STREQ(buf, "abxyz");
}

TEST(StrPanic, TextNamesModuleLineAndCaller) {
  rvxtest::LogCapture cap(5);
  char buf[4];
  EXPECT_FATAL(Str_Strcpy(buf, "toolong", sizeof buf), "lib/string/str:");
  ASSERT_EQ(cap.Count(), 1u);
  auto line = cap.Lines()[0];
  EXPECT_EQ(line.level, 1);
  // "<file>:<line> Buffer too small 0x<address>\n"
  unsigned lineNo = 0;
  unsigned addr = 0;
  // Both the line number and the caller address must parse, so sscanf must return 2.
  ASSERT_EQ(sscanf(line.text.c_str(), "lib/string/str:%u Buffer too small 0x%x", &lineNo, &addr),
            2)
      << line.text;
  EXPECT_GT(lineNo, 0u);
  // The address is the caller's code address cut to 32 bits, so it is expected to be non-zero.
  EXPECT_NE(addr, 0u);
  EXPECT_EQ(line.text.back(), '\n');
}

// ---- formatting into buffers --------------------------------------------

TEST(StrSnprintf, TruncatesAndReportsMinusOne) {
  char buf[4];
  // "abcd" needs 5 bytes in a 4-byte buffer: the result is -1 and the text is cut to size-1 = 3
  // characters.
  EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%s", "abcd"), -1);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%s", "abc"), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%d", 123456), -1);
  EXPECT_STREQ(buf, "123");
  // With size 0 nothing can be written, and any output counts as not fitting.
  EXPECT_EQ(Str_Snprintf(buf, 0, "%s", "x"), -1);
  // Size 1 holds just the terminator, so an empty result fits and returns 0.
  EXPECT_EQ(Str_Snprintf(buf, 1, "%s", ""), 0);
}

TEST(StrSprintf, OverflowIsFatalAfterTerminating) {
  char buf[4];
  EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%d", 123), 3);
  EXPECT_STREQ(buf, "123");
  EXPECT_FATAL(Str_Sprintf(buf, sizeof buf, "%d", 1234), "Buffer too small");
  EXPECT_STREQ(buf, "123");
}

struct WinSizeCase {
  const char *format;
  int64_t value;
  const char *expected;
};

// glibc reads "%I64d" as its 'I' flag with width 64 and an int argument.
TEST(StrSnprintf, WindowsSizePrefixes) {
  const WinSizeCase cases[] = {
      {"%I64d", INT64_C(-9000000000), "-9000000000"},
      {"%I64u", INT64_C(9000000000), "9000000000"},
      {"%I64x", INT64_C(0x123456789a), "123456789a"},
      {"%I64X", INT64_C(0x123456789a), "123456789A"},
      {"[%-12I64d]", 42, "[42          ]"},
      {"%08I64x", 0xbeef, "0000beef"},
      {"%Iu", 77, "77"},  // pointer-sized
      {"%%I64d %I64d", 5, "%I64d 5"},
      {"%1$I64d", 9, "9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    char buf[64];
    // n must equal the length of the expected text, so the result counts the formatted output, not
    // the length of the rewritten format.
    int n = Str_Snprintf(buf, sizeof buf, c.format, c.value);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
  }
  char buf[64];
  // 1 + 1 + 20 + 1 + 1 = 24 characters; "%I32d" reads an int, and "%I64u" reads all 64 bits of
  // UINT64_MAX.
  EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%I32d|%I64u|%s", 7, UINT64_C(18446744073709551615), "s"),
            24);
  EXPECT_STREQ(buf, "7|18446744073709551615|s");
  // 1 << 40 is 1099511627776, which has 13 digits and fits the 64-byte buffer, so Str_Sprintf does
  // not stop.
  EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%I64d", INT64_C(1) << 40), 13);
  EXPECT_STREQ(buf, "1099511627776");
}

TEST(StrSnprintf, LongFormatWithWindowsPrefix) {
  // Longer than the rewrite's stack room.
  std::string format(3000, 'x');
  format += "%I64d";
  std::string expected(3000, 'x');
  expected += "123456789012";
  std::string buf(4000, '\0');
  // The expected 3000 + 12 = 3012 characters fit the 4000-byte buffer, so the full length comes
  // back rather than -1.
  EXPECT_EQ(Str_Snprintf(buf.data(), buf.size(), format.c_str(), INT64_C(123456789012)),
            static_cast<int>(expected.size()));
  EXPECT_STREQ(buf.c_str(), expected.c_str());
}

TEST(StrLog, WindowsPrefixesInLogLines) {
  rvxtest::LogCapture cap(5);
  // The log functions accept the Windows prefixes as well, and the captured texts keep their
  // trailing newline exactly as formatted.
  Log_Write(1, 7, 3, "lib/x", " %s : startSector = %I64d\n", "iov", INT64_C(5000000000));
  Log_Info("n=%I64u", UINT64_C(6000000000));
  auto texts = cap.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], " iov : startSector = 5000000000\n");
  EXPECT_EQ(texts[1], "n=6000000000");
}

// ---- formatting into allocations ----------------------------------------

struct AsprintfCase {
  const char *format;
  const char *expected;  // nullptr: NULL result
};

// All arguments below are an int 42, a string "str" and a 64-bit 7e9, in
// that order, for every format.
TEST(StrAsprintf, Table) {
  // Each row is formatted with the same three arguments, so a row may use fewer than all of them.
  // "%2$s %1$d" gives "str 42". "a\r\nb" loses its CR while a lone "\r" stays. Every row expected
  // as nullptr must make Str_Asprintf return NULL.
  const AsprintfCase cases[] = {
      {"%d %s", "42 str"},
      {"%05d", "00042"},
      {"%-5d|", "42   |"},
      {"%d %.2s", "42 st"},
      {"%2$s %1$d", "str 42"},
      {"%1$d %1$d %2$s", "42 42 str"},
      {"%d %s %I64d", "42 str 7000000000"},
      {"%d %s %lld", "42 str 7000000000"},
      {"%d %s %Ld", "42 str 7000000000"},
      {"100%% %d", "100% 42"},
      {"%%", "%"},
      {"a\nb", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\rb"},
      {"", ""},
      {"plain", "plain"},
      {"a!b %d!", "a!b 42!"},
      {"%5d", nullptr},          // a width right after '%' reads as a number
      {"%f", nullptr},
      {"%d %s %e", nullptr},
      {"%E", nullptr},
      {"%g", nullptr},
      {"%G", nullptr},           // floating point under every letter
      {"%a", nullptr},
      {"%A", nullptr},
      {"%F", nullptr},
      {"%n", nullptr},           // would write through an argument
      {"%hn", nullptr},
      {"%*d", nullptr},          // '*' widths are not supported
      {"%.*s", nullptr},
      {"%1$s %d", nullptr},      // numbered and sequential mixed
      {"%d %1$s", nullptr},
      {"%", nullptr},
      {"abc %", nullptr},
      {"%-", nullptr},
      {"%1$", nullptr},
      {"%100$d", nullptr},       // the formatter numbers 1 to 99
      {"%!d", nullptr},
      {"%'d", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    // 999 is a marker: rejected formats must leave *length untouched.
    size_t len = 999;
    char *s = Str_Asprintf(&len, c.format, 42, "str", INT64_C(7000000000));
    if (c.expected == nullptr) {
      EXPECT_EQ(s, nullptr) << s;
      // Frees any text a rejected format wrongly produced, so the failure is reported without
      // leaking.
      free(s);
      EXPECT_EQ(len, 999u);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s, c.expected);
      EXPECT_EQ(len, strlen(c.expected));
      free(s);
    }
  }
}

TEST(StrAsprintf, IntegerLettersAndSizes) {
  EXPECT_EQ(Take(Str_Asprintf(nullptr, "%x %X %o %i %u %c", 42, 42, 42, 42, 42, 'q')),
            "2a 2A 52 42 42 q");
  // 65537 as short and 257 as unsigned char both wrap to 1 (65537 mod 65536, 257 mod 256).
  EXPECT_EQ(Take(Str_Asprintf(nullptr, "%hd %hhu %ld %zu %jd %td", 65537, 257, -3L, size_t{9},
                              intmax_t{-8}, ptrdiff_t{6})),
            "1 1 -3 9 -8 6");
  EXPECT_EQ(Take(Str_Asprintf(nullptr, "%#x %+d % d", 255, 5, 5)), "0xff +5  5");
  EXPECT_EQ(Take(Str_Asprintf(nullptr, "%p", reinterpret_cast<void *>(0x1234))), "0x1234");
}

TEST(StrAsprintf, EmptyResultIsAnEmptyString) {
  // len starts non-zero to show that the empty result still stores 0, through the one-byte
  // allocation path.
  size_t len = 7;
  char *s = Str_Asprintf(&len, "%s", "");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  EXPECT_EQ(len, 0u);
  free(s);
}

TEST(StrAsprintf, LongArgumentsAndManyInserts) {
  std::string big(5000, 'q');
  size_t len = 0;
  // Two 5000-character inserts and 1 << 63 = 9223372036854775808 exercise inserts far longer than
  // the format itself.
  std::string r = Take(Str_Asprintf(&len, "%s|%d|%s|%I64u|%c|%-5s|%-4d|%s", big.c_str(), -7,
                                    big.c_str(), UINT64_C(1) << 63, 'z', "ab", 3, "end"));
  std::string expected = big + "|-7|" + big + "|9223372036854775808|z|ab   |3   |end";
  // EXPECT_TRUE with a prefix of 80 characters keeps a failure message from printing both
  // 10000-character strings.
  EXPECT_TRUE(r == expected) << r.substr(0, 80);
  EXPECT_EQ(len, expected.size());
}

TEST(StrAsprintf, NullStringArgument) {
  // A null string argument prints as "(null)" rather than failing the format.
  EXPECT_EQ(Take(Str_Asprintf(nullptr, "<%s>", static_cast<const char *>(nullptr))), "<(null)>");
}

// A caller that hands its own va_list on, as the message functions do.
char *FormatV(size_t *len, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The va_list is passed on and ended only afterwards, which is the one use the header allows
  // once Str_Vasprintf has consumed it.
  char *s = Str_Vasprintf(len, format, args);
  va_end(args);
  return s;
}

TEST(StrVasprintf, ReadsTheCallersListOnceInNumberOrder) {
  // Inserts referenced out of order and repeatedly still take each argument
  // once, in its position.
  EXPECT_EQ(Take(FormatV(nullptr, "%3$s-%1$d-%2$I64d-%3$s-%1$x", 255, INT64_C(-5000000000), "c")),
            "c-255--5000000000-c-ff");
  // An argument no insert names still takes its place.
  EXPECT_EQ(Take(FormatV(nullptr, "%1$d %3$s", 1, "skipped", "three")), "1 three");
  // The same number with two argument types can't be read consistently.
  EXPECT_EQ(FormatV(nullptr, "%1$d %1$s", 1), nullptr);
}

#pragma GCC diagnostic pop

}  // namespace
