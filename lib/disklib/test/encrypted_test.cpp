// Encrypted disks end to end: created with the caller's keys, opened, read
// and written only with them, children that carry their parents' keys,
// rekeying, encrypted descriptor packages and what a package reader
// refuses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/descriptorEncrypted.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/disklib/test/encryptionTestUtil.h"
#include "lib/keyLocator/keySafe.h"
#include "test/support/logcapture.h"
#include "test/support/productsandbox.h"
#include "test/support/tempdir.h"

RVX_PRODUCT_SANDBOX_FOR_ALL_TESTS();

namespace {

using disklibtest::CallerKeys;
using rvxtest::TempDir;

// A key value for a second CallerKeys. Paired with the same name "owner" in stranger, it must fail
// on the owner's disks, which shows that keys are matched by material and not by name.
constexpr char kOtherKey[] = "ffeeddccbbaa99887766554433221100";

// Joins the contents of each file directly in dir, without going into subdirectories, so a test
// can search every byte on disk for plaintext.
std::string AllFiles(const std::string &dir) {
  std::string all;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    all += TempDir::Read(e.path().string());
  }
  return all;
}

// Fixture for encrypted disks. Create and CreateChild keep the file names in path_ and childPath_
// so the c_str pointers in the params stay valid during the call. Each call replaces them, so a
// test that needs an earlier disk copies the path first.
class EncryptedDiskTest : public chaintest::StartedLibrary {
 protected:
  // An encrypted disk of the type, sealed for keys.
  DiskLibError Create(uint32_t type, const std::string &name, uint64_t capacity, KeyList *keys,
                      const CryptoCipher *cipher = nullptr) {
    // Every create here is preallocated, with 16-sector grains and adapter type 1, the number the
    // adapter tests map to "ide". Passing a null cipher leaves the choice to the library default.
    path_ = dir_.File(name);
    DiskLibEncryptionParams enc{};
    enc.encrypt = 1;
    enc.cipher = cipher;
    enc.keys = keys;
    DiskLibCreateParams p{};
    p.adapterType = 1;
    p.createType = type;
    p.fileName = path_.c_str();
    p.capacity = capacity;
    p.grainSize = 16;
    p.preallocate = 1;
    p.encryption = &enc;
    DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
    EXPECT_EQ(enc.dataKeys, nullptr) << "the creation frees its data-key list";
    return err;
  }

  // An encrypted child of the open parent at name, sealed for keys.
  DiskLibError CreateChild(DiskLibHandle *parent, const std::string &name, KeyList *keys,
                           DiskLibEncryptionParams *enc) {
    // Clearing *enc before filling it lets the caller read what creation wrote back into it, such
    // as the inherited cipher and the data-key list. Capacity and adapter are not set here, so
    // they come from the parent.
    childPath_ = dir_.File(name);
    *enc = {};
    enc->encrypt = 1;
    enc->keys = keys;
    DiskLibCreateParams p{};
    p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    p.fileName = childPath_.c_str();
    p.encryption = enc;
    return DiskLib_CreateChild(parent, &p);
  }

  // Resets *h first so a failed open leaves null. By default the open also opens the parents.
  DiskLibError OpenWith(const std::string &path, KeyList *keys, DiskLibHandle **h,
                        DiskLibOpenFlags flags = DISKLIB_OPEN_PARENTS) {
    *h = nullptr;
    return DiskLib_Open(path.c_str(), flags, keys, h);
  }

  std::string path_;
  std::string childPath_;
};

// ---- Creation, I/O and keys -------------------------------------------------------

struct TypeCase {
  const char *name;
  uint32_t type;
  uint64_t capacity;
};

// For each of the four types: a fresh disk reads zeros, data survives a close and reopen, and none
// of the first or twenty-first written sectors appears in clear in any file. Only the owner's keys
// open it for I/O, while a metadata-only open needs no keys.
TEST_F(EncryptedDiskTest, EveryTypeStoresCipherTextAndOpensOnlyWithItsKeys) {
  const TypeCase cases[] = {
      {"monolithic sparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 4096},
      {"split sparse", DISKLIB_CREATETYPE_TWOGB_SPARSE, 4096},
      {"monolithic flat", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 4096},
      {"split flat", DISKLIB_CREATETYPE_TWOGB_FLAT, 4096},
  };
  CallerKeys owner;
  CallerKeys stranger("owner", kOtherKey);
  // 40 sectors of pattern data, written at sector 30. Its size matches Read(h, 30, 40).
  const std::string data = chaintest::Pattern(30, 40, 7);
  int n = 0;
  for (const TypeCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Create(c.type, "e" + std::to_string(n++) + ".vmdk", c.capacity, owner.get()),
              DISKLIB_SUCCESS);
    // Version "2" and a non-empty keyID in the descriptor are the visible marks of an encrypted
    // disk.
    std::string descriptor = chaintest::DescriptorValue(path_, "version");
    EXPECT_EQ(descriptor, "2");
    EXPECT_FALSE(chaintest::DescriptorValue(path_, "keyID").empty());

    DiskLibHandle *h = nullptr;
    ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
    std::string got;
    // New disks read zeros, sparse or preallocated.
    ASSERT_EQ(Read(h, 100, 2, &got), DISKLIB_SUCCESS);
    EXPECT_EQ(got, std::string(1024, '\0'));
    ASSERT_EQ(Write(h, 30, data), DISKLIB_SUCCESS);
    ASSERT_EQ(Read(h, 30, 40, &got), DISKLIB_SUCCESS);
    EXPECT_EQ(got, data);
    DiskLibInfo *info = nullptr;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
    EXPECT_EQ(info->dataKeyCipher, &kCryptoCipherAes128) << "the default cipher";
    DiskLib_FreeInfo(info);
    ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);

    // Nothing of the data is in clear in any file.
    std::string all = AllFiles(dir_.path());
    EXPECT_EQ(all.find(data.substr(0, 512)), std::string::npos);
    EXPECT_EQ(all.find(data.substr(512 * 20, 512)), std::string::npos);

    ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
    ASSERT_EQ(Read(h, 30, 40, &got), DISKLIB_SUCCESS);
    EXPECT_EQ(got, data);
    DiskLib_Close(h);

    rvxtest::LogCapture log;
    // Missing keys and keys that don't match give the same DISKLIB_NEEDKEY and the same log
    // reason.
    EXPECT_EQ(OpenWith(path_, nullptr, &h), DISKLIB_NEEDKEY);
    EXPECT_EQ(OpenWith(path_, stranger.get(), &h), DISKLIB_NEEDKEY);
    EXPECT_TRUE(log.Contains(" Encryption key not available."));
    // Its identity can still be read without keys.
    ASSERT_EQ(OpenWith(path_, nullptr, &h, DISKLIB_OPEN_METADATA_ONLY), DISKLIB_SUCCESS);
    DiskLib_Close(h);
  }
}

// Sectors are encrypted under their number within the disk, not within
// their extent: a sector of the second member decrypts only as that.
TEST_F(EncryptedDiskTest, SectorsOfLaterExtentsTakeTheirDiskSectorNumber) {
  // Members of 1024 sectors split the 2048-sector disk in two. Sector 1500 then lies in the second
  // member at extent sector 476.
  gDiskLibOptions.splitFlatSize = 1024;
  gDiskLibOptions.splitSparseSize = 1024;
  const struct {
    const char *name;
    uint32_t type;
    const char *member;
  } cases[] = {{"split flat", DISKLIB_CREATETYPE_TWOGB_FLAT, "m0-f002.vmdk"},
               {"split sparse", DISKLIB_CREATETYPE_TWOGB_SPARSE, "m1-s002.vmdk"}};
  CallerKeys owner;
  const std::string plain = chaintest::Pattern(1500, 1, 5);
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Create(c.type, "m" + std::to_string(n++) + ".vmdk", 2048, owner.get()),
              DISKLIB_SUCCESS);
    DiskLibHandle *h = nullptr;
    ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
    ASSERT_EQ(Write(h, 1500, plain), DISKLIB_SUCCESS);
    DiskChainInfo *info = nullptr;
    ASSERT_EQ(h->chain->ops->getInfo(h->chain, &info), DISKLIB_SUCCESS);
    // The test takes its own reference so the key outlives freeInfo and the close below.
    disklibtest::DataKeyHolder key(info->links[0]->dataKey);
    Encryption_KeyAddRef(key.get());
    h->chain->ops->freeInfo(info);
    DiskLib_Close(h);

    // The member file is read raw, and every 512-byte block is decrypted both under the disk
    // sector 1500 and under the extent sector 476. Exactly one block has to match, and only under
    // 1500.
    std::string raw = TempDir::Read(dir_.File(c.member));
    ASSERT_FALSE(raw.empty());
    int asDisk = 0, asExtent = 0;
    std::string out(512, '\0');
    for (size_t off = 0; off + 512 <= raw.size(); off += 512) {
      auto in = reinterpret_cast<const uint8_t *>(raw.data() + off);
      EncryptionCryptSector(false, key.get(), 1500, in, reinterpret_cast<uint8_t *>(out.data()));
      asDisk += out == plain;
      EncryptionCryptSector(false, key.get(), 1500 - 1024, in,
                            reinterpret_cast<uint8_t *>(out.data()));
      asExtent += out == plain;
    }
    EXPECT_EQ(asDisk, 1);
    EXPECT_EQ(asExtent, 0);
  }
}

// Refused before any file is written, so the directory stays empty and no half-made clear disk
// remains.
TEST_F(EncryptedDiskTest, LegacySparseSetIsNeverMadeInClear) {
  CallerKeys owner;
  rvxtest::LogCapture log;
  EXPECT_EQ(Create(DISKLIB_CREATETYPE_LEGACY_SPARSE, "l.dsk", 8192, owner.get()),
            DISKLIB_NOTSUPPORTED);
  EXPECT_TRUE(log.Contains("a legacy sparse disk can't be encrypted"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(EncryptedDiskTest, ChosenCipherIsKept) {
  CallerKeys owner;
  ASSERT_EQ(Create(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "c.vmdk", 2048, owner.get(),
                   &kCryptoCipherAes256),
            DISKLIB_SUCCESS);
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->dataKeyCipher, &kCryptoCipherAes256);
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);
}

// Swaps the descriptor's encryptionKeys value for a safe that the owner can unlock but whose list
// holds no key that can be read. The open must then fail with DISKLIB_NEEDKEY and log that nothing
// was imported, not succeed without a key.
TEST_F(EncryptedDiskTest, KeySafeThatHoldsNoReadableKeyIsLogged) {
  CallerKeys owner;
  ASSERT_EQ(Create(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "n.vmdk", 4096, owner.get()),
            DISKLIB_SUCCESS);
  // Reseal the descriptor's safe around a list text that holds no key.
  const char junk[] = "dataKey1.keyID=zz\n";
  KeySafe *safe = nullptr;
  ASSERT_EQ(KeySafe_Create(owner.get(), reinterpret_cast<const uint8_t *>(junk), sizeof junk - 1,
                           &safe),
            0u);
  std::string descriptor = TempDir::Read(path_);
  std::string old = chaintest::DescriptorValue(path_, "encryptionKeys");
  descriptor.replace(descriptor.find(old), old.size(), disklibtest::ExportAndFree(safe));
  dir_.Write("n.vmdk", descriptor);

  rvxtest::LogCapture log;
  DiskLibHandle *h = nullptr;
  EXPECT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_NEEDKEY);
  EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR:no keys successfully imported"));
}

// ---- Taking the data key at open ------------------------------------------------

TEST(EncryptedDescriptorKeys, DataKeyComesFromTheUnlockedSafeByKeyID) {
  // Builds one data key filed under keyID 0x2a and seals that list for owner. The exported text is
  // the safe the cases below import.
  CallerKeys owner;
  CallerKeys stranger("owner", kOtherKey);
  disklibtest::DataKeyHolder key(disklibtest::MakeDataKey(
      "000102030405060708090a0b0c0d0e0f", "0fcbe43a4a730a4ac6326f793beae681"));
  disklibtest::DataKeyListHolder sealed;
  Encryption_KeyListAdd(sealed.get(), 0x2a, key.get());
  KeySafe *safe = nullptr;
  ASSERT_EQ(Encryption_SealKeyList(owner.get(), sealed.get(), &safe), DISKLIB_SUCCESS);
  const std::string safeText = disklibtest::ExportAndFree(safe);

  const struct {
    const char *name;
    const char *safe;  // nullptr: none; "": the sealed one
    uint32_t keyID;
    KeyList *keys;
    DiskLibOpenFlags flags;
    bool childHoldsKey;  // the shared list already has 0x2a (from a child)
    DiskLibError want;
    bool gotKey;
    const char *reason;
  } cases[] = {
      {"clear disk", nullptr, 0, owner.get(), 0, false, DISKLIB_SUCCESS, false, ""},
      {"owner's keys", "", 0x2a, owner.get(), 0, false, DISKLIB_SUCCESS, true, ""},
      {"other keyID", "", 0x2b, owner.get(), 0, false, DISKLIB_NEEDKEY, false,
       " Encryption key not available."},
      {"other keyID, metadata only", "", 0x2b, owner.get(), DISKLIB_OPEN_METADATA_ONLY, false,
       DISKLIB_SUCCESS, false, ""},
      {"keys that don't fit", "", 0x2a, stranger.get(), 0, false, DISKLIB_NEEDKEY, false,
       " Encryption key not available."},
      {"no keys", "", 0x2a, nullptr, 0, false, DISKLIB_NEEDKEY, false,
       " Encryption key not available."},
      {"keys that don't fit, key from the child", "", 0x2a, stranger.get(), 0, true,
       DISKLIB_SUCCESS, true, ""},
      {"keyID without safe, key from the child", nullptr, 0x2a, nullptr, 0, true,
       DISKLIB_SUCCESS, true, ""},
      {"safe without pairs", "ravlen:key/list/()", 0x2a, owner.get(), 0, false,
       DiskLib_MakeError(DISKLIB_KEYSAFE, kKeySafeEmpty), false,
       " Failed to interpret encryption keys."},
  };
  // Per case, a bare descriptor gets a keyID and optionally a safe. DescriptorTakeKeys then has to
  // pick the key, or explain its absence through reason. A keyID of 0 means a clear disk. A key
  // already in the shared list, put there by a child, is used even when the safe can't be unlocked
  // or is missing. A metadata-only open with no key still succeeds.
  for (const auto &c : cases) {
    DiskDescriptor *d = DescriptorNew("/d/k.vmdk");
    d->keyID = c.keyID;
    if (c.safe != nullptr) {
      std::string t = c.safe[0] == '\0' ? safeText : c.safe;
      ASSERT_EQ(KeySafe_Import(t.data(), static_cast<uint32_t>(t.size()), &d->keySafe), 0u);
      d->keySafeText = t;
    }
    disklibtest::DataKeyListHolder shared;
    // Simulates a child opened earlier in the chain that has already put the parent's key into the
    // shared list.
    if (c.childHoldsKey) Encryption_KeyListAdd(shared.get(), 0x2a, key.get());
    EncryptionKey *got = nullptr;
    const char *reason = "";
    EXPECT_EQ(DescriptorTakeKeys(d, c.flags, c.keys, shared.get(), &got, &reason), c.want)
        << c.name;
    EXPECT_STREQ(reason, c.reason) << c.name;
    EXPECT_EQ(got != nullptr, c.gotKey) << c.name;
    if (got != nullptr) {
      EXPECT_EQ(rvxtest::Hex(got->key->bytes, got->key->size),
                "000102030405060708090a0b0c0d0e0f");
    }
    // Whatever the outcome, the safe must be locked again afterwards, so the decrypted key list is
    // never left readable in memory.
    if (d->keySafe != nullptr) {
      const uint8_t *data = nullptr;
      uint32_t size = 0;
      EXPECT_EQ(KeySafe_GetData(d->keySafe, &data, &size), kKeySafeLocked)
          << c.name << ": the list is not left in clear";
    }
    Encryption_KeyRelease(got);
    DescriptorFree(d);
  }
}

// Rekeying reseals the child's safe, which also carries the parent's data key. So it fails with
// DISKLIB_NOIO when keys weren't loaded (metadata only), and with DISKLIB_PARTIALCHAIN when the
// parents weren't opened. Only a full open lets the heir's keys open the chain afterwards.
TEST_F(EncryptedDiskTest, RekeyNeedsEveryParentsKey) {
  CallerKeys owner;
  ASSERT_EQ(Create(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "rp.vmdk", 2048, owner.get()),
            DISKLIB_SUCCESS);
  DiskLibHandle *parent = nullptr;
  ASSERT_EQ(OpenWith(path_, owner.get(), &parent), DISKLIB_SUCCESS);
  DiskLibEncryptionParams enc;
  ASSERT_EQ(CreateChild(parent, "rc.vmdk", owner.get(), &enc), DISKLIB_SUCCESS);
  DiskLib_Close(parent);
  const std::string childPath = childPath_;

  // Opened for metadata without keys, the parent's data key is not there to
  // go into the new safe.
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(OpenWith(childPath, nullptr, &h, DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_METADATA_ONLY),
            DISKLIB_SUCCESS);
  EXPECT_EQ(h->chain->ops->rekey(h->chain, nullptr, owner.get()), DISKLIB_NOIO);
  DiskLib_Close(h);
  // Without its parents the chain is partial.
  ASSERT_EQ(OpenWith(childPath, owner.get(), &h, 0), DISKLIB_SUCCESS);
  EXPECT_EQ(h->chain->ops->rekey(h->chain, nullptr, owner.get()), DISKLIB_PARTIALCHAIN);
  DiskLib_Close(h);
  // With them, the child's new safe holds both keys again.
  CallerKeys heir("heir", kOtherKey);
  ASSERT_EQ(OpenWith(childPath, owner.get(), &h), DISKLIB_SUCCESS);
  ASSERT_EQ(h->chain->ops->rekey(h->chain, nullptr, heir.get()), DISKLIB_SUCCESS);
  DiskLib_Close(h);
  ASSERT_EQ(OpenWith(childPath, heir.get(), &h), DISKLIB_SUCCESS);
  DiskLib_Close(h);
}

// ---- Children ---------------------------------------------------------------------

TEST_F(EncryptedDiskTest, ChildCarriesItsParentsKeysAndCipher) {
  // The parent uses AES-192. The child is sealed for different keys, and it has to inherit the
  // cipher and carry the parent's data key in its own safe.
  CallerKeys parentKeys("parent");
  CallerKeys childKeys("child", kOtherKey);
  ASSERT_EQ(Create(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "p.vmdk", 2048, parentKeys.get(),
                   &kCryptoCipherAes192),
            DISKLIB_SUCCESS);
  const std::string parentPath = path_;
  const std::string below = chaintest::Pattern(0, 64, 1);
  DiskLibHandle *parent = nullptr;
  ASSERT_EQ(OpenWith(parentPath, parentKeys.get(), &parent), DISKLIB_SUCCESS);
  ASSERT_EQ(Write(parent, 0, below), DISKLIB_SUCCESS);

  DiskLibEncryptionParams enc;
  ASSERT_EQ(CreateChild(parent, "c.vmdk", childKeys.get(), &enc), DISKLIB_SUCCESS);
  const std::string childPath = childPath_;
  // The data-key list handed back in enc is freed by the creation and reset to null, as in Create.
  EXPECT_EQ(enc.cipher, &kCryptoCipherAes192) << "inherited from the parent";
  EXPECT_EQ(enc.dataKeys, nullptr);
  DiskLib_Close(parent);

  // The child's keys alone open the whole chain: the parent's key is in the
  // child's key safe.
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(OpenWith(childPath, childKeys.get(), &h), DISKLIB_SUCCESS);
  std::string got;
  ASSERT_EQ(Read(h, 0, 64, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, below);
  const std::string above = chaintest::Pattern(8, 3, 2);
  // Sector 8 for 3 sectors lies inside the first 16-sector grain. The grain's other 13 sectors
  // must be copied from the parent, decrypted with the parent's key and stored under the child's.
  ASSERT_EQ(Write(h, 8, above), DISKLIB_SUCCESS);  // a partial grain: the rest from the parent
  ASSERT_EQ(Read(h, 0, 64, &got), DISKLIB_SUCCESS);
  std::string want = below;
  want.replace(8 * 512, above.size(), above);
  EXPECT_EQ(got, want);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->dataKeyCipher, &kCryptoCipherAes192);
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);

  // The parent's own safe still opens only with the parent's keys.
  EXPECT_EQ(OpenWith(parentPath, childKeys.get(), &h), DISKLIB_NEEDKEY);
  // The child's copied-up sectors are encrypted too, so none of the new data appears in clear
  // anywhere.
  EXPECT_EQ(AllFiles(dir_.path()).find(above.substr(0, 512)), std::string::npos);
}

// ---- Rekey ------------------------------------------------------------------------

TEST_F(EncryptedDiskTest, RekeySealsTheKeysForNewOwners) {
  // Rekeying to an empty key list fails with DISKLIB_NOKEY and leaves the disk usable. A real
  // rekey then locks the old keys out and lets the new ones read the earlier data.
  CallerKeys before("old");
  CallerKeys after("new", kOtherKey);
  ASSERT_EQ(Create(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "r.vmdk", 2048, before.get()),
            DISKLIB_SUCCESS);
  const std::string data = chaintest::Pattern(5, 10, 3);
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(OpenWith(path_, before.get(), &h), DISKLIB_SUCCESS);
  ASSERT_EQ(Write(h, 5, data), DISKLIB_SUCCESS);
  DiskChain *chain = h->chain;
  KeyList *empty = nullptr;
  ASSERT_EQ(KeyList_Create(&empty), 0u);
  EXPECT_EQ(chain->ops->rekey(chain, nullptr, empty), DISKLIB_NOKEY);
  KeyList_Free(empty);
  ASSERT_EQ(chain->ops->rekey(chain, nullptr, after.get()), DISKLIB_SUCCESS);
  DiskLib_Close(h);

  EXPECT_EQ(OpenWith(path_, before.get(), &h), DISKLIB_NEEDKEY);
  ASSERT_EQ(OpenWith(path_, after.get(), &h), DISKLIB_SUCCESS);
  std::string got;
  ASSERT_EQ(Read(h, 5, 10, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, data);
  DiskLib_Close(h);

  // A disk opened without its key can't be rekeyed; a clear one has nothing to.
  ASSERT_EQ(OpenWith(path_, nullptr, &h, DISKLIB_OPEN_METADATA_ONLY), DISKLIB_SUCCESS);
  // A metadata-only open has no data key to reseal, so rekeying fails with DISKLIB_NEEDKEY.
  EXPECT_EQ(h->chain->ops->rekey(h->chain, nullptr, after.get()), DISKLIB_NEEDKEY);
  DiskLib_Close(h);
}

// ---- Encrypted descriptors ----------------------------------------------------------

TEST_F(EncryptedDiskTest, ReencryptedDescriptorIsAPackageAndBackToText) {
  // Runs on both a separate descriptor file and a descriptor stored inside a monolithic sparse
  // disk. Each is turned into an encrypted package, updated, read back with keys, and then turned
  // back into plain text by passing null keys.
  const struct {
    const char *name;
    uint32_t type;
  } cases[] = {{"descriptor file", DISKLIB_CREATETYPE_MONOLITHIC_FLAT},
               {"embedded", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE}};
  CallerKeys owner;
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Create(c.type, "d" + std::to_string(n++) + ".vmdk", 4096, owner.get()),
              DISKLIB_SUCCESS);
    const std::string data = chaintest::Pattern(0, 4, 9);
    DiskLibHandle *h = nullptr;
    ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
    ASSERT_EQ(Write(h, 0, data), DISKLIB_SUCCESS);
    ASSERT_EQ(h->chain->ops->reencryptDescriptor(h->chain, owner.get()), DISKLIB_SUCCESS);
    // Changing the database forces a second write, which must also go out as a package and not
    // fall back to text.
    ASSERT_EQ(DiskLib_DBSet(h, "marker", "kept"), DISKLIB_SUCCESS);  // rewritten as a package
    DiskLib_Close(h);

    std::string stored = TempDir::Read(path_);
    EXPECT_EQ(stored.find("createType"), std::string::npos) << "the text is not in clear";
    EXPECT_EQ(stored.find("marker"), std::string::npos);
    {
      rvxtest::LogCapture log;
      // A package needs keys even for a metadata-only open, and fails without logging a read
      // failure. Wrong keys fail at the unlock step, which is logged.
      EXPECT_EQ(OpenWith(path_, nullptr, &h, DISKLIB_OPEN_METADATA_ONLY), DISKLIB_NEEDKEY);
      EXPECT_FALSE(log.Contains("ReadEncryptedDescriptorFromFile failed"));
      CallerKeys stranger("owner", kOtherKey);
      EXPECT_EQ(OpenWith(path_, stranger.get(), &h), DISKLIB_NEEDKEY);
      EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR:DescriptorOpenEncrypted: KeySafe_Unlock failed"));
    }
    ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
    std::string got;
    ASSERT_EQ(Read(h, 0, 4, &got), DISKLIB_SUCCESS);
    EXPECT_EQ(got, data);
    char *value = nullptr;
    ASSERT_EQ(DiskLib_DBGet(h, "marker", &value), DISKLIB_SUCCESS);
    EXPECT_STREQ(value, "kept");
    free(value);
    // Without keys the descriptor becomes plain text again.
    ASSERT_EQ(h->chain->ops->reencryptDescriptor(h->chain, nullptr), DISKLIB_SUCCESS);
    DiskLib_Close(h);
    EXPECT_NE(TempDir::Read(path_).find("createType="), std::string::npos);
    ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
    ASSERT_EQ(Read(h, 0, 4, &got), DISKLIB_SUCCESS);
    EXPECT_EQ(got, data);
    DiskLib_Close(h);
  }
}

TEST_F(EncryptedDiskTest, ReencryptionThatCannotMakeAKeyChangesNothing) {
  CallerKeys owner;
  ASSERT_EQ(Create(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "u.vmdk", 4096, owner.get()),
            DISKLIB_SUCCESS);
  const std::string before = TempDir::Read(path_);
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
  // An unknown cipher name makes creating the new key fail. The error's code byte is
  // DISKLIB_CRYPTO, both the link and the chain log the failure, and the file stays byte-for-byte
  // as it was.
  gDiskLibOptions.defaultCipher = "ROT-13";
  rvxtest::LogCapture log;
  EXPECT_EQ(DiskLib_ErrCode(h->chain->ops->reencryptDescriptor(h->chain, owner.get())),
            DISKLIB_CRYPTO);
  EXPECT_TRUE(log.Contains("DiskLinkReencryptDescriptor: CryptoCipher_FromString failed"));
  EXPECT_TRUE(log.Contains("DiskChainReencryptDescriptor: link ReencryptDescriptor failed"));
  DiskLib_Close(h);
  EXPECT_EQ(TempDir::Read(path_), before);
}

TEST_F(EncryptedDiskTest, DeletingADiskWithAnEncryptedDescriptorNeedsItsKeys) {
  CallerKeys owner;
  ASSERT_EQ(Create(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "x.vmdk", 4096, owner.get()),
            DISKLIB_SUCCESS);
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
  ASSERT_EQ(h->chain->ops->reencryptDescriptor(h->chain, owner.get()), DISKLIB_SUCCESS);
  DiskLib_Close(h);
  // Deleting has to read the descriptor to find the extent files. Without keys it fails with
  // DISKLIB_NEEDKEY before removing anything, and with keys it removes every file.
  EXPECT_EQ(DiskLib_Unlink(path_.c_str(), nullptr), DISKLIB_NEEDKEY);
  EXPECT_FALSE(std::filesystem::is_empty(dir_.path()));
  EXPECT_EQ(DiskLib_Unlink(path_.c_str(), owner.get()), DISKLIB_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(EncryptedDiskTest, TamperedPackageNeedsRepair) {
  CallerKeys owner;
  ASSERT_EQ(Create(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "t.vmdk", 4096, owner.get()),
            DISKLIB_SUCCESS);
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_SUCCESS);
  ASSERT_EQ(h->chain->ops->reencryptDescriptor(h->chain, owner.get()), DISKLIB_SUCCESS);
  DiskLib_Close(h);
  // Flipping one bit near the end must fail the MAC check. That reports DISKLIB_NEEDSREPAIR, not a
  // key problem.
  std::string package = TempDir::Read(path_);
  package[package.size() - 3] ^= 0x40;  // inside the third chunk's MAC or data
  dir_.Write("t.vmdk", package);
  rvxtest::LogCapture log;
  EXPECT_EQ(OpenWith(path_, owner.get(), &h), DISKLIB_NEEDSREPAIR);
  EXPECT_TRUE(log.Contains("CryptoKey_DecryptWithMAC failed"));
}

// ---- Package reader ---------------------------------------------------------------

std::string Chunk(const std::string &bytes) {
  // Builds a package chunk: a 4-byte little-endian length followed by the bytes. For example, "c"
  // becomes 01 00 00 00 'c'.
  uint32_t n = static_cast<uint32_t>(bytes.size());
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(n >> (8 * i));
  return s + bytes;
}

// Exports a safe sealed for keys around the one-byte payload "x", which is enough to parse as the
// package's key-safe chunk.
std::string SafeText(KeyList *keys) {
  KeySafe *safe = nullptr;
  EXPECT_EQ(KeySafe_Create(keys, reinterpret_cast<const uint8_t *>("x"), 1, &safe), 0u);
  return disklibtest::ExportAndFree(safe);
}

// A package is three chunks: an info block of exactly 24 bytes, a key safe, and the encrypted
// descriptor. Anything after the third chunk is ignored. Short or overlong lengths, a missing
// chunk or an info block of the wrong size all give DISKLIB_NEEDSREPAIR. A safe that doesn't parse
// gives the key-safe module's error instead.
TEST(EncryptedPackage, HostileAreasAreRefused) {
  CallerKeys owner;
  const std::string info(24, 'i');
  const std::string safe = SafeText(owner.get());
  const struct {
    const char *name;
    std::string area;
    DiskLibError want;
  } cases[] = {
      {"empty", "", DISKLIB_NEEDSREPAIR},
      {"short length", std::string(3, '\x18'), DISKLIB_NEEDSREPAIR},
      {"info of 23 bytes", Chunk(std::string(23, 'i')) + Chunk(safe) + Chunk("c"),
       DISKLIB_NEEDSREPAIR},
      {"info of 25 bytes", Chunk(std::string(25, 'i')) + Chunk(safe) + Chunk("c"),
       DISKLIB_NEEDSREPAIR},
      {"length beyond the area", Chunk(info) + std::string("\xff\xff\xff\xff", 4) + safe,
       DISKLIB_NEEDSREPAIR},
      {"no key safe", Chunk(info), DISKLIB_NEEDSREPAIR},
      {"key safe that is none", Chunk(info) + Chunk("not a safe") + Chunk("c"),
       DiskLib_MakeError(DISKLIB_KEYSAFE, kKeySafeLocator)},
      {"no descriptor chunk", Chunk(info) + Chunk(safe), DISKLIB_NEEDSREPAIR},
      {"descriptor cut short", Chunk(info) + Chunk(safe) + Chunk("abcdef").substr(0, 7),
       DISKLIB_NEEDSREPAIR},
      {"whole, then padding", Chunk(info) + Chunk(safe) + Chunk("cipher") + std::string(100, '\0'),
       DISKLIB_SUCCESS},
  };
  for (const auto &c : cases) {
    KeySafe *keySafe = nullptr;
    uint8_t *cipher = nullptr;
    uint32_t length = 0;
    NoIOInfo noIO{};
    DiskLibError err =
        UnpackEncryptedDescriptor(reinterpret_cast<const uint8_t *>(c.area.data()),
                                  c.area.size(), &noIO, &keySafe, &cipher, &length);
    // Only the code byte is compared, so the key-safe case matches however its sub-error is
    // encoded.
    EXPECT_EQ(DiskLib_ErrCode(err), DiskLib_ErrCode(c.want)) << c.name;
    // On success the first 16 info bytes are the adapter type. On any failure neither the safe nor
    // the cipher text may be handed back, so nothing leaks to the caller.
    if (DiskLib_IsSuccess(err)) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(cipher), length), "cipher");
      EXPECT_EQ(std::string(noIO.adapterType, 16), std::string(16, 'i'));
      EXPECT_NE(keySafe, nullptr);
    } else {
      EXPECT_EQ(keySafe, nullptr) << c.name;
      EXPECT_EQ(cipher, nullptr) << c.name;
    }
    KeySafe_Free(keySafe);
    free(cipher);
  }
}

TEST(EncryptedPackage, AreaAboveSixteenMegabytesIsNoPackage) {
  disklibtest::IOManagers managers;
  TempDir dir;
  std::string path = dir.Write("big", "");
  // truncate extends the empty file with zeros, one byte past the package limit.
  ASSERT_EQ(truncate(path.c_str(), kEncryptedDescriptorMaxSize + 1), 0);
  AIOMgrHandle *h = nullptr;
  ASSERT_FALSE(AIOMgr_IsFailure(
      AIOMgr_Open(&h, path.c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN, "Simple")));
  rvxtest::LogCapture log;
  // One byte over the limit is refused as "not an encrypted descriptor" before any read, and that
  // is logged. At exactly the limit the zeros are read, the first chunk length is 0, and the
  // result is DISKLIB_NEEDSREPAIR.
  EXPECT_EQ(ReadEncryptedDescriptorFromAIO(h, 0, kEncryptedDescriptorMaxSize + 1, nullptr,
                                           nullptr, nullptr, nullptr),
            DISKLIB_NOTENCDESC);
  EXPECT_TRUE(log.Contains("Encrypted descriptor above max size"));
  // Exactly the limit is read (and holds no package: its first length is 0).
  EXPECT_EQ(ReadEncryptedDescriptorFromAIO(h, 0, kEncryptedDescriptorMaxSize, nullptr, nullptr,
                                           nullptr, nullptr),
            DISKLIB_NEEDSREPAIR);
  AIOMgr_Close(h);
}

// The 24-byte info block holds the adapter type cut or zero-padded to 16 bytes, then the hardware
// version and the CID as little-endian 32-bit values.
TEST(EncryptedPackage, NoIOInfoFromTheDiskDatabase) {
  DiskDescriptor *d = DescriptorNew("/d/x.vmdk");
  d->cid = 0x11223344;
  DDB_Set(d->ddb, "adapterType", "lsilogic-with-a-long-name");
  uint8_t out[kNoIOInfoSize];
  {
    rvxtest::LogCapture log;
    // With no virtualHWVersion in the database this is logged and 3 is written. The CID 0x11223344
    // is stored as 44 33 22 11.
    ComposeNoIOInfo(d, out);
    EXPECT_TRUE(log.Contains("ComposeNoIOInfo: couldn't get hwVersion"));
  }
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 16), "lsilogic-with-a-");
  EXPECT_EQ(rvxtest::Hex(out + 16, 8), "0300000044332211");
  DDB_Set(d->ddb, "virtualHWVersion", "7");
  DDB_Set(d->ddb, "adapterType", "ide");
  ComposeNoIOInfo(d, out);
  // "ide" is zero-padded to 16 bytes, and version "7" becomes 07 00 00 00.
  EXPECT_EQ(rvxtest::Hex(out, 24), "6964650000000000000000000000000007000000" "44332211");
  DescriptorFree(d);
}

}  // namespace
