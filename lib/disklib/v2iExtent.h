// The "v2i" extent kind reads disk images of another vendor's backup format
// through that vendor's image library, V2iDiskLib.dll. The system does not
// ship the library; it is reached through the platform's module table
// (os/dynlib.h), where an installation maps it to a full path and
// tests put a fake of their own. The extent table is kV2iExtentOps
// (extentRegistry.h). Images are only ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {
struct DynLib;
}

// The module name under which the library is looked up.
inline constexpr char kV2iLibName[] = "V2iDiskLib.dll";

// Entry points, bound by these exact names.
inline constexpr char kV2iOpenImageName[] = "V2iDiskLib::OpenImage";
inline constexpr char kV2iCloseImageName[] = "V2iDiskLib::CloseImage";
inline constexpr char kV2iGetImagePropertiesName[] = "V2iDiskLib::GetImageProperties";
inline constexpr char kV2iReadSectorsName[] = "V2iDiskLib::ReadSectors";
inline constexpr char kV2iGetLastResultName[] = "V2iDiskLib::GetLastResult";
inline constexpr char kV2iGetActiveStateListName[] = "V2iDiskLib::GetActiveStateList";
inline constexpr char kV2iReadMbrName[] = "V2iDiskLib::ReadMbr";

// The image's properties record: it begins with the capacity in sectors and
// the size in bytes (u64 each, little-endian); the rest is the library's.
inline constexpr size_t kV2iPropertiesSize = 792;
// Wide characters of an image path, terminator included.
inline constexpr size_t kV2iMaxPathChars = 1024;
// Wide characters of the library's failure texts that the extent fetches.
inline constexpr size_t kV2iResultTextChars = 1024;

// The library's result codes (the foreign-image sub-errors of DiskLibError).
enum V2iResult : int32_t {
  V2I_RESULT_OK = 0,
  V2I_RESULT_NOT_IMPLEMENTED = 1,
  V2I_RESULT_NOT_INITIALIZED = 2,
  V2I_RESULT_DLL_NOT_LOADED = 3,
  V2I_RESULT_NO_MEMORY = 4,
  V2I_RESULT_API_MISSING = 5,
  V2I_RESULT_INVALID_INPUT = 6,
  V2I_RESULT_MULTIPLE_DISKS = 7,
  V2I_RESULT_PARTITION_LAYOUT = 8,
  V2I_RESULT_CHARSET = 9,
  V2I_RESULT_READ_ONLY = 10,
  V2I_RESULT_SYSTEM_CALL = 11,
  V2I_RESULT_LIBRARY_CALL = 12,
};

using V2iImageHandle = void *;

// What the library exports under the names above. Wide texts are UTF-16.
using V2iOpenImageFn = V2iImageHandle (*)(const char16_t *path, uint32_t flags);
using V2iCloseImageFn = bool (*)(V2iImageHandle image);
// properties: kV2iPropertiesSize bytes.
using V2iGetImagePropertiesFn = bool (*)(V2iImageHandle image, uint8_t *properties);
// Reads the sectors first .. end - 1 into buffer; TRUE when they were read.
using V2iReadSectorsFn = bool (*)(V2iImageHandle image, void *buffer, uint64_t first,
                                  uint64_t end);
// The code of the last failed call (0 none), its text in text when given
// (length in characters).
using V2iGetLastResultFn = int32_t (*)(char16_t *text, uint32_t length);

struct V2iEntryPoints {
  V2iOpenImageFn openImage;
  V2iCloseImageFn closeImage;
  V2iGetImagePropertiesFn getImageProperties;
  V2iReadSectorsFn readSectors;
  V2iGetLastResultFn getLastResult;
  void *getActiveStateList;  // never called; its absence marks a damaged library
  void *readMbr;             // likewise
};

// The loaded library.
struct V2iLib {
  plat::DynLib *module;
  V2iEntryPoints *entries;
  uint8_t loaded;  // TRUE once every entry point is bound
};

// 0 when loaded; 3 when the library can't be loaded, 4 when the entry table
// can't be allocated, 5 when an entry point is missing (nothing stays
// loaded after a failure).
int V2iLib_Load(V2iLib *lib);
// Releases the entry table and this load's reference to the module.
void V2iLib_Unload(V2iLib *lib);

// Forwarders: NULL or FALSE without calling anything when lib is not loaded.
V2iImageHandle V2iImage_Open(const V2iLib *lib, const char16_t *path, uint32_t flags);
bool V2iImage_Close(const V2iLib *lib, V2iImageHandle image);
bool V2iImage_GetProperties(const V2iLib *lib, V2iImageHandle image, uint8_t *properties);
bool V2iImage_ReadSectors(const V2iLib *lib, V2iImageHandle image, void *buffer, uint64_t first,
                          uint64_t end);
// Without the library: "A required DLL is missing or corrupt." in text (cut
// to length, always terminated) and 1.
int32_t V2iImage_GetLastResult(const V2iLib *lib, char16_t *text, uint32_t length);

// The image file name of an extent text: the text between its opening
// double quote and the last one, or the whole text when it does not begin
// with a quote. False for an empty name or a quote that is never closed.
bool V2iExtent_ParseName(std::string_view text, std::string *name);
