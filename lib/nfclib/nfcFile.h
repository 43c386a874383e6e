// NFC file types: whole-file transfers read a source file as a sequence of
// chunks and write the chunks into a destination file. Three types do this,
// each an NfcFileOps table: raw (bytes as they are), text (line by line,
// converting line ends) and disk (a virtual disk carried as its metadata
// followed by its sectors in run-length form: the NFC disk stream).
//
// The transfer itself (nfcFileXfer) carries the chunks over an NFC session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/nfclib/nfcLib.h"
#include "lib/public/sector.h"

// Transfer information's flags byte.
inline constexpr uint8_t kNfcFileFlagWindowsEol = 0x02;   // text: CR LF, else LF
inline constexpr uint8_t kNfcFileFlagCreateRvfs = 0x08;   // disk: create type 11
inline constexpr uint8_t kNfcFileFlagMayRename = 0x20;    // disk: "_%d" when the name exists
inline constexpr uint8_t kNfcFileFlagCreateFlat = 0x40;   // disk: create type 8
// Neither create flag: twoGbMaxExtentSparse (7).

// Called every 15 seconds while a disk is written, with the percentage
// done; false ends the transfer.
using NfcFileProgressFunc = bool (*)(void *data, int32_t percent);

// Given to Open, filled by Info.
struct NfcFileXferInfo {
  uint8_t source;      // the file is read
  uint64_t totalSize;  // bytes
  uint8_t flags;
  // Disks (Info): the size in bytes and the disk's backing size.
  uint64_t diskBytes;
  uint64_t diskSecondWord;
  NfcFileProgressFunc progress;  // destination disks; may be nullptr
  void *progressData;
};

struct NfcFile;

struct NfcFileOps {
  // An NfcErrorCode; a destination also hands out a malloc'd copy of the
  // name actually used (outName may be nullptr).
  int32_t (*open)(const char *name, const NfcFileXferInfo *info, NfcFile **out, char **outName);
  void (*close)(NfcFile *file);
  // Bytes, 0 at the end, -1 on error.
  int64_t (*read)(NfcFile *file, void *buffer, size_t size);
  // Bytes taken, or -1.
  int64_t (*write)(NfcFile *file, const void *data, size_t size);
  int32_t (*stat)(NfcFile *file, uint64_t *size, uint64_t *secondSize);
  int32_t (*progress)(NfcFile *file);
  const char *(*errString)(NfcFile *file);
  int32_t (*del)(const char *name);
  void (*info)(NfcFile *file, NfcFileXferInfo *out);
};

extern const NfcFileOps kNfcFileRawOps;
extern const NfcFileOps kNfcFileTxtOps;
extern const NfcFileOps kNfcFileDskOps;

enum NfcFileType : uint32_t {
  NFC_FILE_RAW = 0,
  NFC_FILE_TEXT = 1,
  NFC_FILE_DISK = 2,
};

// The table of a file type; nullptr for a type this library does not have.
const NfcFileOps *NfcFile_GetOps(uint32_t type);

// Percent of done out of total; 100 when there is nothing to do.
int32_t NfcFileProgressOf(uint64_t done, uint64_t total);

// The disk stream's chunk and run layout.
inline constexpr uint32_t kNfcDiskStreamMagic = 0x87654321;
inline constexpr uint32_t kNfcDiskStreamMetaMarker = 0xDEADBEEF;
inline constexpr uint32_t kNfcDiskStreamRunMarker = 0x12345678;
inline constexpr size_t kNfcDiskStreamChunkHeader = 8;
inline constexpr size_t kNfcDiskStreamEntryHeader = 12;
inline constexpr size_t kNfcDiskStreamRunHeader = 8;
inline constexpr uint32_t kNfcDiskStreamRunData = 0x8000;  // the run's sectors follow
inline constexpr uint32_t kNfcDiskStreamRunCount = 0x7FFF;
inline constexpr uint32_t kNfcDiskBufferSectors = 512;
inline constexpr size_t kNfcSectorSize = kDiskSectorSize;
