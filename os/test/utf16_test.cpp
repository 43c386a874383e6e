/*
 * Tests plat's UTF-8 and UTF-16LE codec and the code-page calls built on it. Each bad-input case
 * runs under all three Utf16BadInput policies. kReplace substitutes and succeeds, kFail returns
 * false with an empty output, and kEscape keeps bad bytes as lone low surrogates so that a round
 * trip gives them back. Well-formed text must round-trip under every policy. MultiByteToUtf16 and
 * Utf16ToMultiByte must refuse the same input and report sizes and errors through the last error.
 */
#include "os/utf16.h"

#include <gtest/gtest.h>

#include <string>

#include "os/codepage.h"
#include "os/error.h"

namespace {

using plat::Utf16BadInput;

// Builds a byte string from ints, so values above 0x7F need no string escapes.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The three UTF-8 bytes that kReplace writes for each bad unit.
constexpr char kFffd[] = "\xef\xbf\xbd";

// UTF-16LE input that is not well formed, and what each policy makes of it.
TEST(Utf16Codec, BadUtf16UnderEachPolicy) {
  struct Case {
    const char *what;
    std::string le;
    std::string replaced;  // kReplace
    std::string escaped;   // kEscape; "!" = refused
  };
  // In "escaped byte unit" the pair FF DC is the unit 0xDCFF: kEscape turns it back into the
  // single byte 0xFF, while kReplace treats it as a lone low surrogate. In "two highs in a row"
  // only the first high is unpaired; the second pairs with the low after it and yields one
  // four-byte sequence.
  const Case cases[] = {
      {"lone high surrogate", Bytes({0x00, 0xD8, 0x41, 0x00}), std::string(kFffd) + "A",
       std::string(kFffd) + "A"},
      {"lone low surrogate", Bytes({0x41, 0x00, 0x00, 0xDC}), "A" + std::string(kFffd),
       "A" + std::string(kFffd)},
      {"high surrogate at the end", Bytes({0x41, 0x00, 0x3D, 0xD8}), "A" + std::string(kFffd),
       "A" + std::string(kFffd)},
      {"two highs in a row", Bytes({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}),
       std::string(kFffd) + "\xf0\x9f\x98\x80", std::string(kFffd) + "\xf0\x9f\x98\x80"},
      {"escaped byte unit", Bytes({0xFF, 0xDC}), kFffd, "\xff"},
      {"odd byte count", Bytes({0x41, 0x00, 0x42}), "A" + std::string(kFffd), "!"},
  };
  for (const Case &c : cases) {
    // Starting from "stale" shows that each call replaces the output instead of appending to it,
    // and that kFail clears it.
    std::string out = "stale";
    EXPECT_TRUE(plat::Utf16_LeToUtf8(c.le, Utf16BadInput::kReplace, &out)) << c.what;
    EXPECT_EQ(out, c.replaced) << c.what;
    out = "stale";
    EXPECT_FALSE(plat::Utf16_LeToUtf8(c.le, Utf16BadInput::kFail, &out)) << c.what;
    EXPECT_EQ(out, "") << c.what;
    out = "stale";
    bool ok = plat::Utf16_LeToUtf8(c.le, Utf16BadInput::kEscape, &out);
    EXPECT_EQ(ok, c.escaped != "!") << c.what;
    EXPECT_EQ(out, ok ? c.escaped : "") << c.what;
  }
}

// UTF-8 input that is not valid, and what each policy makes of it.
TEST(Utf16Codec, BadUtf8UnderEachPolicy) {
  struct Case {
    const char *what;
    std::string utf8;
    std::string replaced;  // kReplace, UTF-16LE
    std::string escaped;   // kEscape, UTF-16LE
  };
  // kEscape maps each bad byte b to the unit 0xDC00 + b, written little-endian as b then DC, so
  // the stray 0x80 becomes 80 DC. Valid bytes after a bad one, such as the 0x41 after the
  // five-byte lead, still convert normally.
  const Case cases[] = {
      {"stray continuation byte", Bytes({0x80}), Bytes({0xFD, 0xFF}), Bytes({0x80, 0xDC})},
      {"overlong slash", Bytes({0xC0, 0xAF}), Bytes({0xFD, 0xFF, 0xFD, 0xFF}),
       Bytes({0xC0, 0xDC, 0xAF, 0xDC})},
      {"overlong three-byte NUL", Bytes({0xE0, 0x80, 0x80}), Bytes({0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}),
       Bytes({0xE0, 0xDC, 0x80, 0xDC, 0x80, 0xDC})},
      {"encoded surrogate", Bytes({0xED, 0xA0, 0x80}), Bytes({0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}),
       Bytes({0xED, 0xDC, 0xA0, 0xDC, 0x80, 0xDC})},
      {"past U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}),
       Bytes({0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}),
       Bytes({0xF4, 0xDC, 0x90, 0xDC, 0x80, 0xDC, 0x80, 0xDC})},
      {"sequence cut short", Bytes({0x41, 0xE2, 0x82}), Bytes({0x41, 0x00, 0xFD, 0xFF, 0xFD, 0xFF}),
       Bytes({0x41, 0x00, 0xE2, 0xDC, 0x82, 0xDC})},
      {"five-byte lead", Bytes({0xF8, 0x41}), Bytes({0xFD, 0xFF, 0x41, 0x00}),
       Bytes({0xF8, 0xDC, 0x41, 0x00})},
  };
  for (const Case &c : cases) {
    std::string out = "stale";
    EXPECT_TRUE(plat::Utf16_Utf8ToLe(c.utf8, Utf16BadInput::kReplace, &out)) << c.what;
    EXPECT_EQ(out, c.replaced) << c.what;
    out = "stale";
    EXPECT_FALSE(plat::Utf16_Utf8ToLe(c.utf8, Utf16BadInput::kFail, &out)) << c.what;
    EXPECT_EQ(out, "") << c.what;
    // out still holds the kFail result here, which the previous check showed to be empty.
    EXPECT_TRUE(plat::Utf16_Utf8ToLe(c.utf8, Utf16BadInput::kEscape, &out)) << c.what;
    EXPECT_EQ(out, c.escaped) << c.what;
    // Escaping is lossless: the bytes come back as they were.
    std::string back;
    // Reading back under kEscape turns each 0xDC00 + b unit into the byte b again.
    EXPECT_TRUE(plat::Utf16_LeToUtf8(out, Utf16BadInput::kEscape, &back)) << c.what;
    EXPECT_EQ(back, c.utf8) << c.what;
  }
}

// Well-formed text is the same under every policy, both ways.
TEST(Utf16Codec, GoodTextRoundTripsUnderEveryPolicy) {
  // Covers the empty string and sequences from one to four bytes long.
  const std::string texts[] = {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac 5",
                               "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"};
  for (Utf16BadInput policy :
       {Utf16BadInput::kReplace, Utf16BadInput::kFail, Utf16BadInput::kEscape}) {
    for (const std::string &text : texts) {
      std::string le, back;
      ASSERT_TRUE(plat::Utf16_Utf8ToLe(text, policy, &le)) << text;
      ASSERT_TRUE(plat::Utf16_LeToUtf8(le, policy, &back)) << text;
      EXPECT_EQ(back, text);
    }
  }
}

// The code-page calls take UTF-8 through the same codec and refuse what it
// refuses.
TEST(Utf16Codec, CodePageUtf8RefusesBadInput) {
  char16_t units[8];
  const std::string overlong = Bytes({0xC0, 0xAF});
  // Cleared so that the error checked below must come from this call.
  plat::SetLastError(0);
  EXPECT_EQ(plat::MultiByteToUtf16(plat::kCodePageUtf8, overlong.data(), overlong.size(), units, 8),
            0u);
  EXPECT_EQ(plat::GetLastError(), plat::kErrNoUnicodeTranslation);
  const char16_t lone[] = {u'A', 0xD800};
  char narrow[8];
  EXPECT_EQ(plat::Utf16ToMultiByte(plat::kCodePageUtf8, lone, 2, narrow, sizeof narrow), 0u);
  EXPECT_EQ(plat::GetLastError(), plat::kErrNoUnicodeTranslation);
  // Room too small is its own error; with no room the size needed comes back.
  const std::string euro = "\xe2\x82\xac";
  // With no buffer and zero room the call returns the units needed: one for this three-byte
  // sequence.
  EXPECT_EQ(plat::MultiByteToUtf16(plat::kCodePageUtf8, euro.data(), euro.size(), nullptr, 0), 1u);
  const char16_t pair[] = {0xD83D, 0xDE00};
  // A surrogate pair needs four UTF-8 bytes. The next call's room of 3 is one short, so it returns
  // 0 and sets kErrInsufficientBuffer rather than kErrNoUnicodeTranslation.
  EXPECT_EQ(plat::Utf16ToMultiByte(plat::kCodePageUtf8, pair, 2, nullptr, 0), 4u);
  EXPECT_EQ(plat::Utf16ToMultiByte(plat::kCodePageUtf8, pair, 2, narrow, 3), 0u);
  EXPECT_EQ(plat::GetLastError(), plat::kErrInsufficientBuffer);
}

}  // namespace
