// Growable byte buffer (DynBuf) and a typed array on top of it (DynArray).
//
// The first allocation is 1024 bytes, each later one twice the current
// allocation or the size needed when that is larger. Every operation that
// allocates either succeeds or returns false with the buffer unchanged;
// sizes are 32-bit and a request that would pass 4 GiB fails the same way.
#pragma once

#include <cstddef>
#include <cstdint>

struct DynBuf {
  uint8_t *data;       // malloc'd, NULL when nothing is allocated
  uint32_t size;       // bytes in use
  uint32_t allocated;  // bytes allocated
};

void DynBuf_Init(DynBuf *b);
// Frees the data; Init the buffer again before further use.
void DynBuf_Destroy(DynBuf *b);
void *DynBuf_Get(const DynBuf *b);
uint32_t DynBuf_GetSize(const DynBuf *b);
uint32_t DynBuf_GetAllocatedSize(const DynBuf *b);
// Sets the size in use; callers only shrink or set sizes they reserved.
void DynBuf_SetSize(DynBuf *b, uint32_t size);
// Reallocates to the growth rule's size, at least minimum bytes.
bool DynBuf_Enlarge(DynBuf *b, size_t minimum);
bool DynBuf_Append(DynBuf *b, const void *bytes, size_t length);
// Reallocates to exactly the size in use.
bool DynBuf_Trim(DynBuf *b);
// dst (not initialised, or destroyed) gets its own copy of src.
bool DynBuf_Copy(const DynBuf *src, DynBuf *dst);
// A malloc'd copy of the bytes in use (NULL on failure); b is unchanged.
void *DynBuf_Detach(const DynBuf *b);

// The allocation the growth rule picks for a buffer of allocated bytes that
// needs at least minimum; 0 when minimum passes the 32-bit limit.
uint32_t DynBufGrowthSize(uint32_t allocated, size_t minimum);

struct DynArray {
  DynBuf buf;
  uint32_t elementSize;
};

// Reserves and counts count elements of elementSize bytes (contents
// undefined). elementSize 0 is refused.
bool DynArray_Init(DynArray *a, uint32_t count, uint32_t elementSize);
void DynArray_Destroy(DynArray *a);
bool DynArray_SetCount(DynArray *a, uint32_t count);
uint32_t DynArray_Count(const DynArray *a);
// Address of element index, NULL when index >= count.
void *DynArray_AddressOf(const DynArray *a, uint32_t index);
void DynArray_Sort(DynArray *a, int (*compare)(const void *, const void *));
// Copies the elements as DynBuf_Copy does; dst's elementSize must be set.
bool DynArray_Copy(const DynArray *src, DynArray *dst);
