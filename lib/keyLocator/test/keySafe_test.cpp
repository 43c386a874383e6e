#include "lib/keyLocator/keySafe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/keyLocator/test/keyLocatorTestSupport.h"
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
using rvxtest::ScopedRandomSource;

using rvxtest::Answers;
using rvxtest::KeyHolder;
using rvxtest::ListHolder;
using rvxtest::LocatorHolder;
using rvxtest::SafeHolder;
using Context = rvxtest::ContextHolder;

CryptoKey *MakeKey(const std::string &hex) {
  return rvxtest::MakeCipherKey(&kCryptoCipherAes128, hex);
}

KeyLocator *Role(const char *id, uint32_t role) {
  KeyLocator *n = rvxtest::MakeIndirect(KEYLOCATOR_TYPE_ROLE, id);
  n->indirect->role = role;
  return n;
}

KeyLocator *Phrase(const char *id) { return rvxtest::MakePhrase(id); }

std::string Export(const KeySafe *safe) {
  char *text = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(KeySafe_Export(safe, &text, &length), 0u);
  std::string s(text != nullptr ? text : "", length);
  EXPECT_EQ(strlen(text), length);
  free(text);
  return s;
}

KeySafeResult Import(const std::string &text, SafeHolder *out) {
  return KeySafe_Import(text.data(), static_cast<uint32_t>(text.size()), &out->safe);
}

std::string Data(const KeySafe *safe) {
  const uint8_t *data = nullptr;
  uint32_t size = 0;
  if (KeySafe_GetData(safe, &data, &size) != 0) {
    return "<locked>";
  }
  return std::string(reinterpret_cast<const char *>(data), size);
}

const std::string kSecret = "type=key:cipher=AES-128:key=ABCDEFGHIJKLMNOPQRSTUQ%3d%3d";

// A new safe holding kSecret, sealed for the list.
KeySafeResult CreateWithSecret(const KeyList *keys, SafeHolder *out) {
  return KeySafe_Create(keys, reinterpret_cast<const uint8_t *>(kSecret.data()),
                        static_cast<uint32_t>(kSecret.size()), &out->safe);
}

// ---- Texts -------------------------------------------------------------------------

TEST(KeySafeMsg, EveryCodeHasItsText) {
  const char *rows[][2] = {
      {"msg.keysafe.success", "The operation completed successfully"},
      {"msg.keysafe.mem", "Memory exhausted"},
      {"msg.keysafe.failed", "Cryptography failed"},
      {"msg.keysafe.needKey", "Required key was not supplied"},
      {"msg.keysafe.badFormat", "Import data format not recognized"},
      {"msg.keysafe.unknown", "Unknown error"},
      {"msg.keysafe.locked", "Operation not valid on locked key safe"},
      {"msg.keysafe.empty", "Key safe contains no locators"},
      {"msg.keysafe.io", "I/O error"},
      {"msg.keysafe.locator", "Key locator error"},
      {"msg.keysafe.param", "Bad parameter"},
  };
  for (uint32_t code = 0; code <= 12; code++) {
    const char *id = code <= 10 ? rows[code][0] : "msg.keysafe.inval";
    const char *text = code <= 10 ? rows[code][1] : "Unknown KeySafe error";
    EXPECT_EQ(std::string(KeySafe_MsgError(code)), std::string("@&!*@*@(") + id + ")" + text);
    EXPECT_STREQ(KeySafe_ErrorString(code), text);
  }
}

// ---- Sealing and unlocking with key lists -------------------------------------------

TEST(KeySafe, TwoKeysGiveTwoPairsInReverseOrderAndEitherOpens) {
  KeyHolder k1(MakeKey("000102030405060708090a0b0c0d0e0f"));
  KeyHolder k2(MakeKey("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  LocatorHolder l1(Role("first", KEYLOCATOR_ROLE_OBFUSCATION));
  LocatorHolder l2(Role("second", KEYLOCATOR_ROLE_ADMIN_IDENT));
  ListHolder keys;
  ASSERT_EQ(KeyList_Add(keys.get(), l1.get(), k1.get(), nullptr), 0u);
  ASSERT_EQ(KeyList_Add(keys.get(), l2.get(), k2.get(), nullptr), 0u);
  EXPECT_EQ(keys.get()->count, 2u);
  EXPECT_FALSE(KeyList_IsEmpty(keys.get()));

  std::string text;
  {
    auto src = ScopedRandomSource::Counting(0x10);
    SafeHolder safe;
    ASSERT_EQ(CreateWithSecret(keys.get(), &safe), 0u);
    EXPECT_EQ(Data(safe.get()), kSecret) << "a new safe is unlocked";
    text = Export(safe.get());
  }
  // Golden: the pair of the second key first; the IVs come from the counting
  // source (10..1f for the first sealing, 20..2f for the second). The
  // second pair's data was checked by hand with openssl enc -d and mac.
  EXPECT_EQ(text,
            "ravlen:key/list/(pair/(role/second/adminIdent,HMAC-SHA-1,"
            "ICEiIyQlJicoKSorLC0uL2MzVmV8jt5epUAtnbBl8%2fuHWtq21FajPpmL8oaVedDrj3rmUCz8lXPIG%2bFB"
            "k1ifRY8TwKZmp0EwGyW%2baw03ooyznjdE1NrZBmH%2fflDmyc6Ar4crbA%3d%3d),"
            "pair/(role/first/obfuscation,HMAC-SHA-1,"
            "EBESExQVFhcYGRobHB0eH0xNPTZOpmz77EW2cs0ri4LppanGYuHfFjK7s%2fPXoR7cdetl0TcbKtKKgciDmVP"
            "u8aLR160thJs5jQIKFIvvLcBP8w%2br6svDKnhssKCsdATG8rQUBw%3d%3d))");

  // Imported it is locked; the second key alone opens it.
  SafeHolder imported;
  ASSERT_EQ(Import(text, &imported), 0u);
  const uint8_t *data = reinterpret_cast<const uint8_t *>(1);
  uint32_t size = 5;
  EXPECT_EQ(KeySafe_GetData(imported.get(), &data, &size), kKeySafeLocked);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  ListHolder second;
  ASSERT_EQ(KeyList_Add(second.get(), l2.get(), k2.get(), nullptr), 0u);
  ASSERT_EQ(KeySafe_Unlock(nullptr, imported.get(), second.get()), 0u);
  EXPECT_EQ(Data(imported.get()), kSecret);
  EXPECT_EQ(KeySafe_Unlock(nullptr, imported.get(), nullptr), 0u) << "already unlocked";
  // Exporting does not need the data and gives back the same text.
  EXPECT_EQ(Export(imported.get()), text);
  KeySafe_ClearData(imported.get());
  EXPECT_EQ(Data(imported.get()), "<locked>");
  EXPECT_EQ(Export(imported.get()), text);
}

TEST(KeySafe, UnlockWithoutAFittingKey) {
  KeyHolder k1(MakeKey("000102030405060708090a0b0c0d0e0f"));
  KeyHolder other(MakeKey("55555555555555555555555555555555"));
  LocatorHolder l1(Role("first", KEYLOCATOR_ROLE_OBFUSCATION));
  ListHolder keys;
  ASSERT_EQ(KeyList_Add(keys.get(), l1.get(), k1.get(), nullptr), 0u);
  SafeHolder made;
  ASSERT_EQ(KeySafe_Create(keys.get(), reinterpret_cast<const uint8_t *>("x"), 1, &made.safe),
            0u);
  const std::string text = Export(made.get());

  SafeHolder safe;
  ASSERT_EQ(Import(text, &safe), 0u);
  ListHolder wrong;
  ASSERT_EQ(KeyList_Add(wrong.get(), l1.get(), other.get(), nullptr), 0u);
  EXPECT_EQ(KeySafe_Unlock(nullptr, safe.get(), wrong.get()), kKeySafeNeedKey);
  EXPECT_EQ(KeySafe_Unlock(nullptr, safe.get(), nullptr), kKeySafeNeedKey);
  ListHolder empty;
  EXPECT_TRUE(KeyList_IsEmpty(empty.get()));
  EXPECT_EQ(KeySafe_Unlock(nullptr, safe.get(), empty.get()), kKeySafeNeedKey);
  // Entries without a key (a passphrase meant for another pair) are skipped,
  // never handed to the cipher as a NULL key.
  ListHolder keyless;
  LocatorHolder phrase(Phrase("p"));
  ASSERT_EQ(KeyList_Add(keyless.get(), l1.get(), nullptr, "pw"), 0u);
  ASSERT_EQ(KeyList_Add(keyless.get(), phrase.get(), nullptr, "pw"), 0u);
  EXPECT_EQ(KeySafe_Unlock(nullptr, safe.get(), keyless.get()), kKeySafeNeedKey);
  EXPECT_EQ(Data(safe.get()), "<locked>");

  // A safe whose list has no members.
  SafeHolder none;
  ASSERT_EQ(KeySafe_Create(nullptr, reinterpret_cast<const uint8_t *>("x"), 1, &none.safe), 0u);
  EXPECT_EQ(Export(none.get()), "ravlen:key/list/()");
  SafeHolder emptySafe;
  ASSERT_EQ(Import("ravlen:key/list/()", &emptySafe), 0u);
  EXPECT_EQ(KeySafe_Unlock(nullptr, emptySafe.get(), keys.get()), kKeySafeEmpty);
  SafeHolder notAList;
  ASSERT_EQ(Import("ravlen:key/null/<RAVLEN-EMPTYSTRING>", &notAList), 0u);
  EXPECT_EQ(KeySafe_Unlock(nullptr, notAList.get(), keys.get()), kKeySafeEmpty);
}

TEST(KeySafe, PassphraseEntriesSealAndOpenThroughTheDerivedKey) {
  KeyHolder plain(MakeKey("000102030405060708090a0b0c0d0e0f"));
  LocatorHolder phrase(Phrase("vault"));
  LocatorHolder role(Role("admin", KEYLOCATOR_ROLE_ADMIN_RECOVERY));
  ListHolder keys;
  // Sealing with a passphrase entry derives its key as unlocking will.
  ASSERT_EQ(KeyList_Add(keys.get(), phrase.get(), nullptr, "open sesame"), 0u);
  ASSERT_EQ(KeyList_Add(keys.get(), role.get(), plain.get(), nullptr), 0u);
  SafeHolder made;
  ASSERT_EQ(CreateWithSecret(keys.get(), &made), 0u);
  const std::string text = Export(made.get());

  struct Case {
    const char *passphrase;
    bool withPlainKey;
    KeySafeResult result;
  } cases[] = {
      {"open sesame", false, 0},
      {"open sesamE", false, kKeySafeNeedKey},
      // The failed passphrase attempt comes first; the plain key still opens.
      {"open sesamE", true, 0},
  };
  for (const Case &c : cases) {
    SafeHolder safe;
    ASSERT_EQ(Import(text, &safe), 0u);
    ListHolder offer;
    ASSERT_EQ(KeyList_Add(offer.get(), phrase.get(), nullptr, c.passphrase), 0u);
    if (c.withPlainKey) {
      ASSERT_EQ(KeyList_Add(offer.get(), role.get(), plain.get(), nullptr), 0u);
    }
    EXPECT_EQ(KeySafe_Unlock(nullptr, safe.get(), offer.get()), c.result) << c.passphrase;
    EXPECT_EQ(Data(safe.get()), c.result == 0 ? kSecret : "<locked>");
  }

  // A keyless entry that is not a passphrase entry can't seal anything.
  ListHolder bad;
  ASSERT_EQ(KeyList_Add(bad.get(), role.get(), nullptr, nullptr), 0u);
  SafeHolder refused;
  EXPECT_EQ(KeySafe_Create(bad.get(), reinterpret_cast<const uint8_t *>("x"), 1, &refused.safe),
            kKeySafeLocator);
  EXPECT_EQ(refused.get(), nullptr);
}

// A passphrase entry may bring the key itself (derived earlier, or any key)
// without the passphrase. Sealing uses that key, so the same list must open
// the safe again, whether or not a passphrase comes with it.
TEST(KeySafe, PassphraseEntryWithItsOwnKeyReopensWhatItSealed) {
  KeyHolder key(MakeKey("00112233445566778899aabbccddeeff"));
  LocatorHolder phrase(Phrase("vault"));
  ListHolder keys;
  ASSERT_EQ(KeyList_Add(keys.get(), phrase.get(), key.get(), nullptr), 0u);
  SafeHolder made;
  ASSERT_EQ(CreateWithSecret(keys.get(), &made), 0u);
  const std::string text = Export(made.get());
  for (const char *passphrase : {static_cast<const char *>(nullptr), "not the passphrase"}) {
    SafeHolder safe;
    ASSERT_EQ(Import(text, &safe), 0u);
    ListHolder offer;
    ASSERT_EQ(KeyList_Add(offer.get(), phrase.get(), key.get(), passphrase), 0u);
    EXPECT_EQ(KeySafe_Unlock(nullptr, safe.get(), offer.get()), 0u)
        << (passphrase != nullptr ? passphrase : "(no passphrase)");
    EXPECT_EQ(Data(safe.get()), kSecret);
  }
}

// ---- Unlocking through a context -----------------------------------------------------

TEST(KeySafe, ContextCallbackOpensPassphrasePairsAndCachesOnlyKeysThatOpen) {
  LocatorHolder phrase(Phrase("vault"));
  ListHolder keys;
  ASSERT_EQ(KeyList_Add(keys.get(), phrase.get(), nullptr, "right"), 0u);
  SafeHolder made;
  ASSERT_EQ(CreateWithSecret(keys.get(), &made), 0u);
  const std::string text = Export(made.get());

  // The user mistypes first. The wrong key must not stay cached under the
  // locator's id, or the second attempt would fail without asking.
  Answers answers{{"wrong", "right", "never asked"}};
  Context ctx(Answers::Callback, &answers);
  SafeHolder first;
  ASSERT_EQ(Import(text, &first), 0u);
  EXPECT_EQ(KeySafe_Unlock(ctx.get(), first.get(), nullptr), kKeySafeNeedKey);
  EXPECT_EQ(answers.calls, 1);
  CryptoKey *cached = KeyLocatorCache_Find(ctx.get(), true, "vault");
  EXPECT_EQ(cached, nullptr);
  CryptoKey_Free(cached);
  ASSERT_EQ(KeySafe_Unlock(ctx.get(), first.get(), nullptr), 0u);
  EXPECT_EQ(answers.calls, 2);
  EXPECT_EQ(Data(first.get()), kSecret);
  // The key that opened is cached: a second safe opens without asking.
  SafeHolder second;
  ASSERT_EQ(Import(text, &second), 0u);
  ASSERT_EQ(KeySafe_Unlock(ctx.get(), second.get(), nullptr), 0u);
  EXPECT_EQ(answers.calls, 2);
}

TEST(KeySafe, ContextTriesRolesBeforeOtherSources) {
  KeyHolder roleKey(MakeKey("000102030405060708090a0b0c0d0e0f"));
  LocatorHolder role(Role("admin", KEYLOCATOR_ROLE_ADMIN_IDENT));
  LocatorHolder phrase(Phrase("vault"));
  ListHolder keys;
  ASSERT_EQ(KeyList_Add(keys.get(), phrase.get(), nullptr, "pw"), 0u);
  ASSERT_EQ(KeyList_Add(keys.get(), role.get(), roleKey.get(), nullptr), 0u);
  SafeHolder made;
  ASSERT_EQ(KeySafe_Create(keys.get(), reinterpret_cast<const uint8_t *>("d"), 1, &made.safe),
            0u);
  const std::string text = Export(made.get());

  // The role's source answers with a locator string of its key.
  LocatorHolder leaf;
  ASSERT_EQ(KeyLocator_CreateKey(roleKey.get(), &leaf.node), 0u);
  char *leafText = nullptr;
  ASSERT_EQ(KeyLocatorUrl_Serialize(leaf.get(), &leafText), 0u);
  struct ByType {
    std::string leafText;
    std::vector<uint32_t> asked;
    static bool Callback(KeyLocatorContext *, void *data, const KeyLocatorIndirect *ind,
                         char **text, uint32_t *length) {
      auto *self = static_cast<ByType *>(data);
      self->asked.push_back(ind->type);
      const char *answer = ind->type == KEYLOCATOR_TYPE_ROLE ? self->leafText.c_str() : "pw";
      *text = strdup(answer);
      *length = static_cast<uint32_t>(strlen(answer));
      return true;
    }
  } byType{leafText, {}};
  free(leafText);
  Context ctx(ByType::Callback, &byType);
  SafeHolder safe;
  ASSERT_EQ(Import(text, &safe), 0u);
  ASSERT_EQ(KeySafe_Unlock(ctx.get(), safe.get(), nullptr), 0u);
  EXPECT_EQ(Data(safe.get()), "d");
  EXPECT_EQ(byType.asked, std::vector<uint32_t>{KEYLOCATOR_TYPE_ROLE});
}

// ---- Sealing a data key ---------------------------------------------------------------

TEST(KeySafe, SealMakesOrKeepsTheDataKey) {
  KeyHolder k1(MakeKey("000102030405060708090a0b0c0d0e0f"));
  LocatorHolder l1(Role("first", KEYLOCATOR_ROLE_OBFUSCATION));
  ListHolder keys;
  ASSERT_EQ(KeyList_Add(keys.get(), l1.get(), k1.get(), nullptr), 0u);

  // Without a data key a new AES-128 key is made; the safe holds its export.
  CryptoKey *dataKey = nullptr;
  SafeHolder safe;
  char *text = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(KeySafe_Seal(keys.get(), &dataKey, &safe.safe, &text, &length), 0u);
  KeyHolder madeKey(dataKey);
  ASSERT_NE(dataKey, nullptr);
  EXPECT_STREQ(dataKey->cipher->name, "AES-128");
  char *exported = nullptr;
  uint32_t exportedLength = 0;
  ASSERT_EQ(CryptoKey_Export(dataKey, nullptr, &exported, &exportedLength), 0u);
  EXPECT_EQ(Data(safe.get()), std::string(exported, exportedLength));
  free(exported);
  // The text opens with the list's key and gives the same export.
  SafeHolder back;
  ASSERT_EQ(KeySafe_Import(text, length, &back.safe), 0u);
  free(text);
  ASSERT_EQ(KeySafe_Unlock(nullptr, back.get(), keys.get()), 0u);
  EXPECT_EQ(Data(back.get()), Data(safe.get()));

  // A given key is kept; outputs may be left out.
  CryptoKey *given = k1.get();
  ASSERT_EQ(KeySafe_Seal(keys.get(), &given, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(given, k1.get());

  // On failure a key made here is dropped and every output cleared.
  ListHolder bad;
  ASSERT_EQ(KeyList_Add(bad.get(), l1.get(), nullptr, nullptr), 0u);
  CryptoKey *none = nullptr;
  KeySafe *failed = reinterpret_cast<KeySafe *>(1);
  char *noText = reinterpret_cast<char *>(1);
  uint32_t noLength = 9;
  EXPECT_EQ(KeySafe_Seal(bad.get(), &none, &failed, &noText, &noLength), kKeySafeLocator);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(noText, nullptr);
  EXPECT_EQ(noLength, 0u);
  // A failing random source: no key can be made.
  auto failing = ScopedRandomSource::Failing();
  none = nullptr;
  EXPECT_EQ(KeySafe_Seal(keys.get(), &none, nullptr, nullptr, nullptr), kKeySafeFailed);
  EXPECT_EQ(none, nullptr);
}

// A list holds its own references: freeing it, empty or filled, leaves the
// caller's key with the references it had and the caller's locator whole.
TEST(KeySafe, KeyListFreeDropsOnlyItsOwnReferences) {
  KeyList_Free(nullptr);
  KeySafe_Free(nullptr);
  KeyHolder k(MakeKey("000102030405060708090a0b0c0d0e0f"));
  LocatorHolder l(Role("a", KEYLOCATOR_ROLE_ADMIN_IDENT));
  for (int entries : {0, 1, 3}) {
    SCOPED_TRACE(entries);
    KeyList *keys = nullptr;
    ASSERT_EQ(KeyList_Create(&keys), 0u);
    EXPECT_TRUE(KeyList_IsEmpty(keys));
    for (int i = 0; i < entries; ++i) {
      ASSERT_EQ(KeyList_Add(keys, l.get(), k.get(), i == 0 ? "pass1" : nullptr), 0u);
    }
    EXPECT_EQ(keys->count, static_cast<uint32_t>(entries));
    EXPECT_EQ(k.get()->refCount.load(), 1 + entries);
    KeyList_Free(keys);
    EXPECT_EQ(k.get()->refCount.load(), 1);
  }
  // Both are still the caller's to use: the key seals, the locator opens.
  ListHolder again;
  ASSERT_EQ(KeyList_Add(again.get(), l.get(), k.get(), nullptr), 0u);
  SafeHolder safe;
  ASSERT_EQ(CreateWithSecret(again.get(), &safe), 0u);
  SafeHolder back;
  ASSERT_EQ(Import(Export(safe.get()), &back), 0u);
  EXPECT_EQ(KeySafe_Unlock(nullptr, back.get(), again.get()), 0u);
  EXPECT_EQ(Data(back.get()), kSecret);
}

// ---- Hostile texts --------------------------------------------------------------------

TEST(KeySafe, MalformedTextsAreLocatorErrors) {
  const char *texts[] = {
      "",
      "ravlen:key/",
      "ravlen:key/list/(",
      "ravlen:key/list/(pair/()",
      "ravlen:key/list/(pair/(role/a/adminIdent,HMAC-SHA-1))",
      "ravlen:key/list/(pair/(role/a/adminIdent,HMAC-XXX,AAAA))",
      "ravlen:key/list/(pair/(role/a/adminIdent,HMAC-SHA-1,%zz))",
      "ravlen:key/list/(pair/(role/a/boss,HMAC-SHA-1,AAAA))",
      "ravlen:key/list/(pair/(pair/(pair/(pair/(pair/(pair/(pair/(pair/(pair/(pair/(pair/(pair/"
      "(pair/(pair/(pair/(pair/(pair/(null/x,H,A),H,A),H,A),H,A),H,A),H,A),H,A),H,A),H,A),H,A),"
      "H,A),H,A),H,A),H,A),H,A),H,A),H,A))",
      "file:key/list/()",
  };
  for (const char *t : texts) {
    SafeHolder safe;
    EXPECT_EQ(KeySafe_Import(t, static_cast<uint32_t>(strlen(t)), &safe.safe), kKeySafeLocator)
        << t;
    EXPECT_EQ(safe.get(), nullptr);
  }
  // Pairs whose sealed data is garbage parse, but open with no key.
  SafeHolder garbage;
  ASSERT_EQ(Import("ravlen:key/list/(pair/(role/a/adminIdent,HMAC-SHA-1,AAAA))", &garbage), 0u);
  KeyHolder k(MakeKey("000102030405060708090a0b0c0d0e0f"));
  LocatorHolder l(Role("a", KEYLOCATOR_ROLE_ADMIN_IDENT));
  ListHolder keys;
  ASSERT_EQ(KeyList_Add(keys.get(), l.get(), k.get(), nullptr), 0u);
  EXPECT_EQ(KeySafe_Unlock(nullptr, garbage.get(), keys.get()), kKeySafeNeedKey);
  // Only the given length is read.
  const std::string text = "ravlen:key/list/()";
  SafeHolder cut;
  EXPECT_EQ(KeySafe_Import(text.data(), 16, &cut.safe), kKeySafeLocator);
}

}  // namespace
