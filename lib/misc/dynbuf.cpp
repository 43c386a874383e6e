#include "lib/misc/dynbuf.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr uint64_t kDynBufFirstAllocation = 1024;
constexpr uint64_t kDynBufMaxSize = std::numeric_limits<uint32_t>::max();

}  // namespace

// The growth rule: 1024 bytes first, then twice the current allocation, or
// what is needed when that is more. Sizes are 32-bit: doubling stops at the
// largest 32-bit size, and a minimum beyond it can't be met (0).
uint32_t DynBufGrowthSize(uint32_t allocated, size_t minimum) {
  if (minimum > kDynBufMaxSize) {
    return 0;
  }
  uint64_t grown = allocated == 0 ? kDynBufFirstAllocation : uint64_t{allocated} * 2;
  if (grown > kDynBufMaxSize) {
    grown = kDynBufMaxSize;
  }
  if (grown < minimum) {
    grown = minimum;
  }
  return static_cast<uint32_t>(grown);
}

void DynBuf_Init(DynBuf *b) {
  b->data = nullptr;
  b->size = 0;
  b->allocated = 0;
}

void DynBuf_Destroy(DynBuf *b) {
  free(b->data);
  b->data = nullptr;
}

void *DynBuf_Get(const DynBuf *b) { return b->data; }

uint32_t DynBuf_GetSize(const DynBuf *b) { return b->size; }

uint32_t DynBuf_GetAllocatedSize(const DynBuf *b) { return b->allocated; }

void DynBuf_SetSize(DynBuf *b, uint32_t size) { b->size = size; }

bool DynBuf_Enlarge(DynBuf *b, size_t minimum) {
  uint32_t newSize = DynBufGrowthSize(b->allocated, minimum);
  if (newSize == 0) {
    return false;
  }
  auto *p = static_cast<uint8_t *>(realloc(b->data, newSize));
  if (p == nullptr) {
    return false;
  }
  b->data = p;
  b->allocated = newSize;
  return true;
}

bool DynBuf_Append(DynBuf *b, const void *bytes, size_t length) {
  if (length == 0) {
    return true;
  }
  // Checked in 64 bits so a huge length can't wrap the 32-bit size.
  uint64_t needed = uint64_t{b->size} + length;
  if (length > kDynBufMaxSize || needed > kDynBufMaxSize) {
    return false;
  }
  if (needed > b->allocated && !DynBuf_Enlarge(b, static_cast<size_t>(needed))) {
    return false;
  }
  memcpy(b->data + b->size, bytes, length);
  b->size = static_cast<uint32_t>(needed);
  return true;
}

bool DynBuf_Trim(DynBuf *b) {
  if (b->size == 0) {
    // realloc(p, 0) frees p and may return NULL, which would read as a
    // failure with data already gone; release the block ourselves.
    free(b->data);
    b->data = nullptr;
    b->allocated = 0;
    return true;
  }
  auto *p = static_cast<uint8_t *>(realloc(b->data, b->size));
  if (p == nullptr) {
    return false;
  }
  b->data = p;
  b->allocated = b->size;
  return true;
}

bool DynBuf_Copy(const DynBuf *src, DynBuf *dst) {
  uint8_t *p = nullptr;
  if (src->allocated > 0) {
    p = static_cast<uint8_t *>(malloc(src->allocated));
    if (p == nullptr) {
      return false;
    }
    if (src->size > 0) {
      memcpy(p, src->data, src->size);
    }
  }
  dst->data = p;
  dst->size = src->size;
  dst->allocated = src->allocated;
  return true;
}

void *DynBuf_Detach(const DynBuf *b) {
  // At least one byte, so that an empty buffer's copy is not taken for a
  // failure.
  void *p = malloc(b->size > 0 ? b->size : 1);
  if (p != nullptr && b->size > 0) {
    memcpy(p, b->data, b->size);
  }
  return p;
}

bool DynArray_Init(DynArray *a, uint32_t count, uint32_t elementSize) {
  DynBuf_Init(&a->buf);
  a->elementSize = elementSize;
  if (elementSize == 0) {
    return false;
  }
  return DynArray_SetCount(a, count);
}

void DynArray_Destroy(DynArray *a) { DynBuf_Destroy(&a->buf); }

bool DynArray_SetCount(DynArray *a, uint32_t count) {
  if (a->elementSize == 0) {
    return false;
  }
  uint64_t needed = uint64_t{count} * a->elementSize;
  if (needed > kDynBufMaxSize) {
    return false;
  }
  if (needed > a->buf.allocated && !DynBuf_Enlarge(&a->buf, static_cast<size_t>(needed))) {
    return false;
  }
  a->buf.size = static_cast<uint32_t>(needed);
  return true;
}

uint32_t DynArray_Count(const DynArray *a) {
  return a->elementSize == 0 ? 0 : a->buf.size / a->elementSize;
}

void *DynArray_AddressOf(const DynArray *a, uint32_t index) {
  if (index >= DynArray_Count(a)) {
    return nullptr;
  }
  return a->buf.data + uint64_t{index} * a->elementSize;
}

void DynArray_Sort(DynArray *a, int (*compare)(const void *, const void *)) {
  uint32_t count = DynArray_Count(a);
  if (count > 1) {
    qsort(a->buf.data, count, a->elementSize, compare);
  }
}

bool DynArray_Copy(const DynArray *src, DynArray *dst) {
  return DynBuf_Copy(&src->buf, &dst->buf);
}
