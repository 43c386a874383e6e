// DiskLibError: construction from other modules' results, and texts.

#include "lib/disklib/diskLibError.h"

#include <atomic>
#include <cstring>

#include "lib/crypto/cryptoKey.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/file/fileIO.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/err.h"
#include "lib/nbdClient/nbdClient.h"
#include "os/error.h"

namespace {

// Returned for a code byte at or above kDiskLibNumErrors. It carries the same marker prefix as the
// table texts, so DiskLib_Err2Text strips it the same way.
constexpr char kInvalidError[] = "@&!*@*@(msg.disklib.invalid)Invalid Disklib error";
// Returned when a V2I sub-error lies past the end of kV2IErrorTexts. It has no marker prefix, so
// DiskLib_Err2Text returns it whole.
constexpr char kInvalidV2I[] = "invalid V2IErr";

// Texts of the codes whose module speaks for itself (the block-list extent),
// set by that module when the library starts.
std::atomic<DiskLibErrorTextFunc> gModuleTexts[kDiskLibNumErrors];

// The full message of every code, by code.
constexpr const char *kDiskLibErrorTexts[kDiskLibNumErrors] = {
    "@&!*@*@(msg.disklib.SUCCESS)The operation completed successfully",
    "@&!*@*@(msg.disklib.INVAL)One of the parameters supplied is invalid",
    "@&!*@*@(msg.disklib.NOINIT)The disk library has not been initialized",
    "@&!*@*@(msg.disklib.ASYNC)Operation completes asynchronously",
    "@&!*@*@(msg.disklib.NOIO)The called function requires the virtual disk to be opened for I/O",
    "@&!*@*@(msg.disklib.PARTIALCHAIN)The called function cannot be performed on partial chains. "
    "Please open the parent virtual disk",
    "@&!*@*@(msg.disklib.RDONLY)The function was called on a virtual disk opened read-only, but it "
    "requires write access to the virtual disk",
    "@&!*@*@(msg.disklib.IOMGR)XXX I/O Manager error should follow",
    "@&!*@*@(msg.disklib.FILEIO)XXX File Library error should follow",
    "@&!*@*@(msg.disklib.SYSTEM)XXX System error should follow",
    "@&!*@*@(msg.disklib.CRYPTO)XXX Crypto error should follow",
    "@&!*@*@(msg.disklib.KEYSAFE)XXX Key safe error should follow",
    "@&!*@*@(msg.disklib.TOOBIGFORFS)The destination file system does not support large files",
    "@&!*@*@(msg.disklib.NOSPACE)There is not enough space on the file system for the selected "
    "operation",
    "@&!*@*@(msg.disklib.NEEDSREPAIR)The specified virtual disk needs repair",
    "@&!*@*@(msg.disklib.INVALIDDISK)The file specified is not a virtual disk",
    "@&!*@*@(msg.disklib.PERMISSIONS)You have requested access to an area of the virtual disk that "
    "is prohibited",
    "@&!*@*@(msg.disklib.OUTOFRANGE)You have requested access to an area of the virtual disk that "
    "is out of bounds",
    "@&!*@*@(msg.disklib.CID_MISMATCH)The parent virtual disk has been modified since the child was "
    "created",
    "@&!*@*@(msg.disklib.CANTSHRINK)The specified virtual disk cannot be shrunk because it is not "
    "the parent disk",
    "@&!*@*@(msg.disklib.INVALIDDEVICE)The specified device is not a valid physical disk device",
    "@&!*@*@(msg.disklib.PARTMISMATCH)The partition table on the physical disk has changed since "
    "the disk was created. Remove the physical disk from the virtual machine, then add it again",
    "@&!*@*@(msg.disklib.UNSUPPORTEDDISKVERSION)The version of the virtual disk is newer than the "
    "version supported by this program",
    "@&!*@*@(msg.disklib.OPENPARENT)The parent of this virtual disk could not be opened",
    "@&!*@*@(msg.disklib.NOTSUPPORTED)The specified feature isn't supported by this version",
    "@&!*@*@(msg.disklib.FILENOTFOUND)The system cannot find the file specified",
    "@&!*@*@(msg.disklib.NEEDKEY)One or more required keys were not provided",
    "@&!*@*@(msg.disklib.NOKEYOVERRIDE)Won't create unencrypted child of encrypted disk without "
    "explicit request",
    "@&!*@*@(msg.disklib.NOTENCRYPTED)Not an encrypted disk",
    "@&!*@*@(msg.disklib.NOKEY)No keys supplied for encrypting disk",
    "@&!*@*@(msg.disklib.INVALIDPARTITIONTABLE)The partition table is invalid",
    "@&!*@*@(msg.disklib.NOTNORMAL)Only sparse extents with embedded descriptors may be encrypted",
    "@&!*@*@(msg.disklib.NOTENCDESC)Not an encrypted descriptor file",
    "@&!*@*@(msg.disklib.CANCELLED)Operation was cancelled",
    "@&!*@*@(msg.disklib.NBD)XXX Network block device error should follow",
    "@&!*@*@(msg.disklib.NOTRVFS)File system isn't RVFS",
    "@&!*@*@(msg.disklib.BLKLST)Block list server error should follow",
    "@&!*@*@(msg.disklib.RAWTOOBIG)The physical disk is too big. The maximum size allowed is 2TB",
    "@&!*@*@(msg.disklib.FILENOPERMISSION)Insufficient permission to access file",
    "@&!*@*@(msg.disklib.FILEEXISTS)The file already exists",
    "@&!*@*@(msg.disklib.TOOMANYOPENFILES)Reached the host's limit for open files",
    "@&!*@*@(msg.disklib.TOOMANYREDO)Too many levels of redo logs",
    "@&!*@*@(msg.disklib.RAWTOOSMALL)The physical disk is too small",
    "@&!*@*@(msg.disklib.INVALIDCHAIN)Invalid disk chain: cannot mix Yol & hosted style disks in "
    "the same chain",
    "@&!*@*@(msg.disklib.V2I)V2I error description should follow",
};

// Texts of the foreign-image library's errors, by sub-error.
constexpr const char *kV2IErrorTexts[] = {
    "The operation completed successfully",
    "This functionality is not implemented",
    "The library is not initialized",
    "A required DLL could not be loaded",
    "Could not allocate memory",
    "A required API was not found",
    "Invalid input",
    "The source computer has more than one disk",
    "Unable to create disk partition layout",
    "A character set specific error occurred",
    "Cannot write to a v2i image",
    "A system call failed:",
    "A V2I library function call failed:",
};

// Packs a code with a sub-error, for example code 34 (NBD) with sub-error 5 gives 34 | 5 << 8 =
// 0x522. Only the code's low byte is kept, and the top 8 bits of subError are shifted out, so a
// sub-error can never change the code byte that callers test.
constexpr DiskLibError DiskLibWithSub(uint32_t code, uint32_t subError) {
  return (code & 0xFF) | (subError << 8);
}

}  // namespace

// Four Windows numbers get codes of their own, and every other number becomes SYSTEM with the
// number in bits 16-31. For example 5 gives 9 | 5 << 16 = 0x50009. Only the low 16 bits survive,
// so 0x12345 is stored as 0x2345.
DiskLibError DiskLib_MapWin32Error(uint32_t win32Error) {
  switch (win32Error) {
    case plat::kErrSuccess:
      // Only failed calls are mapped; one that left no reason behind is
      // still a failure.
      return DISKLIB_SYSTEM | (static_cast<uint32_t>(plat::kErrGenFailure) << 16);
    case plat::kErrFileNotFound: return DISKLIB_FILENOTFOUND;
    case plat::kErrTooManyOpenFiles: return DISKLIB_TOOMANYOPENFILES;
    case 12: return DISKLIB_FILENOPERMISSION;  // invalid access
    case plat::kErrFileExists: return DISKLIB_FILEEXISTS;
    default: return DISKLIB_SYSTEM | ((win32Error & 0xFFFF) << 16);
  }
}

// File-layer results that have a disk-library meaning map straight to that code. FILEIO_ERROR
// reads the thread's last Windows error, so this must run before anything else on the thread
// overwrites it. Any other result keeps its low four bits in bits 12-15, for example 6 becomes 8 |
// 6 << 12 = 0x6008.
DiskLibError DiskLib_MapFileIOError(uint32_t fileResult) {
  switch (fileResult) {
    case FILEIO_SUCCESS: return DISKLIB_SUCCESS;
    case FILEIO_ERROR: return DiskLib_MapWin32Error(plat::GetLastError());
    case FILEIO_FILE_EXISTS: return DISKLIB_FILEEXISTS;
    case FILEIO_FILE_NOT_FOUND: return DISKLIB_FILENOTFOUND;
    case FILEIO_NO_PERMISSION: return DISKLIB_FILENOPERMISSION;
    default: return DISKLIB_FILEIO | ((fileResult & 0xF) << 12);
  }
}

// Splits an I/O-manager result by its kind: the system kind holds the Windows error in bits 8-23,
// and the file kind holds the file-layer result in bits 4-7. Unknown kinds, and file kinds whose
// result reads success, fall through to the end. There the low 24 bits become the IOMGR sub-error,
// so DiskLib_Err2String can hand the result back to the I/O manager for its text.
DiskLibError DiskLib_MapAIOError(AIOMgrResult aioResult) {
  switch (AIOMgr_Kind(aioResult)) {
    case AIOMGR_KIND_SUCCESS: return DISKLIB_SUCCESS;
    case AIOMGR_KIND_SYSTEM: return DiskLib_MapWin32Error((aioResult >> 8) & 0xFFFF);
    case AIOMGR_KIND_FILEIO: {
      uint32_t fileResult = (aioResult >> 4) & 0xF;
      // A file-layer failure whose code reads "success" stays a failure.
      if (fileResult == FILEIO_SUCCESS) break;
      return DiskLib_MapFileIOError(fileResult);
    }
    // A remote disk's result carries its NbdError above the kind's four
    // bits; the NBD code holds the NbdError itself, as its text needs.
    case AIOMGR_KIND_REMOTE: return DiskLibWithSub(DISKLIB_NBD, (aioResult >> 4) & 0xFFFFF);
    default: break;
  }
  return DiskLibWithSub(DISKLIB_IOMGR, aioResult & 0xFFFFFF);
}

// Only the code's low byte picks the case. So IOMGR, FILEIO and SYSTEM results are classified
// again by the Map functions and may come back as FILENOTFOUND or another specific code, while
// every other code is packed unchanged.
DiskLibError DiskLib_MakeError(uint32_t code, uint32_t subError) {
  switch (code & 0xFF) {
    case DISKLIB_IOMGR: return DiskLib_MapAIOError(subError);
    case DISKLIB_FILEIO: return DiskLib_MapFileIOError(subError);
    case DISKLIB_SYSTEM: return DiskLib_MapWin32Error(subError);
    default: return DiskLibWithSub(code, subError);
  }
}

// Each code that wraps another module's result shifts the sub-error back out of the bits its
// constructor used and asks that module for the text. Codes with no module, a module that
// registered nothing, and untexted file results all break to the library's own table after the
// switch.
const char *DiskLib_Err2String(DiskLibError error) {
  uint32_t code = DiskLib_ErrCode(error);
  switch (code) {
    case DISKLIB_IOMGR: {
      // This is the I/O-manager result that DiskLib_MapAIOError stored in bits 8-31.
      AIOMgrResult r = error >> 8;
      // The file layer stops the process when asked for a text it has none
      // of; such a result is named by the code's own text instead.
      if (AIOMgr_Kind(r) == AIOMGR_KIND_FILEIO && ((r >> 4) & 0xF) >= FILEIO_RESULT_UNTEXTED) break;
      return AIOMgr_MsgError(r);
    }
    case DISKLIB_FILEIO: {
      // These are bits 12-15, as DiskLib_MapFileIOError stores them. A result at or above
      // FILEIO_RESULT_UNTEXTED breaks to the generic FILEIO text.
      uint32_t fileResult = (error >> 12) & 0xF;
      if (fileResult >= FILEIO_RESULT_UNTEXTED) break;
      return FileIO_MsgError(static_cast<FileIOResult>(fileResult));
    }
    case DISKLIB_SYSTEM: return Err_Errno2String(error >> 16);
    case DISKLIB_CRYPTO: return Crypto_MsgError(error >> 8);
    case DISKLIB_KEYSAFE: return KeySafe_MsgError(error >> 8);
    case DISKLIB_NBD: return NBD_ErrString(static_cast<int32_t>(error >> 8));
    case DISKLIB_BLKLST: {
      // The acquire load pairs with the release store in DiskLib_RegisterErrorTexts, so a function
      // registered on another thread is seen complete. A slot never set is nullptr, because the
      // array has static storage, and it falls back to the table text.
      DiskLibErrorTextFunc texts = gModuleTexts[code].load(std::memory_order_acquire);
      if (texts != nullptr) return texts(static_cast<int32_t>(error >> 8));
      break;
    }
    case DISKLIB_V2I: {
      uint32_t sub = error >> 8;
      // The table has 13 entries: sub-error 12 gives its last text, and 13 or more gives
      // kInvalidV2I.
      return sub < sizeof kV2IErrorTexts / sizeof kV2IErrorTexts[0] ? kV2IErrorTexts[sub]
                                                                     : kInvalidV2I;
    }
    default: break;
  }
  // A module that has not registered its texts is named by its failure.
  return code < kDiskLibNumErrors ? kDiskLibErrorTexts[code] : kInvalidError;
}

// A code at or above kDiskLibNumErrors is ignored without notice. Storing nullptr returns a code
// to its table text. Of all the slots, DiskLib_Err2String reads only DISKLIB_BLKLST's.
void DiskLib_RegisterErrorTexts(uint32_t code, DiskLibErrorTextFunc texts) {
  if (code < kDiskLibNumErrors) gModuleTexts[code].store(texts, std::memory_order_release);
}

const char *DiskLib_Err2Text(DiskLibError error) {
  const char *text = DiskLib_Err2String(error);
  // Texts without the marker prefix are returned as they are; this covers SYSTEM, V2I and module
  // texts. So are texts too short to hold the prefix and the opening parenthesis.
  if (strncmp(text, "@&!*@*@", 7) != 0 || strlen(text) < 8) return text;
  // The search starts past the prefix and the parenthesis. "@&!*@*@(msg.disklib.INVAL)One of the
  // parameters supplied is invalid" yields "One of the parameters supplied is invalid", and a text
  // with no closing parenthesis comes back whole.
  const char *close = strchr(text + 8, ')');
  return close != nullptr ? close + 1 : text;
}
