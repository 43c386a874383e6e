/*
 * Tests the dictionary line reader and writer. Unmarshal wraps DictLL_UnmarshalLine and copies its
 * three C strings into a Split, freeing them on each call, so the tests compare plain std::string
 * fields. The tests cover which lines split into a name and a value, how line ends and the
 * consumed byte count are reported, round trips through DictLL_MarshalLine into a DynBuf, reading
 * from a stdio stream, and which names DictLL_NameIsValid accepts. A line written with a null name
 * is kept as text and must read back as exactly that text.
 */
#include "lib/dict/dictLL.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One read line; entry is true only when the reader gave back a name, and consumed is the byte
// count the call returned.
struct Split {
  std::string line;
  bool entry = false;
  std::string name, value;
  size_t consumed = 0;
};

Split Unmarshal(const std::string &bytes) {
  char *line, *name, *value;
  Split s;
  s.consumed = DictLL_UnmarshalLine(bytes.data(), bytes.size(), &line, &name, &value);
  // An empty input yields a null line, which is left here as an empty string.
  if (line != nullptr) s.line = line;
  // A name and a value come back together: both null for a line that is no entry, both set for an
  // entry.
  EXPECT_EQ(name == nullptr, value == nullptr);
  if (name != nullptr) {
    s.entry = true;
    s.name = name;
    s.value = value;
  }
  // All three are freed even when null, which free accepts.
  free(line);
  free(name);
  free(value);
  return s;
}

TEST(DictLLTest, LinesSplitIntoNameAndValue) {
  // A '|' followed by two hex digits stands for that byte ("|0A" is a newline, "|7c" is a '|'),
  // while "|4G" stays as written. Quotes let a value hold spaces and '#', and only a comment may
  // follow the closing quote.
  const struct {
    std::string in;
    bool entry;
    std::string name, value;
  } cases[] = {
      {"a = 1 # one", true, "a", "1"},
      {"a = \"x # y\"", true, "a", "x # y"},
      {"a =", true, "a", ""},
      {"a=", true, "a", ""},
      {"\t a\t=\tb\t", true, "a", "b"},
      {"a = \"\"", true, "a", ""},
      {"a = \"q\"# c", true, "a", "q"},
      {"a = x|0Ay|7c", true, "a", "x\ny|"},
      {"a = |4G", true, "a", "|4G"},
      {"disk.mode = \"tab\there\"", true, "disk.mode", "tab\there"},
      {"a.b-c_d = \xc3\xa9", true, "a.b-c_d", "\xc3\xa9"},
      {"# comment", false, "", ""},
      {"", false, "", ""},
      {"   ", false, "", ""},
      // Lines that are not entries.
      {"a", false, "", ""},
      {"a = x y", false, "", ""},
      {"= x", false, "", ""},
      {"a = \"unclosed", false, "", ""},
      {"a = \"x\" y", false, "", ""},
      {"a b = c", false, "", ""},
      {"#a = b", false, "", ""},
      {std::string("a\0 = b", 6), false, "", ""},
  };
  // None of the inputs has a line end, so every case, entry or not, must consume its whole input,
  // including the 6 bytes of the one with a NUL.
  for (const auto &c : cases) {
    Split s = Unmarshal(c.in);
    EXPECT_EQ(s.entry, c.entry) << c.in;
    EXPECT_EQ(s.name, c.name) << c.in;
    EXPECT_EQ(s.value, c.value) << c.in;
    EXPECT_EQ(s.consumed, c.in.size()) << c.in;
  }
}

TEST(DictLLTest, LineEndsAndTheBytesConsumed) {
  // Only the first line is read: "a = 1\r\n" is 7 bytes, and the CR before the LF is dropped from
  // the line.
  Split s = Unmarshal("a = 1\r\nb = 2\n");
  EXPECT_EQ(s.line, "a = 1");  // CR LF reads like LF
  EXPECT_EQ(s.value, "1");
  EXPECT_EQ(s.consumed, 7u);
  // A lone CR at the very end of the input is dropped as well, so the closing quote still ends the
  // line.
  s = Unmarshal("a = \"1\"\r");
  EXPECT_TRUE(s.entry);
  EXPECT_EQ(s.line, "a = \"1\"");
  s = Unmarshal("\n");
  EXPECT_EQ(s.consumed, 1u);
  EXPECT_EQ(s.line, "");
  // The line pointer starts non-null so the check below shows that an empty input sets it to null
  // and consumes 0 bytes.
  char *line = reinterpret_cast<char *>(1), *name, *value;
  EXPECT_EQ(DictLL_UnmarshalLine("", 0, &line, &name, &value), 0u);
  EXPECT_EQ(line, nullptr);
}

TEST(DictLLTest, EveryByteValueSurvivesWritingAndReading) {
  std::string value;
  // Bytes 1 to 255: every value but NUL, which a C string cannot carry.
  for (int c = 1; c < 256; ++c) value.push_back(static_cast<char>(c));
  DynBuf b;
  DynBuf_Init(&b);
  ASSERT_TRUE(DictLL_MarshalLine(&b, "all", value.c_str()));
  ASSERT_TRUE(DictLL_MarshalLine(&b, "tab", "a\tb\nc"));
  // A null name writes the value as a kept line, unchanged.
  ASSERT_TRUE(DictLL_MarshalLine(&b, nullptr, "# kept as it is"));
  std::string text(static_cast<char *>(DynBuf_Get(&b)), DynBuf_GetSize(&b));
  DynBuf_Destroy(&b);
  // Within quotes the tab stays raw while the newline is written as "|0A".
  EXPECT_NE(text.find("tab = \"a\tb|0Ac\"\n"), std::string::npos);
  EXPECT_NE(text.find("|22|23"), std::string::npos);  // '"' and '#'
  Split first = Unmarshal(text);
  EXPECT_EQ(first.name, "all");
  EXPECT_EQ(first.value, value);
  // Reading from first.consumed onward gives the second line.
  Split second = Unmarshal(text.substr(first.consumed));
  EXPECT_EQ(second.value, "a\tb\nc");
  // The last 16 bytes are the kept text and its LF.
  EXPECT_EQ(text.substr(text.size() - 16), "# kept as it is\n");
}

// A line kept as it was read is written back so that it reads as the same
// text, also when that text ends in CR (a file with CR CR LF line ends).
TEST(DictLLTest, KeptLinesReadBackAsTheyWere) {
  // Each text is written as a kept line and must read back unchanged, with its written length
  // consumed whole.
  for (const char *kept : {"a = 1\r", "# note\r", "\r", "plain", ""}) {
    DynBuf b;
    DynBuf_Init(&b);
    ASSERT_TRUE(DictLL_MarshalLine(&b, nullptr, kept));
    std::string text(static_cast<char *>(DynBuf_Get(&b)), DynBuf_GetSize(&b));
    DynBuf_Destroy(&b);
    Split s = Unmarshal(text);
    EXPECT_EQ(s.line, kept);
    EXPECT_EQ(s.consumed, text.size());
  }
  // With CR CR LF only the CR before the LF is dropped; the other remains part of the unquoted
  // value.
  Split s = Unmarshal("a = 1\r\r\n");
  EXPECT_EQ(s.value, "1\r");
}

TEST(DictLLTest, ReadLineFromAStream) {
  const char text[] = "a = 1\r\n\n# c\nb = \"x\"";
  // The size leaves out the array's trailing NUL, so the last line has no LF.
  FILE *f = fmemopen(const_cast<char *>(text), sizeof text - 1, "r");
  ASSERT_NE(f, nullptr);
  char *line, *name, *value;
  const struct {
    const char *line, *name, *value;
  } want[] = {{"a = 1", "a", "1"}, {"", nullptr, nullptr}, {"# c", nullptr, nullptr}, {"b = \"x\"", "b", "x"}};
  for (const auto &w : want) {
    ASSERT_EQ(DictLL_ReadLine(f, &line, &name, &value), DictLL_ReadLineOK);
    EXPECT_STREQ(line, w.line);
    if (w.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      EXPECT_STREQ(name, w.name);
      EXPECT_STREQ(value, w.value);
    }
    free(line);
    free(name);
    free(value);
  }
  // Once every line is read, the stream reports DictLL_ReadEOF, not OK.
  EXPECT_EQ(DictLL_ReadLine(f, &line, &name, &value), DictLL_ReadEOF);
  fclose(f);
}

TEST(DictLLTest, OnlyNamesThatReadBackAreValid) {
  for (const char *ok : {"a", "disk.mode", "answer.msg.x", "\xc3\xa9t\xc3\xa9", "a-b_c!"}) {
    EXPECT_TRUE(DictLL_NameIsValid(ok)) << ok;
  }
  // Rejected: empty names, whitespace, '=', '#', line breaks, and control bytes including 0x7F;
  // bytes above 0x7F, as in UTF-8 names, pass.
  for (const char *bad : {"", " a", "a b", "a\tb", "a=b", "a#b", "a\nb", "a\rb", "\x7f", "\x01"}) {
    EXPECT_FALSE(DictLL_NameIsValid(bad)) << bad;
  }
  EXPECT_FALSE(DictLL_NameIsValid(nullptr));
}

}  // namespace
