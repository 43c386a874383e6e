#include "lib/misc/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test/support/hex.h"

namespace {

using rvxtest::Bytes;

// The class table is a compile-time constant: nothing is set up lazily, so
// the first decodes of several threads can't race on it.
static_assert(base64detail::kClass['A'] == 0);
static_assert(base64detail::kClass['/'] == 63);
static_assert(base64detail::kClass['='] == base64detail::kStop);
static_assert(base64detail::kClass[0] == base64detail::kStop);
static_assert(base64detail::kClass['\v'] == base64detail::kSkip);
static_assert(base64detail::kClass['*'] == base64detail::kInvalid);
static_assert(base64detail::kClass[0x80] == base64detail::kInvalid);
static_assert(base64detail::kClass[0xFF] == base64detail::kInvalid);

std::string Encode(const std::string &data) {
  char *text = nullptr;
  EXPECT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                &text));
  std::string s = text ? text : "<null>";
  free(text);
  return s;
}

// Decodes through the easy form; "<fail>" when it refuses.
std::string Decode(const char *text) {
  uint8_t *out = nullptr;
  size_t size = 12345;
  if (!Base64_EasyDecode(text, &out, &size)) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    return "<fail>";
  }
  EXPECT_NE(out, nullptr);
  std::string s(reinterpret_cast<char *>(out), size);
  free(out);
  return s;
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  struct Case {
    const char *plain;
    const char *text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    EXPECT_EQ(Encode(c.plain), c.text) << c.plain;
    EXPECT_EQ(Decode(c.text), c.plain) << c.text;
    EXPECT_EQ(Base64_DecodedLength(c.text, strlen(c.text)), strlen(c.plain)) << c.text;
    EXPECT_EQ(Base64_EncodedLength(nullptr, strlen(c.plain)), strlen(c.text) + 1);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(all.size() - n);
    EXPECT_EQ(Decode(Encode(part).c_str()), part) << n;
  }
}

TEST(Base64, EmptyInputIsDefined) {
  char text[1] = {'x'};
  size_t length = 99;
  ASSERT_TRUE(Base64_Encode(nullptr, 0, text, sizeof text, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(text[0], '\0');

  uint8_t out[1];
  size_t count = 99;
  EXPECT_TRUE(Base64_Decode("", out, 0, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(Base64_Decode(std::string_view(), nullptr, 0, &count));
  EXPECT_EQ(count, 0u);

  // The easy form hands back a buffer the caller can free, even for 0 bytes.
  uint8_t *buf = nullptr;
  size_t size = 99;
  ASSERT_TRUE(Base64_EasyDecode("", &buf, &size));
  EXPECT_NE(buf, nullptr);
  EXPECT_EQ(size, 0u);
  free(buf);
}

TEST(Base64, EncodeNeedsRoomForTheTerminator) {
  const uint8_t three[3] = {'a', 'b', 'c'};
  char out[8];
  size_t length = 99;
  EXPECT_FALSE(Base64_Encode(three, 3, out, 4, &length));
  EXPECT_EQ(length, 0u);
  ASSERT_TRUE(Base64_Encode(three, 3, out, 5, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_STREQ(out, "YWJj");
}

TEST(Base64, DecoderSkipsStopsAndRefuses) {
  struct Case {
    const char *text;
    const char *plain;  // nullptr: must fail
  } cases[] = {
      {"Zm9v YmFy", "foobar"},
      {"Zm9v\nYmFy\r\n", "foobar"},
      {"\tZg==\n", "f"},
      {" Z m 8 = ", "fo"},
      {"Zg==garbage*", "f"},   // anything after the first '=' is ignored
      {"Zg", "f"},             // padding is optional
      {"Zm8", "fo"},
      {"Zg=", "f"},
      {"=Zm9v", ""},           // '=' first: an empty text
      {"Z", ""},               // 6 bits carry no byte
      {"Zm9v*", nullptr},
      {"*", nullptr},
      {"Zm-9", nullptr},       // URL-safe alphabet is not this one
      {"Zm_9", nullptr},
      {"Zm9v\x80", nullptr},
      {"\xff", nullptr},
      {"Zm9v.", nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Decode(c.text), c.plain ? c.plain : "<fail>") << c.text;
  }
}

TEST(Base64, OneByteDecodesWithOrWithoutPadding) {
  EXPECT_EQ(Decode("/w=="), "\xff");
  EXPECT_EQ(Decode("/w"), "\xff");
  EXPECT_EQ(Base64_DecodedLength("/w==", 4), 1u);
}

TEST(Base64, DecodedLengthOfShortPaddedTextsIsNotHuge) {
  // Padding on fewer than four characters used to take the count below
  // zero, which wrapped to a size no allocation can meet.
  struct Case {
    const char *text;
    size_t length;
  } cases[] = {{"=", 0}, {"==", 0}, {"Zg=", 0}, {"Z=", 0}, {"Zg==", 1}, {"Zm8=", 2}, {"", 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(Base64_DecodedLength(c.text, strlen(c.text)), c.length) << c.text;
  }
  EXPECT_EQ(Decode("Zg="), "f");
  EXPECT_EQ(Decode("=="), "");
}

TEST(Base64, UnpaddedTextDecodesThroughTheEasyForm) {
  // The decoder accepts text without padding, so its easy form must too:
  // sizing its buffer for padded text alone made these fail.
  EXPECT_EQ(Decode("Zm9vYg"), "foob");
  EXPECT_EQ(Decode("Zm9vYmE"), "fooba");
  EXPECT_EQ(Decode("Zm9vYmE=\n"), "fooba");
}

TEST(Base64, DecodeBoundFitsPaddedAndUnpaddedTexts) {
  for (const char *text : {"", "Zg", "Zg==", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmE=",
                           "Zm9vYmFy", "=", "Zg=", "Zm9v\n"}) {
    size_t bound = Base64_DecodeBound(text, strlen(text));
    std::vector<uint8_t> out(bound + 1);
    size_t count = 0;
    EXPECT_TRUE(Base64_Decode(text, out.data(), bound, &count)) << text;
    EXPECT_LE(count, bound);
  }
}

TEST(Base64, DecodeStopsWhenTheOutputIsFull) {
  // "YWJj" is 3 bytes: with room for 2 the fourth data character finds the
  // output full; with room for 3 it fits exactly.
  uint8_t out[3] = {0, 0, 0};
  size_t count = 99;
  EXPECT_FALSE(Base64_Decode("YWJj", out, 2, &count));
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(Base64_Decode("YWJj", out, 3, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "abc");
  // Trailing white space and padding need no room.
  ASSERT_TRUE(Base64_Decode("YWJj \n=", out, 3, &count));
  EXPECT_EQ(count, 3u);
}

TEST(Base64, DecodeEndsAtAnEmbeddedTerminator) {
  uint8_t out[8];
  size_t count = 0;
  ASSERT_TRUE(Base64_Decode(std::string_view("Zg\0*garbage", 11), out, sizeof out, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(out[0], 'f');
}

TEST(Base64, HostileInputsNeverWritePastTheOutput) {
  // Long runs, all byte values and truncated groups into a tight buffer:
  // each either fails or stays inside it.
  std::vector<std::string> inputs = {std::string(4096, 'A'), std::string(4097, '/'),
                                     std::string(1000, ' ') + "QQ", std::string(3, '=')};
  std::string everyByte;
  for (int i = 1; i < 256; i++) everyByte.push_back(static_cast<char>(i));
  inputs.push_back(everyByte);
  for (const auto &in : inputs) {
    for (size_t cap : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{16}}) {
      std::vector<uint8_t> out(cap + 8, 0xAB);
      size_t count = 0;
      if (Base64_Decode(in, out.data(), cap, &count)) {
        EXPECT_LE(count, cap);
      }
      for (size_t i = cap; i < out.size(); i++) ASSERT_EQ(out[i], 0xAB) << "wrote past " << cap;
    }
  }
}

TEST(Base64, ConcurrentFirstUseGivesTheSameResults) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &ok] {
      uint8_t out[6];
      size_t count = 0;
      ok[t] = Base64_Decode("Zm9vYmFy", out, sizeof out, &count) && count == 6 &&
              memcmp(out, "foobar", 6) == 0;
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_TRUE(ok[t]) << t;
}

}  // namespace
