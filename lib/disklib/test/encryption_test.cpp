/*
 * Checks the disk encryption layer: the sector cipher and its IV, reference-counted data keys and
 * key lists, the text form of a list and how malformed texts are read, sealing a list into a key
 * safe under a caller's keys, and Encryption_QueueIO over an AIO handle. The I/O fixture writes
 * four sectors of cipher text, then decrypts the file again to judge each read or write, while
 * Done records the completion callback. Failing and deferred test managers adopt the fixture's
 * handle to inject read faults or to hold completions until CompleteAll.
 */
#include "lib/disklib/encryption.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/disklib/test/encryptionTestUtil.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "lib/keyLocator/keySafe.h"
#include "test/support/productsandbox.h"
#include "test/support/random.h"
#include "test/support/tempdir.h"
#include "test/support/testiomgr.h"

RVX_PRODUCT_SANDBOX_FOR_ALL_TESTS();

namespace {

using disklibtest::CallerKeys;
using disklibtest::DataKeyHolder;
using disklibtest::DataKeyListHolder;
using disklibtest::MakeDataKey;

// Default AES-128 key and IV for the tests, 16 bytes each written as 32 hex digits.
constexpr char kKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr char kIvHex[] = "000102030405060708090a0b0c0d0e0f";

std::string Pattern(size_t size, uint8_t seed) {
  std::string s(size, '\0');
  // Byte i is seed + 7i + i/512 modulo 256; 7*512 is 3584, a multiple of 256, so without the i/512
  // term every sector would be equal; with it, for seed 3, byte 0 is 3 and byte 512 is 4.
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(seed + i * 7 + i / 512);
  return s;
}

// The cipher text of plain as sectors first, first + 1, ...
std::string EncryptAll(const EncryptionKey *key, uint64_t first, const std::string &plain) {
  std::string out(plain.size(), '\0');
  // Block i/512 of plain is encrypted as sector first + i/512, whatever its position in the
  // string.
  for (size_t i = 0; i < plain.size(); i += 512) {
    EncryptionCryptSector(true, key, first + i / 512,
                          reinterpret_cast<const uint8_t *>(plain.data()) + i,
                          reinterpret_cast<uint8_t *>(out.data()) + i);
  }
  return out;
}

// ---- Sector cipher ----------------------------------------------------------------

TEST(EncryptionSectorIV, XorsTheSectorNumberMostSignificantByteFirst) {
  std::vector<uint8_t> iv(16, 0xff);
  // 0xff XOR the bytes 01 to 08 gives fe down to f7 in the first eight bytes, and the last eight
  // stay 0xff.
  EncryptionSectorIV(iv, 0x0102030405060708ull);
  EXPECT_EQ(rvxtest::Hex(iv), "fefdfcfbfaf9f8f7ffffffffffffffff");
}

TEST(EncryptionCryptSector, EqualPlainSectorsDifferAndDecryptBack) {
  DataKeyHolder key(MakeDataKey(kKeyHex, kIvHex));
  std::string plain(512, 'A');
  std::string c0(512, '\0'), c1(512, '\0'), back(512, '\0');
  auto u = [](std::string &s) { return reinterpret_cast<uint8_t *>(s.data()); };
  EncryptionCryptSector(true, key.get(), 0, u(plain), u(c0));
  // The same plain text as sectors 0 and 1: only the sector IV differs, and so must the cipher
  // texts.
  EncryptionCryptSector(true, key.get(), 1, u(plain), u(c1));
  EXPECT_NE(c0, c1);
  EXPECT_NE(c0, plain);
  EncryptionCryptSector(false, key.get(), 1, u(c1), u(back));
  EXPECT_EQ(back, plain);
  // In place works too.
  EncryptionCryptSector(false, key.get(), 0, u(c0), u(c0));
  EXPECT_EQ(c0, plain);
}

// ---- Data keys and lists ---------------------------------------------------------

TEST(EncryptionKey, GenerateMakesAKeyAndAnIvOfTheBlockSize) {
  EncryptionKey *key = nullptr;
  ASSERT_EQ(EncryptionKeyGenerate(&kCryptoCipherAes256, &key), DISKLIB_SUCCESS);
  DataKeyHolder hold(key);
  // The new key starts with one reference, which the holder releases.
  EXPECT_EQ(key->refCount, 1);
  // The IV is one AES block, 16 bytes, even with a 256-bit key.
  EXPECT_EQ(key->ivLength, 16u);
  EXPECT_EQ(Encryption_KeyCipher(key), &kCryptoCipherAes256);
}

TEST(EncryptionKey, GenerateFailures) {
  CryptoCipher asymmetric = kCryptoCipherAes128;
  // A copy of the AES-128 descriptor with kind set to 1 is refused with crypto error code 1.
  asymmetric.kind = 1;
  // A non-null start value shows that each failure writes nullptr to the output.
  EncryptionKey *key = reinterpret_cast<EncryptionKey *>(1);
  EXPECT_EQ(EncryptionKeyGenerate(&asymmetric, &key), DiskLib_MakeError(DISKLIB_CRYPTO, 1));
  EXPECT_EQ(key, nullptr);
  // While failing lives, generation reports a DISKLIB_CRYPTO error instead of a key.
  auto failing = rvxtest::ScopedRandomSource::Failing();
  DiskLibError err = EncryptionKeyGenerate(&kCryptoCipherAes128, &key);
  EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_CRYPTO);
  EXPECT_EQ(key, nullptr);
}

TEST(EncryptionKeyList, FindGivesANewReferenceAndFreeDropsTheList) {
  DataKeyHolder a(MakeDataKey(kKeyHex, kIvHex));
  {
    DataKeyListHolder list;
    // Counts: the holder's reference is 1, adding to the list makes 2, a successful find 3,
    // releasing it 2, and freeing the list at the end of the block brings it back to 1.
    Encryption_KeyListAdd(list.get(), 7, a.get());
    EXPECT_EQ(a.get()->refCount, 2);
    // An unknown ID gives nullptr and takes no reference, since the count is 3 after one find.
    EXPECT_EQ(Encryption_KeyListFind(list.get(), 8), nullptr);
    EncryptionKey *found = Encryption_KeyListFind(list.get(), 7);
    EXPECT_EQ(found, a.get());
    EXPECT_EQ(a.get()->refCount, 3);
    Encryption_KeyRelease(found);
  }
  EXPECT_EQ(a.get()->refCount, 1);
  // A null list and a null key are passed to show both calls accept them.
  Encryption_KeyListFree(nullptr);
  Encryption_KeyRelease(nullptr);
}

std::string WriteText(const EncryptionKeyList *list) {
  char *text = nullptr;
  uint32_t length = 0;
  // The text comes back with an explicit length and the caller frees it with free.
  EXPECT_EQ(EncryptionWriteDataKeys(list, &text, &length), 0u);
  std::string s(text != nullptr ? text : "", length);
  free(text);
  return s;
}

TEST(EncryptionKeyList, WrittenAndReadBackInReverseOrder) {
  DataKeyListHolder list;
  const struct {
    uint32_t id;
    const char *key;
    const char *iv;
    const CryptoCipher *cipher;
  } keys[] = {
      {0x2a, kKeyHex, kIvHex, &kCryptoCipherAes128},
      {0xdeadbeef, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", &kCryptoCipherAes256},
      {1, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "00000000000000000000000000000001",
       &kCryptoCipherAes192},
  };
  // Each add puts the key at the front, so after the loop the list runs 1, 0xdeadbeef, 0x2a, and
  // they are written as dataKey1 to dataKey3 in that order.
  for (const auto &k : keys) {
    DataKeyHolder key(MakeDataKey(k.key, k.iv, k.cipher));
    Encryption_KeyListAdd(list.get(), k.id, key.get());
  }
  std::string text = WriteText(list.get());
  // The lines layout, keys in list order (the last added first).
  EXPECT_EQ(text.rfind("dataKey1.keyID=00000001\ndataKey1.key=type%3dkey%3acipher%3dAES-192", 0),
            0u)
      << text;
  // IDs are written as eight zero-padded hex digits, and the IV as percent-encoded base-64.
  EXPECT_NE(text.find("dataKey3.keyID=0000002a\n"), std::string::npos);
  EXPECT_NE(text.find("dataKey3.iv=AAECAwQFBgcICQoLDA0ODw%3d%3d\n"), std::string::npos) << text;

  DataKeyListHolder back;
  // Reading returns the number of keys it added.
  EXPECT_EQ(Encryption_KeyListFromText(back.get(), text.data(),
                                       static_cast<uint32_t>(text.size())),
            3);
  EncryptionKeyListNode *n = back.get()->first;
  for (const auto &k : keys) {  // reversed twice: the original order
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->keyID, k.id);
    // Key and IV bytes come back as given, in the same lower-case hex as the table.
    EXPECT_EQ(rvxtest::Hex(n->key->key->bytes, n->key->key->size), k.key);
    EXPECT_EQ(rvxtest::Hex(n->key->iv, n->key->ivLength), k.iv);
    EXPECT_EQ(Encryption_KeyCipher(n->key), k.cipher);
    n = n->next;
  }
  EXPECT_EQ(n, nullptr);
}

// Texts of data-key lists as someone else may have written them.
TEST(EncryptionKeyList, HostileTextsYieldOnlyTheKeysTheyHold) {
  const std::string goodKey = "type%3dkey%3acipher%3dAES-128%3akey%3dK34VFiiu0qar9xWICc9PPA%3d%3d";
  const std::string goodIv = "AAECAwQFBgcICQoLDA0ODw%3d%3d";
  // Builds the three lines of entry n; the parser reads dataKey1, dataKey2 and onward in turn.
  auto entry = [&](int n, const std::string &id, const std::string &key, const std::string &iv) {
    std::string p = "dataKey" + std::to_string(n);
    return p + ".keyID=" + id + "\n" + p + ".key=" + key + "\n" + p + ".iv=" + iv + "\n";
  };
  // Per these cases, a missing entry number or a keyID that isn't one to eight plain hex digits
  // stops reading, while a bad key or IV drops only its own entry; kept keys are prepended, so ids
  // 1 then 3 come out as 3, 1.
  const struct {
    const char *name;
    std::string text;
    std::vector<uint32_t> ids;  // front to back
  } cases[] = {
      {"empty", "", {}},
      {"not a dictionary", "no pairs here", {}},
      {"key 2 missing ends the list",
       entry(1, "00000001", goodKey, goodIv) + entry(3, "00000003", goodKey, goodIv),
       {1}},
      {"15-byte iv skipped",
       entry(1, "00000001", goodKey, goodIv) +
           entry(2, "00000002", goodKey, "AAECAwQFBgcICQoLDA0O") +
           entry(3, "00000003", goodKey, goodIv),
       {3, 1}},
      {"iv not base-64 skipped",
       entry(1, "00000001", goodKey, "!!!") + entry(2, "00000002", goodKey, goodIv),
       {2}},
      {"key not importable skipped",
       entry(1, "00000001", "type%3dkey%3acipher%3dAES-999%3akey%3dAA", goodIv) +
           entry(2, "00000002", goodKey, goodIv),
       {2}},
      {"key of the wrong length skipped",
       entry(1, "00000001", "type%3dkey%3acipher%3dAES-128%3akey%3dAAAA", goodIv) +
           entry(2, "00000002", goodKey, goodIv),
       {2}},
      {"key absent skipped", "dataKey1.keyID=00000001\ndataKey1.iv=" + goodIv + "\n" +
                                 entry(2, "00000002", goodKey, goodIv),
       {2}},
      {"keyID not hex ends the list", entry(1, "zz", goodKey, goodIv), {}},
      {"keyID of nine digits ends the list", entry(1, "123456789", goodKey, goodIv), {}},
      {"keyID with a sign ends the list", entry(1, "-1", goodKey, goodIv), {}},
      {"keyID empty ends the list", entry(1, "", goodKey, goodIv), {}},
      {"short keyID read as hex", entry(1, "Ab", goodKey, goodIv), {0xab}},
      {"NUL inside the text ends it",
       entry(1, "00000001", goodKey, goodIv) + std::string(1, '\0') +
           entry(2, "00000002", goodKey, goodIv),
       {1}},
  };
  for (const auto &c : cases) {
    DataKeyListHolder list;
    // The full length is passed, including any NUL and whatever follows it.
    int n = Encryption_KeyListFromText(list.get(), c.text.data(),
                                       static_cast<uint32_t>(c.text.size()));
    std::vector<uint32_t> ids;
    for (EncryptionKeyListNode *node = list.get()->first; node != nullptr; node = node->next) {
      ids.push_back(node->keyID);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    // The returned count matches the keys actually kept.
    EXPECT_EQ(n, static_cast<int>(c.ids.size())) << c.name;
  }
}

TEST(EncryptionSeal, EmptyCallerListGivesNoKeyAndNoSafe) {
  DataKeyListHolder list;
  KeyList *empty = nullptr;
  ASSERT_EQ(KeyList_Create(&empty), 0u);
  // The non-null start value shows the output is set to nullptr on refusal.
  KeySafe *safe = reinterpret_cast<KeySafe *>(1);
  // An empty caller list and a null one both give DISKLIB_NOKEY.
  EXPECT_EQ(Encryption_SealKeyList(empty, list.get(), &safe), DISKLIB_NOKEY);
  EXPECT_EQ(safe, nullptr);
  safe = reinterpret_cast<KeySafe *>(1);
  EXPECT_EQ(Encryption_SealKeyList(nullptr, list.get(), &safe), DISKLIB_NOKEY);
  EXPECT_EQ(safe, nullptr);
  KeyList_Free(empty);
}

TEST(EncryptionSeal, SealedListOpensWithTheCallersKeyOnly) {
  DataKeyListHolder list;
  DataKeyHolder key(MakeDataKey(kKeyHex, kIvHex));
  Encryption_KeyListAdd(list.get(), 0x1234, key.get());
  CallerKeys owner;
  KeySafe *safe = nullptr;
  ASSERT_EQ(Encryption_SealKeyList(owner.get(), list.get(), &safe), DISKLIB_SUCCESS);
  const std::string text = disklibtest::ExportAndFree(safe);
  // The exported safe must not contain the field names of the clear data-key text, so the list is
  // stored sealed.
  EXPECT_EQ(text.find("dataKey"), std::string::npos) << "sealed, not in clear";

  KeySafe *imported = nullptr;
  ASSERT_EQ(KeySafe_Import(text.data(), static_cast<uint32_t>(text.size()), &imported), 0u);
  // Same id and role as the owner but other key bytes, so a matching locator alone doesn't unlock
  // the safe.
  CallerKeys stranger("owner", "ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(KeySafe_Unlock(nullptr, imported, stranger.get()), kKeySafeNeedKey);
  // Unlocking with the owner's list succeeds and exposes the stored data, the data-key list text,
  // which parses back to one key.
  ASSERT_EQ(KeySafe_Unlock(nullptr, imported, owner.get()), 0u);
  const uint8_t *data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(KeySafe_GetData(imported, &data, &size), 0u);
  DataKeyListHolder back;
  EXPECT_EQ(Encryption_KeyListFromText(back.get(), reinterpret_cast<const char *>(data), size), 1);
  KeySafe_Free(imported);
  // Find returns a new reference, which the holder releases.
  DataKeyHolder found(Encryption_KeyListFind(back.get(), 0x1234));
  ASSERT_NE(found.get(), nullptr);
  // 16 bytes because the data key is AES-128.
  EXPECT_EQ(rvxtest::Hex(found.get()->key->bytes, 16), kKeyHex);
}

// ---- I/O ---------------------------------------------------------------------------

class EncryptionIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("data.bin");
    // Four sectors of cipher text of known plain data, as sectors 100..103.
    plain_ = Pattern(4 * 512, 3);
    // The file is written before it is opened, so the handle sees the cipher text; file offset
    // 512*k holds sector kFirst + k.
    dir_.Write("data.bin", EncryptAll(key_.get(), kFirst, plain_));
    ASSERT_FALSE(AIOMgr_IsFailure(AIOMgr_Open(&handle_, path_.c_str(),
                                              FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                                              FILEIO_ACTION_OPEN, "Simple")));
  }
  // Closes only a handle that SetUp managed to open.
  void TearDown() override {
    if (handle_ != nullptr) AIOMgr_Close(handle_);
  }

  std::string Raw() const { return rvxtest::TempDir::Read(path_); }
  // The file decrypted as sectors 100...
  std::string Plain() const {
    std::string raw = Raw();
    std::string out(raw.size(), '\0');
    // Only whole sectors are decrypted; a trailing partial sector stays zero in the result.
    for (size_t i = 0; i + 512 <= raw.size(); i += 512) {
      EncryptionCryptSector(false, key_.get(), kFirst + i / 512,
                            reinterpret_cast<const uint8_t *>(raw.data()) + i,
                            reinterpret_cast<uint8_t *>(out.data()) + i);
    }
    return out;
  }

  static constexpr uint64_t kFirst = 100;
  disklibtest::IOManagers managers_;
  rvxtest::TempDir dir_;
  std::string path_;
  std::string plain_;
  // key_ is built as a member initializer before SetUp runs, so SetUp can encrypt with it.
  DataKeyHolder key_{MakeDataKey(kKeyHex, kIvHex)};
  AIOMgrHandle *handle_ = nullptr;
};

// Records completion callbacks: how many arrived, and the byte count and result of the last one.
struct Done {
  int calls = 0;
  uint64_t bytes = 0;
  AIOMgrResult result = 0;
  static void Fn(void *data, uintptr_t extra, uint64_t bytes, AIOMgrResult r) {
    auto *d = static_cast<Done *>(data);
    EXPECT_EQ(extra, 0u);
    d->calls++;
    d->bytes = bytes;
    d->result = r;
  }
};

TEST_F(EncryptionIOTest, ReadsDecryptWhateverTheVectorShape) {
  // Entry sizes that split sectors in every way, in place and gathered.
  const std::vector<std::vector<uint32_t>> shapes = {
      {2048}, {100, 1948}, {512, 1, 511, 1024}, {700, 700, 648}, {1, 1, 1, 2045}};
  // Each shape totals 2048 bytes; {512, 1, 511, 1024} splits sector 101 after its first byte, and
  // {1, 1, 1, 2045} spreads the start of sector 100 over four entries.
  for (const auto &shape : shapes) {
    std::string got(2048, '\0');
    std::vector<IOVEntry> entries;
    size_t pos = 0;
    for (uint32_t n : shape) {
      entries.push_back({got.data() + pos, n});
      pos += n;
    }
    // With no callback the call completes before returning, with AIOMGR_KIND_SUCCESS.
    EXPECT_EQ(Encryption_QueueIO(key_.get(), handle_, entries.data(),
                                 static_cast<uint32_t>(entries.size()), false, 0, 2048, nullptr,
                                 nullptr, kFirst),
              AIOMGR_KIND_SUCCESS);
    EXPECT_EQ(got, plain_) << "shape of " << shape.size() << " entries";
  }
}

TEST_F(EncryptionIOTest, ReadEndingInsideASectorFillsOnlyWhatWasAsked) {
  // The entries hold 1000 bytes, but only 700 are asked for from offset 512: all of sector 101 and
  // 188 bytes of sector 102; the last 300 'Z' bytes must stay.
  std::string got(1000, 'Z');
  IOVEntry entries[] = {{got.data(), 300}, {got.data() + 300, 700}};
  Done done;
  // With a callback the call returns AIOMGR_KIND_ASYNC, yet under the simple manager the callback
  // has already run by the time it returns.
  EXPECT_EQ(Encryption_QueueIO(key_.get(), handle_, entries, 2, false, 512, 700, &Done::Fn, &done,
                               kFirst + 1),
            AIOMGR_KIND_ASYNC);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.bytes, 700u);
  EXPECT_EQ(got.substr(0, 700), plain_.substr(512, 700));
  EXPECT_EQ(got.substr(700), std::string(300, 'Z'));
}

TEST_F(EncryptionIOTest, WriteOf700BytesKeepsTheRestOfItsLastSector) {
  // 700 bytes at offset 512 cover sector 101 and the first 188 bytes of sector 102, so the other
  // 324 bytes of 102 (512 - 188) must be read, decrypted, merged and encrypted again.
  std::string data = Pattern(700, 99);
  IOVEntry entries[] = {{data.data(), 600}, {data.data() + 600, 100}};
  Done done;
  EXPECT_EQ(Encryption_QueueIO(key_.get(), handle_, entries, 2, true, 512, 700, &Done::Fn, &done,
                               kFirst + 1),
            AIOMGR_KIND_ASYNC);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, AIOMGR_KIND_SUCCESS);
  EXPECT_EQ(done.bytes, 700u);
  std::string want = plain_;
  want.replace(512, 700, data);
  EXPECT_EQ(Plain(), want);
  // Bytes 1212 to 1535, the kept tail of sector 102, decrypt to their old plain text.
  EXPECT_EQ(Plain().substr(1024 + 188, 324), plain_.substr(1024 + 188, 324));
  // Stored encrypted; sectors 0 and 3 untouched.
  std::string raw = Raw();
  EXPECT_EQ(raw.find(data.substr(0, 64)), std::string::npos);
  EXPECT_EQ(raw.substr(0, 512), EncryptAll(key_.get(), kFirst, plain_).substr(0, 512));
  EXPECT_EQ(raw.substr(1536), EncryptAll(key_.get(), kFirst, plain_).substr(1536));
  // The caller's buffer is not touched.
  EXPECT_EQ(data, Pattern(700, 99));
}

TEST_F(EncryptionIOTest, FailedReadOfTheLastSectorWritesNothing) {
  const std::string before = Raw();
  std::string data = Pattern(700, 5);
  IOVEntry entry = {data.data(), 700};
  // Both modes run, each with a new failing manager that adopts the handle and then releases it.
  for (bool async : {false, true}) {
    rvxtest::FailingIOMgr io;
    io.Adopt(handle_);
    // The 700-byte write at offset 0 needs the rest of the second sector, so the fault on that
    // read must stop the write.
    io.FailReadAt(1);
    Done done;
    AIOMgrResult r = Encryption_QueueIO(key_.get(), handle_, &entry, 1, true, 0, 700,
                                        async ? &Done::Fn : nullptr, &done, kFirst);
    if (async) {
      EXPECT_EQ(r, AIOMGR_KIND_ASYNC);
      EXPECT_EQ(done.calls, 1);
      // An async failure reaches the callback with 0 bytes and the read fault as its result.
      EXPECT_EQ(done.bytes, 0u);
      r = done.result;
    }
    EXPECT_EQ(r, rvxtest::kTestIOMgrReadFault);
    EXPECT_EQ(io.Counts().writes, 0u);
    EXPECT_EQ(Raw(), before);
    io.Release(handle_);
  }
}

TEST_F(EncryptionIOTest, PartialSectorPastTheEndOfTheFileIsNotWritten) {
  const std::string before = Raw();
  std::string data = Pattern(100, 5);
  IOVEntry entry = {data.data(), 100};
  // Offset 2048 is the end of the four-sector file, so the 100-byte write has no sector 104 to
  // merge with and fails without writing.
  AIOMgrResult r = Encryption_QueueIO(key_.get(), handle_, &entry, 1, true, 4 * 512, 100, nullptr,
                                      nullptr, kFirst + 4);
  EXPECT_TRUE(AIOMgr_IsFailure(r));
  EXPECT_EQ(Raw(), before);
}

TEST_F(EncryptionIOTest, FailedReadIsPassedOnAndNotDecrypted) {
  rvxtest::FailingIOMgr io;
  io.Adopt(handle_);
  io.FailReadAt(1);
  std::string got(512, 'Q');
  IOVEntry entry = {got.data(), 512};
  Done done;
  // The fault reaches the callback, and the caller's buffer keeps its 'Q' bytes because nothing is
  // decrypted.
  Encryption_QueueIO(key_.get(), handle_, &entry, 1, false, 0, 512, &Done::Fn, &done, kFirst);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, rvxtest::kTestIOMgrReadFault);
  EXPECT_EQ(got, std::string(512, 'Q'));
  io.Release(handle_);
}

TEST_F(EncryptionIOTest, DeferredManagerCompletesLaterAndSynchronousUseWaits) {
  rvxtest::DeferredIOMgr io;
  io.Adopt(handle_);
  std::string data = Pattern(700, 42);
  IOVEntry entry = {data.data(), 700};
  Done done;
  EXPECT_EQ(Encryption_QueueIO(key_.get(), handle_, &entry, 1, true, 0, 700, &Done::Fn, &done,
                               kFirst),
            AIOMGR_KIND_ASYNC);
  // The deferred manager holds completions, so nothing has been reported yet.
  EXPECT_EQ(done.calls, 0);
  io.CompleteAll();  // the tail read, then the write it queues
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, AIOMGR_KIND_SUCCESS);
  std::string got(700, '\0');
  IOVEntry back = {got.data(), 700};
  // Without a callback the read returns AIOMGR_KIND_SUCCESS even under the deferred manager, and
  // gives back the data just written.
  EXPECT_EQ(Encryption_QueueIO(key_.get(), handle_, &back, 1, false, 0, 700, nullptr, nullptr,
                               kFirst),
            AIOMGR_KIND_SUCCESS);
  EXPECT_EQ(got, data);
  io.Release(handle_);
}

TEST_F(EncryptionIOTest, EntriesShorterThanTheRequestAreRefused) {
  std::string data(512, 'x');
  IOVEntry entry = {data.data(), 512};
  const std::string before = Raw();
  // Entries totalling 512 bytes against a 1024-byte request: a synchronous write returns a
  // failure, an asynchronous read reports one through its callback, and the file stays unchanged.
  EXPECT_TRUE(AIOMgr_IsFailure(Encryption_QueueIO(key_.get(), handle_, &entry, 1, true, 0, 1024,
                                                  nullptr, nullptr, kFirst)));
  Done done;
  Encryption_QueueIO(key_.get(), handle_, &entry, 1, false, 0, 1024, &Done::Fn, &done, kFirst);
  EXPECT_EQ(done.calls, 1);
  EXPECT_TRUE(AIOMgr_IsFailure(done.result));
  EXPECT_EQ(Raw(), before);
}

TEST_F(EncryptionIOTest, WithoutKeyDataPassesInClear) {
  std::string data = Pattern(512, 1);
  IOVEntry entry = {data.data(), 512};
  // A null key writes the data as is, so sector number 7 has no effect on the bytes stored at
  // offset 512.
  EXPECT_EQ(Encryption_QueueIO(nullptr, handle_, &entry, 1, true, 512, 512, nullptr, nullptr, 7),
            AIOMGR_KIND_SUCCESS);
  EXPECT_EQ(Raw().substr(512, 512), data);
}

}  // namespace
