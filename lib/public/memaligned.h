// Page-aligned buffers: what the disk formats hand to the I/O managers, so
// the unbuffered managers can transfer them without a bounce copy.
//
// Allocation failure is a fatal stop, like every allocation of the disk
// library's data path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/log/log.h"

inline constexpr size_t kMemAlignedAlignment = 4096;

// size bytes aligned to 4096 (at least one byte is allocated); free with
// Aligned_Free. Fatal "MEM_ALLOC" stop when memory is short.
inline void *Aligned_Malloc(size_t size) {
  void *p = nullptr;
  if (posix_memalign(&p, kMemAlignedAlignment, size == 0 ? 1 : size) != 0 || p == nullptr) {
    RVX_PANIC_MEM_SHORT("lib/public/memaligned");
  }
  return p;
}

// The same, zero-filled.
inline void *Aligned_Calloc(size_t size) {
  void *p = Aligned_Malloc(size);
  std::memset(p, 0, size);
  return p;
}

inline void Aligned_Free(void *p) { std::free(p); }

// Owner of one aligned buffer.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t size, bool zero = true)
      : data_(static_cast<uint8_t *>(zero ? Aligned_Calloc(size) : Aligned_Malloc(size))),
        size_(size) {}
  AlignedBuffer(AlignedBuffer &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AlignedBuffer &operator=(AlignedBuffer &&other) noexcept {
    if (this != &other) {
      Aligned_Free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  AlignedBuffer(const AlignedBuffer &) = delete;
  AlignedBuffer &operator=(const AlignedBuffer &) = delete;
  ~AlignedBuffer() { Aligned_Free(data_); }

  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }
  // Gives up ownership; the caller frees with Aligned_Free.
  uint8_t *release() {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};
