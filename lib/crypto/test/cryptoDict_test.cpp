/*
 * Tests the name=value dictionary text that the crypto library reads and writes, its typed
 * getters, and the password-wrapped text built on it. Parse and Write turn text into ordered pairs
 * and back, so most checks compare plain vectors or strings; each dictionary lives in a
 * DictHolder. The password tests seal data with Crypto_PasswordWrapData and open it with
 * Crypto_PasswordUnwrapData. They also build wrapped text by hand from CryptoPass2Key_MakeKey and
 * CryptoKey_EncryptWithMAC, so that single parameters can be swapped or dropped. LogCapture
 * collects logged lines, and ScopedRandomSource pins or fails the random bytes.
 */
#include "lib/crypto/cryptoDict.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/misc/base64.h"
#include "lib/crypto/test/cryptoTestHolders.h"
#include "test/support/hex.h"
#include "test/support/logcapture.h"
#include "test/support/random.h"

namespace {

using rvxtest::Bytes;
using rvxtest::Hex;
using rvxtest::LogCapture;
using rvxtest::ScopedRandomSource;

using rvxtest::DictHolder;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Walks the linked list from first through next and copies each name and value, so the result
// keeps the dictionary's own order and tests can check where a pair sits.
Pairs PairsOf(const CryptoDict *dict) {
  Pairs v;
  for (const CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
    v.emplace_back(p->name, p->value);
  }
  return v;
}

// Expects the parse to return 0. A null dictionary gives an empty vector, so an empty text and a
// text of bare separators both compare as no pairs.
Pairs Parse(const std::string &text) {
  DictHolder d;
  EXPECT_EQ(CryptoDict_FromString(text.data(), static_cast<uint32_t>(text.size()), &d.dict), 0u);
  return d.dict != nullptr ? PairsOf(d.dict) : Pairs{};
}

// Checks that the call succeeds and that strlen of the returned text equals the reported length,
// which means the text is NUL-terminated and holds no embedded NUL. The caller releases the buffer
// with free.
std::string Write(const CryptoDict *dict, bool lines) {
  char *text = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(CryptoDict_ToString(dict, lines, &text, &length), 0u);
  std::string s(text, length);
  EXPECT_EQ(strlen(text), length);
  free(text);
  return s;
}

// ---- Reading ------------------------------------------------------------------------

TEST(CryptoDictText, ReadsPiecesBetweenAnyMixOfSeparators) {
  // Each row is an input text and the pairs expected in order. A name with no '=' gets an empty
  // value, and only the first '=' splits. A repeated name overwrites the earlier value in the
  // earlier position. Escapes decode in both names and values, and escapes with too few or non-hex
  // digits stay literal.
  struct Case {
    std::string text;
    Pairs pairs;
  } cases[] = {
      {"a=1:b=2\nc=3\r\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"::a=1::b=2:", {{"a", "1"}, {"b", "2"}}},
      {"\r\r\n\n", {}},
      {"", {}},
      {"name", {{"name", ""}}},
      {"name=", {{"name", ""}}},
      {"=value", {{"", "value"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1:a=2:b=3", {{"a", "2"}, {"b", "3"}}},  // a repeated name keeps its place
      {"A=1:a=2", {{"A", "1"}, {"a", "2"}}},      // names are case-sensitive
      {"k=%4A%4a", {{"k", "JJ"}}},
      {"k=%3a%3D%25%09%80", {{"k", std::string(":=%\t\x80")}}},
      {"k=ab%4", {{"k", "ab%4"}}},   // one digit: kept literally
      {"k=ab%", {{"k", "ab%"}}},
      {"k=%zz%4g", {{"k", "%zz%4g"}}},
      {"%6b=v", {{"k", "v"}}},
      {"a=1\0b=2", {{"a", "1"}}},  // only what fits in the C string
  };
  // The last row is built from a C string, so std::string stops at the NUL and only "a=1" reaches
  // Parse.
  for (const Case &c : cases) {
    EXPECT_EQ(Parse(c.text), c.pairs) << c.text;
  }
  // A NUL inside the given length ends the text.
  const char withNul[] = "a=1\0b=2";
  DictHolder d;
  // sizeof withNul is 8 (seven characters plus the terminator), so the length 7 includes the inner
  // NUL; parsing still stops there.
  ASSERT_EQ(CryptoDict_FromString(withNul, sizeof withNul - 1, &d.dict), 0u);
  EXPECT_EQ(PairsOf(d.dict), (Pairs{{"a", "1"}}));
}

TEST(CryptoDictText, MissingAndEmptyValuesAreToldApart) {
  DictHolder d;
  const std::string text = "empty=:bare";
  ASSERT_EQ(CryptoDict_FromString(text.data(), static_cast<uint32_t>(text.size()), &d.dict), 0u);
  // An absent name yields a string equal to "", like a stored empty value, and only
  // CryptoDict_IsMissing tells the two apart.
  const char *missing = CryptoDict_Get(d.dict, "absent");
  EXPECT_TRUE(CryptoDict_IsMissing(missing));
  EXPECT_STREQ(missing, "");
  EXPECT_FALSE(CryptoDict_IsMissing(CryptoDict_Get(d.dict, "empty")));
  EXPECT_FALSE(CryptoDict_IsMissing(CryptoDict_Get(d.dict, "bare")));
  EXPECT_STREQ(CryptoDict_Get(d.dict, "bare"), "");
}

// ---- Writing ------------------------------------------------------------------------

TEST(CryptoDictText, WritesEscapedInBothLayoutsAndReadsBack) {
  DictHolder d;
  ASSERT_EQ(CryptoDict_Create(&d.dict), 0u);
  // An empty dictionary writes nothing in either layout. With one pair, the joined layout has no
  // trailing ':', while the line layout ends every pair with '\n'.
  EXPECT_EQ(Write(d.dict, false), "");
  EXPECT_EQ(Write(d.dict, true), "");
  ASSERT_EQ(CryptoDict_Set(d.dict, "one", "1"), 0u);
  EXPECT_EQ(Write(d.dict, false), "one=1");
  EXPECT_EQ(Write(d.dict, true), "one=1\n");
  // This value mixes the separators, '=', '%', a control byte, DEL, a high byte and printable
  // marks. The expected output shows that '~', space and '/' pass through, and that escapes use
  // lowercase hex.
  const std::string odd = "a:b=c%d\te\x80\x7f~ /\x01";
  ASSERT_EQ(CryptoDict_Set(d.dict, "na:me", odd.c_str()), 0u);
  // Setting an existing name replaces its value where it stands, so "one" still comes first.
  ASSERT_EQ(CryptoDict_Set(d.dict, "one", "uno"), 0u);  // keeps its place
  const std::string joined = Write(d.dict, false);
  EXPECT_EQ(joined, "one=uno:na%3ame=a%3ab%3dc%25d%09e%80%7f~ /%01");
  EXPECT_EQ(Write(d.dict, true), "one=uno\nna%3ame=a%3ab%3dc%25d%09e%80%7f~ /%01\n");
  // The joined text parses back to the original name and value, including the escaped ':' in the
  // name.
  EXPECT_EQ(Parse(joined), (Pairs{{"one", "uno"}, {"na:me", odd}}));
  EXPECT_FALSE(CryptoDict_HasError(d.dict));
}

TEST(CryptoDictText, EscapeAndUnescapeAreInverse) {
  std::string all;
  // Bytes 1 to 255. NUL is left out because it ends the text.
  for (int c = 1; c < 256; c++) all.push_back(static_cast<char>(c));
  // A null destination only measures the escaped length; the second call writes it and must return
  // the same count.
  size_t n = CryptoDict_Escape(all.data(), all.size(), nullptr);
  std::string escaped(n, '?');
  EXPECT_EQ(CryptoDict_Escape(all.data(), all.size(), escaped.data()), n);
  // 0x01..0x1f, 0x7f..0xff and "%:=" take three bytes each.
  EXPECT_EQ(n, all.size() + 2 * (31 + 129 + 3));
  // The buffer is one byte longer than the escaped text; only the first all.size() decoded bytes
  // are compared after the resize.
  std::string back(n + 1, '?');
  EXPECT_EQ(CryptoDict_Unescape(escaped.data(), n, back.data()), all.size());
  back.resize(all.size());
  EXPECT_EQ(back, all);
}

// ---- Typed values ------------------------------------------------------------------

// Numbers follow C notation without sign or blanks; round counts are only
// plain decimal or hex, within the derivation bound.
TEST(CryptoDictValues, NumbersAndRoundCounts) {
  const CryptoResult F = kCryptoFailed;
  // Per value: the expected result and output of CryptoDict_GetNumber, then the same for
  // CryptoDict_GetRounds. Rounds refuse 0, any leading-zero octal form and anything above
  // 10000000. Numbers accept octal and the full uint32 range, and both refuse signs, blanks,
  // trailing text and "08".
  struct Case {
    const char *value;
    CryptoResult numberResult;
    uint32_t number;
    CryptoResult roundsResult;
    int32_t rounds;
  } cases[] = {
      {"0", 0, 0, F, 0},
      {"1", 0, 1, 0, 1},
      {"1000", 0, 1000, 0, 1000},
      {"0x10", 0, 16, 0, 16},
      {"0x3e8", 0, 1000, 0, 1000},
      {"0XfF", 0, 255, 0, 255},
      {"010", 0, 8, F, 0},      // octal for numbers, refused for rounds
      {"01750", 0, 1000, F, 0},
      {"10000000", 0, 10000000, 0, 10000000},
      {"10000001", 0, 10000001, F, 0},
      {"2147483648", 0, 2147483648u, F, 0},
      {"4294967295", 0, 4294967295u, F, 0},
      {"4294967296", F, 0, F, 0},
      {"0x100000000", F, 0, F, 0},
      {"99999999999999999999999", F, 0, F, 0},
      {"12abc", F, 0, F, 0},
      {"1e6", F, 0, F, 0},
      {"", F, 0, F, 0},
      {"-1", F, 0, F, 0},
      {"+1", F, 0, F, 0},
      {" 1", F, 0, F, 0},
      {"1 ", F, 0, F, 0},
      {"1000\t", F, 0, F, 0},
      {"0x", F, 0, F, 0},
      {"08", F, 0, F, 0},
  };
  for (const Case &c : cases) {
    DictHolder d;
    ASSERT_EQ(CryptoDict_Create(&d.dict), 0u);
    ASSERT_EQ(CryptoDict_Set(d.dict, "n", c.value), 0u);
    // Outputs are preloaded with 77 so each row also shows that a failure writes 0 rather than
    // leaving the old value.
    uint32_t n = 77;
    EXPECT_EQ(CryptoDict_GetNumber(d.dict, "n", &n), c.numberResult) << c.value;
    EXPECT_EQ(n, c.number) << c.value;
    int32_t rounds = 77;
    EXPECT_EQ(CryptoDict_GetRounds(d.dict, "n", &rounds), c.roundsResult) << c.value;
    EXPECT_EQ(rounds, c.rounds) << c.value;
  }
  DictHolder d;
  ASSERT_EQ(CryptoDict_Create(&d.dict), 0u);
  uint32_t n = 77;
  int32_t rounds = 77;
  // An absent name gives kCryptoName, not kCryptoFailed, and still zeroes the output.
  EXPECT_EQ(CryptoDict_GetNumber(d.dict, "absent", &n), kCryptoName);
  EXPECT_EQ(CryptoDict_GetRounds(d.dict, "absent", &rounds), kCryptoName);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(rounds, 0);
}

TEST(CryptoDictValues, Base64ValuesRoundTripAndBadTextIsLogged) {
  DictHolder d;
  ASSERT_EQ(CryptoDict_Create(&d.dict), 0u);
  const std::vector<uint8_t> bytes = {0xfb, 0xff, 0x00, 0x01, 0x02};
  ASSERT_EQ(CryptoDict_SetBase64(d.dict, "b", bytes.data(), 5), 0u);
  // A null pointer with size 0 stores an empty value.
  ASSERT_EQ(CryptoDict_SetBase64(d.dict, "e", nullptr, 0), 0u);
  ASSERT_EQ(CryptoDict_SetNumber(d.dict, "n", 4294967295u), 0u);
  ASSERT_EQ(CryptoDict_Set(d.dict, "bad", "AB!D"), 0u);
  // Pairs come out in insertion order. The base-64 padding '=' is escaped as %3d like any other
  // '=', and the invalid text is stored unchanged.
  EXPECT_EQ(Write(d.dict, false), "b=+/8AAQI%3d:e=:n=4294967295:bad=AB!D");
  uint8_t *out = nullptr;
  uint32_t size = 0;
  // The decoded bytes are returned in a buffer the caller releases with free.
  ASSERT_EQ(CryptoDict_GetBase64(d.dict, "b", &out, &size), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + size), bytes);
  free(out);
  // An empty value decodes to size 0.
  ASSERT_EQ(CryptoDict_GetBase64(d.dict, "e", &out, &size), 0u);
  EXPECT_EQ(size, 0u);
  free(out);
  EXPECT_EQ(CryptoDict_GetBase64(d.dict, "absent", &out, &size), kCryptoName);
  EXPECT_EQ(out, nullptr);
  LogCapture cap;
  // Undecodable text fails with kCryptoFailed, leaves out null and size 0, and logs the decoder
  // failure.
  EXPECT_EQ(CryptoDict_GetBase64(d.dict, "bad", &out, &size), kCryptoFailed);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(cap.Contains("base-64 decoding failed"));
}

// ---- Password wrapping --------------------------------------------------------------

std::string Wrap(const std::string &password, const std::string &data) {
  char *text = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(Crypto_PasswordWrapData(password.data(), static_cast<uint32_t>(password.size()),
                                    reinterpret_cast<const uint8_t *>(data.data()),
                                    static_cast<uint32_t>(data.size()), &text, &length),
            0u);
  // On failure the text may be null, so it is not passed to the string constructor.
  std::string s(text != nullptr ? text : "", length);
  free(text);
  return s;
}

CryptoResult Unwrap(const std::string &password, const std::string &text, std::string *data) {
  // Nonzero sentinels for out and size let a failed call prove that it cleared both outputs.
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  uint32_t size = 9;
  CryptoResult r = Crypto_PasswordUnwrapData(password.data(),
                                             static_cast<uint32_t>(password.size()), text.data(),
                                             static_cast<uint32_t>(text.size()), &out, &size);
  if (r == 0) {
    // The size is passed because unwrapped data may contain NUL bytes.
    data->assign(reinterpret_cast<char *>(out), size);
    free(out);
  } else {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
  }
  return r;
}

TEST(CryptoPasswordWrap, WrappedTextHasTheSevenPairsAndOpensOnlyWithThePassword) {
  // 14 bytes with an inner NUL, which fits one 16-byte cipher block once padded.
  const std::string data("secret \0 bytes", 14);
  const std::string text = Wrap("correct horse", data);
  Pairs pairs = Parse(text);
  // Exactly seven pairs, in the fixed order checked below.
  ASSERT_EQ(pairs.size(), 7u) << text;
  const char *names[] = {"type", "pass2key", "cipher", "rounds", "salt", "mac", "data"};
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(pairs[i].first, names[i]);
  EXPECT_EQ(pairs[0].second, "wrappedData");
  EXPECT_EQ(pairs[1].second, "PBKDF2-HMAC-SHA-1");
  EXPECT_EQ(pairs[2].second, "AES-128");
  EXPECT_EQ(pairs[3].second, "1000");
  EXPECT_EQ(pairs[5].second, "HMAC-SHA-1");
  uint8_t *salt = nullptr;
  size_t saltSize = 0;
  // The salt decodes to 8 bytes.
  ASSERT_TRUE(Base64_EasyDecode(pairs[4].second.c_str(), &salt, &saltSize));
  EXPECT_EQ(saltSize, 8u);
  free(salt);
  // 16 IV + 16 padded + 20 MAC
  uint8_t *sealed = nullptr;
  size_t sealedSize = 0;
  ASSERT_TRUE(Base64_EasyDecode(pairs[6].second.c_str(), &sealed, &sealedSize));
  EXPECT_EQ(sealedSize, 52u);
  free(sealed);

  std::string back;
  ASSERT_EQ(Unwrap("correct horse", text, &back), 0u);
  EXPECT_EQ(back, data);
  LogCapture cap;
  // A password that differs in its last character is refused with kCryptoBadPass and a logged
  // decryption failure.
  EXPECT_EQ(Unwrap("correct horsf", text, &back), kCryptoBadPass);
  EXPECT_TRUE(cap.Contains("Crypto_PasswordUnwrapData: decryption failed"));
  EXPECT_EQ(Unwrap("", text, &back), kCryptoBadPass);
  // A new salt and IV every time.
  EXPECT_NE(Wrap("correct horse", data), text);
}

TEST(CryptoPasswordWrap, GoldenTextUnderAKnownRandomSource) {
  // Counting(1) makes every random byte predictable, so the whole wrapped text is fixed. Any
  // change to the pair order, escaping, key derivation, cipher or MAC shows up here.
  auto src = ScopedRandomSource::Counting(1);
  const std::string text = Wrap("pw", "hello");
  // Salt 01..08, IV 09..18 (checked by hand against openssl kdf, enc and mac).
  EXPECT_EQ(text,
            "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:"
            "salt=AQIDBAUGBwg%3d:mac=HMAC-SHA-1:"
            "data=CQoLDA0ODxAREhMUFRYXGP7187pSJiEvUB6Vqg/XkbuxWDG3n8xxN/iDjIs8E7Dl2NLOZg%3d%3d");
  std::string back;
  ASSERT_EQ(Unwrap("pw", text, &back), 0u);
  EXPECT_EQ(back, "hello");
}

// Builds a wrapped text by hand, as another writer could.
std::string HandWrapped(const CryptoKeyedHashClass *mac, const char *macName,
                        const char *rounds, const std::string &password,
                        const std::string &data) {
  // The key comes from PBKDF2-HMAC-SHA-1 for AES-128 with 1000 rounds. MakeKey allocates the salt
  // that is freed below.
  const CryptoCipher *cipher = &kCryptoCipherAes128;
  uint8_t *salt = nullptr;
  size_t saltSize = 0;
  CryptoKey *key = nullptr;
  EXPECT_EQ(CryptoPass2Key_MakeKey(&kCryptoPass2KeyPbkdf2HmacSha1, cipher, 1000,
                                   reinterpret_cast<const uint8_t *>(password.data()),
                                   password.size(), &salt, &saltSize, &key),
            0u);
  uint8_t *sealed = nullptr;
  uint32_t sealedSize = 0;
  EXPECT_EQ(CryptoKey_EncryptWithMAC(key, mac, reinterpret_cast<const uint8_t *>(data.data()),
                                     static_cast<uint32_t>(data.size()), &sealed, &sealedSize),
            0u);
  DictHolder d;
  EXPECT_EQ(CryptoDict_Create(&d.dict), 0u);
  // The pairs go in the same order Wrap emits. The rounds and mac names are the caller's text, so
  // other notations and MAC names can be tried.
  CryptoDict_Set(d.dict, "type", "wrappedData");
  CryptoDict_Set(d.dict, "pass2key", "PBKDF2-HMAC-SHA-1");
  CryptoDict_Set(d.dict, "cipher", "AES-128");
  CryptoDict_Set(d.dict, "rounds", rounds);
  CryptoDict_SetBase64(d.dict, "salt", salt, static_cast<uint32_t>(saltSize));
  CryptoDict_Set(d.dict, "mac", macName);
  CryptoDict_SetBase64(d.dict, "data", sealed, sealedSize);
  std::string text = Write(d.dict, false);
  // Buffers are released only after Write has copied the text into a std::string.
  free(salt);
  free(sealed);
  CryptoKey_Free(key);
  return text;
}

TEST(CryptoPasswordWrap, UnwrapFollowsTheNamedMacAndRoundNotation) {
  std::string back;
  // HMAC-SHA-1-128 seals a 16-byte MAC, so the unwrap must take the MAC length from the named
  // class for the data to open.
  ASSERT_EQ(Unwrap("pw",
                   HandWrapped(&kCryptoKeyedHashHmacSha1_128, "HMAC-SHA-1-128", "1000", "pw",
                               "short mac"),
                   &back),
            0u);
  EXPECT_EQ(back, "short mac");
  ASSERT_EQ(Unwrap("pw",
                   HandWrapped(&kCryptoKeyedHashHmacSha1, "HMAC-SHA-1", "0x3e8", "pw", "hex"),
                   &back),
            0u);
  EXPECT_EQ(back, "hex");
}

// The parameters are outside input: each bad one is refused with its own
// code, and a crafted round count costs nothing.
TEST(CryptoPasswordWrap, HostileParametersAreRefused) {
  const std::string good = HandWrapped(&kCryptoKeyedHashHmacSha1, "HMAC-SHA-1", "1000", "pw", "x");
  Pairs base = Parse(good);
  // Copies the base pairs in order. The named pair gets the given value, or is dropped when the
  // value is nullptr.
  auto with = [&](const std::string &name, const char *value) {
    DictHolder d;
    EXPECT_EQ(CryptoDict_Create(&d.dict), 0u);
    for (const auto &[n, v] : base) {
      if (n == name && value == nullptr) continue;
      CryptoDict_Set(d.dict, n.c_str(), n == name ? value : v.c_str());
    }
    return Write(d.dict, false);
  };
  struct Case {
    const char *name;
    const char *value;  // nullptr: the pair is left out
    CryptoResult result;
  } cases[] = {
      {"pass2key", "PBKDF2-HMAC-MD5", kCryptoAlgorithm},
      {"pass2key", nullptr, kCryptoAlgorithm},
      {"cipher", "AES-512", kCryptoAlgorithm},
      {"rounds", nullptr, kCryptoName},
      {"rounds", "4294967295", kCryptoFailed},
      {"rounds", "99999999", kCryptoFailed},
      {"rounds", "-1", kCryptoFailed},
      {"rounds", "0", kCryptoFailed},
      {"rounds", " 1000", kCryptoFailed},
      {"rounds", "1000x", kCryptoFailed},
      {"salt", nullptr, kCryptoName},
      {"salt", "!!!!", kCryptoFailed},
      {"mac", "HMAC-MD5", kCryptoAlgorithm},
      {"mac", nullptr, kCryptoAlgorithm},
      {"data", nullptr, kCryptoName},
      {"data", "AAAA", kCryptoBadPass},  // too short to open
      {"type", "key", 0},                // type is not examined
  };
  for (const Case &c : cases) {
    std::string back;
    LogCapture cap;
    EXPECT_EQ(Unwrap("pw", with(c.name, c.value), &back), c.result)
        << c.name << "=" << (c.value ? c.value : "(absent)");
    // The round bound is applied before any derivation work.
    EXPECT_FALSE(cap.Contains("PBKDF2: at most")) << c.name;
  }
  // The first failure in table order wins.
  DictHolder d;
  std::string back;
  // The pass2key pair is missing, which already gives kCryptoAlgorithm before the bad rounds are
  // read.
  EXPECT_EQ(Unwrap("pw", "cipher=X:rounds=-1:mac=Y", &back), kCryptoAlgorithm);
  // With pass2key and cipher valid, rounds=-1 gives kCryptoFailed, even though the salt and data
  // are also missing and mac=Y is unknown.
  EXPECT_EQ(Unwrap("pw", "pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=-1:mac=Y", &back),
            kCryptoFailed);
}

}  // namespace
