// Key safes: a secret (a data key's export text, or a disk's list of data
// keys) sealed once per key, so that any one of several keys opens it. Each
// sealing is a pair locator whose inner locator says which key opens it; the
// safe's text form is the key-locator string of the list of those pairs.
// The caller brings the keys as a KeyList.
#pragma once

#include <cstdint>

#include "lib/crypto/cryptoTypes.h"
#include "lib/keyLocator/keyLocator.h"
#include "lib/misc/dblLnkLst.h"

using KeySafeResult = uint32_t;
enum : KeySafeResult {
  kKeySafeSuccess = 0,    // msg.keysafe.success
  kKeySafeMem = 1,        // msg.keysafe.mem
  kKeySafeFailed = 2,     // msg.keysafe.failed
  kKeySafeNeedKey = 3,    // msg.keysafe.needKey
  kKeySafeBadFormat = 4,  // msg.keysafe.badFormat
  kKeySafeUnknown = 5,    // msg.keysafe.unknown
  kKeySafeLocked = 6,     // msg.keysafe.locked
  kKeySafeEmpty = 7,      // msg.keysafe.empty
  kKeySafeIo = 8,         // msg.keysafe.io
  kKeySafeLocator = 9,    // msg.keysafe.locator
  kKeySafeParam = 10,     // msg.keysafe.param
};

struct KeySafe {
  KeyLocator *locators;  // a "list" of "pair" locators
  uint8_t *data;         // the secret while unlocked, NULL while locked (wiped when freed)
  uint32_t dataSize;
};

// One key the caller offers. The list owns the locator, the key reference
// and the passphrase.
struct KeyListEntry {
  DblLnkLst_Links links;
  KeyLocator *locator;  // which key this is
  CryptoKey *key;       // the key itself, or NULL
  char *passphrase;     // for a passphrase locator, else NULL
};

struct KeyList {
  uint32_t count;
  DblLnkLst_Links entries;
};

// The text of a result with / without its message identifier.
const char *KeySafe_MsgError(KeySafeResult code);
const char *KeySafe_ErrorString(KeySafeResult code);

// A new unlocked safe holding a copy of the data, sealed once per entry of
// the key list (NULL: none).
KeySafeResult KeySafe_Create(const KeyList *keys, const uint8_t *data, uint32_t size,
                             KeySafe **safe);
// Seals a data key: when *dataKey is NULL a new AES-128 key is made and
// handed back through it. safe and text may be NULL when not wanted.
KeySafeResult KeySafe_Seal(const KeyList *keys, CryptoKey **dataKey, KeySafe **safe,
                           char **text, uint32_t *length);
// A new locked safe from its text form.
KeySafeResult KeySafe_Import(const char *text, uint32_t length, KeySafe **safe);
KeySafeResult KeySafe_Export(const KeySafe *safe, char **text, uint32_t *length);
// Makes the safe's data available, with the keys of the list or through the
// context's callback.
KeySafeResult KeySafe_Unlock(KeyLocatorContext *context, KeySafe *safe, const KeyList *keys);
// The unlocked data (still the safe's); kKeySafeLocked while locked.
KeySafeResult KeySafe_GetData(const KeySafe *safe, const uint8_t **data, uint32_t *size);
// Wipes and frees the data; the safe is locked again.
void KeySafe_ClearData(KeySafe *safe);
void KeySafe_Free(KeySafe *safe);

// How a caller fills a key list. Add copies what it is given: a clone of
// the locator, a new reference to the key (may be NULL), a copy of the
// passphrase (may be NULL).
KeySafeResult KeyList_Create(KeyList **keys);
KeySafeResult KeyList_Add(KeyList *keys, const KeyLocator *locator, CryptoKey *key,
                          const char *passphrase);
bool KeyList_IsEmpty(const KeyList *keys);
// Frees every entry and the list; NULL is ignored.
void KeyList_Free(KeyList *keys);

// A password callback that answers a copy of its data (a passphrase).
bool KeySafeCopyStringCallback(KeyLocatorContext *context, void *data,
                               const KeyLocatorIndirect *indirect, char **text,
                               uint32_t *length);
