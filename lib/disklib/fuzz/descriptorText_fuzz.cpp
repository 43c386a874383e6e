// Descriptor texts from any bytes: parsing never reads outside the text,
// and a descriptor that parses and composes reads back the same from the
// text we write (no value can add lines or keys of its own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/disklib/descriptor.h"
#include "lib/log/log.h"

namespace {

// Keeps logging on (so every log line is formatted) without printing.
int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

bool SameDescriptor(const DiskDescriptor *a, const DiskDescriptor *b) {
  if (a->version != b->version || a->cid != b->cid || a->parentCID != b->parentCID ||
      a->keyID != b->keyID || a->createType != b->createType ||
      a->parentFileNameHint != b->parentFileNameHint || a->keySafeText != b->keySafeText ||
      a->extents.size() != b->extents.size()) {
    return false;
  }
  for (size_t i = 0; i < a->extents.size(); i++) {
    const DescriptorExtent &x = a->extents[i];
    const DescriptorExtent &y = b->extents[i];
    if (x.type != y.type || x.access != y.access || x.size != y.size || x.text != y.text) {
      return false;
    }
  }
  char **keys = DDB_ListKeys(a->ddb);
  bool same = true;
  for (char **k = keys; *k != nullptr; k++) {
    char *va = DDB_Get(a->ddb, *k);
    char *vb = DDB_Get(b->ddb, *k);
    same = same && vb != nullptr && strcmp(va, vb) == 0;
    free(va);
    free(vb);
  }
  DDB_FreeKeys(keys);
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Log_SetCallback(&FuzzDiscard, 5, 7);
  if (size == 0) return 0;
  // The first byte chooses a descriptor of its own or an embedded one.
  uint64_t embedded = (data[0] & 1) != 0 ? 512 : 0;
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);

  DiskDescriptor *d = DescriptorNew("/vms/fuzz.vmdk");
  d->embeddedOffset = embedded;
  if (DiskLib_IsSuccess(DescriptorParseText(d, text))) {
    if (d->extents.empty() || d->createType == DISKLIB_CREATETYPE_UNKNOWN) abort();
    std::string composed;
    if (DiskLib_IsSuccess(DescriptorCompose(d, &composed))) {
      DiskDescriptor *again = DescriptorNew("/vms/fuzz.vmdk");
      again->embeddedOffset = embedded;
      if (DiskLib_IsFailure(DescriptorParseText(again, composed))) abort();
      if (!SameDescriptor(d, again)) abort();
      DescriptorFree(again);
    }
  }
  DescriptorFree(d);
  return 0;
}
