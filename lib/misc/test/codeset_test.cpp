#include "lib/misc/codeset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/error.h"
#include "test/support/scopedenv.h"

namespace {

using rvxtest::ScopedEnv;

class CodeSetTest : public ::testing::Test {
 protected:
  // The ANSI code page of the tests, whatever the machine says.
  ScopedEnv ansi_{"RVX_ANSI_CODEPAGE", nullptr};
};

TEST_F(CodeSetTest, Utf8ToWideIsTerminated) {
  char16_t *wide = nullptr;
  size_t len = 0;
  ASSERT_TRUE(CodeSet_Utf8ToWide("h\xC3\xA9!", 4, &wide, &len));
  EXPECT_EQ(len, 6u);  // bytes, terminator excluded
  EXPECT_EQ(std::u16string(wide), u"h\u00e9!");
  EXPECT_EQ(wide[3], 0);
  free(wide);

  ASSERT_TRUE(CodeSet_Utf8ToWide("", 0, &wide, &len));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(wide[0], 0);
  free(wide);
}

TEST_F(CodeSetTest, Utf8ToCurrentGoesToTheAnsiCodePage) {
  EXPECT_FALSE(CodeSet_IsWindows95());
  char *out = nullptr;
  size_t len = 0;
  ASSERT_TRUE(CodeSet_Utf8ToCurrent("caf\xC3\xA9 \xE4\xB8\xAD", 9, &out, &len));
  EXPECT_EQ(len, 6u);
  EXPECT_STREQ(out, "caf\xE9 ?");
  EXPECT_EQ(out[len + 1], '\0');  // two zero bytes
  free(out);
  {
    ScopedEnv cyrillic("RVX_ANSI_CODEPAGE", "1251");
    ASSERT_TRUE(CodeSet_Utf8ToCurrent("\xD0\x96", 2, &out, &len));
    EXPECT_STREQ(out, "\xC6");
    free(out);
  }
  ASSERT_TRUE(CodeSet_Utf8ToCurrent("", 0, &out, nullptr));
  EXPECT_STREQ(out, "");
  free(out);
}

TEST_F(CodeSetTest, InvalidInputFailsWithNoLeftovers) {
  char *out = reinterpret_cast<char *>(1);
  plat::SetLastError(0);
  EXPECT_FALSE(CodeSet_Utf8ToCurrent("ab\xFF", 3, &out, nullptr));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrNoUnicodeTranslation);

  const char16_t lone[] = {u'a', char16_t{0xDC00}};
  plat::SetLastError(0);
  EXPECT_FALSE(CodeSet_WideToCurrent(nullptr, lone, sizeof lone, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrNoUnicodeTranslation);

  // An odd byte count is not UTF-16.
  EXPECT_FALSE(CodeSet_WideToCurrent(nullptr, lone, 3, &out));
}

TEST_F(CodeSetTest, AppendsGrowPastTheFirstAllocation) {
  // More than the first 1024 bytes in both directions, so the conversion
  // meets a too-small buffer and retries after growing.
  std::string text;
  for (int i = 0; i < 700; i++) text += "\xC3\xA9";  // 700 x é
  DynBuf buf;
  DynBuf_Init(&buf);
  ASSERT_TRUE(DynBuf_Append(&buf, "xy", 2));  // odd offset for the UTF-16
  ASSERT_TRUE(CodeSet_AppendMultiByte(text.size(), &buf, 65001, text.data()));
  ASSERT_EQ(DynBuf_GetSize(&buf), 2u + 1400u);
  std::u16string wide(700, u'\u00e9');
  EXPECT_EQ(memcmp(static_cast<uint8_t *>(DynBuf_Get(&buf)) + 2, wide.data(), 1400), 0);

  DynBuf back;
  DynBuf_Init(&back);
  ASSERT_TRUE(CodeSet_AppendWide(1400, &back, wide.data(), 65001));
  EXPECT_EQ(std::string(static_cast<char *>(DynBuf_Get(&back)), DynBuf_GetSize(&back)), text);
  // Length 0 appends nothing and needs no text.
  EXPECT_TRUE(CodeSet_AppendWide(0, &back, nullptr, 65001));
  EXPECT_TRUE(CodeSet_AppendMultiByte(0, &back, 65001, nullptr));
  EXPECT_EQ(DynBuf_GetSize(&back), text.size());
  DynBuf_Destroy(&back);
  DynBuf_Destroy(&buf);
}

TEST_F(CodeSetTest, AppendIntoAFullBufferStillConverts) {
  // A buffer with no free room must not turn the call into a size query.
  DynBuf buf;
  DynBuf_Init(&buf);
  ASSERT_TRUE(DynBuf_Enlarge(&buf, 4));
  std::string filler(DynBuf_GetAllocatedSize(&buf), 'f');
  ASSERT_TRUE(DynBuf_Append(&buf, filler.data(), filler.size()));
  ASSERT_EQ(DynBuf_GetSize(&buf), DynBuf_GetAllocatedSize(&buf));
  ASSERT_TRUE(CodeSet_AppendWide(2, &buf, u"Z", 1252));
  EXPECT_EQ(DynBuf_GetSize(&buf), filler.size() + 1);
  EXPECT_EQ(static_cast<char *>(DynBuf_Get(&buf))[filler.size()], 'Z');
  DynBuf_Destroy(&buf);
}

}  // namespace
