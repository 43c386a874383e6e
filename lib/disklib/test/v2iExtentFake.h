// A fake foreign image library for the "v2i" extent tests: one in-memory
// image with known contents, entered in the platform's module table under
// the library's name. Every answer can be made hostile: a refused open,
// properties that fail or claim anything, reads that fail with any code,
// failure texts without terminator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/disklib/v2iExtent.h"
#include "lib/public/endian.h"
#include "os/dynlib.h"

namespace v2itest {

struct FakeImage {
  std::string data;       // the image's sectors
  uint64_t capacity = 0;  // what the properties report, sectors
  uint64_t size = 0;      // what the properties report, bytes
  bool refuseOpen = false;
  bool propertiesFail = false;
  int32_t failCode = 0;  // GetLastResult's answer after a failure
  int failReadAt = -1;   // this read (0-based) fails
  bool unterminatedText = false;

  // What the extent asked.
  std::u16string openedPath;
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // first, end
  int opens = 0;
  int closes = 0;
  int textFetches = 0;
};

inline FakeImage &Fake() {
  static FakeImage fake;
  return fake;
}

inline int kFakeHandle = 0;

inline V2iImageHandle FakeOpen(const char16_t *path, uint32_t) {
  Fake().openedPath = path;
  Fake().opens++;
  return Fake().refuseOpen ? nullptr : &kFakeHandle;
}

inline bool FakeClose(V2iImageHandle image) {
  if (image == &kFakeHandle) Fake().closes++;
  return true;
}

inline bool FakeProperties(V2iImageHandle, uint8_t *properties) {
  if (Fake().propertiesFail) return false;
  memset(properties, 0xEE, kV2iPropertiesSize);
  Endian_StoreLE64(properties, Fake().capacity);
  Endian_StoreLE64(properties + 8, Fake().size);
  return true;
}

inline bool FakeRead(V2iImageHandle, void *buffer, uint64_t first, uint64_t end) {
  FakeImage &f = Fake();
  int index = static_cast<int>(f.reads.size());
  f.reads.emplace_back(first, end);
  if (index == f.failReadAt || end * 512 > f.data.size()) return false;
  memcpy(buffer, f.data.data() + first * 512, (end - first) * 512);
  return true;
}

inline int32_t FakeLastResult(char16_t *text, uint32_t length) {
  if (text != nullptr && length > 0) {
    Fake().textFetches++;
    // A hostile library fills the whole buffer and leaves it unterminated.
    for (uint32_t i = 0; i < length; i++) text[i] = u'x';
    if (!Fake().unterminatedText) text[std::min<uint32_t>(length - 1, 6)] = u'\0';
  }
  return Fake().failCode;
}

inline void FakeUnused() {}

// The library's exports, all of them or all but one.
inline plat::DynLibSymbols FakeSymbols(const char *without = nullptr) {
  plat::DynLibSymbols all = {
      {kV2iOpenImageName, reinterpret_cast<void *>(&FakeOpen)},
      {kV2iCloseImageName, reinterpret_cast<void *>(&FakeClose)},
      {kV2iGetImagePropertiesName, reinterpret_cast<void *>(&FakeProperties)},
      {kV2iReadSectorsName, reinterpret_cast<void *>(&FakeRead)},
      {kV2iGetLastResultName, reinterpret_cast<void *>(&FakeLastResult)},
      {kV2iGetActiveStateListName, reinterpret_cast<void *>(&FakeUnused)},
      {kV2iReadMbrName, reinterpret_cast<void *>(&FakeUnused)},
  };
  plat::DynLibSymbols kept;
  for (auto &s : all) {
    if (without == nullptr || s.first != without) kept.push_back(s);
  }
  return kept;
}

// An image of sectors sectors, each filled with its own number's low byte
// plus one, installed as the library.
inline void InstallFake(uint64_t sectors, const char *without = nullptr) {
  Fake() = FakeImage{};
  Fake().data.resize(sectors * 512);
  for (uint64_t s = 0; s < sectors; s++) {
    memset(Fake().data.data() + s * 512, static_cast<int>((s + 1) & 0xFF), 512);
  }
  Fake().capacity = sectors;
  Fake().size = sectors * 512 + 4096;
  plat::DynLibResetTableForTest();
  plat::DynLibAddFakeForTest(kV2iLibName, FakeSymbols(without));
}

}  // namespace v2itest
