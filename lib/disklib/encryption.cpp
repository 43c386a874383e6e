// Per-disk data encryption: data keys, the data-key list and its sealing,
// the sector cipher and the I/O wrapper of the sparse and flat extents.

#include "lib/disklib/encryption.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/cryptoDict.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/crypto/cryptoRandom.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "lib/public/safeAlloc.h"

namespace {

constexpr char kFile[] = "lib/disklib/encryption";
constexpr uint32_t kSector = kEncryptionSectorSize;
// Sector IVs of ciphers with blocks up to this size are built on the stack.
constexpr uint32_t kStackIV = 32;

// Walks a vector in 512-byte pieces, limited to the request's bytes. A piece
// that lies whole in one entry is used in place; one split across entries
// (or the short piece at the end) is gathered into a buffer of its own.
struct EncryptionIovIter {
  // These are the caller's entries, not a copy. The iterator only reads and writes through them
  // and never frees them.
  const IOVEntry *entries;
  uint32_t count;
  uint32_t index;        // current entry
  uint64_t offset;       // in it
  uint32_t startIndex;   // where the last piece started
  uint64_t startOffset;
  uint64_t remaining;    // request bytes not yet taken
  // NextSector allocates this and FreeGather wipes and frees it. It is reused for every piece that
  // has to be gathered.
  uint8_t *gather;       // kSector bytes, allocated on first need
  bool gathered;         // the last piece is in gather
};

void EncryptionIovInit(EncryptionIovIter *it, const IOVEntry *entries, uint32_t count,
                       uint64_t bytes) {
  *it = {};
  it->entries = entries;
  it->count = count;
  it->remaining = bytes;
}

void EncryptionIovFreeGather(EncryptionIovIter *it) {
  // Because of this guard, a second call after an earlier free does nothing. The finish step
  // relies on that after the write path has already freed the buffer.
  if (it->gather == nullptr) return;
  Crypto_Wipe(it->gather, kSector);  // it held plain text
  free(it->gather);
  it->gather = nullptr;
}

bool EncryptionIovHasData(const EncryptionIovIter *it) { return it->remaining > 0; }

// The next piece, *length bytes at *piece; false when the request is used up.
bool EncryptionIovNextSector(EncryptionIovIter *it, uint8_t **piece, uint32_t *length) {
  // Spent and zero-length entries are skipped before the start is recorded, so ScatterBack begins
  // at real data.
  while (it->index < it->count && it->offset >= it->entries[it->index].length) {
    it->index++;
    it->offset = 0;
  }
  it->startIndex = it->index;
  it->startOffset = it->offset;
  it->gathered = false;
  // On false, *piece and *length are left as they were.
  if (!EncryptionIovHasData(it) || it->index >= it->count) return false;

  const IOVEntry &e = it->entries[it->index];
  // This is the fast path: 512 bytes are left in this one entry and the request still wants at
  // least 512. For example, with entries of 300 and 700 bytes and a request of 1000, the first
  // piece gathers 300 plus 212 bytes. The second piece gathers the remaining 488, which is the
  // short last piece.
  if (e.length - it->offset >= kSector && it->remaining >= kSector) {
    *piece = static_cast<uint8_t *>(e.base) + it->offset;
    *length = kSector;
    it->offset += kSector;
    it->remaining -= kSector;
    return true;
  }
  if (it->gather == nullptr) {
    it->gather = static_cast<uint8_t *>(malloc(kSector));
    if (it->gather == nullptr) RVX_PANIC_MEM(kFile);
  }
  // Only the request's bytes are taken. A short last entry never pulls in bytes beyond the
  // request.
  uint32_t want = it->remaining < kSector ? static_cast<uint32_t>(it->remaining) : kSector;
  uint32_t got = 0;
  while (got < want && it->index < it->count) {
    const IOVEntry &cur = it->entries[it->index];
    uint64_t avail = cur.length - it->offset;
    uint32_t n = static_cast<uint32_t>(avail < want - got ? avail : want - got);
    memcpy(it->gather + got, static_cast<const uint8_t *>(cur.base) + it->offset, n);
    got += n;
    it->offset += n;
    if (it->offset >= cur.length) {
      it->index++;
      it->offset = 0;
    }
  }
  it->remaining -= got;
  it->gathered = true;
  *piece = it->gather;
  *length = got;
  // got is 0 only when the entries run out before the request does.
  return got > 0;
}

// Copies length bytes of data back into the entries from where the last
// piece started.
void EncryptionIovScatterBack(const EncryptionIovIter *it, const uint8_t *data, uint32_t length) {
  uint32_t index = it->startIndex;
  uint64_t offset = it->startOffset;
  uint32_t done = 0;
  // The first entry is filled from the recorded start offset and each later entry from its
  // beginning. This mirrors how the gather copied the data out.
  while (done < length && index < it->count) {
    const IOVEntry &e = it->entries[index];
    uint64_t avail = e.length - offset;
    uint32_t n = static_cast<uint32_t>(avail < length - done ? avail : length - done);
    memcpy(static_cast<uint8_t *>(e.base) + offset, data + done, n);
    done += n;
    index++;
    offset = 0;
  }
}

// One encrypted request, from Encryption_QueueIO to its completion.
struct EncryptionRequest {
  AIOMgrHandle *handle;
  EncryptionKey *key;
  uint64_t firstSector;
  bool write;
  AIOMgrResult *status;  // synchronous use: where the result goes
  bool *done;            // synchronous use: set when it has completed
  uint64_t fileOffset;
  AIOMgrCallback completion;
  void *clientData;
  uint64_t length;
  std::vector<IOVEntry> entries;  // copy of the caller's
  uint8_t *bounce;                // cipher text, bounceLength bytes, aligned
  IOVEntry bounceEntry;
  uint64_t bounceLength;
  IOVEntry tailEntry;  // the last sector of the bounce buffer
  uint32_t tailLength;  // caller's bytes in that sector (write)
  EncryptionIovIter iter;
};

// The callback, its data and the done flag are copied out first because req is deleted before they
// are used. I/O on the rounded-up bounce buffer can report more than the caller asked for: with a
// request of 1000 bytes and a transfer of 1024, the callback gets 1000.
void EncryptionFinish(EncryptionRequest *req, uint64_t bytes, AIOMgrResult result) {
  if (req->status != nullptr) *req->status = result;
  if (bytes > req->length) bytes = req->length;
  AIOMgrCallback completion = req->completion;
  void *clientData = req->clientData;
  bool *done = req->done;
  EncryptionIovFreeGather(&req->iter);
  Aligned_Free(req->bounce);
  Encryption_KeyRelease(req->key);
  delete req;
  // The done flag is set only after cleanup, so a synchronous caller's poll loop ends after the
  // request is freed. The callback always gets 0 as its second argument.
  if (done != nullptr) *done = true;
  if (completion != nullptr) completion(clientData, 0, bytes, result);
}

// Encrypts the caller's whole sectors into the bounce buffer; stops at the
// end or at the short last piece (left gathered for the tail step).
void EncryptionEncryptSectors(EncryptionRequest *req) {
  EncryptionIovIter *it = &req->iter;
  // Sector numbers count up from firstSector, one per 512 bytes of the request. That keeps each
  // sector's IV tied to its place in the file.
  uint64_t sector = req->firstSector;
  uint8_t *out = req->bounce;
  uint8_t *piece = nullptr;
  uint32_t length = 0;
  while (EncryptionIovNextSector(it, &piece, &length)) {
    // The short piece stays in gather with its length saved. Its bounce slot is filled later, from
    // the old sector on disk.
    if (length < kSector) {
      req->tailLength = length;
      return;
    }
    EncryptionCryptSector(true, req->key, sector++, piece, out);
    out += kSector;
  }
}

// Decrypts the bounce buffer into the caller's entries, piece by piece.
void EncryptionDecryptSectors(EncryptionRequest *req) {
  EncryptionIovIter *it = &req->iter;
  // The iterator is set up again over the copied entries. On the read path nothing has used it
  // before this point.
  EncryptionIovInit(it, req->entries.data(), static_cast<uint32_t>(req->entries.size()),
                    req->length);
  uint64_t sector = req->firstSector;
  const uint8_t *in = req->bounce;
  uint8_t *piece = nullptr;
  uint32_t length = 0;
  uint8_t plain[kSector];
  while (EncryptionIovNextSector(it, &piece, &length)) {
    // A piece that lies whole in one entry is decrypted straight into caller memory. A gathered
    // piece is decrypted into a stack buffer, and only its length is copied back. For a short last
    // piece of 488 bytes, that means only 488 of the 512 decrypted bytes reach the caller.
    if (!it->gathered) {
      EncryptionCryptSector(false, req->key, sector, in, piece);
    } else {
      EncryptionCryptSector(false, req->key, sector, in, plain);
      EncryptionIovScatterBack(it, plain, length);
    }
    sector++;
    in += kSector;
  }
  Crypto_Wipe(plain, sizeof plain);
}

void EncryptionIODone(void *data, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  auto *req = static_cast<EncryptionRequest *>(data);
  // Only a successful read is decrypted. After a failure, the caller's entries are not written.
  if (!req->write && !AIOMgr_IsFailure(result)) EncryptionDecryptSectors(req);
  EncryptionFinish(req, bytes, result);
}

void EncryptionQueueWrite(EncryptionRequest *req) {
  // On a partial-sector write, the tail merge has already used the gathered plain text, so it is
  // wiped before the write is queued.
  EncryptionIovFreeGather(&req->iter);
  req->bounceEntry = {req->bounce, static_cast<uint32_t>(req->bounceLength)};
  AIOMgr_Queue(req->handle, &req->bounceEntry, 1, true, req->fileOffset, req->bounceLength, 0,
               &EncryptionIODone, req);
}

// The old last sector is in; put the caller's bytes over its start and
// write the whole request. A sector that could not be read whole is never
// rewritten: its remainder would be bytes nobody read.
void EncryptionTailReadDone(void *data, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  auto *req = static_cast<EncryptionRequest *>(data);
  if (AIOMgr_IsFailure(result) || bytes < kSector) {
    // A short read is turned into an EOF error so that the log line and the caller see a failure.
    if (!AIOMgr_IsFailure(result)) result = AIOMgr_MakeError(AIOMGR_KIND_EOF, 0);
    Log_Info("DISKLIB-LIB   : Encrypted write at %" PRIu64 " not done: its last sector could "
             "not be read (%s).\n",
             req->fileOffset, AIOMgr_ErrorString(result));
    EncryptionFinish(req, 0, result);
    return;
  }
  // This is the number of the bounce buffer's last sector. With firstSector 100 and a bounceLength
  // of 1024, it is 101.
  uint64_t sector = req->firstSector + (req->bounceLength / kSector) - 1;
  auto *tail = static_cast<uint8_t *>(req->tailEntry.base);
  uint8_t plain[kSector];
  // The old sector is decrypted, the caller's tailLength bytes are put over its start, and it is
  // re-encrypted in place. Its remaining bytes keep their old plain text.
  EncryptionCryptSector(false, req->key, sector, tail, plain);
  memcpy(plain, req->iter.gather, req->tailLength);
  EncryptionCryptSector(true, req->key, sector, plain, tail);
  Crypto_Wipe(plain, sizeof plain);
  EncryptionQueueWrite(req);
}

void EncryptionStart(EncryptionRequest *req) {
  // A read always covers the whole rounded-up range, because the cipher works only on complete
  // 512-byte sectors.
  if (!req->write) {
    req->bounceEntry = {req->bounce, static_cast<uint32_t>(req->bounceLength)};
    AIOMgr_Queue(req->handle, &req->bounceEntry, 1, false, req->fileOffset, req->bounceLength, 0,
                 &EncryptionIODone, req);
    return;
  }
  EncryptionIovInit(&req->iter, req->entries.data(), static_cast<uint32_t>(req->entries.size()),
                    req->length);
  EncryptionEncryptSectors(req);
  // A request made only of whole sectors is written at once. Otherwise the old last sector is read
  // into its bounce slot first. With a length of 1000, the bounce buffer is 1024 bytes and whole
  // is 512, so 512 bytes are read at fileOffset plus 512.
  if (req->length % kSector == 0) {
    EncryptionQueueWrite(req);
    return;
  }
  uint64_t whole = req->bounceLength - kSector;
  req->tailEntry = {req->bounce + whole, kSector};
  AIOMgr_Queue(req->handle, &req->tailEntry, 1, false, req->fileOffset + whole, kSector, 0,
               &EncryptionTailReadDone, req);
}

std::string EncryptionName(int n, const char *field) {
  char name[48];
  // Builds names such as "dataKey2.iv" for n 2 and field "iv".
  snprintf(name, sizeof name, "dataKey%d.%s", n, field);
  return name;
}

// Exactly 1 to 8 hexadecimal digits.
bool EncryptionParseKeyID(const char *text, uint32_t *out) {
  size_t n = strlen(text);
  // With at most 8 digits the value fits in 32 bits; "1F" gives 31.
  if (n == 0 || n > 8) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = (v << 4) | d;
  }
  *out = v;
  return true;
}

}  // namespace

// ---- Data keys and lists ----------------------------------------------------

DiskLibError EncryptionKeyGenerate(const CryptoCipher *cipher, EncryptionKey **out) {
  *out = nullptr;
  // Only symmetric ciphers can serve as data keys.
  if (cipher == nullptr || cipher->kind != kCryptoCipherSymmetric) {
    return DiskLib_MakeError(DISKLIB_CRYPTO, kCryptoFailed);
  }
  CryptoKey *key = nullptr;
  CryptoResult r = CryptoKey_Generate(cipher, &key);
  if (r != kCryptoSuccess) return DiskLib_MakeError(DISKLIB_CRYPTO, r);
  // The IV is one cipher block of random bytes. The sector cipher later copies and alters it for
  // each sector.
  auto *iv = static_cast<uint8_t *>(malloc(cipher->blockSize));
  if (iv == nullptr) RVX_PANIC_MEM(kFile);
  r = CryptoRandom_GetBytes(iv, cipher->blockSize);
  if (r != kCryptoSuccess) {
    free(iv);  // the source wiped it
    CryptoKey_Free(key);
    return DiskLib_MakeError(DISKLIB_CRYPTO, r);
  }
  *out = EncryptionKeyNew(key, iv, cipher->blockSize);
  return DISKLIB_SUCCESS;
}

EncryptionKey *EncryptionKeyNew(CryptoKey *key, uint8_t *iv, uint32_t ivLength) {
  auto *k = Util_SafeCalloc<EncryptionKey>();
  k->refCount = 1;
  k->key = key;
  k->iv = iv;
  k->ivLength = ivLength;
  return k;
}

void Encryption_KeyAddRef(EncryptionKey *key) {
  if (key != nullptr) key->refCount++;
}

void Encryption_KeyRelease(EncryptionKey *key) {
  if (key == nullptr) return;
  RVX_ASSERT_BUG(kFile, key->refCount > 0, 0);
  // Memory is freed only when the last reference goes. The IV and the struct are wiped before they
  // are freed.
  if (--key->refCount > 0) return;
  CryptoKey_Free(key->key);
  if (key->iv != nullptr) Crypto_Wipe(key->iv, key->ivLength);
  free(key->iv);
  Crypto_Wipe(key, sizeof *key);
  free(key);
}

const CryptoCipher *Encryption_KeyCipher(const EncryptionKey *key) {
  return key != nullptr && key->key != nullptr ? key->key->cipher : nullptr;
}

EncryptionKeyList *Encryption_KeyListNew() { return Util_SafeCalloc<EncryptionKeyList>(); }

// Nodes are added at the front, and keyIDs are not checked for duplicates. Find therefore returns
// the most recently added key for a repeated keyID.
void Encryption_KeyListAdd(EncryptionKeyList *list, uint32_t keyID, EncryptionKey *key) {
  auto *node = Util_SafeCalloc<EncryptionKeyListNode>();
  node->keyID = keyID;
  node->key = key;
  // The list holds its own reference, so the caller may release theirs.
  Encryption_KeyAddRef(key);
  node->next = list->first;
  list->first = node;
}

EncryptionKey *Encryption_KeyListFind(const EncryptionKeyList *list, uint32_t keyID) {
  if (list == nullptr) return nullptr;
  for (EncryptionKeyListNode *n = list->first; n != nullptr; n = n->next) {
    if (n->keyID == keyID) {
      // The caller gets a reference of its own and must release it.
      Encryption_KeyAddRef(n->key);
      return n->key;
    }
  }
  return nullptr;
}

void Encryption_KeyListFree(EncryptionKeyList *list) {
  if (list == nullptr) return;
  EncryptionKeyListNode *n = list->first;
  while (n != nullptr) {
    EncryptionKeyListNode *next = n->next;
    // Only the list's references are dropped. Keys that are held elsewhere live on.
    Encryption_KeyRelease(n->key);
    Crypto_Wipe(n, sizeof *n);
    free(n);
    n = next;
  }
  Crypto_Wipe(list, sizeof *list);
  free(list);
}

CryptoResult EncryptionWriteDataKeys(const EncryptionKeyList *list, char **text,
                                     uint32_t *length) {
  *text = nullptr;
  *length = 0;
  CryptoDict *dict = nullptr;
  CryptoResult r = CryptoDict_Create(&dict);
  if (r != kCryptoSuccess) return r;
  // Entries are numbered from 1 in list order, which is newest first. The keyID is written as 8
  // hex digits, so 0x1f becomes "0000001f", which ParseKeyID reads back.
  int n = 1;
  for (EncryptionKeyListNode *node = list->first; node != nullptr; node = node->next, n++) {
    char id[16];
    snprintf(id, sizeof id, "%08x", node->keyID);
    CryptoDict_Set(dict, EncryptionName(n, "keyID").c_str(), id);
    char *exported = nullptr;
    uint32_t exportedLength = 0;
    r = CryptoKey_Export(node->key->key, nullptr, &exported, &exportedLength);
    if (r != kCryptoSuccess) {
      CryptoDict_Free(dict);
      return r;
    }
    CryptoDict_Set(dict, EncryptionName(n, "key").c_str(), exported);
    // The exported key text is wiped as soon as it is in the dictionary.
    Crypto_Wipe(exported, exportedLength);
    free(exported);
    CryptoDict_SetBase64(dict, EncryptionName(n, "iv").c_str(), node->key->iv,
                         node->key->ivLength);
  }
  // Errors from the Set calls are not checked one by one. They are reported once here, as a memory
  // failure.
  if (CryptoDict_HasError(dict)) {
    CryptoDict_Free(dict);
    return kCryptoMem;
  }
  r = CryptoDict_ToString(dict, true, text, length);
  CryptoDict_Free(dict);
  return r;
}

int EncryptionReadDataKeys(const CryptoDict *dict, EncryptionKeyList *list) {
  int added = 0;
  // Reading stops at the first missing or unparsable keyID. The check n > 0 ends the loop if the
  // counter overflows.
  for (int n = 1; n > 0; n++) {
    uint32_t keyID = 0;
    const char *id = CryptoDict_Get(dict, EncryptionName(n, "keyID").c_str());
    if (CryptoDict_IsMissing(id) || !EncryptionParseKeyID(id, &keyID)) break;

    const char *keyText = CryptoDict_Get(dict, EncryptionName(n, "key").c_str());
    CryptoKey *key = nullptr;
    if (CryptoDict_IsMissing(keyText) ||
        CryptoKey_ImportAny(keyText, static_cast<uint32_t>(strlen(keyText)), nullptr, &key) !=
            kCryptoSuccess) {
      // An entry whose key is missing or cannot be imported is skipped, and reading goes on with
      // the next number.
      continue;
    }
    if (key->cipher == nullptr || key->cipher->kind != kCryptoCipherSymmetric) {
      CryptoKey_Free(key);
      continue;
    }
    uint8_t *iv = nullptr;
    uint32_t ivLength = 0;
    if (CryptoDict_GetBase64(dict, EncryptionName(n, "iv").c_str(), &iv, &ivLength) !=
            kCryptoSuccess ||
        ivLength != key->cipher->blockSize) {
      if (iv != nullptr) Crypto_Wipe(iv, ivLength);
      free(iv);
      CryptoKey_Free(key);
      continue;
    }
    EncryptionKey *dataKey = EncryptionKeyNew(key, iv, ivLength);
    Encryption_KeyListAdd(list, keyID, dataKey);
    // The list now holds the only reference. Because Add prepends, the list's order is the reverse
    // of the text's.
    Encryption_KeyRelease(dataKey);
    added++;
  }
  return added;
}

int Encryption_KeyListFromText(EncryptionKeyList *list, const char *text, uint32_t length) {
  CryptoDict *dict = nullptr;
  // A null text or one that does not parse adds nothing and returns 0.
  if (text == nullptr || CryptoDict_FromString(text, length, &dict) != kCryptoSuccess) return 0;
  int added = EncryptionReadDataKeys(dict, list);
  CryptoDict_Free(dict);
  return added;
}

DiskLibError Encryption_SealKeyList(const KeyList *keys, const EncryptionKeyList *list,
                                    KeySafe **out) {
  *out = nullptr;
  // With no keys to seal for, nothing is written and NOKEY is returned.
  if (keys == nullptr || KeyList_IsEmpty(keys)) return DISKLIB_NOKEY;
  char *text = nullptr;
  uint32_t length = 0;
  CryptoResult r = EncryptionWriteDataKeys(list, &text, &length);
  if (r != kCryptoSuccess) return DiskLib_MakeError(DISKLIB_CRYPTO, r);
  KeySafeResult kr = KeySafe_Create(keys, reinterpret_cast<const uint8_t *>(text), length, out);
  // The plain-text key list is wiped whether or not the seal succeeded.
  Crypto_Wipe(text, length);
  free(text);
  if (kr != kKeySafeSuccess) {
    *out = nullptr;
    return DiskLib_MakeError(DISKLIB_KEYSAFE, kr);
  }
  return DISKLIB_SUCCESS;
}

// ---- Sector cipher ------------------------------------------------------------

void EncryptionSectorIV(std::span<uint8_t> iv, uint64_t sector) {
  for (size_t i = 0; i < 8 && i < iv.size(); i++) {
    // The sector number goes big-endian into the IV's first 8 bytes. Sector 0x0102 flips iv[6] by
    // 0x01 and iv[7] by 0x02.
    iv[i] ^= static_cast<uint8_t>(sector >> (8 * (7 - i)));
  }
}

void EncryptionCryptSector(bool encrypt, const EncryptionKey *key, uint64_t sector,
                           const uint8_t *in, uint8_t *out) {
  uint32_t size = key->ivLength;
  uint8_t stackIV[kStackIV];
  // IVs up to 32 bytes use the stack. Longer ones are allocated, then wiped and freed below.
  uint8_t *iv = size <= kStackIV ? stackIV : static_cast<uint8_t *>(malloc(size));
  if (iv == nullptr) RVX_PANIC_MEM(kFile);
  memcpy(iv, key->iv, size);
  EncryptionSectorIV(std::span<uint8_t>(iv, size), sector);
  // The altered IV is first encrypted with the data key. The result is the CBC IV for this
  // sector's 512 bytes.
  CryptoResult r = CryptoKey_EncryptBlock(key->key, iv, iv, size);
  if (r == kCryptoSuccess) {
    r = encrypt ? CryptoKey_CBCEncrypt(key->key, iv, size, in, out, kSector)
                : CryptoKey_CBCDecrypt(key->key, iv, size, in, out, kSector);
  }
  Crypto_Wipe(iv, size);
  if (iv != stackIV) free(iv);
  // A cipher failure here stops the process, because callers have no error path.
  if (r != kCryptoSuccess) RVX_NOT_REACHED(kFile);
}

// ---- I/O ------------------------------------------------------------------------

AIOMgrResult Encryption_QueueIO(EncryptionKey *key, AIOMgrHandle *handle, const IOVEntry *entries,
                                uint32_t count, bool write, uint64_t fileOffset,
                                uint64_t byteCount, AIOMgrCallback completion, void *clientData,
                                uint64_t firstSector) {
  // Without a key, the request goes to the manager unchanged.
  if (key == nullptr) {
    return AIOMgr_Queue(handle, entries, count, write, fileOffset, byteCount, 0, completion,
                        clientData);
  }
  // Entries that hold fewer bytes than the request would be read or
  // overwritten beyond what the caller gave.
  uint64_t held = 0;
  // Summing stops as soon as the entries cover the request.
  for (uint32_t i = 0; i < count && held < byteCount; i++) held += entries[i].length;
  if (held < byteCount) {
    AIOMgrResult bad = AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, plat::kErrInvalidParameter);
    // A synchronous caller gets the error as the return value. An asynchronous one gets it through
    // its callback, and the call itself returns ASYNC.
    if (completion == nullptr) return bad;
    completion(clientData, 0, 0, bad);
    return AIOMGR_KIND_ASYNC;
  }

  auto *req = new EncryptionRequest();
  req->handle = handle;
  req->key = key;
  Encryption_KeyAddRef(key);  // the request may outlive the caller's hold
  req->firstSector = firstSector;
  req->write = write;
  req->fileOffset = fileOffset;
  req->completion = completion;
  req->clientData = clientData;
  req->length = byteCount;
  // The entries are copied because they are used after this call returns. A read's decrypt step
  // runs at completion.
  req->entries.assign(entries, entries + count);
  // The length is rounded up to whole sectors, so 1000 bytes become 1024. The buffer is zeroed.
  req->bounceLength = (byteCount + kSector - 1) / kSector * kSector;
  req->bounce = static_cast<uint8_t *>(Aligned_Calloc(req->bounceLength));

  if (completion != nullptr) {
    EncryptionStart(req);
    return AIOMGR_KIND_ASYNC;
  }
  AIOMgrResult status = AIOMGR_KIND_SUCCESS;
  bool done = false;
  // A synchronous request has no callback. Finish writes the result and the done flag into these
  // locals, which the loop below waits on.
  req->status = &status;
  req->done = &done;
  EncryptionStart(req);
  // The library's managers have completed inline; others finish on polls.
  while (!done) AIOMgr_Poll(handle, 0, 0);
  return status;
}
