// Owners and stand-in password callbacks for the key-locator and key-safe
// tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/test/cryptoTestHolders.h"
#include "lib/keyLocator/keyLocator.h"
#include "lib/keyLocator/keySafe.h"

namespace rvxtest {

class LocatorHolder {
 public:
  LocatorHolder() = default;
  explicit LocatorHolder(KeyLocator *node) : node(node) {}
  ~LocatorHolder() { KeyLocator_Free(node); }
  LocatorHolder(const LocatorHolder &) = delete;
  LocatorHolder &operator=(const LocatorHolder &) = delete;
  KeyLocator *operator->() const { return node; }
  KeyLocator *get() const { return node; }

  KeyLocator *node = nullptr;
};

class SafeHolder {
 public:
  SafeHolder() = default;
  ~SafeHolder() { KeySafe_Free(safe); }
  SafeHolder(const SafeHolder &) = delete;
  SafeHolder &operator=(const SafeHolder &) = delete;
  KeySafe *get() const { return safe; }

  KeySafe *safe = nullptr;
};

// An empty key list.
class ListHolder {
 public:
  ListHolder() { EXPECT_EQ(KeyList_Create(&keys), 0u); }
  ~ListHolder() { KeyList_Free(keys); }
  ListHolder(const ListHolder &) = delete;
  ListHolder &operator=(const ListHolder &) = delete;
  KeyList *get() const { return keys; }

  KeyList *keys = nullptr;
};

// A key-locator context with a cache, torn down at the end.
class ContextHolder {
 public:
  explicit ContextHolder(KeyLocatorPasswordCallback callback = nullptr, void *data = nullptr,
                         bool cache = true) {
    EXPECT_TRUE(KeyLocatorContext_Init(&context_, callback, data, cache));
  }
  ~ContextHolder() { KeyLocatorContext_Destroy(&context_); }
  ContextHolder(const ContextHolder &) = delete;
  ContextHolder &operator=(const ContextHolder &) = delete;
  KeyLocatorContext *get() { return &context_; }

 private:
  KeyLocatorContext context_;
};

// A scripted password callback: answers its texts in turn, then declines;
// counts the calls.
struct Answers {
  std::vector<std::string> texts;
  bool countTerminator = false;  // report a length that includes the NUL
  int calls = 0;

  static bool Callback(KeyLocatorContext *, void *data, const KeyLocatorIndirect *, char **text,
                       uint32_t *length) {
    auto *self = static_cast<Answers *>(data);
    size_t i = static_cast<size_t>(self->calls++);
    if (i >= self->texts.size()) {
      return false;
    }
    *text = strdup(self->texts[i].c_str());
    *length = static_cast<uint32_t>(self->texts[i].size() + (self->countTerminator ? 1 : 0));
    return true;
  }
  // Answers the first text for ever.
  static bool Forever(KeyLocatorContext *, void *data, const KeyLocatorIndirect *, char **text,
                      uint32_t *length) {
    auto *self = static_cast<Answers *>(data);
    self->calls++;
    *text = strdup(self->texts[0].c_str());
    *length = static_cast<uint32_t>(self->texts[0].size());
    return true;
  }
};

// An indirect locator of the type with its id.
inline KeyLocator *MakeIndirect(uint32_t type, const char *id) {
  KeyLocator *n = nullptr;
  EXPECT_EQ(KeyLocator_Alloc(type, &n), 0u);
  n->indirect->id = strdup(id);
  return n;
}

// A passphrase locator for PBKDF2-HMAC-SHA-1 and AES-128 with the rounds
// and the salt (base-64 in the crypto dictionary's escaping) given.
inline KeyLocator *MakePhrase(const char *id, const char *rounds = "1000",
                              const char *salt = "AQIDBAUGBwg%3d") {
  KeyLocator *n = MakeIndirect(KEYLOCATOR_TYPE_PHRASE, id);
  std::string params = std::string("pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=") +
                       rounds + ":salt=" + salt;
  n->indirect->phrase.params = strdup(params.c_str());
  n->indirect->phrase.paramsLength = static_cast<uint32_t>(params.size());
  return n;
}

}  // namespace rvxtest
