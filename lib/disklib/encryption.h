// Per-disk data encryption: the data keys of a disk, the list of them that
// is sealed in the descriptor's key safe, the sector cipher, and the I/O
// wrapper through which the sparse and flat extents read and write their
// file data.
//
// Each 512-byte sector is encrypted on its own with AES-CBC under the data
// key; its IV is the data key's IV with the sector's number within the
// virtual disk XORed into its first 8 bytes (most significant byte first),
// encrypted once with the data key.
//
// Data-key list text (a crypto dictionary, one pair a line), N = 1, 2, ...:
//   dataKey1.keyID=0000002a
//   dataKey1.key=type%3dkey%3acipher%3dAES-128%3akey%3d...
//   dataKey1.iv=<base-64 of the IV>
#pragma once

#include <cstdint>
#include <span>

#include "lib/aiomgr/aiomgr.h"
#include "lib/crypto/cryptoTypes.h"
#include "lib/disklib/diskLibError.h"
#include "lib/misc/iovector.h"
#include "lib/public/sector.h"

struct CryptoDict;
struct KeyList;
struct KeySafe;

inline constexpr uint32_t kEncryptionSectorSize = kDiskSectorSize;

// A data key. Reference counts are plain: a data key is used from one
// thread at a time.
struct EncryptionKey {
  int32_t refCount;  // starts at 1
  CryptoKey *key;    // one reference owned
  uint8_t *iv;       // owned, wiped when freed
  uint32_t ivLength;  // the cipher's block size
};

struct EncryptionKeyListNode {
  EncryptionKeyListNode *next;
  uint32_t keyID;
  EncryptionKey *key;  // one reference owned by the node
};

// New nodes go in front.
struct EncryptionKeyList {
  EncryptionKeyListNode *first;
};

// ---- Data keys and lists ----------------------------------------------------

// A new random key of the cipher and a random IV of its block size.
// CRYPTO (sub-error 1) for a cipher that is not symmetric; CRYPTO with the
// crypto code when the key or the IV can't be made.
DiskLibError EncryptionKeyGenerate(const CryptoCipher *cipher, EncryptionKey **out);
// A record with one reference, taking over the key reference and the IV
// (malloc'ed).
EncryptionKey *EncryptionKeyNew(CryptoKey *key, uint8_t *iv, uint32_t ivLength);
void Encryption_KeyAddRef(EncryptionKey *key);
// The last release frees the key, wipes and frees the IV and the record.
void Encryption_KeyRelease(EncryptionKey *key);
const CryptoCipher *Encryption_KeyCipher(const EncryptionKey *key);

EncryptionKeyList *Encryption_KeyListNew();
// A new node in front, holding a new reference.
void Encryption_KeyListAdd(EncryptionKeyList *list, uint32_t keyID, EncryptionKey *key);
// The first node's key with that keyID, with a new reference; NULL when none.
EncryptionKey *Encryption_KeyListFind(const EncryptionKeyList *list, uint32_t keyID);
// Releases every key, wipes and frees the nodes and the list; NULL ignored.
void Encryption_KeyListFree(EncryptionKeyList *list);

// The list's text (malloc'ed, terminated; the caller wipes and frees).
CryptoResult EncryptionWriteDataKeys(const EncryptionKeyList *list, char **text,
                                     uint32_t *length);
// Adds every key that it can read, up to the first N without a readable
// keyID; returns how many it added.
int EncryptionReadDataKeys(const CryptoDict *dict, EncryptionKeyList *list);
// The same from the text; 0 when the text does not parse.
int Encryption_KeyListFromText(EncryptionKeyList *list, const char *text, uint32_t length);
// A new key safe holding the list's text, sealed for each key of keys.
// NOKEY when keys is NULL or empty (no safe is made).
DiskLibError Encryption_SealKeyList(const KeyList *keys, const EncryptionKeyList *list,
                                    KeySafe **out);

// ---- Sector cipher ------------------------------------------------------------

// XORs the sector number into the first 8 bytes of iv, most significant
// byte first.
void EncryptionSectorIV(std::span<uint8_t> iv, uint64_t sector);
// One sector (512 bytes) in to out; in and out may be the same buffer.
void EncryptionCryptSector(bool encrypt, const EncryptionKey *key, uint64_t sector,
                           const uint8_t *in, uint8_t *out);

// ---- I/O ------------------------------------------------------------------------

// Reads or writes byteCount bytes at fileOffset (a sector boundary of the
// file) through the I/O manager; firstSector is the number within the
// virtual disk of the request's first sector. Without a key this is
// AIOMgr_Queue with the same arguments and the extra value 0. Without a
// completion it waits and returns the transfer's result; with one it
// returns AIOMGR_KIND_ASYNC and the completion gets (clientData, 0, bytes,
// result).
//
// A write that ends inside a sector first reads that sector; when that read
// fails nothing is written and the write fails with the read's result.
AIOMgrResult Encryption_QueueIO(EncryptionKey *key, AIOMgrHandle *handle, const IOVEntry *entries,
                                uint32_t count, bool write, uint64_t fileOffset,
                                uint64_t byteCount, AIOMgrCallback completion, void *clientData,
                                uint64_t firstSector);
