// Encrypted descriptor packages: reading, unpacking and opening them with
// the caller's keys, and writing a changed descriptor back in the same form.

#include "lib/disklib/descriptorEncrypted.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/disklib/encryption.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/public/endian.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"

namespace {

// Wipes and frees a malloc'ed buffer of plain or cipher text.
void DescriptorWipeFree(void *p, size_t size) {
  // A null pointer is ignored so callers can pass outputs that were never filled; the bytes are
  // wiped before free so decrypted descriptor text or its cipher text is not left behind in freed
  // heap memory.
  if (p == nullptr) return;
  Crypto_Wipe(p, size);
  free(p);
}

// Owner of one key reference.
struct DescriptorKeyRef {
  // Owns at most one key reference, filled by GetKeyFromKeySafe; the destructor releases it on
  // every return path, and copying is deleted so the same reference can never be released twice.
  CryptoKey *key = nullptr;
  DescriptorKeyRef() = default;
  DescriptorKeyRef(const DescriptorKeyRef &) = delete;
  DescriptorKeyRef &operator=(const DescriptorKeyRef &) = delete;
  ~DescriptorKeyRef() { CryptoKey_Free(key); }
};

// "virtualHWVersion" as a number; false when absent or not one.
bool DescriptorHWVersion(const DiskDescriptor *d, uint32_t *out) {
  char *value = DDB_Get(d->ddb, "virtualHWVersion");
  if (value == nullptr) return false;
  char *end = nullptr;
  // strtoul alone accepts leading blanks, a sign and an empty string; requiring a first digit, a
  // fully consumed value and at most 32 bits refuses " 7", "-1", "7x" and "".
  unsigned long v = strtoul(value, &end, 10);
  bool ok = value[0] >= '0' && value[0] <= '9' && *end == '\0' && v <= UINT32_MAX;
  free(value);
  if (ok) *out = static_cast<uint32_t>(v);
  return ok;
}

}  // namespace

bool UnpackageBytes(const uint8_t *bytes, uint64_t size, uint64_t *pos, const uint8_t **chunk,
                    uint32_t *length) {
  // Bounds are checked by subtracting from size rather than adding to *pos, so a huge length field
  // cannot wrap: with size 30 and *pos 24, the 4-byte length fits (6 bytes remain).
  if (*pos > size || size - *pos < 4) return false;
  uint32_t n = Endian_LoadLE32(bytes + *pos);
  // Continuing the example, size - *pos - 4 is 2, so n may be at most 2. *pos moves only after
  // both checks pass, so a failed call leaves it where it was.
  if (size - *pos - 4 < n) return false;
  *chunk = bytes + *pos + 4;
  *length = n;
  *pos += 4 + uint64_t{n};
  return true;
}

DiskLibError ReadEncryptedDescriptorFromAIO(AIOMgrHandle *handle, uint64_t offset, uint64_t size,
                                            NoIOInfo *info, KeySafe **keySafe,
                                            uint8_t **cipherText, uint32_t *cipherLength) {
  if (keySafe != nullptr) *keySafe = nullptr;
  if (cipherText != nullptr) *cipherText = nullptr;
  if (cipherLength != nullptr) *cipherLength = 0;
  // Checked before anything is allocated, so a bad area size cannot request an oversized buffer;
  // the limit also fits in 32 bits, which keeps the uint32_t cast in the IOV entry lossless.
  if (size > kEncryptedDescriptorMaxSize) {
    Log_Info("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: Encrypted descriptor above max "
             "size\n");
    return DISKLIB_NOTENCDESC;
  }
  // The whole area, padding included, is read in one request; unpacking stops after the third
  // chunk.
  AlignedBuffer area(size, false);
  IOVEntry entry = {area.data(), static_cast<uint32_t>(size)};
  AIOMgrResult r = AIOMgr_Queue(handle, &entry, 1, false, offset, size, 0, nullptr, nullptr);
  if (AIOMgr_IsFailure(r)) {
    Log_Info("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: AIOMgr_Queue failed\n");
    return DiskLib_MakeError(DISKLIB_IOMGR, r);
  }
  return UnpackEncryptedDescriptor(area.data(), size, info, keySafe, cipherText, cipherLength);
}

DiskLibError UnpackEncryptedDescriptor(const uint8_t *bytes, uint64_t size, NoIOInfo *info,
                                       KeySafe **keySafe, uint8_t **cipherText,
                                       uint32_t *cipherLength) {
  // Outputs are cleared first so every failure below leaves them null or zero.
  if (keySafe != nullptr) *keySafe = nullptr;
  if (cipherText != nullptr) *cipherText = nullptr;
  if (cipherLength != nullptr) *cipherLength = 0;
  uint64_t pos = 0;
  const uint8_t *chunk = nullptr;
  uint32_t length = 0;
  // The first chunk must be exactly the 24-byte NoIOInfo that ComposeNoIOInfo writes: adapter type
  // in bytes 0 to 15, then the hardware version at 16 and the CID at 20, both little-endian.
  if (!UnpackageBytes(bytes, size, &pos, &chunk, &length) || length != kNoIOInfoSize) {
    Log_Info("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: UnpackageBytes failed (1)\n");
    return DISKLIB_NEEDSREPAIR;
  }
  if (info != nullptr) {
    // Copied raw: a 16-character adapter type has no terminator here.
    memcpy(info->adapterType, chunk, sizeof info->adapterType);
    info->virtualHWVersion = Endian_LoadLE32(chunk + 16);
    info->cid = Endian_LoadLE32(chunk + 20);
  }
  if (!UnpackageBytes(bytes, size, &pos, &chunk, &length)) {
    Log_Info("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: UnpackageBytes failed (2)\n");
    return DISKLIB_NEEDSREPAIR;
  }
  KeySafe *safe = nullptr;
  // The second chunk is the key safe's exported text; the imported safe is still locked at this
  // point.
  KeySafeResult kr = KeySafe_Import(reinterpret_cast<const char *>(chunk), length, &safe);
  if (kr != kKeySafeSuccess) {
    Log_Info("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: KeySafe_Import failed\n");
    return DiskLib_MakeError(DISKLIB_KEYSAFE, kr);
  }
  // The third chunk is the cipher text; any bytes after it are padding and are never looked at.
  if (!UnpackageBytes(bytes, size, &pos, &chunk, &length)) {
    Log_Info("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromAIO: error unpackaging descriptor\n");
    KeySafe_Free(safe);
    return DISKLIB_NEEDSREPAIR;
  }
  if (cipherText != nullptr) {
    // At least one byte is allocated so an empty cipher text still yields a pointer the caller can
    // free.
    auto *copy = static_cast<uint8_t *>(malloc(length == 0 ? 1 : length));
    if (copy == nullptr) RVX_PANIC_MEM("lib/disklib/descriptorEncrypted");
    memcpy(copy, chunk, length);
    *cipherText = copy;
    if (cipherLength != nullptr) *cipherLength = length;
  }
  // Ownership of the safe passes to the caller only when asked for; otherwise it is freed here.
  if (keySafe != nullptr) {
    *keySafe = safe;
  } else {
    KeySafe_Free(safe);
  }
  return DISKLIB_SUCCESS;
}

DiskLibError ReadEncryptedDescriptorFromFile(DiskLibOpenFlags, const char *path, uint64_t offset,
                                             uint64_t size, NoIOInfo *info, KeySafe **keySafe,
                                             uint8_t **cipherText, uint32_t *cipherLength) {
  AIOMgrHandle *handle = nullptr;
  AIOMgrResult r = AIOMgr_Open(&handle, path, FILEIO_FLAG_READ, FILEIO_ACTION_OPEN, "Simple");
  if (AIOMgr_IsFailure(r)) {
    Log_Info("DISKLIB-DSCPTR:ReadEncryptedDescriptorFromFile: AIOMgr_Open failed\n");
    return DiskLib_MakeError(DISKLIB_IOMGR, r);
  }
  DiskLibError err = ReadEncryptedDescriptorFromAIO(handle, offset, size, info, keySafe,
                                                    cipherText, cipherLength);
  // The handle is closed whether or not the read succeeded; the cipher text was already copied
  // into its own buffer.
  AIOMgr_Close(handle);
  return err;
}

DiskLibError GetKeyFromKeySafe(const KeySafe *safe, CryptoKey **key) {
  *key = nullptr;
  const uint8_t *data = nullptr;
  uint32_t size = 0;
  // The safe's data is the serialized descriptor key, which is imported into a CryptoKey below.
  KeySafeResult kr = KeySafe_GetData(safe, &data, &size);
  if (kr != kKeySafeSuccess) {
    Log_Info("DISKLIB-DSCPTR:GetKeyFromKeySafe: KeySafe_GetData failed\n");
    return DiskLib_MakeError(DISKLIB_KEYSAFE, kr);
  }
  CryptoKey *k = nullptr;
  CryptoResult cr = CryptoKey_Import(reinterpret_cast<const char *>(data), size, nullptr, &k);
  if (cr != kCryptoSuccess) {
    Log_Info("DISKLIB-DSCPTR:GetKeyFromKeySafe: CryptoKey_Import failed\n");
    return DiskLib_MakeError(DISKLIB_CRYPTO, cr);
  }
  // Only a symmetric key can run the MAC encryption and decryption of the text, so any other kind
  // is treated as damage and the imported key is freed.
  if (k->cipher == nullptr || k->cipher->kind != kCryptoCipherSymmetric) {
    Log_Info("DISKLIB-DSCPTR:GetKeyFromKeySafe: imported key not symmetric\n");
    CryptoKey_Free(k);
    return DISKLIB_NEEDSREPAIR;
  }
  *key = k;
  return DISKLIB_SUCCESS;
}

void ComposeNoIOInfo(const DiskDescriptor *d, uint8_t out[kNoIOInfoSize]) {
  // Zeroing first pads an adapter type shorter than 16 characters and leaves all 16 bytes zero
  // when the ddb has none.
  memset(out, 0, kNoIOInfoSize);
  char *adapter = DDB_Get(d->ddb, "adapterType");
  if (adapter == nullptr) {
    Log_Info("DISKLIB-DSCPTR:ComposeNoIOInfo: couldn't get adapterType\n");
  } else {
    size_t n = strlen(adapter);
    // "ide" copies 3 bytes and leaves 13 zeros; a 20-character name is cut to 16 with no
    // terminator.
    memcpy(out, adapter, n < 16 ? n : 16);
    free(adapter);
  }
  // The hardware version defaults to 3 when the ddb lacks a numeric virtualHWVersion.
  uint32_t hwVersion = 3;
  if (!DescriptorHWVersion(d, &hwVersion)) {
    Log_Info("DISKLIB-DSCPTR:ComposeNoIOInfo: couldn't get hwVersion\n");
    hwVersion = 3;
  }
  Endian_StoreLE32(out + 16, hwVersion);
  Endian_StoreLE32(out + 20, d->cid);
}

DiskLibError EncryptDescriptorFile(const CryptoKey *key, std::string_view text,
                                   std::string *cipherText) {
  uint8_t *sealed = nullptr;
  uint32_t sealedSize = 0;
  // Same cipher and HMAC-SHA-1 as the decryption in DescriptorOpenEncrypted, so a package written
  // here reads back there.
  CryptoResult cr =
      CryptoKey_EncryptWithMAC(key, &kCryptoKeyedHashHmacSha1,
                               reinterpret_cast<const uint8_t *>(text.data()),
                               static_cast<uint32_t>(text.size()), &sealed, &sealedSize);
  if (cr != kCryptoSuccess) {
    Log_Info("DISKLIB-DSCPTR:EncryptDescriptorFile: CryptoKey_EncryptWithMAC failed\n");
    return DiskLib_MakeError(DISKLIB_CRYPTO, cr);
  }
  // The sealed bytes are copied into the string, then the library's buffer is released.
  cipherText->assign(reinterpret_cast<const char *>(sealed), sealedSize);
  free(sealed);
  return DISKLIB_SUCCESS;
}

DiskLibError AssembleEncryptedDescriptor(const uint8_t info[kNoIOInfoSize], const KeySafe *safe,
                                         std::string_view cipherText, std::string *package) {
  char *safeText = nullptr;
  uint32_t safeLength = 0;
  // The safe is exported as text for the second chunk.
  KeySafeResult kr = KeySafe_Export(safe, &safeText, &safeLength);
  if (kr != kKeySafeSuccess) {
    Log_Info("DISKLIB-DSCPTR:AssembleEncryptedDescriptor: KeySafe_Export failed\n");
    return DiskLib_MakeError(DISKLIB_KEYSAFE, kr);
  }
  // Each chunk is a little-endian u32 length followed by its bytes.
  auto chunk = [package](const void *bytes, size_t size) {
    uint8_t length[4];
    Endian_StoreLE32(length, static_cast<uint32_t>(size));
    package->append(reinterpret_cast<const char *>(length), sizeof length);
    package->append(static_cast<const char *>(bytes), size);
  };
  package->clear();
  // The order must match UnpackEncryptedDescriptor: info, then safe text, then cipher text.
  chunk(info, kNoIOInfoSize);
  chunk(safeText, safeLength);
  chunk(cipherText.data(), cipherText.size());
  free(safeText);
  return DISKLIB_SUCCESS;
}

DiskLibError DescriptorOpenEncrypted(DiskDescriptor *d, DiskLibOpenFlags flags,
                                     KeyList *unlockKeys, EncryptionKeyList *dataKeys,
                                     DiskLinkExtent **firstExtent, EncryptionKey **dataKey) {
  *dataKey = nullptr;
  // Without unlock keys nothing can be decrypted, so NEEDKEY is returned before the file is even
  // read.
  if (unlockKeys == nullptr) return DISKLIB_NEEDKEY;

  KeySafe *safe = nullptr;
  uint8_t *cipherText = nullptr;
  uint32_t cipherLength = 0;
  // Offset and size come from DescriptorDetermineType: the embedded area, or offset 0 and the
  // whole size for a package file of its own.
  DiskLibError err = ReadEncryptedDescriptorFromFile(flags, d->path.c_str(), d->embeddedOffset,
                                                     d->embeddedSize, nullptr, &safe,
                                                     &cipherText, &cipherLength);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-DSCPTR:DescriptorOpenEncrypted: ReadEncryptedDescriptorFromFile failed\n");
    return err;
  }
  // Every unlock failure is reported as NEEDKEY, whatever KeySafe_Unlock returned, and the read
  // buffers are released.
  if (KeySafe_Unlock(nullptr, safe, unlockKeys) != kKeySafeSuccess) {
    Log_Info("DISKLIB-DSCPTR:DescriptorOpenEncrypted: KeySafe_Unlock failed\n");
    KeySafe_Free(safe);
    DescriptorWipeFree(cipherText, cipherLength);
    return DISKLIB_NEEDKEY;
  }
  DescriptorKeyRef key;
  err = GetKeyFromKeySafe(safe, &key.key);
  uint8_t *plain = nullptr;
  uint32_t plainLength = 0;
  // Decryption runs only when the key was obtained; a failed MAC check makes the package
  // NEEDSREPAIR.
  if (DiskLib_IsSuccess(err) &&
      CryptoKey_DecryptWithMAC(key.key, &kCryptoKeyedHashHmacSha1, cipherText, cipherLength,
                               &plain, &plainLength) != kCryptoSuccess) {
    Log_Info("DISKLIB-DSCPTR:DescriptorOpenEncrypted: CryptoKey_DecryptWithMAC failed\n");
    err = DISKLIB_NEEDSREPAIR;
  }
  // The cipher text is wiped on both paths, before the result is checked.
  DescriptorWipeFree(cipherText, cipherLength);
  if (DiskLib_IsFailure(err)) {
    KeySafe_Free(safe);
    return err;
  }
  // Kept unlocked: writing the descriptor back needs its key.
  d->descriptorKeySafe = safe;
  err = DescriptorParseText(d, std::string_view(reinterpret_cast<const char *>(plain),
                                                plainLength));
  // The plain text is wiped right after parsing, whether or not parsing succeeded.
  DescriptorWipeFree(plain, plainLength);
  if (DiskLib_IsFailure(err)) return err;

  const char *reason = "";
  // Resolves the disk's data key from the parsed keyID and keys; *reason tells the log line why
  // parsing failed.
  err = DescriptorTakeKeys(d, flags, unlockKeys, dataKeys, dataKey, &reason);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-DSCPTR: Failed to parse %sdescriptor file in normal mode: %s\n",
             d->embeddedOffset != 0 ? "embedded " : "",
             reason[0] != '\0' ? reason : "Possible invalid line in descriptor");
    return err;
  }
  err = DescriptorOpenExtents(d, flags, *dataKey, firstExtent);
  if (DiskLib_IsFailure(err)) {
    // When the extents fail to open, the data key is released and *dataKey cleared, so the caller
    // is never left holding a released key.
    Encryption_KeyRelease(*dataKey);
    *dataKey = nullptr;
  }
  return err;
}

DiskLibError DescriptorWriteEncrypted(DiskDescriptor *d, DiskLinkExtent *) {
  // Only a descriptor opened through DescriptorOpenEncrypted holds the key safe needed to seal the
  // text again; without it the descriptor is treated as read-only.
  if (d->descriptorKeySafe == nullptr) return DISKLIB_RDONLY;
  std::string text;
  DiskLibError err = DescriptorCompose(d, &text);
  if (DiskLib_IsFailure(err)) return err;
  uint8_t info[kNoIOInfoSize];
  // The clear info is rebuilt from the current ddb and CID, so readers without a key see the
  // updated values.
  ComposeNoIOInfo(d, info);
  DescriptorKeyRef key;
  err = GetKeyFromKeySafe(d->descriptorKeySafe, &key.key);
  std::string cipherText;
  if (DiskLib_IsSuccess(err)) err = EncryptDescriptorFile(key.key, text, &cipherText);
  // The plain text is wiped as soon as encryption has run or been skipped.
  Crypto_Wipe(text.data(), text.size());
  std::string package;
  if (DiskLib_IsSuccess(err)) {
    // The same safe is exported again, so the package stays sealed for the same owners as before.
    err = AssembleEncryptedDescriptor(info, d->descriptorKeySafe, cipherText, &package);
  }
  if (DiskLib_IsSuccess(err)) {
    // Goes through DescriptorWriteFile: a file of its own is replaced by rename, an embedded area
    // is padded, and a package larger than the area is refused.
    err = DescriptorWriteFile(d->path.c_str(), d->embeddedOffset, d->embeddedSize, package);
  }
  return err;
}
