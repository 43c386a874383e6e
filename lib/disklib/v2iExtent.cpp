// The "v2i" extent: a foreign backup image read through the vendor's image
// library (v2iExtentLib.cpp). Opened only for reading; every write is
// refused.

#include "lib/disklib/v2iExtent.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/disklib/doNothing.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/misc/codeset.h"
#include "lib/cred/credentials.h"
#include "lib/public/endian.h"
#include "lib/log/log.h"
#include "os/codepage.h"
#include "lib/public/sector.h"

namespace {

constexpr char kFile[] = "lib/disklib/v2iExtent";

struct V2iExtent : Extent {
  V2iLib lib;
  char16_t path[kV2iMaxPathChars];
  uint8_t properties[kV2iPropertiesSize];
  V2iImageHandle image;
  uint64_t capacity;     // sectors, from the properties
  uint64_t backingSize;  // bytes, from the properties
};

V2iExtent *V2iOf(Extent *e) { return static_cast<V2iExtent *>(e); }

DiskLibError V2iError(uint32_t subError) { return DiskLib_MakeError(DISKLIB_V2I, subError); }

// The sub-error for a library result that reports a failure: its own code
// when it is one of the library's, else "a library call failed" (a call
// that failed while the library claims no error is still a failure).
uint32_t V2iFailureCode(int32_t code) {
  if (code > V2I_RESULT_OK && code <= V2I_RESULT_LIBRARY_CALL) return static_cast<uint32_t>(code);
  return V2I_RESULT_LIBRARY_CALL;
}

// The narrow form of a wide text (malloc'd), or NULL when it has none.
char *V2iNarrow(const char16_t *text) {
  size_t bytes = std::char_traits<char16_t>::length(text) * sizeof(char16_t);
  char *out = nullptr;
  if (!CodeSet_WideToCurrent(nullptr, text, bytes, &out)) return nullptr;
  return out;
}

// Asks the library why its last call failed, with its text for the log.
int32_t V2iFetchFailure(const V2iLib *lib, const char *what) {
  char16_t text[kV2iResultTextChars] = {};
  int32_t code = V2iImage_GetLastResult(lib, text, kV2iResultTextChars);
  text[kV2iResultTextChars - 1] = u'\0';  // the library may not terminate it
  char *narrow = V2iNarrow(text);
  Log_Info("DISKLIB-V2I   : %s failed (%d): %s\n", what, static_cast<int>(code),
           narrow != nullptr ? narrow : "");
  free(narrow);
  return code;
}

// The path to hand to the library, in wide characters.
DiskLibError V2iWidePath(const char *path, char16_t (&wide)[kV2iMaxPathChars]) {
  size_t n = plat::MultiByteToUtf16(plat::kCodePageAnsi, path, strlen(path), wide,
                                    kV2iMaxPathChars - 1);
  if (n == 0) return V2iError(V2I_RESULT_CHARSET);
  wide[n] = u'\0';
  return DISKLIB_SUCCESS;
}

DiskLibError V2iExtentOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text,
                           const char *folder, uint64_t, uint64_t, EncryptionKey *,
                           Extent **out) {
  // Nothing is ever written to an image, so a writer is refused before the
  // library is even loaded.
  if ((flags & DISKLIB_OPEN_READ_ONLY) == 0) return V2iError(V2I_RESULT_READ_ONLY);

  std::string name;
  if (!V2iExtent_ParseName(text != nullptr ? text : "", &name)) {
    Log_Info("DISKLIB-V2I   : \"%s\" : failed to parse the image file name.\n",
             Cred_MaskInText(text != nullptr ? text : "").c_str());
    return DISKLIB_INVAL;
  }
  char *path = nullptr;
  DiskLibError error = ExtentInt_ResolveFileName(name.c_str(), folder, flags, &path);
  if (DiskLib_IsFailure(error)) {
    Log_Info("DISKLIB-V2I   : \"%s\" : image lies outside the descriptor's folder.\n",
             Cred_MaskInText(name).c_str());
    return error;
  }
  std::string masked = Cred_MaskInText(path);
  char16_t wide[kV2iMaxPathChars] = {};
  error = V2iWidePath(path, wide);
  free(path);
  if (DiskLib_IsFailure(error)) {
    Log_Info("DISKLIB-V2I   : \"%s\" : the path is too long or can't be converted.\n",
             masked.c_str());
    return error;
  }

  V2iLib lib{};
  int loaded = V2iLib_Load(&lib);
  if (loaded != V2I_RESULT_OK) {
    Log_Info("DISKLIB-V2I   : \"%s\" : the image library can't be used (%d).\n", masked.c_str(),
             loaded);
    return V2iError(static_cast<uint32_t>(loaded));
  }
  V2iImageHandle image = V2iImage_Open(&lib, wide, 0);
  if (image == nullptr) {
    V2iFetchFailure(&lib, "OpenImage");
    V2iLib_Unload(&lib);
    return V2iError(V2I_RESULT_LIBRARY_CALL);
  }

  uint8_t properties[kV2iPropertiesSize] = {};
  DiskLibError refused = DISKLIB_SUCCESS;
  if (!V2iImage_GetProperties(&lib, image, properties)) {
    // Without its properties the image's size is unknown.
    refused = V2iError(V2iFailureCode(V2iFetchFailure(&lib, "GetImageProperties")));
  } else if (Endian_LoadLE64(properties) > UINT64_MAX / kDiskSectorSize) {
    Log_Info("DISKLIB-V2I   : \"%s\" : the image claims an impossible capacity.\n",
             masked.c_str());
    refused = DISKLIB_INVALIDDISK;
  }
  if (DiskLib_IsFailure(refused)) {
    V2iImage_Close(&lib, image);
    V2iLib_Unload(&lib);
    return refused;
  }

  V2iExtent *x = ExtentInt_New<V2iExtent>(&kV2iExtentOps);
  x->lib = lib;
  memcpy(x->path, wide, sizeof wide);
  memcpy(x->properties, properties, sizeof properties);
  x->image = image;
  x->capacity = Endian_LoadLE64(properties);
  x->backingSize = Endian_LoadLE64(properties + 8);
  *out = x;
  return DISKLIB_SUCCESS;
}

DiskLibError V2iExtentClose(Extent *e) {
  V2iExtent *x = V2iOf(e);
  V2iImage_Close(&x->lib, x->image);
  V2iLib_Unload(&x->lib);
  ExtentInt_Delete<V2iExtent>(x);
  return DISKLIB_SUCCESS;
}

// Reads the piece entry by entry, each entry the sectors that follow the
// previous one's. The piece is always reported to the token, once.
DiskLibError V2iExtentIO(Extent *e, DiskChain *, IOVector *piece, CompletionToken *token) {
  V2iExtent *x = V2iOf(e);
  DiskLibError error = DISKLIB_SUCCESS;
  if (!piece->read) {
    error = V2iError(V2I_RESULT_READ_ONLY);
  } else if (piece->startSector > x->capacity ||
             piece->numSectors > x->capacity - piece->startSector) {
    // A descriptor line may claim more than the image holds.
    error = DISKLIB_OUTOFRANGE;
  } else {
    uint64_t total = 0;
    for (uint32_t i = 0; i < piece->numEntries && DiskLib_IsSuccess(error); i++) {
      if (piece->entries[i].length % kDiskSectorSize != 0) error = DISKLIB_INVAL;
      total += piece->entries[i].length;
    }
    if (DiskLib_IsSuccess(error) && total / kDiskSectorSize > x->capacity - piece->startSector) {
      error = DISKLIB_OUTOFRANGE;
    }
  }
  uint64_t sector = piece->startSector;
  for (uint32_t i = 0; i < piece->numEntries && DiskLib_IsSuccess(error); i++) {
    const IOVEntry &entry = piece->entries[i];
    uint64_t count = entry.length / kDiskSectorSize;
    if (count == 0) continue;
    if (!V2iImage_ReadSectors(&x->lib, x->image, entry.base, sector, sector + count)) {
      int32_t code = V2iImage_GetLastResult(&x->lib, nullptr, 0);
      if (code == V2I_RESULT_LIBRARY_CALL) V2iFetchFailure(&x->lib, "ReadSectors");
      // A read that failed without a reason still left the buffer unread.
      error = V2iError(V2iFailureCode(code));
      break;
    }
    sector += count;
  }
  DiskLib_Progress(token, piece->numBytes, error);
  return DISKLIB_ASYNC;
}

DiskLibError V2iExtentGetInfo(Extent *e, ExtentInfo **out) {
  V2iExtent *x = V2iOf(e);
  ExtentInfo *info = ExtentInt_NewInfo();
  // The path came from the same code page, so it converts back.
  info->fileName = V2iNarrow(x->path);
  if (info->fileName == nullptr) info->fileName = strdup("");
  if (info->fileName == nullptr) RVX_PANIC_MEM(kFile);
  info->capacity = x->capacity;
  info->backingSize = x->backingSize;
  info->type = EXTENT_TYPE_V2I;
  *out = info;
  return DISKLIB_SUCCESS;
}

constexpr ExtentOps V2iExtentOps() {
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = "v2i";
  ops.open = &V2iExtentOpen;
  ops.close = &V2iExtentClose;
  ops.io = &V2iExtentIO;
  ops.getInfo = &V2iExtentGetInfo;
  return ops;
}

}  // namespace

bool V2iExtent_ParseName(std::string_view text, std::string *name) {
  if (!text.empty() && text.front() == '"') {
    size_t close = text.rfind('"');
    if (close == 0) return false;
    text = text.substr(1, close - 1);
  }
  if (text.empty()) return false;
  name->assign(text);
  return true;
}

constexpr ExtentOps kV2iExtentOps = V2iExtentOps();
