// The loader of the foreign image library and the forwarders around its
// entry points. Every open of a "v2i" extent loads the library afresh and
// binds all its entry points, so an old or damaged library is refused
// before any image is touched.

#include <algorithm>
#include <iterator>
#include <new>

#include "lib/disklib/v2iExtent.h"
#include "os/dynlib.h"

namespace {

constexpr char16_t kV2iMissingText[] = u"A required DLL is missing or corrupt.";

// The entry points in the order they are bound.
constexpr const char *kV2iEntryNames[] = {
    kV2iOpenImageName,     kV2iCloseImageName,         kV2iGetImagePropertiesName,
    kV2iReadSectorsName,   kV2iGetLastResultName,      kV2iGetActiveStateListName,
    kV2iReadMbrName,
};

bool V2iBindAll(plat::DynLib *module, V2iEntryPoints *e) {
  void *found[std::size(kV2iEntryNames)];
  for (size_t i = 0; i < std::size(kV2iEntryNames); i++) {
    found[i] = plat::DynLibSymbol(module, kV2iEntryNames[i]);
    if (found[i] == nullptr) return false;
  }
  e->openImage = reinterpret_cast<V2iOpenImageFn>(found[0]);
  e->closeImage = reinterpret_cast<V2iCloseImageFn>(found[1]);
  e->getImageProperties = reinterpret_cast<V2iGetImagePropertiesFn>(found[2]);
  e->readSectors = reinterpret_cast<V2iReadSectorsFn>(found[3]);
  e->getLastResult = reinterpret_cast<V2iGetLastResultFn>(found[4]);
  e->getActiveStateList = found[5];
  e->readMbr = found[6];
  return true;
}

bool V2iIsLoaded(const V2iLib *lib) {
  return lib != nullptr && lib->loaded && lib->entries != nullptr;
}

}  // namespace

int V2iLib_Load(V2iLib *lib) {
  *lib = {};
  plat::DynLib *module = plat::DynLibLoad(kV2iLibName);
  if (module == nullptr) return V2I_RESULT_DLL_NOT_LOADED;
  auto *entries = new (std::nothrow) V2iEntryPoints{};
  if (entries == nullptr) {
    plat::DynLibFree(module);
    return V2I_RESULT_NO_MEMORY;
  }
  if (!V2iBindAll(module, entries)) {
    delete entries;
    plat::DynLibFree(module);
    return V2I_RESULT_API_MISSING;
  }
  lib->module = module;
  lib->entries = entries;
  lib->loaded = 1;
  return V2I_RESULT_OK;
}

void V2iLib_Unload(V2iLib *lib) {
  if (lib == nullptr) return;
  delete lib->entries;
  // Each load holds its own reference, so other open images keep theirs.
  plat::DynLibFree(lib->module);
  *lib = {};
}

V2iImageHandle V2iImage_Open(const V2iLib *lib, const char16_t *path, uint32_t flags) {
  return V2iIsLoaded(lib) ? lib->entries->openImage(path, flags) : nullptr;
}

bool V2iImage_Close(const V2iLib *lib, V2iImageHandle image) {
  return V2iIsLoaded(lib) && lib->entries->closeImage(image);
}

bool V2iImage_GetProperties(const V2iLib *lib, V2iImageHandle image, uint8_t *properties) {
  return V2iIsLoaded(lib) && lib->entries->getImageProperties(image, properties);
}

bool V2iImage_ReadSectors(const V2iLib *lib, V2iImageHandle image, void *buffer, uint64_t first,
                          uint64_t end) {
  return V2iIsLoaded(lib) && lib->entries->readSectors(image, buffer, first, end);
}

int32_t V2iImage_GetLastResult(const V2iLib *lib, char16_t *text, uint32_t length) {
  if (V2iIsLoaded(lib)) return lib->entries->getLastResult(text, length);
  if (text != nullptr && length > 0) {
    size_t n = std::min<size_t>(length - 1, std::size(kV2iMissingText) - 1);
    std::copy_n(kV2iMissingText, n, text);
    text[n] = u'\0';
  }
  return V2I_RESULT_NOT_IMPLEMENTED;
}
