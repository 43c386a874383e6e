// Key locators: where a key comes from. A small tree -- a leaf holds a key
// (or nothing), an indirect locator names a source that yields a key at
// unlock time (a passphrase, or a text the caller's callback turns into
// another locator), a list groups locators, a pair holds data sealed under
// the key its inner locator finds. Key safes are lists of pairs.
//
// The text form ("ravlen:key/<type>/<fields>") is what descriptors and
// dictionary files store; unlocking resolves a locator to a CryptoKey, with
// an optional context that supplies a password callback and caches unlocked
// keys by name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoTypes.h"
#include "lib/misc/dblLnkLst.h"
#include "lib/misc/syncMutex.h"

using KeyLocatorResult = uint32_t;
enum : KeyLocatorResult {
  kKeyLocatorSuccess = 0,
  kKeyLocatorMem = 1,         // allocation failure, or a leaf without key
  kKeyLocatorDeclined = 2,    // the password callback declined, or a member could not be added
  kKeyLocatorNoCache = 3,     // the context has no cache
  kKeyLocatorCached = 4,      // the name is already cached
  kKeyLocatorWrongType = 6,   // the locator has the wrong type for the operation
  kKeyLocatorMalformed = 7,   // the text is malformed
  kKeyLocatorCrypto = 10,     // a cryptographic step failed
  kKeyLocatorNoCallback = 12, // no password callback
};

enum KeyLocatorType : uint32_t {
  KEYLOCATOR_TYPE_NULL = 1,    // "null"
  KEYLOCATOR_TYPE_RAWKEY = 2,  // "rawkey"
  KEYLOCATOR_TYPE_PHRASE = 3,  // "phrase"
  KEYLOCATOR_TYPE_LDAP = 4,    // "ldap"
  KEYLOCATOR_TYPE_SCRIPT = 5,  // "script"
  KEYLOCATOR_TYPE_ROLE = 6,    // "role"
  KEYLOCATOR_TYPE_LIST = 7,    // "list"
  KEYLOCATOR_TYPE_PAIR = 8,    // "pair"
};

// Classes of KeyLocatorLL_Class.
enum : uint32_t {
  KEYLOCATOR_CLASS_LEAF = 1,
  KEYLOCATOR_CLASS_INDIRECT = 2,
  KEYLOCATOR_CLASS_COMPOSITE = 3,
};

enum KeyLocatorRole : uint32_t {
  KEYLOCATOR_ROLE_OBFUSCATION = 0,     // "obfuscation"
  KEYLOCATOR_ROLE_ADMIN_IDENT = 1,     // "adminIdent"
  KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,  // "adminRecovery"
};

// The parameters of an indirect locator. The library interprets only the
// phrase parameters; the others are kept, copied, written and handed to the
// caller's callback as they are.
struct KeyLocatorPhrase {
  char *params;           // crypto dictionary: pass2key, cipher, rounds, salt
  uint32_t paramsLength;  // without terminator
};

struct KeyLocatorLdap {
  char *textA;  // may be NULL
  char *textB;  // may be NULL
  int32_t number;
  uint8_t flag;
  char *textC;
};

struct KeyLocatorScript {
  char *text;
  uint8_t *data;        // may be NULL
  uint32_t dataLength;  // on reading, the text's length plus its terminator
};

struct KeyLocatorIndirect {
  uint32_t type;  // the node's type again
  char *id;       // the name an unlocked key is cached under
  union {
    KeyLocatorPhrase phrase;
    KeyLocatorLdap ldap;
    KeyLocatorScript script;
    uint32_t role;
  };
};

struct KeyLocator;

struct KeyLocatorPair {
  KeyLocator *inner;  // owned
  const CryptoKeyedHashClass *mac;
  uint8_t *data;  // CryptoKey_EncryptWithMAC output
  uint32_t dataSize;
};

struct KeyLocator {
  DblLnkLst_Links links;  // membership of a list
  uint32_t type;
  CryptoKey *key;                // rawkey: one reference, or NULL
  KeyLocatorIndirect *indirect;  // phrase, ldap, script, role
  DblLnkLst_Links list;          // list: members in order
  KeyLocatorPair *pair;          // pair
};

struct KeyLocatorContext;

// Produces a text for an indirect locator: for a phrase the password, for
// the other kinds a terminated key-locator string. TRUE with a malloc'ed
// text (the locator code wipes and frees it) and its length without the
// terminator; FALSE to decline.
using KeyLocatorPasswordCallback = bool (*)(KeyLocatorContext *context, void *data,
                                            const KeyLocatorIndirect *indirect, char **text,
                                            uint32_t *length);

struct KeyLocatorCacheEntry {
  DblLnkLst_Links links;
  char *name;      // owned copy
  CryptoKey *key;  // one reference
};

// Owned by the caller. The cache and the held flag are guarded by the mutex.
struct KeyLocatorContext {
  SyncMutex mutex;
  std::atomic<bool> held;
  KeyLocatorPasswordCallback callback;
  void *callbackData;
  uint8_t cacheEnabled;
  uint32_t cacheCount;
  DblLnkLst_Links cache;  // newest first
};

// Most keys a context caches; the oldest added goes first.
inline constexpr uint32_t kKeyLocatorCacheMax = 50;
// Deepest nesting of lists and pairs a locator text may have.
inline constexpr uint32_t kKeyLocatorMaxDepth = 16;
// Most indirections one unlock follows (a callback may answer with another
// indirect locator).
inline constexpr uint32_t kKeyLocatorMaxIndirections = 16;

// ---- Raw-key password ---------------------------------------------------------

// The password with which the key of every "rawkey" node is wrapped in the
// text form. A setting of the library: texts written with one value can be
// read only with the same value.
inline constexpr char kKeyLocatorRawKeyPasswordSetting[] = "keyLocator.rawKeyPassword";
inline constexpr char kKeyLocatorRawKeyPasswordDefault[] =
    "{E25D3A61-C8B4-4F2E-9A06-3D71E5B2C80A}";
// The current value (a new copy; the caller wipes and frees it), NULL when
// it can't be copied.
char *KeyLocator_GetRawKeyPassword();

// ---- Tree -------------------------------------------------------------------------

// 1 for leaves, 2 for indirect types, 3 for list and pair; any other type is
// a fatal stop.
uint32_t KeyLocatorLL_Class(uint32_t type);
bool KeyLocatorLL_IsIndirect(uint32_t type);

KeyLocatorResult KeyLocator_Alloc(uint32_t type, KeyLocator **node);
// Frees the node and everything it owns; NULL is ignored.
void KeyLocator_Free(KeyLocator *node);
// Deep copy; keys are shared by reference.
KeyLocatorResult KeyLocator_Clone(const KeyLocator *node, KeyLocator **copy);
// A "rawkey" node holding a new reference to key.
KeyLocatorResult KeyLocator_CreateKey(CryptoKey *key, KeyLocator **node);
KeyLocatorResult KeyLocator_CreateList(KeyLocator **node);
// A "pair" node: a clone of inner, MAC "HMAC-SHA-1", the data sealed under
// key. kKeyLocatorCrypto when it can't be sealed (or key is NULL).
KeyLocatorResult KeyLocator_CreatePair(const KeyLocator *inner, const CryptoKey *key,
                                       const uint8_t *data, uint32_t size, KeyLocator **node);
// "rawkey": a new reference to its key (1 when it has none); 6 otherwise.
KeyLocatorResult KeyLocator_GetKey(const KeyLocator *node, CryptoKey **key);
KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *node);
bool KeyLocator_ListIsEmpty(const KeyLocator *node);
KeyLocator *KeyLocator_ListFirst(const KeyLocator *list);
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member);
// The list takes ownership of member; FALSE (nothing done) when list is not
// a list.
bool KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *member);
bool KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *member);

// ---- Text form ----------------------------------------------------------------------

// The locator string (malloc, terminated).
KeyLocatorResult KeyLocatorUrl_Serialize(const KeyLocator *node, char **text);
// The tree of a locator string: 7 on a malformed text or another scheme,
// the failing step's code otherwise.
KeyLocatorResult KeyLocatorUrl_Parse(const char *text, KeyLocator **node);
// As KeyLocatorUrl_Parse over length bytes (which need no terminator).
KeyLocatorResult KeyLocatorUrl_ParseLength(const char *text, size_t length, KeyLocator **node);

// The type of a name (any case), 0 when none.
uint32_t KeyLocator_TypeFromName(const char *name, size_t length);
// The role of a name (any case); FALSE when none.
bool KeyLocator_RoleFromName(const char *name, uint32_t *role);

// Every byte that is not an ASCII letter or digit becomes '%' and two
// lower-case hex digits. Returns the escaped size; writes only with out.
size_t KeyLocator_Escape(const uint8_t *in, size_t size, char *out);
// Decodes '%' and two hex digits (either case) into out (room for size
// bytes); FALSE when a '%' lacks its two digits. *outSize gets the length.
bool KeyLocator_Unescape(const char *in, size_t size, uint8_t *out, size_t *outSize);

// ---- Unlocking --------------------------------------------------------------------

// Sets up a context (cache empty); FALSE when its mutex can't be made.
bool KeyLocatorContext_Init(KeyLocatorContext *context, KeyLocatorPasswordCallback callback,
                            void *callbackData, bool cacheEnabled);
// Drops every cached key and the mutex.
void KeyLocatorContext_Destroy(KeyLocatorContext *context);
// Takes the mutex and sets the held flag / clears it and releases. Lock
// answers FALSE when the mutex could not be taken.
bool KeyLocatorContext_Lock(KeyLocatorContext *context);
void KeyLocatorContext_Unlock(KeyLocatorContext *context);

// The cached key of that name (any case) as a new reference the caller
// frees -- taken under the lock, so an eviction racing with the look-up
// can't free it first. NULL when absent or when the cache is disabled.
CryptoKey *KeyLocatorCache_Find(KeyLocatorContext *context, bool lock, const char *name);
// 3 disabled, 4 already there, 1 on allocation failure. The 51st name
// evicts the first one added.
KeyLocatorResult KeyLocatorCache_Add(KeyLocatorContext *context, bool lock, const char *name,
                                     CryptoKey *key);

// Resolves locator to a key (a new reference the caller frees).
KeyLocatorResult KeyLocator_Unlock(KeyLocatorContext *context, const KeyLocator *locator,
                                   bool useCache, KeyLocatorPasswordCallback callback,
                                   void *callbackData, CryptoKey **key);
// One indirection step: the locator the source yields.
KeyLocatorResult KeyLocator_UnlockIndirect(KeyLocatorContext *context,
                                           const KeyLocator *locator,
                                           KeyLocatorPasswordCallback callback,
                                           void *callbackData, KeyLocator **out);
KeyLocatorResult KeyLocator_UnlockPassphrase(KeyLocatorContext *context,
                                             const KeyLocator *locator,
                                             KeyLocatorPasswordCallback callback,
                                             void *callbackData, KeyLocator **out);
KeyLocatorResult KeyLocator_UnlockOther(KeyLocatorContext *context, const KeyLocator *locator,
                                        KeyLocatorPasswordCallback callback, void *callbackData,
                                        KeyLocator **out);
// Opens a pair's data with key (malloc; the caller wipes and frees). With a
// context and cache set, and an indirect inner locator, the key is cached
// under the inner locator's id.
KeyLocatorResult KeyLocator_UnwrapPair(KeyLocatorContext *context, const KeyLocator *pair,
                                       CryptoKey *key, bool cache, uint8_t **data,
                                       uint32_t *size);
