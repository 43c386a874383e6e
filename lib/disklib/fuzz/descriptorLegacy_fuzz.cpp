// Legacy text descriptors from any bytes: reading never reads outside a
// line nor overflows a field; what reads is a disk whose extents tile it;
// and writing the "#rv|" lines back leaves a text that reads the same.
// Drives are a fake that answers for any name: no real device is opened.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/disklib/descriptorLegacy.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

DiskLibError FuzzFacts(const char *device, uint64_t *capacity, DiskGeometry *physical,
                       DiskGeometry *bios, uint8_t *ide) {
  // Some names fail, the others answer with a size taken from the name.
  size_t n = strlen(device);
  if (n % 7 == 0) return DISKLIB_INVALIDDEVICE;
  *capacity = n * 1000;
  *physical = DiskGeometry{static_cast<uint32_t>(n), 16, 63};
  *bios = *physical;
  *ide = n % 2 == 0;
  return DISKLIB_SUCCESS;
}

const std::string &FuzzPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/rvx-legacy-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    return std::string(folder) + "/disk.pln";
  }();
  return path;
}

bool FuzzWrite(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

std::string FuzzDdb(const DiskDescriptor *d, const char *key) {
  char *v = DDB_Get(d->ddb, key);
  std::string s = v != nullptr ? v : "-";
  free(v);
  return s;
}

// Extents that tile the disk, each over a quoted name.
void FuzzCheck(const DiskDescriptor *d) {
  if (d->extents.empty()) abort();
  if (d->createType != DISKLIB_CREATETYPE_LEGACY_PLAIN &&
      d->createType != DISKLIB_CREATETYPE_LEGACY_SAFE_RAW) {
    abort();
  }
  uint64_t total = 0;
  for (const DescriptorExtent &e : d->extents) {
    if (e.type != EXTENT_TYPE_FLAT || e.size == 0 || !e.text.has_value()) abort();
    if (e.text->empty() || (*e.text)[0] != '"' || e.text->find_first_of("\r\n") != std::string::npos ||
        e.text->find('\0') != std::string::npos) {
      abort();
    }
    if (e.size > UINT64_MAX / 512 - total) abort();
    total += e.size;
  }
}

bool FuzzSame(const DiskDescriptor *a, const DiskDescriptor *b) {
  if (a->createType != b->createType || a->extents.size() != b->extents.size()) return false;
  for (size_t i = 0; i < a->extents.size(); i++) {
    const DescriptorExtent &x = a->extents[i];
    const DescriptorExtent &y = b->extents[i];
    if (x.access != y.access || x.size != y.size || x.text != y.text) return false;
  }
  for (const char *key : {"virtualHWVersion", "toolsVersion", "adapterType", "geometry.cylinders",
                          "geometry.heads", "geometry.sectors"}) {
    if (FuzzDdb(a, key) != FuzzDdb(b, key)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Log_SetCallback(&FuzzDiscard, 5, 7);
  const std::string &path = FuzzPath();
  if (!FuzzWrite(path, data, size)) return 0;

  DiskDescriptor *d = DescriptorNew(path.c_str());
  d->kind = DESCRIPTOR_KIND_LEGACY_TEXT;
  if (DiskLib_IsSuccess(DescriptorReadLegacy(d, &FuzzFacts))) {
    FuzzCheck(d);
    d->changed = true;
    if (DiskLib_IsFailure(DescriptorUpdate(d, nullptr))) abort();
    DiskDescriptor *again = DescriptorNew(path.c_str());
    again->kind = DESCRIPTOR_KIND_LEGACY_TEXT;
    if (DiskLib_IsFailure(DescriptorReadLegacy(again, &FuzzFacts)) || !FuzzSame(d, again)) {
      abort();
    }
    DescriptorFree(again);
  } else if (!d->extents.empty()) {
    abort();
  }
  DescriptorFree(d);
  return 0;
}
