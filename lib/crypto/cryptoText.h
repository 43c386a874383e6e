// A growable text for the cryptography layer's writers (crypto dictionaries,
// key-locator strings). What they write may hold key bytes or passwords, so
// every buffer it leaves behind -- when it grows and when it dies -- is wiped
// first, and a failed allocation is a result, not a stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/public/memwipe.h"

class CryptoText {
 public:
  CryptoText() = default;
  ~CryptoText() { Mem_WipeFree(data_, capacity_); }
  CryptoText(const CryptoText &) = delete;
  CryptoText &operator=(const CryptoText &) = delete;

  // False when the text could not grow; the text is then unchanged.
  bool Append(const void *bytes, size_t size) {
    if (size == 0) {
      return true;
    }
    if (!Reserve(size)) {
      return false;
    }
    memcpy(data_ + length_, bytes, size);
    length_ += size;
    data_[length_] = '\0';
    return true;
  }
  bool Append(const char *s) { return Append(s, strlen(s)); }
  bool Append(char c) { return Append(&c, 1); }

  size_t Length() const { return length_; }
  const char *Data() const { return data_ != nullptr ? data_ : ""; }

  // Hands the terminated text to the caller (malloc; the caller frees) and
  // leaves this one empty. False, nullptr and 0 when it can't be made or is
  // longer than a 32-bit length can say.
  bool Detach(char **text, uint32_t *length) {
    *text = nullptr;
    *length = 0;
    if (length_ > UINT32_MAX - 1 || !Reserve(0)) {
      return false;
    }
    *text = data_;
    *length = static_cast<uint32_t>(length_);
    data_ = nullptr;
    length_ = capacity_ = 0;
    return true;
  }

 private:
  // Room for extra more bytes and the terminator.
  bool Reserve(size_t extra) {
    if (extra > SIZE_MAX / 2 - length_ - 1) {
      return false;
    }
    size_t needed = length_ + extra + 1;
    if (needed <= capacity_) {
      return true;
    }
    size_t capacity = capacity_ < 64 ? 64 : capacity_;
    while (capacity < needed) {
      capacity *= 2;
    }
    auto *grown = static_cast<char *>(malloc(capacity));
    if (grown == nullptr) {
      return false;
    }
    // realloc would leave the old copy behind unwiped.
    if (data_ != nullptr) {
      memcpy(grown, data_, length_ + 1);
    } else {
      grown[0] = '\0';
    }
    Mem_WipeFree(data_, capacity_);
    data_ = grown;
    capacity_ = capacity;
    return true;
  }

  char *data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};
