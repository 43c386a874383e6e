/*
 * Implements symmetric keys and everything built on them: result texts, lookup of a cipher class
 * by name, reference-counted key records, CBC over whole blocks, padded CBC, a sealed format of
 * random IV, padded cipher text and keyed hash, and a dictionary text form for export and import.
 * Each key points at its CryptoCipher, whose function pointers do key setup, cleanup, single
 * blocks and, when present, whole-CBC, export and import. Calls flow from the public CryptoKey_
 * entry points through CryptoKeyCBC into either the class's own CBC routine or the generic block
 * loops here, and the padding and MAC layers sit on top of that. Buffers that held key bytes or
 * plain text are wiped before release, and most failure paths wipe the caller's output.
 */
#include "lib/crypto/cryptoKey.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoDict.h"
#include "lib/crypto/cryptoRandom.h"
#include "lib/misc/base64.h"
#include "lib/public/memwipe.h"
#include "lib/log/log.h"

namespace {

// One result code with its message text; lookup indexes the table by code, so row order must
// follow the enum values.
struct CryptoMsgRow {
  CryptoResult code;
  const char *text;
};

// Puts a fixed marker and the identifier in parentheses in front of each text; Crypto_StripMsgId
// searches for the same marker and skips past the closing parenthesis, so the two must stay in
// step.
#define CRYPTO_MSG(id, text) "@&!*@*@(" id ")" text

// Indexed by code.
constexpr CryptoMsgRow kCryptoMsgTable[] = {
    {kCryptoSuccess, CRYPTO_MSG("msg.crypto.success", "The operation completed successfully")},
    {kCryptoFailed, CRYPTO_MSG("msg.crypto.failed", "Cryptographic operation failed")},
    {kCryptoAlgorithm, CRYPTO_MSG("msg.crypto.algorithm", "The specified algorithm is unknown")},
    {kCryptoBuffer, CRYPTO_MSG("msg.crypto.buffer", "Input or output buffer invalid size")},
    {kCryptoInvalid, CRYPTO_MSG("msg.crypto.invalid", "Invalid operation")},
    {kCryptoRandom, CRYPTO_MSG("msg.crypto.random", "I/O error obtaining random bytes")},
    {kCryptoMem, CRYPTO_MSG("msg.crypto.mem", "Memory exhausted")},
    {kCryptoPassword, CRYPTO_MSG("msg.crypto.password", "Password required for operation")},
    {kCryptoBadPass, CRYPTO_MSG("msg.crypto.badPass", "Wrong password supplied")},
    {kCryptoIo, CRYPTO_MSG("msg.crypto.io", "I/O error")},
    {kCryptoUnknown, CRYPTO_MSG("msg.crypto.unknown", "Unknown error")},
    {kCryptoName, CRYPTO_MSG("msg.crypto.name", "Name not found in dictionary")},
    {kCryptoNoCrypto, CRYPTO_MSG("msg.crypto.noCrypto", "Cryptography not supported")},
};
// Returned by Crypto_MsgError for any code beyond the table.
constexpr char kCryptoMsgOther[] =
    CRYPTO_MSG("msg.crypto.crypto.unknown", "Unknown cryptographic error");

#undef CRYPTO_MSG

// The table must have exactly one row per code up to kCryptoNoCrypto, which keeps the direct index
// in Crypto_MsgError inside the array; adding a code without a row stops the build.
static_assert(sizeof kCryptoMsgTable / sizeof kCryptoMsgTable[0] == kCryptoNoCrypto + 1);

// The largest block any class may have: CBC keeps two blocks on the stack.
constexpr uint32_t kCryptoMaxStackBlock = 32;
// The largest keyed-hash output the sealed form is opened with.
constexpr uint32_t kCryptoMaxMacSize = 64;

// CBC, padding and sealing all refuse any other kind with kCryptoInvalid through this test.
bool CryptoKeyIsSymmetric(const CryptoKey *key) {
  return key->cipher->kind == kCryptoCipherSymmetric;
}

// blockSize * ((size + blockSize) / blockSize) -- the padded size -- or 0
// when it would not fit in 32 bits.
uint32_t CryptoPaddedSize(uint32_t size, uint32_t blockSize) {
  // Done in 64 bits so a size near UINT32_MAX cannot wrap. With block 16: size 0 gives 16, size 15
  // gives 16 and size 16 gives 32, because a size already on a block boundary still gets a full
  // block of pad.
  uint64_t padded = uint64_t{blockSize} * ((uint64_t{size} + blockSize) / blockSize);
  // Zero can mark the error because a real padded size is at least one block.
  return padded > UINT32_MAX ? 0 : static_cast<uint32_t>(padded);
}

// CBC from the class's block operations, for classes without their own.
CryptoResult CryptoKeyBlockCBCEncrypt(const CryptoKey *key, uint8_t *iv, const uint8_t *in,
                                      uint8_t *out, uint32_t size) {
  const CryptoCipher *c = key->cipher;
  const uint32_t b = c->blockSize;
  const uint8_t *prev = iv;
  // Each plain block is XORed with the previous cipher block (the IV for the first) into out, then
  // encrypted in place. prev points at the previous block of out, which later writes never touch,
  // so in may equal out.
  for (uint32_t off = 0; off < size; off += b) {
    for (uint32_t i = 0; i < b; i++) {
      out[off + i] = in[off + i] ^ prev[i];
    }
    CryptoResult r = c->encryptBlock(key, out + off, out + off);
    if (r != kCryptoSuccess) {
      return r;
    }
    prev = out + off;
  }
  // memmove allows prev and iv to overlap; afterwards iv holds the last cipher block, so the next
  // call continues the chain.
  memmove(iv, prev, b);
  return kCryptoSuccess;
}

// The generic CBC decryption, block by block through the class's decryptBlock, for classes without
// cbcDecrypt.
CryptoResult CryptoKeyBlockCBCDecrypt(const CryptoKey *key, uint8_t *iv, const uint8_t *in,
                                      uint8_t *out, uint32_t size) {
  const CryptoCipher *c = key->cipher;
  const uint32_t b = c->blockSize;
  // Two blocks: the cipher block being decrypted (in and out may be one
  // buffer, so it is saved first) and the plain result.
  uint8_t stackBuf[2 * kCryptoMaxStackBlock];
  uint8_t *scratch = stackBuf;
  // Blocks larger than the stack buffer use the heap instead; the two-block layout is the same
  // either way.
  if (b > kCryptoMaxStackBlock) {
    scratch = static_cast<uint8_t *>(malloc(2 * size_t{b}));
    if (scratch == nullptr) {
      return kCryptoMem;
    }
  }
  uint8_t *saved = scratch;
  uint8_t *plain = scratch + b;
  CryptoResult r = kCryptoSuccess;
  for (uint32_t off = 0; off < size; off += b) {
    // The cipher block is saved before anything is written, because writing out overwrites it when
    // in and out are one buffer, and it is needed afterwards as the next IV.
    memcpy(saved, in + off, b);
    r = c->decryptBlock(key, saved, plain);
    if (r != kCryptoSuccess) {
      break;
    }
    for (uint32_t i = 0; i < b; i++) {
      // iv holds the previous cipher block here, or the caller's IV for the first block.
      out[off + i] = plain[i] ^ iv[i];
    }
    memcpy(iv, saved, b);
  }
  // The saved cipher block and the decrypted plain block are both wiped, whether the loop finished
  // or stopped on a block failure.
  Mem_Wipe(scratch, 2 * size_t{b});
  if (scratch != stackBuf) {
    free(scratch);
  }
  return r;
}

// The checks shared by both directions: a symmetric key, an IV of exactly one block and a whole
// number of blocks. With block 16, size 40 fails with kCryptoBuffer and out wiped, while size 48
// runs three blocks. The class's own CBC routine, given a block count, takes priority over the
// generic loops.
CryptoResult CryptoKeyCBC(bool encrypt, const CryptoKey *key, uint8_t *iv, uint32_t ivSize,
                          const uint8_t *in, uint8_t *out, uint32_t size) {
  const char *who = encrypt ? "CryptoKey_CBCEncrypt" : "CryptoKey_CBCDecrypt";
  if (!CryptoKeyIsSymmetric(key)) {
    return kCryptoInvalid;
  }
  const CryptoCipher *c = key->cipher;
  if (ivSize != c->blockSize) {
    Log_Info("%s: wrong IV size (expected %u bytes, got %u)\n", who, c->blockSize, ivSize);
    Mem_Wipe(out, size);
    return kCryptoBuffer;
  }
  if (size % c->blockSize != 0) {
    Log_Info("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", who, size,
             c->blockSize);
    Mem_Wipe(out, size);
    return kCryptoBuffer;
  }
  // Zero bytes succeed without calling the class or changing iv.
  if (size == 0) {
    return kCryptoSuccess;
  }
  if (encrypt) {
    if (c->cbcEncrypt != nullptr) {
      return c->cbcEncrypt(key, in, out, iv, size / c->blockSize);
    }
    return CryptoKeyBlockCBCEncrypt(key, iv, in, out, size);
  }
  if (c->cbcDecrypt != nullptr) {
    return c->cbcDecrypt(key, in, out, iv, size / c->blockSize);
  }
  return CryptoKeyBlockCBCDecrypt(key, iv, in, out, size);
}

// Copies the IV into a scratch block (the caller's must not change).
struct CryptoIvCopy {
  // Sized for the largest allowed block; every user checks the block size against
  // kCryptoMaxStackBlock before copying, and the destructor wipes the copy on every return path.
  uint8_t bytes[kCryptoMaxStackBlock];
  ~CryptoIvCopy() { Mem_Wipe(bytes, sizeof bytes); }
};

// The padding of a decrypted buffer, checked without an early exit so that
// where a bad pad is found does not show in the time taken. Returns the pad
// count, or 0 when the pad is bad.
uint32_t CryptoPadCheck(const uint8_t *plain, uint32_t size, uint32_t blockSize) {
  // The last byte is the pad count p. With block 16, a last byte of 3 whose two predecessors are
  // also 3 gives 3, while a last byte of 0 or 17 marks the pad bad. The loop always reads the last
  // blockSize bytes and masks off the positions outside the pad, so size must be at least one
  // block.
  uint32_t p = plain[size - 1];
  uint32_t bad = (p == 0) | (p > blockSize);
  for (uint32_t i = 1; i <= blockSize; i++) {
    // Bytes 2..p from the end must equal p.
    uint32_t inPad = (i >= 2) & (i <= p);
    uint32_t differs = plain[size - i] != p;
    bad |= inPad & differs;
  }
  return bad ? 0 : p;
}

}  // namespace

// ---- Result texts ------------------------------------------------------------

const char *Crypto_MsgError(CryptoResult code) {
  // Codes up to kCryptoNoCrypto index the table directly; larger ones get the generic text.
  if (code <= kCryptoNoCrypto) {
    return kCryptoMsgTable[code].text;
  }
  return kCryptoMsgOther;
}

const char *Crypto_StripMsgId(const char *text) {
  static constexpr char kPrefix[] = "@&!*@*@(";
  // A text without the marker is returned unchanged.
  if (strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) {
    return text;
  }
  const char *close = strchr(text + sizeof kPrefix - 1, ')');
  // A marker without a closing parenthesis also leaves the text as it is. A text built with
  // CRYPTO_MSG("msg.crypto.io", "I/O error") comes back as "I/O error".
  return close != nullptr ? close + 1 : text;
}

const char *Crypto_ErrorString(CryptoResult code) { return Crypto_StripMsgId(Crypto_MsgError(code)); }

// ---- Cipher classes ------------------------------------------------------------

constexpr const CryptoCipher *kCryptoCipherTable[] = {
    &kCryptoCipherAes128,
    &kCryptoCipherAes192,
    &kCryptoCipherAes256,
    nullptr,
};

namespace {

// A build without classes answers "not supported" rather than "unknown".
CryptoResult CryptoCipherFind(const CryptoCipher *const *table, const char *name,
                              const CryptoCipher **cipher) {
  *cipher = nullptr;
  // An empty table means no classes were built in. This is tested before the name, so even a null
  // name then gives kCryptoNoCrypto.
  if (table[0] == nullptr) {
    return kCryptoNoCrypto;
  }
  if (name == nullptr) {
    return kCryptoAlgorithm;
  }
  // A linear scan up to the nullptr terminator with an exact, case-sensitive comparison; the first
  // match wins.
  for (const CryptoCipher *const *c = table; *c != nullptr; c++) {
    if (strcmp((*c)->name, name) == 0) {
      *cipher = *c;
      return kCryptoSuccess;
    }
  }
  return kCryptoAlgorithm;
}

}  // namespace

CryptoResult CryptoCipher_FromString(const char *name, const CryptoCipher **cipher) {
  return CryptoCipherFind(kCryptoCipherTable, name, cipher);
}

void Crypto_Wipe(void *buffer, size_t size) { Mem_Wipe(buffer, size); }

// ---- Keys -------------------------------------------------------------------------

CryptoResult CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, uint32_t size,
                              CryptoKey **key) {
  *key = nullptr;
  // Allocated with malloc and built with placement new, so CryptoKey_Free destroys, wipes and
  // frees it the same way.
  auto *k = static_cast<CryptoKey *>(malloc(sizeof(CryptoKey)));
  if (k == nullptr) {
    return kCryptoMem;
  }
  new (k) CryptoKey{};
  // The creator holds the first reference, and CryptoKey_Free releases it.
  k->refCount.store(1);
  k->cipher = cipher;
  k->size = size;
  // One byte at least, so a 0-byte key still has a buffer the class can
  // refuse by size.
  k->bytes = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
  if (k->bytes == nullptr) {
    free(k);
    return kCryptoMem;
  }
  if (size != 0) {
    memcpy(k->bytes, bytes, size);
  }
  k->state = nullptr;
  // setupKey may set k->state. When setup fails after setting it, cleanup runs first so the class
  // can release that state before the bytes and the record are wiped.
  CryptoResult r = cipher->setupKey(k);
  if (r != kCryptoSuccess) {
    if (k->state != nullptr) {
      cipher->cleanup(k);
    }
    Mem_WipeFree(k->bytes, size);
    Mem_Wipe(k, sizeof *k);
    free(k);
    return r;
  }
  *key = k;
  return kCryptoSuccess;
}

CryptoResult CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key) {
  *key = nullptr;
  uint8_t *bytes = nullptr;
  uint32_t size = 0;
  // The class allocates the bytes. CryptoKey_Create copies them into the key, and they are wiped
  // and freed here whether or not creation succeeded.
  CryptoResult r = cipher->generateKey(cipher, &bytes, &size);
  if (r != kCryptoSuccess) {
    Log_Info("CryptoKey_Generate: generation of %s key failed\n", cipher->name);
    return r;
  }
  r = CryptoKey_Create(cipher, bytes, size, key);
  Mem_WipeFree(bytes, size);
  return r;
}

CryptoKey *CryptoKey_Ref(CryptoKey *key) {
  // An increment can be relaxed because the caller already holds a reference, so the record cannot
  // be freed meanwhile.
  key->refCount.fetch_add(1, std::memory_order_relaxed);
  return key;
}

void CryptoKey_Free(CryptoKey *key) {
  if (key == nullptr) {
    return;
  }
  // fetch_sub returns the old count, so only the caller that drops it from 1 to 0 tears the key
  // down; acq_rel orders the other holders' earlier accesses before that teardown.
  if (key->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  // Class cleanup runs while bytes and state are still intact; the byte buffer is then released
  // with the at-least-one size used at creation.
  key->cipher->cleanup(key);
  Mem_WipeFree(key->bytes, key->size != 0 ? key->size : 1);
  key->~CryptoKey();
  Mem_Wipe(key, sizeof *key);
  free(key);
}

CryptoResult CryptoKey_EncryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                    uint32_t size) {
  // Size 0 succeeds without calling the class; any size other than one block, such as 32 with a
  // 16-byte block, is kCryptoBuffer.
  if (size == 0) {
    return kCryptoSuccess;
  }
  if (size != key->cipher->blockSize) {
    return kCryptoBuffer;
  }
  return key->cipher->encryptBlock(key, in, out);
}

CryptoResult CryptoKey_CBCEncrypt(const CryptoKey *key, uint8_t *iv, uint32_t ivSize,
                                  const uint8_t *in, uint8_t *out, uint32_t size) {
  return CryptoKeyCBC(true, key, iv, ivSize, in, out, size);
}

CryptoResult CryptoKey_CBCDecrypt(const CryptoKey *key, uint8_t *iv, uint32_t ivSize,
                                  const uint8_t *in, uint8_t *out, uint32_t size) {
  return CryptoKeyCBC(false, key, iv, ivSize, in, out, size);
}

// ---- Padding --------------------------------------------------------------------

CryptoResult EncryptWithPadding(const CryptoKey *key, const uint8_t *iv, uint32_t ivSize,
                                const uint8_t *plain, uint32_t plainSize, uint8_t *cipherText,
                                uint32_t cipherSize) {
  if (!CryptoKeyIsSymmetric(key)) {
    Mem_Wipe(cipherText, cipherSize);
    return kCryptoInvalid;
  }
  const uint32_t b = key->cipher->blockSize;
  // A padded size that does not fit in 32 bits must not wrap to a small one
  // that the caller's buffer then seems to match.
  uint32_t padded = CryptoPaddedSize(plainSize, b);
  if (padded == 0 || cipherSize != padded) {
    Log_Info("EncryptWithPadding: cipherTextSize (%u bytes) incorrect for plainTextSize (%u "
             "bytes)\n",
             cipherSize, plainSize);
    Mem_Wipe(cipherText, cipherSize);
    return kCryptoFailed;
  }
  // Refused because the IV copy and the final padded block live in fixed stack buffers of this
  // size.
  if (b > kCryptoMaxStackBlock) {
    Mem_Wipe(cipherText, cipherSize);
    return kCryptoInvalid;
  }
  if (ivSize != b) {
    Log_Info("CryptoKey_CBCEncrypt: wrong IV size (expected %u bytes, got %u)\n", b, ivSize);
    Mem_Wipe(cipherText, cipherSize);
    return kCryptoBuffer;
  }
  // Both CBC calls below advance this copy, so the second call continues the chain of the first
  // while the caller's iv stays unchanged.
  CryptoIvCopy ivCopy;
  memcpy(ivCopy.bytes, iv, b);
  // With block 16 and 37 plain bytes: whole is 32, rest is 5 and pad is 11, so the last block is 5
  // data bytes followed by eleven bytes of 11, and cipherSize must be 48. With 32 bytes, rest is 0
  // and a full block of sixteen 16s is added.
  uint32_t whole = plainSize - plainSize % b;
  CryptoResult r = CryptoKey_CBCEncrypt(key, ivCopy.bytes, b, plain, cipherText, whole);
  if (r == kCryptoSuccess) {
    uint8_t last[kCryptoMaxStackBlock];
    // The final plain block is wiped when this scope ends.
    MemWipeGuard wipeLast(last);
    uint32_t rest = plainSize - whole;
    uint8_t pad = static_cast<uint8_t>(b - rest);
    if (rest != 0) {
      memcpy(last, plain + whole, rest);
    }
    memset(last + rest, pad, pad);
    r = CryptoKey_CBCEncrypt(key, ivCopy.bytes, b, last, cipherText + whole, b);
  }
  // A failure in either CBC call wipes the whole output, so no partial cipher text is left behind.
  if (r != kCryptoSuccess) {
    Mem_Wipe(cipherText, cipherSize);
  }
  return r;
}

CryptoResult DecryptWithPadding(const CryptoKey *key, const uint8_t *iv, uint32_t ivSize,
                                const uint8_t *cipherText, uint32_t cipherSize, uint8_t *plain,
                                uint32_t *plainSize) {
  const uint32_t capacity = *plainSize;
  // Each failure wipes only as many bytes as the caller's buffer holds, the smaller of cipherSize
  // and capacity, and reports a size of 0.
  auto fail = [&](CryptoResult r) {
    Mem_Wipe(plain, cipherSize <= capacity ? cipherSize : capacity);
    *plainSize = 0;
    return r;
  };
  if (!CryptoKeyIsSymmetric(key)) {
    return fail(kCryptoInvalid);
  }
  const uint32_t b = key->cipher->blockSize;
  // Refused separately because an empty input has no last byte to read the pad count from.
  if (cipherSize == 0) {
    Log_Info("DecryptWithPadding: null ciphertext\n");
    return fail(kCryptoBuffer);
  }
  if (cipherSize % b != 0) {
    Log_Info("DecryptWithPadding: ciphertext (%u bytes) not a multiple of block size (%u "
             "bytes)\n",
             cipherSize, b);
    return fail(kCryptoBuffer);
  }
  // Decryption writes all cipherSize bytes, pad included, into plain, so the buffer must hold
  // every one of them.
  if (capacity < cipherSize) {
    Log_Info("DecryptWithPadding: plainTextSize (%u bytes) < cipherTextSize (%u bytes)\n",
             capacity, cipherSize);
    return fail(kCryptoBuffer);
  }
  if (b > kCryptoMaxStackBlock) {
    return fail(kCryptoInvalid);
  }
  if (ivSize != b) {
    Log_Info("CryptoKey_CBCDecrypt: wrong IV size (expected %u bytes, got %u)\n", b, ivSize);
    return fail(kCryptoBuffer);
  }
  CryptoIvCopy ivCopy;
  memcpy(ivCopy.bytes, iv, b);
  CryptoResult r = CryptoKey_CBCDecrypt(key, ivCopy.bytes, b, cipherText, plain, cipherSize);
  if (r != kCryptoSuccess) {
    return fail(r);
  }
  // With block 16, a last byte of 4 requires the three bytes before it to be 4 as well, and the
  // data size becomes cipherSize minus 4; a last byte of 0 or above 16 is refused.
  uint32_t p = plain[cipherSize - 1];
  if (p < 1 || p > b) {
    Log_Info("DecryptWithPadding: bad number of pad bytes (%u)\n", p);
    return fail(kCryptoFailed);
  }
  for (uint32_t i = 2; i <= p; i++) {
    if (plain[cipherSize - i] != p) {
      Log_Info("DecryptWithPadding: padding fails to verify\n");
      return fail(kCryptoFailed);
    }
  }
  *plainSize = cipherSize - p;
  // Pad bytes beyond the reported size are zeroed.
  Mem_Wipe(plain + *plainSize, p);
  return kCryptoSuccess;
}

// ---- Encrypt with MAC --------------------------------------------------------

CryptoResult SymmetricEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHashClass *mac,
                                     const uint8_t *data, uint32_t size, uint8_t **out,
                                     uint32_t *outSize) {
  *out = nullptr;
  *outSize = 0;
  // Layout: b bytes of random IV, the padded cipher text, then m bytes of keyed hash. With a
  // 16-byte block, a 32-byte hash and 20 data bytes, padded is 32 and total is 16 + 32 + 32 = 80.
  const uint32_t b = key->cipher->blockSize;
  const uint32_t m = mac->outputSize;
  uint32_t padded = CryptoPaddedSize(size, b);
  uint64_t total = uint64_t{b} + padded + m;
  // The sum is taken in 64 bits so a large size cannot wrap below the 32-bit limit on the output
  // size.
  if (padded == 0 || total > UINT32_MAX) {
    return kCryptoBuffer;
  }
  auto *buf = static_cast<uint8_t *>(malloc(total));
  if (buf == nullptr) {
    return kCryptoMem;
  }
  // The random IV goes straight into the front of the output; EncryptWithPadding reads it from
  // there and leaves it unchanged.
  CryptoResult r = CryptoRandom_GetBytes(buf, b);
  if (r == kCryptoSuccess) {
    r = EncryptWithPadding(key, buf, b, data, size, buf + b, padded);
  }
  if (r == kCryptoSuccess) {
    // The hash fills the last m bytes, at offset b + padded, which ends exactly at total.
    r = CryptoKeyedHash_ComputeBuffer(mac, key->bytes, key->size, data, size, buf + b + padded,
                                      m);
  }
  // On failure the partly filled buffer is wiped before it is freed.
  if (r != kCryptoSuccess) {
    Mem_WipeFree(buf, total);
    return r;
  }
  *out = buf;
  *outSize = static_cast<uint32_t>(total);
  return kCryptoSuccess;
}

CryptoResult SymmetricDecryptWithMAC(const CryptoKey *key, const CryptoKeyedHashClass *mac,
                                     const uint8_t *sealed, uint32_t size, uint8_t **out,
                                     uint32_t *outSize) {
  *out = nullptr;
  *outSize = 0;
  const uint32_t b = key->cipher->blockSize;
  const uint32_t m = mac->outputSize;
  // An IV, at least one cipher block (padding always adds one) and the hash; with block 16 and
  // hash 32 the minimum is 64. Computed in 64 bits so the sum cannot overflow.
  uint64_t minimum = uint64_t{m} + 2 * uint64_t{b};
  if (size < minimum) {
    Log_Info("SymmetricDecryptWithMAC: inputSize (%u bytes) less than minimum (%u bytes)\n", size,
             static_cast<uint32_t>(minimum));
    return kCryptoFailed;
  }
  // The IV copy and the computed hash live in fixed stack buffers, so larger sizes are refused.
  if (m > kCryptoMaxMacSize || b > kCryptoMaxStackBlock) {
    return kCryptoInvalid;
  }
  // Everything between the IV and the stored hash counts as cipher text; a size of 80 with block
  // 16 and hash 32 leaves 32 cipher bytes.
  const uint32_t cipherSize = size - m - b;
  const uint8_t *storedMac = sealed + size - m;
  auto *plain = static_cast<uint8_t *>(malloc(cipherSize));
  if (plain == nullptr) {
    return kCryptoMem;
  }
  // The length of the cipher text is no secret: a size that is not whole
  // blocks fails in CBC with its own line.
  CryptoIvCopy iv;
  memcpy(iv.bytes, sealed, b);
  CryptoResult r = CryptoKey_CBCDecrypt(key, iv.bytes, b, sealed + b, plain, cipherSize);
  if (r != kCryptoSuccess) {
    Mem_WipeFree(plain, cipherSize);
    return r;
  }
  // A padding oracle must not exist: whatever the pad says, the MAC is
  // computed and compared in constant time, and a bad pad fails exactly like
  // a bad MAC.
  uint32_t pad = CryptoPadCheck(plain, cipherSize, b);
  // With a bad pad, pad is 0 and the hash runs over all cipherSize bytes, so the hash is computed
  // whatever the pad check returned.
  uint32_t dataSize = cipherSize - pad;
  uint8_t computed[kCryptoMaxMacSize];
  MemWipeGuard wipeComputed(computed);
  r = CryptoKeyedHash_ComputeBuffer(mac, key->bytes, key->size, plain, dataSize, computed, m);
  if (r != kCryptoSuccess) {
    Mem_WipeFree(plain, cipherSize);
    return r;
  }
  // The pad result and the hash comparison are combined only after both are done, and both
  // failures take the same path below.
  bool macOk = Crypto_ConstantTimeEqual(computed, storedMac, m);
  if (!macOk || pad == 0) {
    Log_Info("SymmetricDecryptWithMAC: MAC verification failed\n");
    Mem_WipeFree(plain, cipherSize);
    return kCryptoFailed;
  }
  // The buffer stays cipherSize bytes long and belongs to the caller, while outSize counts only
  // the data; the pad bytes after it are zeroed.
  Mem_Wipe(plain + dataSize, pad);
  *out = plain;
  *outSize = dataSize;
  return kCryptoSuccess;
}

CryptoResult CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHashClass *mac,
                                      const uint8_t *data, uint32_t size, uint8_t **out,
                                      uint32_t *outSize) {
  *out = nullptr;
  *outSize = 0;
  // A null key or hash class is refused before either is dereferenced.
  if (key == nullptr || mac == nullptr) {
    return kCryptoInvalid;
  }
  if (!CryptoKeyIsSymmetric(key)) {
    return kCryptoInvalid;
  }
  return SymmetricEncryptWithMAC(key, mac, data, size, out, outSize);
}

CryptoResult CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHashClass *mac,
                                      const uint8_t *sealed, uint32_t size, uint8_t **out,
                                      uint32_t *outSize) {
  *out = nullptr;
  *outSize = 0;
  // The same null and kind checks as the encrypt side, before the sealed input is read.
  if (key == nullptr || mac == nullptr) {
    return kCryptoInvalid;
  }
  if (!CryptoKeyIsSymmetric(key)) {
    return kCryptoInvalid;
  }
  return SymmetricDecryptWithMAC(key, mac, sealed, size, out, outSize);
}

// ---- Export and import ------------------------------------------------------

CryptoResult CryptoKeyExportPlain(const CryptoKey *key, char **text, uint32_t *length) {
  *text = nullptr;
  *length = 0;
  // Builds a three-entry dictionary and renders it. Failures of the plain Set calls stay recorded
  // in the dictionary and are checked once, after the base-64 entry.
  CryptoDict *dict = nullptr;
  CryptoResult r = CryptoDict_Create(&dict);
  if (r != kCryptoSuccess) {
    return r;
  }
  CryptoDict_Set(dict, "type", "key");
  CryptoDict_Set(dict, "cipher", key->cipher->name);
  r = CryptoDict_SetBase64(dict, "key", key->bytes, key->size);
  // A failure recorded by the dictionary is reported as kCryptoMem.
  if (r == kCryptoSuccess && CryptoDict_HasError(dict)) {
    r = kCryptoMem;
  }
  if (r == kCryptoSuccess) {
    r = CryptoDict_ToString(dict, false, text, length);
  }
  CryptoDict_Free(dict);
  return r;
}

CryptoResult CryptoKeyExportWrapped(const CryptoKey *key, const char *password, char **text,
                                    uint32_t *length) {
  *text = nullptr;
  *length = 0;
  char *plain = nullptr;
  uint32_t plainLength = 0;
  CryptoResult r = CryptoKeyExportPlain(key, &plain, &plainLength);
  // Without a password, or when the plain export failed, the plain result is passed through
  // unchanged.
  if (r != kCryptoSuccess || password == nullptr) {
    *text = plain;
    *length = plainLength;
    return r;
  }
  r = Crypto_PasswordWrapData(password, static_cast<uint32_t>(strlen(password)),
                              reinterpret_cast<const uint8_t *>(plain), plainLength, text,
                              length);
  // The plain text holds the key bytes in base 64; it is wiped, terminator included, before it is
  // freed.
  Mem_WipeFree(plain, plainLength + 1);
  return r;
}

CryptoResult CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                              uint32_t *length) {
  *text = nullptr;
  *length = 0;
  // A class's own exporter replaces the dictionary form entirely.
  if (key->cipher->exportKey != nullptr) {
    return key->cipher->exportKey(key, password, text, length);
  }
  return CryptoKeyExportWrapped(key, password, text, length);
}

CryptoResult CryptoKey_Import(const char *text, uint32_t length, const char *password,
                              CryptoKey **key) {
  *key = nullptr;
  CryptoDict *dict = nullptr;
  CryptoResult r = CryptoDict_FromString(text, length, &dict);
  if (r != kCryptoSuccess) {
    return r;
  }
  const char *type = CryptoDict_Get(dict, "type");
  // A wrapped text is unwrapped with the password, and its contents are imported again through
  // CryptoKey_ImportAny without a password, so a text wrapped twice cannot be opened by that inner
  // call.
  if (strcmp(type, "wrappedData") == 0) {
    if (password == nullptr) {
      Log_Info("ImportEncryptedKey: cannot import encrypted key without password\n");
      r = kCryptoPassword;
    } else {
      uint8_t *plain = nullptr;
      uint32_t plainSize = 0;
      r = Crypto_PasswordUnwrapData(password, static_cast<uint32_t>(strlen(password)), text,
                                    length, &plain, &plainSize);
      if (r == kCryptoSuccess) {
        r = CryptoKey_ImportAny(reinterpret_cast<const char *>(plain), plainSize, nullptr, key);
        Mem_WipeFree(plain, plainSize);
      }
    }
  } else if (strcmp(type, "key") == 0) {
    const CryptoCipher *cipher = nullptr;
    // The cipher name selects the class; an unknown name gives kCryptoAlgorithm before the key
    // bytes are decoded.
    r = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
    if (r == kCryptoSuccess) {
      uint8_t *bytes = nullptr;
      uint32_t size = 0;
      r = CryptoDict_GetBase64(dict, "key", &bytes, &size);
      if (r == kCryptoSuccess) {
        // The decoded bytes are copied into the new key and wiped here whether or not creation
        // succeeded.
        r = CryptoKey_Create(cipher, bytes, size, key);
        Mem_WipeFree(bytes, size);
      }
    }
  } else if (CryptoDict_IsMissing(type)) {
    Log_Info("CryptoKey_Import: not in export format\n");
    r = kCryptoAlgorithm;
  } else {
    Log_Info("CryptoKey_Import: don't know import key type '%s'\n", type);
    r = kCryptoAlgorithm;
  }
  CryptoDict_Free(dict);
  // The output is reset on any failure, including one inside the nested import.
  if (r != kCryptoSuccess) {
    *key = nullptr;
  }
  return r;
}

CryptoResult CryptoKey_ImportAny(const char *text, uint32_t length, const char *password,
                                 CryptoKey **key) {
  *key = nullptr;
  // The dictionary form is tried first; when it fails, its result code is dropped.
  if (CryptoKey_Import(text, length, password, key) == kCryptoSuccess) {
    return kCryptoSuccess;
  }
  for (const CryptoCipher *const *c = kCryptoCipherTable; *c != nullptr; c++) {
    // Each class that has an importer gets the text in table order. The first one to succeed wins,
    // and the output is reset after each miss.
    if ((*c)->importKey != nullptr && (*c)->importKey(text, length, password, key) == 0) {
      return kCryptoSuccess;
    }
    *key = nullptr;
  }
  // Every specific error, such as a wrong password from the dictionary form, ends up here as
  // kCryptoFailed.
  return kCryptoFailed;
}
