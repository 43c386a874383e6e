// A "v2i" extent opened from any extent text over an image library that
// answers anything: any capacity and size, reads that fail with any code,
// requests of any entry lengths. Nothing reads or writes outside its
// buffers, every request completes exactly once, and an open extent never
// claims a capacity whose bytes don't fit 64 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/v2iExtentFake.h"
#include "lib/disklib/v2iExtent.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

struct FuzzInput {
  const uint8_t *p;
  size_t n;
  uint64_t Take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && n > 0; i++, p++, n--) v |= uint64_t{*p} << (8 * i);
    return v;
  }
};

void FuzzCountDone(void *data, DiskLibError) { ++*static_cast<int *>(data); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Log_SetCallback(&FuzzDiscard, 5, 7);
  FuzzInput in{data, size};
  v2itest::InstallFake(16);
  v2itest::FakeImage &fake = v2itest::Fake();
  fake.capacity = in.Take(8);
  fake.size = in.Take(8);
  fake.propertiesFail = in.Take(1) == 1;
  fake.refuseOpen = in.Take(1) == 1;
  fake.failCode = static_cast<int32_t>(in.Take(4));
  fake.failReadAt = static_cast<int>(in.Take(1)) - 1;
  fake.unterminatedText = true;
  uint64_t start = in.Take(8);
  uint32_t entries[3];
  for (uint32_t &length : entries) length = static_cast<uint32_t>(in.Take(2));
  std::string text(reinterpret_cast<const char *>(in.p), in.n);
  text = text.substr(0, strlen(text.c_str()));

  Extent *extent = nullptr;
  DiskLibError error = kV2iExtentOps.open(DISKLIB_OPEN_READ_ONLY, EXTENT_ACCESS_RDONLY,
                                          text.c_str(), "/images", 0, 16, nullptr, &extent);
  if (DiskLib_IsSuccess(error) != (extent != nullptr)) abort();
  if (extent != nullptr) {
    ExtentInfo *info = nullptr;
    if (DiskLib_IsFailure(kV2iExtentOps.getInfo(extent, &info))) abort();
    if (info->capacity > UINT64_MAX / 512) abort();
    ExtentInt_FreeInfo(info);

    // Buffers sized exactly, so the sanitizer sees any overrun.
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<IOVEntry> iov;
    uint64_t total = 0;
    for (uint32_t length : entries) {
      buffers.emplace_back(length);
      iov.push_back({buffers.back().data(), length});
      total += length;
    }
    if (total > 0) {
      IOVector piece = {true, start, total / 512, total, 3, iov.data(), nullptr};
      int done = 0;
      CompletionToken token{};
      DiskLib_ProgressInit(&token, &FuzzCountDone, &done, total);
      if (kV2iExtentOps.io(extent, nullptr, &piece, &token) != DISKLIB_ASYNC || done != 1) {
        abort();
      }
    }
    kV2iExtentOps.close(extent);
  }
  plat::DynLibResetTableForTest();
  return 0;
}
