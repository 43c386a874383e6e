/*
 * Checks FmtConv_Convert, which rewrites a printf-style format into numbered inserts of the form
 * %N!spec!, and FmtConv_Parse, which walks a format and reports literal text and conversions to
 * two callbacks in order. Convert either returns 0 with a heap string the caller releases with
 * free(), or returns kFmtConvMalformed or kFmtConvUnsupported and sets the output to null. The
 * table test fixes the accepted syntax case by case. A separate test fixes the limit of 99
 * inserts, and the last test feeds degenerate formats only to check the result contract.
 */
#include "lib/misc/fmtconv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One table row; converted is null for every failing row since the loop never reads it then.
struct ConvertCase {
  const char *format;
  int result;
  const char *converted;  // when result is 0
};

TEST(FmtConvConvert, Table) {
  // Sequential conversions are numbered from 1 in order of appearance, so "%s has %d" gives
  // inserts 1 and 2, and a positional %N$ keeps N; mixing both styles in one format is malformed
  // either way round. A leading digit other than 0 is read as an insert number and needs its '$',
  // which is why %5d and %12 fail while %05d and %-5d pass. The L size becomes I64, %% stays
  // doubled, and floating conversions, %n and * widths are refused as unsupported.
  const ConvertCase cases[] = {
      {"%s has %d", 0, "%1!s! has %2!d!"},
      {"%2$s %1$s", 0, "%2!s! %1!s!"},
      {"%Lu", 0, "%1!I64u!"},
      {"%-8Lx", 0, "%1!-8I64x!"},
      {"%I64d", 0, "%1!I64d!"},
      {"50%%", 0, "50%%"},
      {"%%%d%%", 0, "%%%1!d!%%"},
      {"%05d", 0, "%1!05d!"},
      {"%-5d", 0, "%1!-5d!"},
      {"%.5s", 0, "%1!.5s!"},
      {"%ls %hs %S %C %c %p %X %o %i", 0,
       "%1!ls! %2!hs! %3!S! %4!C! %5!c! %6!p! %7!X! %8!o! %9!i!"},
      {"%10$s", 0, "%10!s!"},
      {"", 0, ""},
      {"plain! text", 0, "plain! text"},
      // Malformed.
      {"%5d", kFmtConvMalformed, nullptr},
      {"%1$s %d", kFmtConvMalformed, nullptr},
      {"%d %2$s", kFmtConvMalformed, nullptr},
      {"%", kFmtConvMalformed, nullptr},
      {"abc%", kFmtConvMalformed, nullptr},
      {"%-", kFmtConvMalformed, nullptr},
      {"%12", kFmtConvMalformed, nullptr},
      {"%1$", kFmtConvMalformed, nullptr},
      {"%1x$d", kFmtConvMalformed, nullptr},
      {"%100$d", kFmtConvMalformed, nullptr},  // inserts go to 99
      {"%!d", kFmtConvMalformed, nullptr},     // '!' would split the insert
      {"%k%d", kFmtConvMalformed, nullptr},
      {"%'d", kFmtConvMalformed, nullptr},
      // Unsupported.
      {"%f", kFmtConvUnsupported, nullptr},
      {"%e", kFmtConvUnsupported, nullptr},
      {"%g", kFmtConvUnsupported, nullptr},
      {"%E", kFmtConvUnsupported, nullptr},
      {"%G", kFmtConvUnsupported, nullptr},
      {"%F", kFmtConvUnsupported, nullptr},
      {"%a", kFmtConvUnsupported, nullptr},
      {"%A", kFmtConvUnsupported, nullptr},
      {"%.3Lf", kFmtConvUnsupported, nullptr},
      {"%n", kFmtConvUnsupported, nullptr},
      {"%lln", kFmtConvUnsupported, nullptr},
      {"%1$n", kFmtConvUnsupported, nullptr},
      {"%*d", kFmtConvUnsupported, nullptr},
      {"%.*s", kFmtConvUnsupported, nullptr},
      {"%-*d", kFmtConvUnsupported, nullptr},
      {"%1$*2$d", kFmtConvUnsupported, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    // Start from a non-null pointer so the failing rows prove Convert writes null rather than
    // leaving the output untouched.
    char *out = reinterpret_cast<char *>(1);
    int r = FmtConv_Convert(c.format, &out);
    EXPECT_EQ(r, c.result);
    if (c.result == 0) {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.converted);
      free(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

// Sequential numbering runs from 1 to 99; one more conversion must fail rather than produce a
// three-digit insert.
TEST(FmtConvConvert, ManySequentialConversions) {
  std::string format;
  std::string expected;
  for (int i = 1; i <= 99; i++) {
    format += "%d,";
    expected += "%" + std::to_string(i) + "!d!,";
  }
  char *out = nullptr;
  ASSERT_EQ(FmtConv_Convert(format.c_str(), &out), 0);
  EXPECT_EQ(out, expected);
  free(out);
  format += "%d";  // the hundredth has no insert number
  EXPECT_EQ(FmtConv_Convert(format.c_str(), &out), kFmtConvMalformed);
}

// One recorded callback: kind "text" with the text in a, or kind "arg" with the insert number in a
// and the spec between the bangs in b.
struct Event {
  std::string kind;  // "text" or "arg"
  std::string a;
  std::string b;
  bool operator==(const Event &) const = default;
};

// Both recorders build strings from a pointer and a length, because the parser hands over slices
// of the format rather than terminated strings; returning 0 lets parsing go on.
int RecordText(void *data, const char *text, size_t len) {
  static_cast<std::vector<Event> *>(data)->push_back({"text", std::string(text, len), ""});
  return 0;
}

int RecordArg(void *data, const char *num, size_t numLen, const char *spec, size_t specLen) {
  static_cast<std::vector<Event> *>(data)->push_back(
      {"arg", std::string(num, numLen), std::string(spec, specLen)});
  return 0;
}

// Trace of the first format: "a" is text, %% ends that run and its second '%' starts the next text
// "%b", %-3s is insert 1 with spec "-3s" (no leading '%'), "c" is text, %I64d is insert 2, and "z"
// closes it. A positional %12$hs reports the digits "12" as written.
TEST(FmtConvParse, CallbacksSeeTextAndConversionsInOrder) {
  std::vector<Event> events;
  ASSERT_EQ(FmtConv_Parse(RecordText, RecordArg, &events, "a%%b%-3sc%I64dz"), 0);
  const std::vector<Event> expected = {
      {"text", "a", ""},     {"text", "%b", ""},     {"arg", "1", "-3s"},
      {"text", "c", ""},     {"arg", "2", "I64d"},   {"text", "z", ""},
  };
  EXPECT_EQ(events, expected);

  events.clear();
  ASSERT_EQ(FmtConv_Parse(RecordText, RecordArg, &events, "%12$hs"), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Event{"arg", "12", "hs"}));
}

// Distinct negative codes show which callback stopped the parse.
int FailText(void *, const char *, size_t) { return -7; }
int FailArg(void *, const char *, size_t, const char *, size_t) { return -9; }

TEST(FmtConvParse, FirstNegativeCallbackResultIsReturned) {
  std::vector<Event> events;
  EXPECT_EQ(FmtConv_Parse(FailText, RecordArg, &events, "abc%d"), -7);
  EXPECT_TRUE(events.empty());  // stopped at the first failure
  EXPECT_EQ(FmtConv_Parse(RecordText, FailArg, &events, "%dabc"), -9);
  EXPECT_TRUE(events.empty());
  // A malformed tail after a good conversion: -2 even though the argument
  // callback already ran.
  EXPECT_EQ(FmtConv_Parse(RecordText, RecordArg, &events, "%d %"), kFmtConvMalformed);
}

// Hostile formats: nothing crashes or reads past the text, and the result
// is one of the defined codes.
TEST(FmtConvConvert, HostileFormats) {
  // The two runs of '%' alone cover both outcomes at length: an even count is all %% escapes and
  // converts, an odd count leaves a lone trailing '%' and is malformed.
  std::vector<std::string> formats = {
      std::string(100000, '%'),
      std::string(100001, '%'),
      "%" + std::string(5000, '-'),
      "%" + std::string(5000, '9'),
      "%1" + std::string(5000, '0') + "$d",
      "%1$" + std::string(5000, 'l') + "d",
      "%\xff\xfe",
      "%\x01s",
      "%1$s%1$s%1$s%2$s%99$s",
      "%99$s",
      "!%1!!",
      "%s%",
      "%$d",
      "%0$d",
      "%h",
  };
  for (const auto &f : formats) {
    char *out = nullptr;
    int r = FmtConv_Convert(f.c_str(), &out);
    EXPECT_TRUE(r == 0 || r == kFmtConvMalformed || r == kFmtConvUnsupported)
        << f.substr(0, 20) << " -> " << r;
    // Output is non-null exactly when the code is 0; free(nullptr) does nothing, so every case
    // frees.
    EXPECT_EQ(out == nullptr, r != 0);
    free(out);
  }
}

}  // namespace
