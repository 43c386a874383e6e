/*
 * Holds a secret sealed once per offered key, so that any one of those keys opens it. Creating or
 * sealing copies the secret and adds one pair locator per key-list entry. Exporting writes the
 * list of pairs as locator text; importing reads that text back into a locked safe. Unlocking
 * tries each entry's passphrase or key against every pair, then asks the context's sources by
 * type. The data field doubles as the lock flag: NULL means locked, and it is set only through
 * KeySafeSetData while the safe is still locked.
 */
#include "lib/keyLocator/keySafe.h"

#include <cstdlib>
#include <cstring>

#include "lib/crypto/cryptoKey.h"
#include "lib/public/memwipe.h"

namespace {

// Each text gets a marker and its message id in parentheses before it; KeySafe_ErrorString removes
// them with Crypto_StripMsgId, and KeySafe_MsgError keeps them.
#define KEYSAFE_MSG(id, text) "@&!*@*@(" id ")" text

// Indexed by code.
constexpr const char *kKeySafeMsgTable[] = {
    KEYSAFE_MSG("msg.keysafe.success", "The operation completed successfully"),
    KEYSAFE_MSG("msg.keysafe.mem", "Memory exhausted"),
    KEYSAFE_MSG("msg.keysafe.failed", "Cryptography failed"),
    KEYSAFE_MSG("msg.keysafe.needKey", "Required key was not supplied"),
    KEYSAFE_MSG("msg.keysafe.badFormat", "Import data format not recognized"),
    KEYSAFE_MSG("msg.keysafe.unknown", "Unknown error"),
    KEYSAFE_MSG("msg.keysafe.locked", "Operation not valid on locked key safe"),
    KEYSAFE_MSG("msg.keysafe.empty", "Key safe contains no locators"),
    KEYSAFE_MSG("msg.keysafe.io", "I/O error"),
    KEYSAFE_MSG("msg.keysafe.locator", "Key locator error"),
    KEYSAFE_MSG("msg.keysafe.param", "Bad parameter"),
};
constexpr char kKeySafeMsgOther[] = KEYSAFE_MSG("msg.keysafe.inval", "Unknown KeySafe error");

#undef KEYSAFE_MSG

// The table needs exactly one text per code from 0 through kKeySafeParam, because KeySafe_MsgError
// indexes it directly; a new code needs a new entry here.
static_assert(sizeof kKeySafeMsgTable / sizeof kKeySafeMsgTable[0] == kKeySafeParam + 1);

// The order in which a context's sources are tried.
constexpr uint32_t kKeySafeContextOrder[] = {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_SCRIPT,
                                             KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_TYPE_PHRASE};

// Wipes the characters before freeing, so a passphrase does not stay in freed memory; NULL is
// ignored.
void KeySafeFreeString(char *s) {
  if (s != nullptr) {
    Mem_WipeFree(s, strlen(s));
  }
}

// Walks the intrusive list from the sentinel's next link back to the sentinel. The comma
// expression sets entry from the current link and yields true, so only the sentinel test ends the
// loop. Entries must not be unlinked during the walk.
#define KEYLIST_FOR_EACH(entry, keys)                                                  \
  for (DblLnkLst_Links *link_ = (keys)->entries.next;                                  \
       link_ != &(keys)->entries &&                                                    \
       ((entry) = DblLnkLst_Container(link_, KeyListEntry, links), true);              \
       link_ = link_->next)

// A NULL locator counts as not a passphrase locator.
bool KeySafeIsPhrase(const KeyLocator *locator) {
  return locator != nullptr && locator->type == KEYLOCATOR_TYPE_PHRASE;
}

// The key an entry seals with: its own, or for a passphrase entry without
// one, the key derived from the passphrase and the locator's parameters --
// the same key that unlocking derives. NULL when the entry has neither.
CryptoKey *KeySafeEntryKey(const KeyListEntry *entry) {
  // An entry's own key wins over its passphrase. Both paths hand back a reference that the caller
  // must release with CryptoKey_Free.
  if (entry->key != nullptr) {
    return CryptoKey_Ref(entry->key);
  }
  if (entry->passphrase == nullptr || !KeySafeIsPhrase(entry->locator)) {
    return nullptr;
  }
  CryptoKey *key = nullptr;
  // No context is passed, so no cache or context callback is involved; the callback only answers a
  // copy of the entry's passphrase.
  if (KeyLocator_Unlock(nullptr, entry->locator, false, KeySafeCopyStringCallback,
                        entry->passphrase, &key) != kKeyLocatorSuccess) {
    return nullptr;
  }
  return key;
}

// Adds one pair per entry. The first entry with no usable key, or a failed pair, stops sealing
// with kKeySafeLocator. Pairs added before that stay in the list, and the caller frees the whole
// safe.
KeySafeResult KeySafeSealWithKeys(KeySafe *safe, const KeyList *keys) {
  const KeyListEntry *entry;
  KEYLIST_FOR_EACH(entry, keys) {
    CryptoKey *key = KeySafeEntryKey(entry);
    if (key == nullptr) {
      return kKeySafeLocator;
    }
    KeyLocator *pair = nullptr;
    // The pair seals the safe's current data under the key; the local reference is released
    // straight after.
    KeyLocatorResult r = KeyLocator_CreatePair(entry->locator, key, safe->data, safe->dataSize,
                                               &pair);
    CryptoKey_Free(key);
    if (r != kKeyLocatorSuccess) {
      return kKeySafeLocator;
    }
    // Adding at the front stores the pairs in reverse entry order: entries A, B give the list B,
    // A.
    KeyLocator_ListAddFirst(safe->locators, pair);
  }
  return kKeySafeSuccess;
}

// Takes ownership of the buffer without freeing an earlier one, so callers use it only while the
// safe is locked.
void KeySafeSetData(KeySafe *safe, uint8_t *data, uint32_t size) {
  safe->data = data;
  safe->dataSize = size;
}

// Opens a pair whose inner locator is a passphrase locator with the entry's
// passphrase: the key is derived from it and the stored parameters.
KeySafeResult KeySafeUnlockWithPassphraseKey(KeyLocatorContext *context, KeySafe *safe,
                                             const KeyLocator *pair,
                                             const KeyListEntry *entry) {
  if (entry->passphrase == nullptr) {
    return kKeySafeNeedKey;
  }
  CryptoKey *key = nullptr;
  // The key is derived from the pair's own stored inner locator, not from the entry's locator, so
  // the pair's salt and rounds are the ones used.
  if (KeyLocator_Unlock(nullptr, KeyLocator_GetPair(pair)->inner, true,
                        KeySafeCopyStringCallback, entry->passphrase,
                        &key) != kKeyLocatorSuccess) {
    return kKeySafeLocator;
  }
  uint8_t *data = nullptr;
  uint32_t size = 0;
  // With the context and the cache flag set, the key is cached under the inner locator's id only
  // if this unwrap succeeds.
  KeyLocatorResult r = KeyLocator_UnwrapPair(context, pair, key, true, &data, &size);
  CryptoKey_Free(key);
  if (r != kKeyLocatorSuccess) {
    return kKeySafeLocator;
  }
  KeySafeSetData(safe, data, size);
  return kKeySafeSuccess;
}

// Every pair whose inner locator has the type, unlocked through the context.
// A key is cached only once it has opened a pair: a mistyped password must
// not stay in the cache and fail every later attempt without asking again.
KeySafeResult KeySafeUnlockWithType(KeyLocatorContext *context, KeySafe *safe, uint32_t type) {
  for (KeyLocator *m = KeyLocator_ListFirst(safe->locators); m != nullptr;
       m = KeyLocator_ListNext(safe->locators, m)) {
    const KeyLocatorPair *pair = KeyLocator_GetPair(m);
    // Skips non-pair nodes, pairs without an inner locator, and pairs whose inner type differs.
    if (pair == nullptr || pair->inner == nullptr || pair->inner->type != type) {
      continue;
    }
    const char *id = pair->inner->indirect->id;
    // A cached key is tried first. If none is cached, the source is asked without caching; the
    // unwrap below caches the key only when it opens the pair.
    CryptoKey *key = id != nullptr ? KeyLocatorCache_Find(context, true, id) : nullptr;
    if (key == nullptr &&
        KeyLocator_Unlock(context, pair->inner, false, nullptr, nullptr, &key) !=
            kKeyLocatorSuccess) {
      // A source that cannot answer moves on to the next pair instead of failing the whole type.
      continue;
    }
    uint8_t *data = nullptr;
    uint32_t size = 0;
    KeyLocatorResult r = KeyLocator_UnwrapPair(context, m, key, true, &data, &size);
    CryptoKey_Free(key);
    if (r == kKeyLocatorSuccess) {
      KeySafeSetData(safe, data, size);
      return kKeySafeSuccess;
    }
  }
  // Reached when no pair of this type opened.
  return kKeySafeNeedKey;
}

}  // namespace

const char *KeySafe_MsgError(KeySafeResult code) {
  // KeySafeResult is unsigned, so every value above kKeySafeParam, such as 11, gets the fallback
  // text rather than reading past the table.
  return code <= kKeySafeParam ? kKeySafeMsgTable[code] : kKeySafeMsgOther;
}

const char *KeySafe_ErrorString(KeySafeResult code) {
  return Crypto_StripMsgId(KeySafe_MsgError(code));
}

KeySafeResult KeySafe_Create(const KeyList *keys, const uint8_t *data, uint32_t size,
                             KeySafe **safe) {
  *safe = nullptr;
  // calloc leaves locators and data NULL, so KeySafe_Free can take a half-built safe on the
  // failure paths below.
  auto *s = static_cast<KeySafe *>(calloc(1, sizeof(KeySafe)));
  if (s == nullptr) {
    return kKeySafeMem;
  }
  // One zero byte past the data, so a text secret can be read as a string.
  s->data = static_cast<uint8_t *>(malloc(size_t{size} + 1));
  if (s->data == nullptr || KeyLocator_CreateList(&s->locators) != kKeyLocatorSuccess) {
    KeySafe_Free(s);
    return kKeySafeMem;
  }
  // With size 0 the copy is skipped, since data may then be NULL; the buffer still holds its
  // single zero byte.
  if (size != 0) {
    memcpy(s->data, data, size);
  }
  s->data[size] = 0;
  s->dataSize = size;
  // With no key list the safe has no pairs, so an imported copy of its export would unlock only
  // with kKeySafeEmpty.
  if (keys != nullptr) {
    KeySafeResult r = KeySafeSealWithKeys(s, keys);
    if (r != kKeySafeSuccess) {
      KeySafe_Free(s);
      return r;
    }
  }
  *safe = s;
  return kKeySafeSuccess;
}

KeySafeResult KeySafe_Seal(const KeyList *keys, CryptoKey **dataKey, KeySafe **safe,
                           char **text, uint32_t *length) {
  if (safe != nullptr) *safe = nullptr;
  if (text != nullptr) *text = nullptr;
  if (length != nullptr) *length = 0;
  bool generated = false;
  // dataKey itself must not be NULL; only the key it points to may be.
  if (*dataKey == nullptr) {
    const CryptoCipher *cipher = nullptr;
    if (CryptoCipher_FromString(kCryptoDefaultCipherName, &cipher) != kCryptoSuccess ||
        CryptoKey_Generate(cipher, dataKey) != kCryptoSuccess) {
      *dataKey = nullptr;
      return kKeySafeFailed;
    }
    // Only a key made here is freed on failure; a caller's key is left to the caller.
    generated = true;
  }
  char *exported = nullptr;
  uint32_t exportedLength = 0;
  KeySafe *s = nullptr;
  KeySafeResult r = kKeySafeSuccess;
  if (CryptoKey_Export(*dataKey, nullptr, &exported, &exportedLength) != kCryptoSuccess) {
    r = kKeySafeFailed;
  }
  if (r == kKeySafeSuccess) {
    // The sealed secret is the data key's export text, not its raw bytes.
    r = KeySafe_Create(keys, reinterpret_cast<const uint8_t *>(exported), exportedLength, &s);
  }
  if (r == kKeySafeSuccess && text != nullptr) {
    uint32_t n = 0;
    // A local count stands in when the caller wants the text but not its length.
    r = KeySafe_Export(s, text, length != nullptr ? length : &n);
  }
  // The export text is wiped on both the success and the failure paths.
  Mem_WipeFree(exported, exportedLength);
  if (r != kKeySafeSuccess) {
    if (text != nullptr) {
      // Releases text that a failing step may already have produced, so the caller never gets a
      // partial result.
      free(*text);
      *text = nullptr;
    }
    if (length != nullptr) *length = 0;
    KeySafe_Free(s);
    if (generated) {
      CryptoKey_Free(*dataKey);
      *dataKey = nullptr;
    }
    return r;
  }
  // Without a safe pointer, the safe served only to produce the text and is freed here.
  if (safe != nullptr) {
    *safe = s;
  } else {
    KeySafe_Free(s);
  }
  return kKeySafeSuccess;
}

KeySafeResult KeySafe_Import(const char *text, uint32_t length, KeySafe **safe) {
  *safe = nullptr;
  auto *s = static_cast<KeySafe *>(calloc(1, sizeof(KeySafe)));
  if (s == nullptr) {
    return kKeySafeMem;
  }
  // On a parse failure the empty shell is freed directly. A new safe is always locked, because
  // calloc leaves data NULL.
  if (KeyLocatorUrl_ParseLength(text, length, &s->locators) != kKeyLocatorSuccess) {
    free(s);
    return kKeySafeLocator;
  }
  *safe = s;
  return kKeySafeSuccess;
}

KeySafeResult KeySafe_Export(const KeySafe *safe, char **text, uint32_t *length) {
  *text = nullptr;
  *length = 0;
  char *t = nullptr;
  if (KeyLocatorUrl_Serialize(safe->locators, &t) != kKeyLocatorSuccess) {
    return kKeySafeLocator;
  }
  *text = t;
  *length = static_cast<uint32_t>(strlen(t));
  return kKeySafeSuccess;
}

KeySafeResult KeySafe_Unlock(KeyLocatorContext *context, KeySafe *safe, const KeyList *keys) {
  // An unlocked safe returns at once, which is what lets the helpers below call KeySafeSetData
  // without freeing earlier data.
  if (safe->data != nullptr) {
    return kKeySafeSuccess;
  }
  // An empty safe reports kKeySafeEmpty before any key or source is tried.
  if (KeyLocator_ListFirst(safe->locators) == nullptr) {
    return kKeySafeEmpty;
  }
  if (keys != nullptr) {
    const KeyListEntry *entry;
    // Entries form the outer loop, so the first entry is tried against every pair before the
    // second entry is tried at all.
    KEYLIST_FOR_EACH(entry, keys) {
      for (KeyLocator *m = KeyLocator_ListFirst(safe->locators); m != nullptr;
           m = KeyLocator_ListNext(safe->locators, m)) {
        const KeyLocatorPair *pair = KeyLocator_GetPair(m);
        if (pair == nullptr) {
          continue;
        }
        // The passphrase path needs both the pair's inner locator and the entry's locator to be
        // passphrase locators. A wrong passphrase falls through to the entry's key below.
        if (KeySafeIsPhrase(pair->inner) && KeySafeIsPhrase(entry->locator) &&
            KeySafeUnlockWithPassphraseKey(context, safe, m, entry) == kKeySafeSuccess) {
          return kKeySafeSuccess;
        }
        // A passphrase entry may bring its key instead of (or beside) the
        // passphrase; sealing used that key, so it opens what it sealed.
        // An entry without a key (a passphrase for some other pair) has
        // nothing more to offer here.
        if (entry->key == nullptr) {
          continue;
        }
        uint8_t *data = nullptr;
        uint32_t size = 0;
        if (KeyLocator_UnwrapPair(context, m, entry->key, true, &data, &size) ==
            kKeyLocatorSuccess) {
          KeySafeSetData(safe, data, size);
          return kKeySafeSuccess;
        }
      }
    }
  }
  // Sources are asked only after every listed key has failed, and only with a context, type by
  // type in kKeySafeContextOrder.
  if (context != nullptr) {
    for (uint32_t type : kKeySafeContextOrder) {
      if (KeySafeUnlockWithType(context, safe, type) == kKeySafeSuccess) {
        return kKeySafeSuccess;
      }
    }
  }
  return kKeySafeNeedKey;
}

KeySafeResult KeySafe_GetData(const KeySafe *safe, const uint8_t **data, uint32_t *size) {
  // Both outputs are cleared when the safe is locked, so callers never see stale values.
  if (safe->data == nullptr) {
    *data = nullptr;
    *size = 0;
    return kKeySafeLocked;
  }
  *data = safe->data;
  *size = safe->dataSize;
  return kKeySafeSuccess;
}

void KeySafe_ClearData(KeySafe *safe) {
  // After this, KeySafe_Unlock works through the pairs again instead of returning at once.
  Mem_WipeFree(safe->data, safe->dataSize);
  safe->data = nullptr;
  safe->dataSize = 0;
}

void KeySafe_Free(KeySafe *safe) {
  if (safe == nullptr) {
    return;
  }
  // The locators are freed before the data is wiped and freed.
  KeyLocator_Free(safe->locators);
  KeySafe_ClearData(safe);
  free(safe);
}

KeySafeResult KeyList_Create(KeyList **keys) {
  auto *k = static_cast<KeyList *>(calloc(1, sizeof(KeyList)));
  *keys = k;
  if (k == nullptr) {
    return kKeySafeMem;
  }
  DblLnkLst_Init(&k->entries);
  return kKeySafeSuccess;
}

KeySafeResult KeyList_Add(KeyList *keys, const KeyLocator *locator, CryptoKey *key,
                          const char *passphrase) {
  auto *e = static_cast<KeyListEntry *>(calloc(1, sizeof(KeyListEntry)));
  if (e == nullptr) {
    return kKeySafeMem;
  }
  DblLnkLst_Init(&e->links);
  // Each failure path releases exactly what was built so far, and the list is left untouched.
  if (KeyLocator_Clone(locator, &e->locator) != kKeyLocatorSuccess) {
    free(e);
    return kKeySafeMem;
  }
  if (passphrase != nullptr) {
    e->passphrase = strdup(passphrase);
    if (e->passphrase == nullptr) {
      KeyLocator_Free(e->locator);
      free(e);
      return kKeySafeMem;
    }
  }
  e->key = key != nullptr ? CryptoKey_Ref(key) : nullptr;
  // Entries go to the back, so KeySafe_Unlock tries them in the order they were added.
  DblLnkLst_LinkLast(&keys->entries, &e->links);
  // The count is kept only for KeyList_IsEmpty; iteration uses the links.
  keys->count++;
  return kKeySafeSuccess;
}

bool KeyList_IsEmpty(const KeyList *keys) { return keys->count == 0; }

void KeyList_Free(KeyList *keys) {
  if (keys == nullptr) {
    return;
  }
  // Pops the head entry until the sentinel links to itself; each passphrase is wiped before it is
  // freed.
  while (DblLnkLst_IsLinked(&keys->entries)) {
    DblLnkLst_Links *link = keys->entries.next;
    DblLnkLst_Unlink(link);
    auto *e = DblLnkLst_Container(link, KeyListEntry, links);
    KeyLocator_Free(e->locator);
    CryptoKey_Free(e->key);
    KeySafeFreeString(e->passphrase);
    free(e);
  }
  free(keys);
}

// The context and indirect locator are ignored. The length reported excludes the terminator, and
// NULL data declines the request.
bool KeySafeCopyStringCallback(KeyLocatorContext *, void *data, const KeyLocatorIndirect *,
                               char **text, uint32_t *length) {
  *text = nullptr;
  *length = 0;
  if (data == nullptr) {
    return false;
  }
  char *copy = strdup(static_cast<const char *>(data));
  if (copy == nullptr) {
    return false;
  }
  *text = copy;
  *length = static_cast<uint32_t>(strlen(copy));
  return true;
}
