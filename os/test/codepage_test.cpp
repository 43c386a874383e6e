/*
 * Tests the code page layer: how code page numbers and the two environment variables map to
 * charset names, and conversions in both directions between byte strings and UTF-16. A call with a
 * null buffer and size 0 only counts the units needed. A call with a real buffer converts, or
 * returns 0 with the last error set. Invalid input, unknown code pages and unpaired surrogates
 * must fail the same way whether counting or converting.
 */
#include "os/codepage.h"

#include <gtest/gtest.h>

#include <string>

#include "os/error.h"
#include "test/support/scopedenv.h"

namespace {

using rvxtest::ScopedEnv;

TEST(CodePage, Charsets) {
  // Both variables are unset, so the first checks see the built-in defaults.
  ScopedEnv ansi("RVX_ANSI_CODEPAGE", nullptr);
  ScopedEnv oem("RVX_OEM_CODEPAGE", nullptr);
  EXPECT_EQ(plat::CodePageCharset(plat::kCodePageAnsi), "WINDOWS-1252");
  EXPECT_EQ(plat::CodePageCharset(plat::kCodePageOem), "CP437");
  EXPECT_EQ(plat::CodePageCharset(65001), "UTF-8");
  EXPECT_EQ(plat::CodePageCharset(1200), "UTF-16LE");
  EXPECT_EQ(plat::CodePageCharset(1251), "WINDOWS-1251");
  EXPECT_EQ(plat::CodePageCharset(932), "CP932");
  {
    // The variable takes either a code page number, mapped to its charset name, or a charset name
    // used as it is.
    ScopedEnv byNumber("RVX_ANSI_CODEPAGE", "1250");
    EXPECT_EQ(plat::CodePageCharset(plat::kCodePageAnsi), "WINDOWS-1250");
  }
  {
    ScopedEnv byName("RVX_ANSI_CODEPAGE", "UTF-8");
    ScopedEnv oemName("RVX_OEM_CODEPAGE", "CP850");
    EXPECT_EQ(plat::CodePageCharset(plat::kCodePageAnsi), "UTF-8");
    EXPECT_EQ(plat::CodePageCharset(plat::kCodePageOem), "CP850");
  }
}

TEST(CodePage, MultiByteToUtf16CountsThenConverts) {
  const char text[] = "caf\xC3\xA9 \xF0\x9F\x98\x80";  // café and an emoji
  size_t len = sizeof text - 1;
  size_t need = plat::MultiByteToUtf16(plat::kCodePageUtf8, text, len, nullptr, 0);
  ASSERT_EQ(need, 7u);  // c a f é blank and a surrogate pair
  std::u16string out(need, u'\0');
  EXPECT_EQ(plat::MultiByteToUtf16(plat::kCodePageUtf8, text, len, out.data(), need), need);
  EXPECT_EQ(out, u"caf\u00e9 \U0001F600");

  plat::SetLastError(0);
  // One unit short of what counting said: 0 is returned and the last error is
  // kErrInsufficientBuffer.
  EXPECT_EQ(plat::MultiByteToUtf16(plat::kCodePageUtf8, text, len, out.data(), need - 1), 0u);
  EXPECT_EQ(plat::GetLastError(), plat::kErrInsufficientBuffer);
}

struct BadInput {
  uint32_t codePage;
  std::string bytes;
  uint32_t error;
};

TEST(CodePage, MultiByteToUtf16Errors) {
  const BadInput cases[] = {
      {plat::kCodePageUtf8, "a\xC3", plat::kErrNoUnicodeTranslation},      // cut short
      {plat::kCodePageUtf8, "\xFF", plat::kErrNoUnicodeTranslation},
      {plat::kCodePageUtf8, "\xC0\xAF", plat::kErrNoUnicodeTranslation},   // overlong '/'
      {plat::kCodePageUtf8, "\xED\xA0\x80", plat::kErrNoUnicodeTranslation},  // surrogate
      {plat::kCodePageUtf8, "", plat::kErrInvalidParameter},
      {54321, "abc", plat::kErrInvalidParameter},  // no such code page
  };
  // Each bad input must fail with the same error whether counting or converting; empty input is an
  // invalid parameter, not zero characters.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    char16_t out[16];
    plat::SetLastError(0);
    EXPECT_EQ(plat::MultiByteToUtf16(c.codePage, c.bytes.data(), c.bytes.size(), out, 16), 0u);
    EXPECT_EQ(plat::GetLastError(), c.error);
    plat::SetLastError(0);
    EXPECT_EQ(plat::MultiByteToUtf16(c.codePage, c.bytes.data(), c.bytes.size(), nullptr, 0), 0u);
    EXPECT_EQ(plat::GetLastError(), c.error);
  }
}

TEST(CodePage, Utf16ToMultiByte) {
  const std::u16string text = u"caf\u00e9 \u4e2d \U0001F600";
  // Characters that WINDOWS-1252 lacks become '?', one per character.
  char out[32] = {};
  // 8 bytes: c a f é, a blank, '?', a blank, '?'. The emoji gives a single '?' though it takes two
  // UTF-16 units.
  size_t need = plat::Utf16ToMultiByte(1252, text.data(), text.size(), nullptr, 0);
  EXPECT_EQ(need, 8u);
  ASSERT_EQ(plat::Utf16ToMultiByte(1252, text.data(), text.size(), out, sizeof out), 8u);
  EXPECT_EQ(std::string(out, 8), "caf\xE9 ? ?");
  // UTF-8 keeps them.
  need = plat::Utf16ToMultiByte(plat::kCodePageUtf8, text.data(), text.size(), nullptr, 0);
  // 14 bytes: 3 for caf, 2 for é, a blank, 3 for the CJK character, a blank and 4 for the emoji.
  ASSERT_EQ(need, 14u);
  ASSERT_EQ(plat::Utf16ToMultiByte(plat::kCodePageUtf8, text.data(), text.size(), out, need), need);
  EXPECT_EQ(std::string(out, need), "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80");

  plat::SetLastError(0);
  // 7 bytes is one short of the 8 needed.
  EXPECT_EQ(plat::Utf16ToMultiByte(1252, text.data(), text.size(), out, 7), 0u);
  EXPECT_EQ(plat::GetLastError(), plat::kErrInsufficientBuffer);
}

TEST(CodePage, UnpairedSurrogatesAreInvalid) {
  const std::u16string cases[] = {
      std::u16string(1, char16_t{0xD800}),
      u"a" + std::u16string(1, char16_t{0xDC00}) + u"b",
      std::u16string(1, char16_t{0xD83D}) + u"x",
  };
  // An unpaired surrogate fails in code page 1252 as well as in UTF-8, instead of becoming '?'.
  for (uint32_t cp : {uint32_t{1252}, plat::kCodePageUtf8}) {
    for (const auto &c : cases) {
      char out[16];
      plat::SetLastError(0);
      EXPECT_EQ(plat::Utf16ToMultiByte(cp, c.data(), c.size(), out, sizeof out), 0u);
      EXPECT_EQ(plat::GetLastError(), plat::kErrNoUnicodeTranslation);
    }
  }
}

}  // namespace
