// Keys and ciphers of the cryptography layer: the result texts, the table of
// cipher classes, the shared CryptoKey, CBC with a caller-held IV, padding,
// and "encrypt with MAC" -- the one sealed-data format that key safes, key
// locators, password wrapping and encrypted descriptors all rest on -- plus
// the text form in which keys are exported and imported.
//
// Every operation that hands back a buffer or text allocates it with malloc
// (texts terminated, lengths without the terminator); on failure every
// output pointer is nullptr and every output size 0. Allocation failure is
// kCryptoMem, never a stop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoTypes.h"

// The cipher of new keys when a caller names none: key sealing without a data
// key, password wrapping, and the disk library's default cipher option.
inline constexpr char kCryptoDefaultCipherName[] = "AES-128";

// ---- Result texts ------------------------------------------------------------

// The text of a result with its message identifier; codes above
// kCryptoNoCrypto give the "Unknown cryptographic error" text.
const char *Crypto_MsgError(CryptoResult code);
// The same text without the identifier.
const char *Crypto_ErrorString(CryptoResult code);
// The part of a message text after its identifier (the text after the ')'
// that closes it); a text without identifier as it is.
const char *Crypto_StripMsgId(const char *text);

// ---- Cipher classes ------------------------------------------------------------

// The classes in table order (AES-128, AES-192, AES-256), ended by nullptr.
extern const CryptoCipher *const kCryptoCipherTable[];

// The class whose name equals name exactly (case-sensitive): 0 and the class;
// kCryptoAlgorithm and nullptr when none does.
CryptoResult CryptoCipher_FromString(const char *name, const CryptoCipher **cipher);

// Overwrites size bytes with zeros (a store the compiler can't drop).
void Crypto_Wipe(void *buffer, size_t size);

// ---- Keys -------------------------------------------------------------------------

// CryptoKey_Create is declared with the key record (cryptoTypes.h).

// A fresh random key of the class. Logs
// "CryptoKey_Generate: generation of %s key failed" when the class can't make
// the bytes.
CryptoResult CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key);
// One more reference; returns key.
CryptoKey *CryptoKey_Ref(CryptoKey *key);
// Drops one reference (nullptr is ignored); the last one wipes and frees the
// key.
void CryptoKey_Free(CryptoKey *key);

// One block (size 0 does nothing; any other size than the block size is
// kCryptoBuffer). in and out may be the same buffer.
CryptoResult CryptoKey_EncryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                    uint32_t size);

// CBC over whole blocks. iv (ivSize must be the block size) ends holding the
// last cipher block, so consecutive calls continue one stream. in and out may
// be the same buffer. On a size error out (size bytes) is wiped.
CryptoResult CryptoKey_CBCEncrypt(const CryptoKey *key, uint8_t *iv, uint32_t ivSize,
                                  const uint8_t *in, uint8_t *out, uint32_t size);
CryptoResult CryptoKey_CBCDecrypt(const CryptoKey *key, uint8_t *iv, uint32_t ivSize,
                                  const uint8_t *in, uint8_t *out, uint32_t size);

// Padded CBC: cipherSize must be the block size times
// (plainSize + blockSize) / blockSize. The caller's IV is not changed.
CryptoResult EncryptWithPadding(const CryptoKey *key, const uint8_t *iv, uint32_t ivSize,
                                const uint8_t *plain, uint32_t plainSize, uint8_t *cipherText,
                                uint32_t cipherSize);
// Padded CBC decryption into plain (capacity *plainSize, at least
// cipherSize); *plainSize becomes the data's size. On failure plain is wiped.
CryptoResult DecryptWithPadding(const CryptoKey *key, const uint8_t *iv, uint32_t ivSize,
                                const uint8_t *cipherText, uint32_t cipherSize, uint8_t *plain,
                                uint32_t *plainSize);

// The sealed form: random IV, padded CBC cipher text, then the keyed hash of
// the plain data keyed with the key's own bytes.
CryptoResult CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHashClass *mac,
                                      const uint8_t *data, uint32_t size, uint8_t **out,
                                      uint32_t *outSize);
// Opens the sealed form. A wrong key, a bad pad and a bad MAC all answer
// kCryptoFailed with the same log line, after the same work.
CryptoResult CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHashClass *mac,
                                      const uint8_t *sealed, uint32_t size, uint8_t **out,
                                      uint32_t *outSize);
// The symmetric forms behind the two above.
CryptoResult SymmetricEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHashClass *mac,
                                     const uint8_t *data, uint32_t size, uint8_t **out,
                                     uint32_t *outSize);
CryptoResult SymmetricDecryptWithMAC(const CryptoKey *key, const CryptoKeyedHashClass *mac,
                                     const uint8_t *sealed, uint32_t size, uint8_t **out,
                                     uint32_t *outSize);

// ---- Export and import ------------------------------------------------------

// The class's own export form when it has one, else CryptoKeyExportWrapped.
CryptoResult CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                              uint32_t *length);
// Without password the plain export; with one, the plain export wrapped
// under it (Crypto_PasswordWrapData).
CryptoResult CryptoKeyExportWrapped(const CryptoKey *key, const char *password, char **text,
                                    uint32_t *length);
// "type=key:cipher=<class name>:key=<base-64 of the bytes>".
CryptoResult CryptoKeyExportPlain(const CryptoKey *key, char **text, uint32_t *length);

// Reads an export text; a wrapped one needs the password it was wrapped with
// (kCryptoPassword without one, kCryptoBadPass for a wrong one).
CryptoResult CryptoKey_Import(const char *text, uint32_t length, const char *password,
                              CryptoKey **key);
// CryptoKey_Import, then each class's own import form; kCryptoFailed when
// none reads the text.
CryptoResult CryptoKey_ImportAny(const char *text, uint32_t length, const char *password,
                                 CryptoKey **key);
