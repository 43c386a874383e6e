// The record behind every open NFC file, shared by the three file types.
#pragma once

#include <cstdint>
#include <string>

#include "lib/disklib/diskLibError.h"
#include "lib/file/fileIO.h"
#include "lib/nfclib/nfcFile.h"
#include "os/file.h"

struct DiskLibHandle;

struct NfcFile {
  NfcFileXferInfo info;
  uint32_t status;        // the last file-layer or disk-library result
  uint64_t transferred;   // bytes so far
  // raw
  FileIODescriptor fd;
  // text
  plat::File *text;
  std::string textBuffer;  // reading: what the file gave and the lines haven't taken; writing: lines to write
  size_t textAt;           // reading: the next byte of textBuffer
  bool windowsEol;
  // disk
  DiskLibHandle *disk;
  uint8_t *sectors;       // kNfcDiskBufferSectors sectors
  uint64_t capacity;      // sectors
  uint64_t secondWord;
  uint64_t curSector;     // next sector to encode, or the buffer's first to write
  uint32_t bufSectors;    // sectors held in the buffer (reading)
  uint32_t bufUsed;       // reading: sectors encoded; writing: sectors decoded
  bool metaDone;
  uint64_t lastProgressUs;  // the progress function was last called
};

NfcFile *NfcFileAlloc(const NfcFileXferInfo *info);
void NfcFileFree(NfcFile *file);
