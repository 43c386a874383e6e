// Encrypted descriptors and the keys of encrypted disks.
//
// An encrypted descriptor package is three chunks, each a little-endian u32
// length and that many bytes:
//   1. NoIOInfo (24 bytes, in clear, for readers that hold no key);
//   2. the descriptor key safe's text: the key that encrypts the text,
//      sealed for the disk's owners;
//   3. the plain descriptor text encrypted with that key (encrypt with MAC,
//      HMAC-SHA-1).
// It is a file of its own or lies in the embedded area of a hosted sparse
// extent (then followed by zero padding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/disklib/descriptor.h"

struct CryptoKey;
struct KeySafe;
struct KeyList;
struct EncryptionKey;
struct EncryptionKeyList;

// Largest package area that is read.
inline constexpr uint64_t kEncryptedDescriptorMaxSize = 0x1000000;

struct NoIOInfo {
  char adapterType[16];  // zero-padded, no terminator when 16 long
  uint32_t virtualHWVersion;
  uint32_t cid;
};
inline constexpr uint32_t kNoIOInfoSize = 24;

// The descriptor's data key (Flow at open): with unlock keys the key safe
// is unlocked and its data-key list added to dataKeys (a local list when
// NULL); the key under the descriptor's keyID becomes *dataKey. A disk
// whose key is not found opens only for metadata (NEEDKEY otherwise).
// *reason is set for the parse-failure log line.
DiskLibError DescriptorTakeKeys(DiskDescriptor *d, DiskLibOpenFlags flags, KeyList *unlockKeys,
                                EncryptionKeyList *dataKeys, EncryptionKey **dataKey,
                                const char **reason);

// The next chunk of bytes[0, size) at *pos: false when its length or its
// bytes are not all there.
bool UnpackageBytes(const uint8_t *bytes, uint64_t size, uint64_t *pos, const uint8_t **chunk,
                    uint32_t *length);

// Reads and unpacks a package area. Each output may be NULL when not
// wanted; the cipher text is malloc'ed (the caller frees it).
DiskLibError ReadEncryptedDescriptorFromAIO(AIOMgrHandle *handle, uint64_t offset, uint64_t size,
                                            NoIOInfo *info, KeySafe **keySafe,
                                            uint8_t **cipherText, uint32_t *cipherLength);
// The three chunks of size bytes of a package area (what follows the third
// is padding).
DiskLibError UnpackEncryptedDescriptor(const uint8_t *bytes, uint64_t size, NoIOInfo *info,
                                       KeySafe **keySafe, uint8_t **cipherText,
                                       uint32_t *cipherLength);
DiskLibError ReadEncryptedDescriptorFromFile(DiskLibOpenFlags flags, const char *path,
                                             uint64_t offset, uint64_t size, NoIOInfo *info,
                                             KeySafe **keySafe, uint8_t **cipherText,
                                             uint32_t *cipherLength);

// The key held by an unlocked descriptor key safe (one reference).
DiskLibError GetKeyFromKeySafe(const KeySafe *safe, CryptoKey **key);
void ComposeNoIOInfo(const DiskDescriptor *d, uint8_t out[kNoIOInfoSize]);
// The plain text encrypted under key.
DiskLibError EncryptDescriptorFile(const CryptoKey *key, std::string_view text,
                                   std::string *cipherText);
// The three chunks.
DiskLibError AssembleEncryptedDescriptor(const uint8_t info[kNoIOInfoSize], const KeySafe *safe,
                                         std::string_view cipherText, std::string *package);

// Reader and writer of kind 5 for DescriptorOpen and DescriptorUpdate.
DiskLibError DescriptorOpenEncrypted(DiskDescriptor *d, DiskLibOpenFlags flags,
                                     KeyList *unlockKeys, EncryptionKeyList *dataKeys,
                                     DiskLinkExtent **firstExtent, EncryptionKey **dataKey);
DiskLibError DescriptorWriteEncrypted(DiskDescriptor *d, DiskLinkExtent *firstExtent);
