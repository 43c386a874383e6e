// Whole-file transfers over an NFC session: the sender reads a file with
// its type's NfcFileOps and sends it as chunks; the receiver writes the
// chunks with the same type into a folder it chose.
//
// The exchange, in NFC's 264-byte messages:
//   sender   FILE_PUT (+4 u32 file type, +8 u8 flags, +12 u64 total size,
//            +20 u32 name length including the NUL), then the name
//   sender   FILE_DATA (+4 u32 length), then that many bytes; any number
//   sender   FILE_END
//   receiver FILE_END when the file is complete, else NFC_MSG_ERROR
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/nfclib/nfcFile.h"
#include "lib/nfclib/nfcLib.h"
#include "lib/nfclib/nfcMessage.h"

inline constexpr uint32_t NFC_MSG_FILE_PUT = 30;
inline constexpr uint32_t NFC_MSG_FILE_DATA = 31;
inline constexpr uint32_t NFC_MSG_FILE_END = 32;

// The sender's chunk size; a receiver takes chunks up to kNfcFileMaxChunk.
inline constexpr uint32_t kNfcFileChunkSize = 256 * 1024;
inline constexpr uint32_t kNfcFileMaxChunk = 1024 * 1024;
// A peer's file name: one path component of at most this many bytes.
inline constexpr uint32_t kNfcFileMaxName = 255;

struct NfcFilePut {
  uint32_t fileType;  // NfcFileType
  uint8_t flags;      // the transfer information's flags byte
  uint64_t totalSize;
  uint32_t nameLength;  // including the NUL
};

NfcMessageBytes NfcFileXfer_EncodePut(const NfcFilePut &put);
NfcMessageBytes NfcFileXfer_EncodeData(uint32_t length);
NfcFilePut NfcFileXfer_DecodePut(std::span<const uint8_t, kNfcMessageSize> bytes);

// The path of the peer's name inside folder; false for a name that is not
// one plain component (empty, ".", "..", a separator, too long), so what
// the peer names never leaves the folder.
bool NfcFile_PathInFolder(const char *folder, std::string_view name, std::string *out);

// Sends the file at path, of fileType, as remoteName. An NfcErrorCode, or
// what the receiver reported.
int32_t NfcFile_Send(NfcSession *session, uint32_t fileType, const char *path,
                     const char *remoteName, uint8_t flags);

// Receives one file into folder; *outPath (may be nullptr) gets the path
// written, a malloc'd text. A failed transfer leaves no partial file.
int32_t NfcFile_Receive(NfcSession *session, const char *folder, char **outPath,
                        NfcFileProgressFunc progress, void *progressData);
