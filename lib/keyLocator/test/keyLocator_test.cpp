/*
 * Tests the key-locator tree, its text form, the name cache and unlocking through password
 * callbacks. Tree tests check type classes, list order, and reference counts when nodes are cloned
 * and freed. Text tests pin down exact written forms, the leniency and the refusals of the reader,
 * escaping, and rawkey wrapping under a configured password. Cache tests check capacity, eviction
 * order and references that outlive eviction. Unlock tests drive phrase and other sources through
 * scripted callbacks, including each failure result and the indirection limit.
 */
#include "lib/keyLocator/keyLocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoDict.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/config/config.h"
#include "lib/keyLocator/test/keyLocatorTestSupport.h"
#include "test/support/fatal.h"
#include "test/support/hex.h"
#include "test/support/logcapture.h"
#include "test/support/random.h"
#include "test/support/productsandbox.h"

// The configuration store creates its folders on first use; keep them in
// this program's own temporary folder.
RVX_PRODUCT_SANDBOX_FOR_ALL_TESTS();

namespace {

using rvxtest::FromHex;
using rvxtest::Hex;
using rvxtest::LogCapture;
using rvxtest::ScopedRandomSource;

using rvxtest::Answers;
using rvxtest::KeyHolder;
using rvxtest::LocatorHolder;
using rvxtest::MakeIndirect;
using rvxtest::MakePhrase;
using Context = rvxtest::ContextHolder;

// Every key in these tests is an AES-128 key built from hex.
CryptoKey *MakeKey(const std::string &hex) {
  return rvxtest::MakeCipherKey(&kCryptoCipherAes128, hex);
}

// A failed serialize becomes an empty string, after the EXPECT has recorded the failure; the
// library's buffer is released with free.
std::string Serialize(const KeyLocator *node) {
  char *text = nullptr;
  EXPECT_EQ(KeyLocatorUrl_Serialize(node, &text), 0u);
  std::string s = text != nullptr ? text : "";
  free(text);
  return s;
}

// Parses straight into the holder, so the node is freed even when an assertion returns early.
KeyLocatorResult Parse(const std::string &text, LocatorHolder *out) {
  return KeyLocatorUrl_Parse(text.c_str(), &out->node);
}

// Parses, writes back and checks that the text survives unchanged.
void ExpectRoundTrip(const std::string &text) {
  LocatorHolder node;
  ASSERT_EQ(Parse(text, &node), 0u) << text;
  EXPECT_EQ(Serialize(node.get()), text);
  LocatorHolder copy;
  ASSERT_EQ(KeyLocator_Clone(node.get(), &copy.node), 0u);
  EXPECT_EQ(Serialize(copy.get()), text);
}

// The key a phrase locator of MakePhrase yields for password.
std::string PhraseKeyHex(const std::string &password) {
  // The hash, cipher and round count match MakePhrase's defaults. The salt goes in through a
  // pointer to a pointer, with its size by address.
  uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t *saltPtr = salt;
  size_t saltSize = 8;
  uint8_t *bytes = nullptr;
  size_t size = 0;
  EXPECT_EQ(CryptoPass2Key_Compute(&kCryptoPass2KeyPbkdf2HmacSha1, &kCryptoCipherAes128, 1000,
                                   reinterpret_cast<const uint8_t *>(password.data()),
                                   password.size(), &saltPtr, &saltSize, &bytes, &size),
            0u);
  std::string hex = Hex(bytes, size);
  free(bytes);
  return hex;
}

// ---- Tree ---------------------------------------------------------------------------

TEST(KeyLocatorTree, ClassesAndUnknownTypes) {
  // Types 3 through 6 are the indirect ones in class 2; types 1 and 2 are class 1, and types 7 and
  // 8 are class 3.
  struct Case {
    uint32_t type;
    uint32_t cls;
    bool indirect;
  } cases[] = {{1, 1, false}, {2, 1, false}, {3, 2, true}, {4, 2, true},
               {5, 2, true},  {6, 2, true},  {7, 3, false}, {8, 3, false}};
  for (const Case &c : cases) {
    EXPECT_EQ(KeyLocatorLL_Class(c.type), c.cls) << c.type;
    EXPECT_EQ(KeyLocatorLL_IsIndirect(c.type), c.indirect) << c.type;
  }
  // An unknown type is a fatal NOT_REACHED, both for the class lookup and for allocation.
  EXPECT_FATAL(KeyLocatorLL_Class(9), "NOT_REACHED lib/keyLocator/keyLocator.cpp");
  KeyLocator *n = nullptr;
  EXPECT_FATAL(KeyLocator_Alloc(0, &n), "NOT_REACHED");
}

TEST(KeyLocatorTree, ListsKeepOrderAndRefuseNonLists) {
  LocatorHolder list;
  ASSERT_EQ(KeyLocator_CreateList(&list.node), 0u);
  EXPECT_TRUE(KeyLocator_ListIsEmpty(list.get()));
  KeyLocator *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(KeyLocator_Alloc(KEYLOCATOR_TYPE_NULL, &a), 0u);
  ASSERT_EQ(KeyLocator_CreateList(&b), 0u);
  ASSERT_EQ(KeyLocator_Alloc(KEYLOCATOR_TYPE_NULL, &c), 0u);
  EXPECT_TRUE(KeyLocator_ListAddLast(list.get(), a));
  EXPECT_TRUE(KeyLocator_ListAddLast(list.get(), b));
  // AddFirst puts c ahead of a, so the order reads c, a, b, and ListNext gives NULL after the last
  // node.
  EXPECT_TRUE(KeyLocator_ListAddFirst(list.get(), c));
  EXPECT_EQ(KeyLocator_ListFirst(list.get()), c);
  EXPECT_EQ(KeyLocator_ListNext(list.get(), c), a);
  EXPECT_EQ(KeyLocator_ListNext(list.get(), a), b);
  EXPECT_EQ(KeyLocator_ListNext(list.get(), b), nullptr);
  EXPECT_FALSE(KeyLocator_ListIsEmpty(list.get()));
  // b is an (empty) list, a is not a list at all.
  EXPECT_TRUE(KeyLocator_ListIsEmpty(b));
  EXPECT_FALSE(KeyLocator_ListIsEmpty(a));
  // A non-list refuses additions and has no first child or pair.
  EXPECT_FALSE(KeyLocator_ListAddLast(a, nullptr));
  EXPECT_FALSE(KeyLocator_ListAddFirst(a, nullptr));
  EXPECT_EQ(KeyLocator_ListFirst(a), nullptr);
  EXPECT_EQ(KeyLocator_GetPair(a), nullptr);
}

TEST(KeyLocatorTree, ClonesShareKeysAndFreeInAnyOrder) {
  KeyHolder key(MakeKey("000102030405060708090a0b0c0d0e0f"));
  KeyLocator *leaf = nullptr;
  ASSERT_EQ(KeyLocator_CreateKey(key.get(), &leaf), 0u);
  // The holder owns one reference, and each key leaf takes another: 1 for the holder, +1 for leaf,
  // +1 for the clone, giving 3.
  EXPECT_EQ(key.get()->refCount.load(), 2);
  KeyLocator *copy = nullptr;
  ASSERT_EQ(KeyLocator_Clone(leaf, &copy), 0u);
  EXPECT_EQ(key.get()->refCount.load(), 3);
  // Freeing the original first must leave the clone's key usable.
  KeyLocator_Free(leaf);
  CryptoKey *got = nullptr;
  ASSERT_EQ(KeyLocator_GetKey(copy, &got), 0u);
  EXPECT_EQ(got, key.get());
  // GetKey handed out its own reference, which the test gives back.
  CryptoKey_Free(got);
  KeyLocator_Free(copy);
  // Only the holder's reference is left after both nodes are freed.
  EXPECT_EQ(key.get()->refCount.load(), 1);

  LocatorHolder empty;
  ASSERT_EQ(KeyLocator_Alloc(KEYLOCATOR_TYPE_RAWKEY, &empty.node), 0u);
  // A rawkey node with no key answers kKeyLocatorMem, and a list answers kKeyLocatorWrongType with
  // the output set to NULL.
  EXPECT_EQ(KeyLocator_GetKey(empty.get(), &got), kKeyLocatorMem);
  LocatorHolder list;
  ASSERT_EQ(KeyLocator_CreateList(&list.node), 0u);
  EXPECT_EQ(KeyLocator_GetKey(list.get(), &got), kKeyLocatorWrongType);
  EXPECT_EQ(got, nullptr);
}

TEST(KeyLocatorTree, CloneCopiesEveryIndirectField) {
  LocatorHolder ldap(MakeIndirect(KEYLOCATOR_TYPE_LDAP, "dir"));
  ldap->indirect->ldap.textA = nullptr;
  ldap->indirect->ldap.textB = strdup("b");
  ldap->indirect->ldap.number = -42;
  ldap->indirect->ldap.flag = 1;
  ldap->indirect->ldap.textC = strdup("c");
  LocatorHolder copy;
  ASSERT_EQ(KeyLocator_Clone(ldap.get(), &copy.node), 0u);
  const KeyLocatorLdap &l = copy->indirect->ldap;
  EXPECT_EQ(l.textA, nullptr);
  EXPECT_STREQ(l.textB, "b");
  // textB must be a fresh copy rather than the same pointer, and the NULL textA stays NULL.
  EXPECT_NE(l.textB, ldap->indirect->ldap.textB);
  EXPECT_EQ(l.number, -42);
  EXPECT_EQ(l.flag, 1);
  EXPECT_STREQ(l.textC, "c");
  EXPECT_STREQ(copy->indirect->id, "dir");
  EXPECT_EQ(copy->indirect->type, KEYLOCATOR_TYPE_LDAP);
}

// ---- Text form -------------------------------------------------------------------------

TEST(KeyLocatorText, GoldenTextsRoundTrip) {
  // Each text must come back byte for byte. The parameter text's own "%3d" shows the escaping: the
  // '%' is written as "%25", so it appears as "%253d".
  const char *texts[] = {
      "ravlen:key/null/%3cRAVLEN%2dEMPTYSTRING%3e",
      "ravlen:key/list/()",
      "ravlen:key/phrase/disk%2d1/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3a"
      "rounds%3d1000%3asalt%3dAQIDBAUGBwg%253d",
      "ravlen:key/ldap/dir/<RAVLEN-NULL>/b%20b/-42/TRUE/c",
      "ravlen:key/ldap/dir/<RAVLEN-EMPTYSTRING>/<RAVLEN-NULL>/2147483647/FALSE/c",
      "ravlen:key/script/s1/run%2esh/abc%00",
      "ravlen:key/role/r1/obfuscation",
      "ravlen:key/role/r1/adminIdent",
      "ravlen:key/role/r1/adminRecovery",
      "ravlen:key/list/(null/%3cRAVLEN%2dEMPTYSTRING%3e,list/(role/x/adminIdent),"
      "phrase/p/<RAVLEN-EMPTYSTRING>)",
  };
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    ExpectRoundTrip(t);
  }
}

TEST(KeyLocatorText, WrittenFormsOfEachType) {
  LocatorHolder null;
  ASSERT_EQ(KeyLocator_Alloc(KEYLOCATOR_TYPE_NULL, &null.node), 0u);
  // The null node's empty field is written escaped, while NULL and empty markers in other fields
  // appear literally, as in the ldap case below.
  EXPECT_EQ(Serialize(null.get()), "ravlen:key/null/%3cRAVLEN%2dEMPTYSTRING%3e");
  LocatorHolder list;
  ASSERT_EQ(KeyLocator_CreateList(&list.node), 0u);
  EXPECT_EQ(Serialize(list.get()), "ravlen:key/list/()");
  // An id with byte 0xE9 and a NULL/empty text mix.
  LocatorHolder ldap(MakeIndirect(KEYLOCATOR_TYPE_LDAP, "caf\xe9"));
  ldap->indirect->ldap.textB = strdup("");
  ldap->indirect->ldap.textC = strdup("x/y,z");
  ldap->indirect->ldap.number = 7;
  EXPECT_EQ(Serialize(ldap.get()),
            "ravlen:key/ldap/caf%e9/<RAVLEN-NULL>/<RAVLEN-EMPTYSTRING>/7/FALSE/x%2fy%2cz");
  LocatorHolder back;
  ASSERT_EQ(Parse(Serialize(ldap.get()), &back), 0u);
  EXPECT_STREQ(back->indirect->id, "caf\xe9");
  EXPECT_EQ(back->indirect->ldap.textA, nullptr);
  EXPECT_STREQ(back->indirect->ldap.textB, "");
  EXPECT_EQ(back->indirect->ldap.number, 7);
  EXPECT_EQ(back->indirect->ldap.flag, 0);
  EXPECT_STREQ(back->indirect->ldap.textC, "x/y,z");
  // A role outside the three names is written as the NULL marker.
  LocatorHolder role(MakeIndirect(KEYLOCATOR_TYPE_ROLE, "r"));
  role->indirect->role = 9;
  EXPECT_EQ(Serialize(role.get()), "ravlen:key/role/r/<RAVLEN-NULL>");
  // Script data keeps its terminator in the count.
  LocatorHolder script;
  ASSERT_EQ(Parse("ravlen:key/script/s/run/abc", &script), 0u);
  // The parsed script data counts a terminator, 3 + 1 = 4, and is written back as "abc%00".
  EXPECT_EQ(script->indirect->script.dataLength, 4u);
  EXPECT_EQ(Serialize(script.get()), "ravlen:key/script/s/run/abc%00");
}

TEST(KeyLocatorText, ReadingIsLenientWhereTheFormAllows) {
  struct Case {
    const char *text;
    uint32_t type;
  } cases[] = {
      {"RAVLEN:KEY/null/%3cRAVLEN%2dEMPTYSTRING%3e", KEYLOCATOR_TYPE_NULL},
      {"ravlen:key/NULL/<RAVLEN-EMPTYSTRING>", KEYLOCATOR_TYPE_NULL},
      {"ravlen:key/null/<ravlen-emptystring>", KEYLOCATOR_TYPE_NULL},
      {"ravlen:key/null/%3CRAVLEN%2DEMPTYSTRING%3E/text after the node", KEYLOCATOR_TYPE_NULL},
      {"ravlen:key/Role/r/ADMINRECOVERY", KEYLOCATOR_TYPE_ROLE},
      {"ravlen:key/ldap/i/a/b/1/true/c", KEYLOCATOR_TYPE_LDAP},
      {"ravlen:key/ldap/i/%3cRAVLEN%2dNULL%3e/b/-2147483648/False/c", KEYLOCATOR_TYPE_LDAP},
      {"ravlen:key/list/(<RAVLEN-EMPTYSTRING>)", KEYLOCATOR_TYPE_LIST},
      {"ravlen:key/list/()/more", KEYLOCATOR_TYPE_LIST},
      // A zero byte may end a field (script data is written that way).
      {"ravlen:key/null/%3cRAVLEN%2dEMPTYSTRING%3e%00", KEYLOCATOR_TYPE_NULL},
      {"ravlen:key/script/s/run%00/abc%00", KEYLOCATOR_TYPE_SCRIPT},
      // An unwrapped export imports too (as the import reads any export).
      {"ravlen:key/rawkey/type%3dkey%3acipher%3dAES%2d128%3akey%3dAAECAwQFBgcICQoLDA0ODw%253d%253d",
       KEYLOCATOR_TYPE_RAWKEY},
  };
  for (const Case &c : cases) {
    LocatorHolder node;
    EXPECT_EQ(Parse(c.text, &node), 0u) << c.text;
    // A failed parse leaves the node NULL, so the type is checked only when one was built.
    if (node.get() != nullptr) {
      EXPECT_EQ(node->type, c.type) << c.text;
    }
  }
  // A marker ended by a zero byte is still the marker, so what is read
  // writes back to a text that reads the same.
  LocatorHolder ldap;
  // An escaped NULL marker ended by a zero byte still reads as NULL, not as text.
  ASSERT_EQ(Parse("ravlen:key/ldap/i/%3cRAVLEN%2dNULL%3e%00/b/1/TRUE/c", &ldap), 0u);
  EXPECT_EQ(ldap->indirect->ldap.textA, nullptr);
  ExpectRoundTrip(Serialize(ldap.get()));
}

// Wraps a null node in depth lists: Nested(2) is
// "ravlen:key/list/(list/(null/<RAVLEN-EMPTYSTRING>))", and Nested(0) is the bare node.
std::string Nested(int depth) {
  std::string s = "ravlen:key/";
  for (int i = 0; i < depth; i++) s += "list/(";
  s += "null/<RAVLEN-EMPTYSTRING>";
  for (int i = 0; i < depth; i++) s += ")";
  return s;
}

TEST(KeyLocatorText, MalformedTextsAreRefused) {
  struct Case {
    std::string text;
    KeyLocatorResult result;
  } cases[] = {
      {"", kKeyLocatorMalformed},
      {"ravlen:key", kKeyLocatorMalformed},
      {"ravlen:key/", kKeyLocatorMalformed},
      {"ravlen:kex/null/<RAVLEN-EMPTYSTRING>", kKeyLocatorMalformed},
      {"ravlen:keys/null/<RAVLEN-EMPTYSTRING>", kKeyLocatorMalformed},
      {"http://x/null/<RAVLEN-EMPTYSTRING>", kKeyLocatorMalformed},
      {"ravlen:key/bogus/x", kKeyLocatorMalformed},
      {"ravlen:key/null", kKeyLocatorMalformed},
      {"ravlen:key/null/", kKeyLocatorMalformed},
      {"ravlen:key/null/abc", kKeyLocatorMalformed},
      {"ravlen:key/null/<RAVLEN-NULL>", kKeyLocatorMalformed},
      {"ravlen:key/null/%3", kKeyLocatorMalformed},  // '%' and one character
      {"ravlen:key/phrase/id%4/x", kKeyLocatorMalformed},
      {"ravlen:key/phrase/id%zz/x", kKeyLocatorMalformed},
      {"ravlen:key/phrase/<RAVLEN-NULL>/x", kKeyLocatorMalformed},
      {"ravlen:key/phrase/id", kKeyLocatorMalformed},
      {"ravlen:key/phrase/id/", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/a/b/12a/TRUE/c", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/a/b/2147483648/TRUE/c", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/a/b/-2147483649/TRUE/c", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/a/b/99999999999999999999/TRUE/c", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/a/b/-/TRUE/c", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/a/b/%2b1/TRUE/c", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/a/b/1/yes/c", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/a/b/1/TRUE/<RAVLEN-NULL>", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/a/b/1/TRUE", kKeyLocatorMalformed},
      {"ravlen:key/role/r/boss", kKeyLocatorMalformed},
      {"ravlen:key/role/r/<RAVLEN-NULL>", kKeyLocatorMalformed},
      {"ravlen:key/list/", kKeyLocatorMalformed},
      {"ravlen:key/list/x", kKeyLocatorMalformed},
      {"ravlen:key/list/(", kKeyLocatorMalformed},
      {"ravlen:key/list/(null/<RAVLEN-EMPTYSTRING>", kKeyLocatorMalformed},
      {"ravlen:key/list/())", kKeyLocatorMalformed},
      {"ravlen:key/list/()x", kKeyLocatorMalformed},
      {"ravlen:key/list/(<RAVLEN-NULL>)", kKeyLocatorMalformed},
      {"ravlen:key/list/(bogus/x)", kKeyLocatorMalformed},
      {"ravlen:key/list/(null/<RAVLEN-EMPTYSTRING>/x)", kKeyLocatorMalformed},
      {"ravlen:key/list/(phrase/a,b/c)", kKeyLocatorMalformed},
      {"ravlen:key/list/(list/(),x)", kKeyLocatorMalformed},
      {"ravlen:key/pair/()", kKeyLocatorMalformed},
      {"ravlen:key/pair/(null/<RAVLEN-EMPTYSTRING>)", kKeyLocatorMalformed},
      {"ravlen:key/pair/(null/<RAVLEN-EMPTYSTRING>,HMAC-SHA-1)", kKeyLocatorMalformed},
      {"ravlen:key/pair/(null/<RAVLEN-EMPTYSTRING>,HMAC-MD5,AAAA)", kKeyLocatorCrypto},
      {"ravlen:key/pair/(null/<RAVLEN-EMPTYSTRING>,hmac-sha-1,AAAA)", kKeyLocatorCrypto},
      {"ravlen:key/pair/(null/<RAVLEN-EMPTYSTRING>,HMAC-SHA-1,%21%21)", kKeyLocatorMem},
      // A zero byte inside a field would cut its text short.
      {"ravlen:key/pair/(null/<RAVLEN-EMPTYSTRING>,HMAC-SHA-1,AA%00AA)", kKeyLocatorMalformed},
      {"ravlen:key/phrase/id%00x/params", kKeyLocatorMalformed},
      {"ravlen:key/role/r/adminIdent%00x", kKeyLocatorMalformed},
      {"ravlen:key/script/s/run/abc%00def", kKeyLocatorMalformed},
      {"ravlen:key/ldap/i/<RAVLEN-NULL>%00x/b/1/TRUE/c", kKeyLocatorMalformed},
      {"ravlen:key/ldap/`/<RAVLEN-NULL>%00+/\xff/6/TRUE/%00`c", kKeyLocatorMalformed},
      {"ravlen:key/null/%3cRAVLEN%2dEMPTYSTRING%3e%00%00", kKeyLocatorMalformed},
      {"ravlen:key/pair/(null/<RAVLEN-EMPTYSTRING>,HMAC-SHA-1,AAAA,x)", kKeyLocatorMalformed},
      {"ravlen:key/rawkey/x", kKeyLocatorCrypto},
      {Nested(static_cast<int>(kKeyLocatorMaxDepth) + 1), kKeyLocatorMalformed},
      {std::string(100000, '('), kKeyLocatorMalformed},
      {"ravlen:key/list/" + std::string(100000, '(') + std::string(100000, ')'),
       kKeyLocatorMalformed},
  };
  for (const Case &c : cases) {
    LocatorHolder node;
    EXPECT_EQ(Parse(c.text, &node), c.result) << c.text.substr(0, 120);
    // A refused parse must never hand back a partial tree.
    EXPECT_EQ(node.get(), nullptr) << c.text.substr(0, 120);
  }
  LocatorHolder deepest;
  // The maximum depth itself still parses; only one level more is refused.
  EXPECT_EQ(Parse(Nested(static_cast<int>(kKeyLocatorMaxDepth)), &deepest), 0u);
}

TEST(KeyLocatorText, RawKeysAreWrappedWithTheRawKeyPassword) {
  KeyHolder key(MakeKey("000102030405060708090a0b0c0d0e0f"));
  LocatorHolder leaf;
  ASSERT_EQ(KeyLocator_CreateKey(key.get(), &leaf.node), 0u);
  std::string text;
  {
    // A counting random source makes the wrapped field's random parts repeatable, so its start can
    // be compared with a fixed text.
    auto src = ScopedRandomSource::Counting(1);
    text = Serialize(leaf.get());
  }
  // The field is the wrapped export under the default password, escaped.
  const std::string prefix = "ravlen:key/rawkey/";
  // rfind with position 0 tests whether the text starts with the prefix.
  ASSERT_EQ(text.rfind(prefix, 0), 0u);
  // Unescaping never grows the text, so the escaped length is enough room.
  std::vector<uint8_t> field(text.size());
  size_t n = 0;
  ASSERT_TRUE(KeyLocator_Unescape(text.data() + prefix.size(), text.size() - prefix.size(),
                                  field.data(), &n));
  std::string wrapped(field.begin(), field.begin() + n);
  EXPECT_EQ(wrapped.rfind("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds="
                          "1000:salt=AQIDBAUGBwg%3d:mac=HMAC-SHA-1:data=CQoLDA0ODxAREhMUFRYXGP",
                          0),
            0u)
      << wrapped;
  uint8_t *plain = nullptr;
  uint32_t plainSize = 0;
  const std::string pw = kKeyLocatorRawKeyPasswordDefault;
  ASSERT_EQ(Crypto_PasswordUnwrapData(pw.data(), static_cast<uint32_t>(pw.size()), wrapped.data(),
                                      static_cast<uint32_t>(wrapped.size()), &plain, &plainSize),
            0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainSize),
            "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d");
  free(plain);

  LocatorHolder back;
  ASSERT_EQ(Parse(text, &back), 0u);
  ASSERT_NE(back->key, nullptr);
  EXPECT_EQ(Hex(back->key->bytes, back->key->size), "000102030405060708090a0b0c0d0e0f");

  // The password is a setting: a text written under one value reads only
  // under that value.
  Config_SetStringF("another secret", "%s", kKeyLocatorRawKeyPasswordSetting);
  LocatorHolder refused, accepted, again, refusedAgain;
  EXPECT_EQ(Parse(text, &refused), kKeyLocatorCrypto);
  std::string other = Serialize(leaf.get());
  ASSERT_EQ(Parse(other, &accepted), 0u);
  // Clearing the setting restores the default password, so the outcomes of the two texts swap
  // back.
  Config_SetStringF(nullptr, "%s", kKeyLocatorRawKeyPasswordSetting);
  ASSERT_EQ(Parse(text, &again), 0u);
  EXPECT_EQ(Parse(other, &refusedAgain), kKeyLocatorCrypto);
  Config_Exit();

  // A rawkey node without a key can't be written.
  LocatorHolder empty;
  ASSERT_EQ(KeyLocator_Alloc(KEYLOCATOR_TYPE_RAWKEY, &empty.node), 0u);
  // The output is seeded with a non-NULL value to show that a failed serialize sets it to NULL.
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(KeyLocatorUrl_Serialize(empty.get(), &out), kKeyLocatorCrypto);
  EXPECT_EQ(out, nullptr);
}

TEST(KeyLocatorText, ListsAndPairsKeepTheirParts) {
  KeyHolder k1(MakeKey("000102030405060708090a0b0c0d0e0f"));
  KeyHolder k2(MakeKey("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  LocatorHolder list;
  ASSERT_EQ(KeyLocator_CreateList(&list.node), 0u);
  for (CryptoKey *k : {k1.get(), k2.get()}) {
    KeyLocator *leaf = nullptr;
    ASSERT_EQ(KeyLocator_CreateKey(k, &leaf), 0u);
    KeyLocator_ListAddLast(list.get(), leaf);
  }
  LocatorHolder back;
  ASSERT_EQ(Parse(Serialize(list.get()), &back), 0u);
  KeyLocator *first = KeyLocator_ListFirst(back.get());
  ASSERT_NE(first, nullptr);
  KeyLocator *second = KeyLocator_ListNext(back.get(), first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(KeyLocator_ListNext(back.get(), second), nullptr);
  EXPECT_EQ(Hex(first->key->bytes, 16), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(Hex(second->key->bytes, 16), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

  // A pair under k1 with a phrase inner locator.
  LocatorHolder inner(MakePhrase("disk"));
  LocatorHolder pair;
  const std::string secret = "the data key's export";
  ASSERT_EQ(KeyLocator_CreatePair(inner.get(), k1.get(),
                                  reinterpret_cast<const uint8_t *>(secret.data()),
                                  static_cast<uint32_t>(secret.size()), &pair.node),
            0u);
  ASSERT_NE(KeyLocator_GetPair(pair.get()), nullptr);
  // The pair holds its own clone of the inner locator, not the caller's node.
  EXPECT_NE(KeyLocator_GetPair(pair.get())->inner, inner.get()) << "the inner is a clone";
  std::string text = Serialize(pair.get());
  EXPECT_EQ(text.rfind("ravlen:key/pair/(phrase/disk/pass2key%3d", 0), 0u) << text;
  EXPECT_NE(text.find(",HMAC-SHA-1,"), std::string::npos);
  EXPECT_EQ(text.back(), ')');
  ExpectRoundTrip(text);
  LocatorHolder parsed;
  ASSERT_EQ(Parse(text, &parsed), 0u);
  const KeyLocatorPair *p = KeyLocator_GetPair(parsed.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->mac, &kCryptoKeyedHashHmacSha1);
  EXPECT_EQ(p->inner->type, KEYLOCATOR_TYPE_PHRASE);
  EXPECT_STREQ(p->inner->indirect->id, "disk");
  uint8_t *data = nullptr;
  uint32_t size = 0;
  // Only the sealing key opens the pair; another key gets kKeyLocatorCrypto.
  ASSERT_EQ(KeyLocator_UnwrapPair(nullptr, parsed.get(), k1.get(), false, &data, &size), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), secret);
  free(data);
  EXPECT_EQ(KeyLocator_UnwrapPair(nullptr, parsed.get(), k2.get(), false, &data, &size),
            kKeyLocatorCrypto);
  // Never a cipher call without a key.
  EXPECT_EQ(KeyLocator_UnwrapPair(nullptr, parsed.get(), nullptr, false, &data, &size),
            kKeyLocatorCrypto);
  // A list is not a pair, so unwrapping it is kKeyLocatorWrongType.
  EXPECT_EQ(KeyLocator_UnwrapPair(nullptr, list.get(), k1.get(), false, &data, &size),
            kKeyLocatorWrongType);
  LocatorHolder none;
  // A pair cannot be made without a key, and the output stays NULL.
  EXPECT_EQ(KeyLocator_CreatePair(inner.get(), nullptr, data, 0, &none.node), kKeyLocatorCrypto);
  EXPECT_EQ(none.get(), nullptr);
}

TEST(KeyLocatorText, EscapeTouchesAllButLettersAndDigits) {
  std::string all;
  for (int c = 0; c < 256; c++) all.push_back(static_cast<char>(c));
  // A NULL output asks only for the length: 62 letters and digits stay one byte each, and the
  // other 194 bytes take three, so 62 + 582 = 644.
  size_t n = KeyLocator_Escape(reinterpret_cast<const uint8_t *>(all.data()), all.size(), nullptr);
  EXPECT_EQ(n, 62 + 3 * (256 - 62));
  std::string esc(n, '?');
  KeyLocator_Escape(reinterpret_cast<const uint8_t *>(all.data()), all.size(), esc.data());
  EXPECT_EQ(esc.substr(0, 6), "%00%01");
  EXPECT_NE(esc.find("%e9"), std::string::npos);
  EXPECT_NE(esc.find("%2f0123456789%3a"), std::string::npos);
  EXPECT_NE(esc.find("%40ABC"), std::string::npos);
  std::vector<uint8_t> back(n);
  size_t m = 0;
  ASSERT_TRUE(KeyLocator_Unescape(esc.data(), esc.size(), back.data(), &m));
  EXPECT_EQ(std::string(back.begin(), back.begin() + m), all);
  // A '%' without two hex digits after it is refused.
  for (const char *bad : {"%", "a%", "%4", "%4g", "%g4"}) {
    EXPECT_FALSE(KeyLocator_Unescape(bad, strlen(bad), back.data(), &m)) << bad;
  }
  // Escapes decode in either case: "%4A" and "%4a" both give 'J'.
  ASSERT_TRUE(KeyLocator_Unescape("%4A%4a", 6, back.data(), &m));
  EXPECT_EQ(std::string(back.begin(), back.begin() + m), "JJ");
}

// ---- Cache ---------------------------------------------------------------------------

TEST(KeyLocatorCache, HoldsFiftyNamesAndEvictsTheFirstAdded) {
  Context ctx;
  KeyHolder key(MakeKey("000102030405060708090a0b0c0d0e0f"));
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(KeyLocatorCache_Add(ctx.get(), true, ("name" + std::to_string(i)).c_str(),
                                  key.get()),
              0u);
  }
  EXPECT_EQ(ctx.get()->cacheCount, 50u);
  // Names match in any case, so NAME7 is a duplicate of name7 and is refused with
  // kKeyLocatorCached.
  EXPECT_EQ(KeyLocatorCache_Add(ctx.get(), true, "NAME7", key.get()), kKeyLocatorCached);
  // A look-up does not reorder: name0 is still the oldest.
  CryptoKey *found = KeyLocatorCache_Find(ctx.get(), true, "NaMe0");
  ASSERT_EQ(found, key.get());
  CryptoKey_Free(found);
  // At capacity a new name evicts the oldest by insertion; the look-up of name0 did not refresh
  // it.
  ASSERT_EQ(KeyLocatorCache_Add(ctx.get(), true, "name50", key.get()), 0u);
  EXPECT_EQ(ctx.get()->cacheCount, 50u);
  EXPECT_EQ(KeyLocatorCache_Find(ctx.get(), true, "name0"), nullptr);
  found = KeyLocatorCache_Find(ctx.get(), true, "name1");
  EXPECT_EQ(found, key.get());
  CryptoKey_Free(found);
  // held reads false once the cache calls have returned.
  EXPECT_FALSE(ctx.get()->held.load());

  Context off(nullptr, nullptr, false);
  // A context made without a cache refuses additions and finds nothing.
  EXPECT_EQ(KeyLocatorCache_Add(off.get(), true, "a", key.get()), kKeyLocatorNoCache);
  EXPECT_EQ(KeyLocatorCache_Find(off.get(), true, "a"), nullptr);
}

// The reference a look-up hands out is taken under the lock and outlives
// the entry: evicting it must not free the key under the caller.
TEST(KeyLocatorCache, FoundKeySurvivesEviction) {
  Context ctx;
  CryptoKey *key = MakeKey("000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(KeyLocatorCache_Add(ctx.get(), true, "first", key), 0u);
  // Once freed here, the cache's entry is the key's only owner until Find adds a reference.
  CryptoKey_Free(key);  // the cache holds the only reference now
  CryptoKey *found = KeyLocatorCache_Find(ctx.get(), true, "first");
  ASSERT_NE(found, nullptr);
  KeyHolder other(MakeKey("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  // Fifty new names push "first" out of the cache.
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(KeyLocatorCache_Add(ctx.get(), true, ("n" + std::to_string(i)).c_str(),
                                  other.get()),
              0u);
  }
  EXPECT_EQ(KeyLocatorCache_Find(ctx.get(), true, "first"), nullptr);
  uint8_t block[16] = {};
  EXPECT_EQ(CryptoKey_EncryptBlock(found, block, block, 16), 0u);  // still alive
  EXPECT_EQ(Hex(found->bytes, 16), "000102030405060708090a0b0c0d0e0f");
  CryptoKey_Free(found);
}

// ---- Unlocking -----------------------------------------------------------------------

TEST(KeyLocatorUnlock, PhraseDerivesTheKeyAndCachesIt) {
  // The second answer is kept to show whether the callback was asked again.
  Answers answers{{"open sesame", "never asked"}};
  Context ctx(Answers::Callback, &answers);
  LocatorHolder phrase(MakePhrase("disk"));
  KeyHolder key;
  ASSERT_EQ(KeyLocator_Unlock(ctx.get(), phrase.get(), true, nullptr, nullptr, &key.key), 0u);
  EXPECT_EQ(Hex(key.key->bytes, key.key->size), PhraseKeyHex("open sesame"));
  EXPECT_EQ(answers.calls, 1);
  // Second time from the cache, without asking.
  KeyHolder again;
  ASSERT_EQ(KeyLocator_Unlock(ctx.get(), phrase.get(), true, nullptr, nullptr, &again.key), 0u);
  // The cached key is the same object, and no new question was asked.
  EXPECT_EQ(again.key, key.key);
  EXPECT_EQ(answers.calls, 1);
  // Without the cache flag it asks (and the next answer gives another key).
  KeyHolder third;
  // Without the cache flag the callback is asked again, and the new answer gives a different key.
  ASSERT_EQ(KeyLocator_Unlock(ctx.get(), phrase.get(), false, nullptr, nullptr, &third.key), 0u);
  EXPECT_EQ(answers.calls, 2);
  EXPECT_EQ(Hex(third.key->bytes, 16), PhraseKeyHex("never asked"));
}

TEST(KeyLocatorUnlock, FailuresOfEachStep) {
  LocatorHolder phrase(MakePhrase("disk"));
  // The output is seeded with a non-NULL value to show that each failure sets it to NULL.
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  // No callback anywhere.
  EXPECT_EQ(KeyLocator_Unlock(nullptr, phrase.get(), true, nullptr, nullptr, &key),
            kKeyLocatorNoCallback);
  EXPECT_EQ(key, nullptr);
  Context noCallback;
  EXPECT_EQ(KeyLocator_Unlock(noCallback.get(), phrase.get(), true, nullptr, nullptr, &key),
            kKeyLocatorNoCallback);
  // A callback that declines.
  Answers none{{}};
  EXPECT_EQ(KeyLocator_Unlock(nullptr, phrase.get(), false, Answers::Callback, &none, &key),
            kKeyLocatorDeclined);
  // Not an indirect locator.
  LocatorHolder list;
  ASSERT_EQ(KeyLocator_CreateList(&list.node), 0u);
  Answers pw{{"pw"}};
  EXPECT_EQ(KeyLocator_Unlock(nullptr, list.get(), false, Answers::Callback, &pw, &key),
            kKeyLocatorWrongType);
  LocatorHolder null;
  ASSERT_EQ(KeyLocator_Alloc(KEYLOCATOR_TYPE_NULL, &null.node), 0u);
  EXPECT_EQ(KeyLocator_Unlock(nullptr, null.get(), false, Answers::Callback, &pw, &key),
            kKeyLocatorWrongType);
  // The callback is never asked for a locator that is not indirect.
  EXPECT_EQ(pw.calls, 0);
  // Bad phrase parameters are a crypto failure; a crafted round count is
  // refused before any derivation.
  for (const char *rounds : {"0", "-1", "99999999", "4294967295", "0x7fffffff", "abc"}) {
    LocatorHolder bad(MakePhrase("disk", rounds));
    Answers a{{"pw"}};
    LogCapture cap;
    EXPECT_EQ(KeyLocator_Unlock(nullptr, bad.get(), false, Answers::Callback, &a, &key),
              kKeyLocatorCrypto)
        << rounds;
    // No PBKDF2 log line shows that the bad round count was refused before any derivation started.
    EXPECT_FALSE(cap.Contains("PBKDF2:")) << rounds;
  }
  LocatorHolder noParams(MakeIndirect(KEYLOCATOR_TYPE_PHRASE, "p"));
  Answers a{{"pw"}};
  EXPECT_EQ(KeyLocator_Unlock(nullptr, noParams.get(), false, Answers::Callback, &a, &key),
            kKeyLocatorCrypto);
  EXPECT_EQ(key, nullptr);
}

TEST(KeyLocatorUnlock, OtherSourcesAnswerWithALocatorString) {
  KeyHolder k(MakeKey("000102030405060708090a0b0c0d0e0f"));
  LocatorHolder leaf;
  ASSERT_EQ(KeyLocator_CreateKey(k.get(), &leaf.node), 0u);
  const std::string rawText = Serialize(leaf.get());
  // LDAP, script and role sources must each answer with a full locator string, here a rawkey
  // leaf's text.
  for (uint32_t type : {KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_TYPE_SCRIPT, KEYLOCATOR_TYPE_ROLE}) {
    LocatorHolder indirect(MakeIndirect(type, "src"));
    Answers answers{{rawText}};
    KeyHolder key;
    ASSERT_EQ(KeyLocator_Unlock(nullptr, indirect.get(), false, Answers::Callback, &answers,
                                &key.key),
              0u)
        << type;
    EXPECT_EQ(Hex(key.key->bytes, 16), "000102030405060708090a0b0c0d0e0f");

    // A length that counts the terminator, an empty text, a bad string.
    CryptoKey *none = nullptr;
    // The second field sets countTerminator, so the reported length includes the NUL, and such an
    // answer is refused as malformed.
    Answers counted{{rawText}, true};
    EXPECT_EQ(KeyLocator_Unlock(nullptr, indirect.get(), false, Answers::Callback, &counted,
                                &none),
              kKeyLocatorMalformed);
    Answers empty{{""}};
    EXPECT_EQ(KeyLocator_Unlock(nullptr, indirect.get(), false, Answers::Callback, &empty,
                                &none),
              kKeyLocatorMalformed);
    Answers bad{{"ravlen:key/bogus/x"}};
    EXPECT_EQ(KeyLocator_Unlock(nullptr, indirect.get(), false, Answers::Callback, &bad, &none),
              kKeyLocatorMalformed);
    EXPECT_EQ(none, nullptr);
  }
}

// A source that answers with itself must not send the unlock round for ever.
TEST(KeyLocatorUnlock, IndirectionsAreBounded) {
  Answers loop{{"ravlen:key/script/src/run/again"}};
  LocatorHolder script(MakeIndirect(KEYLOCATOR_TYPE_SCRIPT, "src"));
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  LogCapture cap;
  // Forever keeps answering a script locator that leads back to a script source, so only the
  // indirection limit stops the loop.
  EXPECT_EQ(KeyLocator_Unlock(nullptr, script.get(), false, Answers::Forever, &loop, &key),
            kKeyLocatorMalformed);
  EXPECT_EQ(key, nullptr);
  // The callback is asked exactly as many times as the limit allows before the unlock fails.
  EXPECT_EQ(loop.calls, static_cast<int>(kKeyLocatorMaxIndirections));
  EXPECT_TRUE(cap.Contains("KeyLocator_Unlock: more than 16 indirections"));

  // A short chain resolves: script -> phrase -> key.
  std::string phraseText;
  {
    LocatorHolder phrase(MakePhrase("p"));
    phraseText = Serialize(phrase.get());
  }
  struct Chain {
    std::string phraseText;
    static bool Callback(KeyLocatorContext *, void *data, const KeyLocatorIndirect *ind,
                         char **text, uint32_t *length) {
      auto *self = static_cast<Chain *>(data);
      // The script source answers with the phrase locator's text, and the phrase source then gets
      // the password "pw".
      const char *answer = ind->type == KEYLOCATOR_TYPE_SCRIPT ? self->phraseText.c_str() : "pw";
      *text = strdup(answer);
      *length = static_cast<uint32_t>(strlen(answer));
      return true;
    }
  } chain{phraseText};
  KeyHolder derived;
  ASSERT_EQ(KeyLocator_Unlock(nullptr, script.get(), false, Chain::Callback, &chain,
                              &derived.key),
            0u);
  EXPECT_EQ(Hex(derived.key->bytes, 16), PhraseKeyHex("pw"));
}

TEST(KeyLocatorUnlock, UnwrapPairCachesTheKeyUnderTheInnerId) {
  KeyHolder key(MakeKey("000102030405060708090a0b0c0d0e0f"));
  LocatorHolder inner(MakePhrase("vault"));
  LocatorHolder pair;
  ASSERT_EQ(KeyLocator_CreatePair(inner.get(), key.get(), reinterpret_cast<const uint8_t *>("s"),
                                  1, &pair.node),
            0u);
  Context ctx;
  uint8_t *data = nullptr;
  uint32_t size = 0;
  // Without the cache flag, a successful unwrap leaves nothing in the cache.
  ASSERT_EQ(KeyLocator_UnwrapPair(ctx.get(), pair.get(), key.get(), false, &data, &size), 0u);
  free(data);
  EXPECT_EQ(KeyLocatorCache_Find(ctx.get(), true, "vault"), nullptr);
  ASSERT_EQ(KeyLocator_UnwrapPair(ctx.get(), pair.get(), key.get(), true, &data, &size), 0u);
  free(data);
  // With the flag, the key is cached under the inner locator's id and found in any case.
  CryptoKey *cached = KeyLocatorCache_Find(ctx.get(), true, "VAULT");
  EXPECT_EQ(cached, key.get());
  CryptoKey_Free(cached);
}

}  // namespace
