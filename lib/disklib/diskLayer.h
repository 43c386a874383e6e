// Layered objects of the disk library: a chain (layer 0) and each link
// (layer 1) is one zeroed block that holds the object and, behind it, the
// record that the layer above asked for when it opened the object. The
// object's upper field points at that record, and the record's first word
// points back at the object. Freeing the object frees the record with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "lib/log/log.h"

inline constexpr uint32_t kDiskLayerChain = 0;
inline constexpr uint32_t kDiskLayerLink = 1;

inline constexpr size_t DiskLayerUpperOffset(size_t objectSize) {
  constexpr size_t a = alignof(std::max_align_t);
  return (objectSize + a - 1) / a * a;
}

// A new T (which has the fields layer, size and upper) with upperSize zeroed
// bytes behind it for the layer above. upperSize must hold at least the
// back pointer.
template <typename T>
T *DiskLayer_New(uint32_t layer, size_t upperSize) {
  if (upperSize < sizeof(void *)) upperSize = sizeof(void *);
  const size_t offset = DiskLayerUpperOffset(sizeof(T));
  void *block = calloc(1, offset + upperSize);
  if (block == nullptr) RVX_PANIC_MEM("lib/disklib/diskLayer");
  T *object = new (block) T();
  object->layer = layer;
  object->size = static_cast<uint32_t>(offset + upperSize);
  object->upper = static_cast<char *>(block) + offset;
  *static_cast<T **>(object->upper) = object;
  return object;
}

// Frees the object and the upper layer's record behind it.
template <typename T>
void DiskLayer_Delete(T *object) {
  if (object == nullptr) return;
  object->~T();
  free(object);
}
