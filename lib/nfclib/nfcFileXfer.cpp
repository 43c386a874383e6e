// Whole-file transfers over an NFC session.

#include "lib/nfclib/nfcFileXfer.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/public/endian.h"

// Fields are stored little-endian at the offsets of the message layout; bytes 9 to 11 and
// everything from 24 on stay zero from the value-initialised message.
NfcMessageBytes NfcFileXfer_EncodePut(const NfcFilePut &put) {
  NfcMessageBytes m{};
  Endian_StoreLE32(m.data(), NFC_MSG_FILE_PUT);
  Endian_StoreLE32(m.data() + 4, put.fileType);
  m[8] = put.flags;
  Endian_StoreLE64(m.data() + 12, put.totalSize);
  Endian_StoreLE32(m.data() + 20, put.nameLength);
  return m;
}

// Only the type and the length of the following bytes are set; the bytes themselves are sent
// separately.
NfcMessageBytes NfcFileXfer_EncodeData(uint32_t length) {
  NfcMessageBytes m{};
  Endian_StoreLE32(m.data(), NFC_MSG_FILE_DATA);
  Endian_StoreLE32(m.data() + 4, length);
  return m;
}

// The type word at offset 0 is not read; the caller checks it before decoding.
NfcFilePut NfcFileXfer_DecodePut(std::span<const uint8_t, kNfcMessageSize> bytes) {
  NfcFilePut put{};
  put.fileType = Endian_LoadLE32(bytes.data() + 4);
  put.flags = bytes[8];
  put.totalSize = Endian_LoadLE64(bytes.data() + 12);
  put.nameLength = Endian_LoadLE32(bytes.data() + 20);
  return put;
}

bool NfcFile_PathInFolder(const char *folder, std::string_view name, std::string *out) {
  // The separators are searched in a three-byte view so that the NUL is among them. "a/b", ".."
  // and "x\0y" are refused, while "report.txt" in folder "in" gives "in/report.txt".
  if (name.empty() || name.size() > kNfcFileMaxName || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return false;
  }
  *out = std::string(folder) + "/" + std::string(name);
  return true;
}

namespace {

uint32_t NfcXferType(const NfcMessageBytes &m) { return Endian_LoadLE32(m.data()); }

int32_t NfcXferSendMessage(NfcSession *session, const NfcMessageBytes &m) {
  return NfcNet_Send(session, m.data(), m.size());
}

// Tells the peer why the transfer failed; a failure to tell is only logged.
void NfcXferSendError(NfcSession *session, int32_t code, const char *text) {
  // The text goes without its NUL; its length travels in the error message so the peer knows how
  // many bytes follow.
  size_t length = strlen(text);
  NfcMsgError error{kNfcErrorKindNfc, static_cast<uint32_t>(code),
                    static_cast<uint32_t>(length)};
  if (NfcXferSendMessage(session, NfcMsg_EncodeError(error)) != NFC_SUCCESS ||
      NfcNet_Send(session, text, length) != NFC_SUCCESS) {
    NfcError("NfcFile: failed to report an error to the peer");
  }
}

// The receiver's answer to a finished send.
int32_t NfcXferReadAnswer(NfcSession *session) {
  NfcMessageBytes m{};
  int32_t result = NfcFssrvrRecv(session, m.data(), m.size());
  if (result != NFC_SUCCESS) return result;
  NfcMessage decoded{};
  NfcMsg_Decode(m, &decoded);
  // FILE_END is the receiver's sign that the whole file arrived.
  if (decoded.type == NFC_MSG_FILE_END) return NFC_SUCCESS;
  if (decoded.type != NFC_MSG_ERROR) {
    NfcError("NfcFile_Send: received unexpected message %u from peer", decoded.type);
    return NFC_SESSION_ERROR;
  }
  std::string text;
  // Text longer than kNfcMaxErrorText is not read at all, so the error is logged with empty text.
  if (decoded.error.textLength <= kNfcMaxErrorText) {
    text.resize(decoded.error.textLength);
    if (NfcFssrvrRecv(session, text.data(), text.size()) != NFC_SUCCESS) text.clear();
  }
  NfcError("NfcFile_Send: peer reported error %u: %s", decoded.error.code, text.c_str());
  // Only NFC codes come back as they are; anything else is a file error.
  return decoded.error.kind == kNfcErrorKindNfc && decoded.error.code <= NFC_TIMEOUT &&
                 decoded.error.code != NFC_SUCCESS
             ? static_cast<int32_t>(decoded.error.code)
             : NFC_FILE_ERROR;
}

// Closes the file on every return from NfcFile_Send, including the early ones after a read or send
// failure.
struct NfcOpenFile {
  const NfcFileOps *ops = nullptr;
  NfcFile *file = nullptr;
  ~NfcOpenFile() {
    if (file != nullptr) ops->close(file);
  }
};

}  // namespace

int32_t NfcFile_Send(NfcSession *session, uint32_t fileType, const char *path,
                     const char *remoteName, uint8_t flags) {
  const NfcFileOps *ops = NfcFile_GetOps(fileType);
  // The length includes the NUL, since the name is sent with it; the limit matches the receiver's,
  // so a 255-byte name gives 256 and passes.
  size_t nameLength = strlen(remoteName) + 1;
  if (ops == nullptr || nameLength > kNfcFileMaxName + 1) {
    NfcError("NfcFile_Send: invalid file type %u or name", fileType);
    return NFC_INVALID_ARGS;
  }
  NfcFileXferInfo info{};
  // source makes open read an existing file and fill totalSize, which info then copies out for the
  // put message.
  info.source = 1;
  info.flags = flags;
  NfcOpenFile source;
  source.ops = ops;
  int32_t result = ops->open(path, &info, &source.file, nullptr);
  if (result != NFC_SUCCESS) return result;
  ops->info(source.file, &info);

  NfcFilePut put{fileType, flags, info.totalSize, static_cast<uint32_t>(nameLength)};
  result = NfcXferSendMessage(session, NfcFileXfer_EncodePut(put));
  // Each send runs only if the previous step succeeded, so the first failure ends the loop and
  // keeps its code.
  if (result == NFC_SUCCESS) result = NfcNet_Send(session, remoteName, nameLength);
  std::vector<uint8_t> buffer(kNfcFileChunkSize);
  while (result == NFC_SUCCESS) {
    // A text file returns one line per read, so each FILE_DATA then carries one line; a raw read
    // fills up to a whole chunk.
    int64_t n = ops->read(source.file, buffer.data(), buffer.size());
    if (n < 0) {
      NfcError("NfcFile_Send: reading '%s' failed: %s", path, ops->errString(source.file));
      // The peer is told before returning so that it stops waiting for data and removes its
      // partial file.
      NfcXferSendError(session, NFC_FILE_ERROR, "the sender could not read the file");
      return NFC_FILE_ERROR;
    }
    if (n == 0) break;
    result = NfcXferSendMessage(session, NfcFileXfer_EncodeData(static_cast<uint32_t>(n)));
    if (result == NFC_SUCCESS) result = NfcNet_Send(session, buffer.data(), size_t(n));
  }
  if (result == NFC_SUCCESS) result = NfcXferSendMessage(session, NfcMsg_EncodeBare(
                                                                      NfcMessageType(NFC_MSG_FILE_END)));
  // After a failed send, no answer is awaited.
  if (result != NFC_SUCCESS) return result;
  return NfcXferReadAnswer(session);
}

namespace {

// The receiving side of one transfer, up to the end of the file.
int32_t NfcXferReceiveInto(NfcSession *session, const NfcFileOps *ops, NfcFile *file,
                           uint32_t fileType, uint64_t totalSize, const char **why) {
  std::vector<uint8_t> buffer;
  uint64_t received = 0;
  for (;;) {
    NfcMessageBytes m{};
    int32_t result = NfcFssrvrRecv(session, m.data(), m.size());
    if (result != NFC_SUCCESS) {
      *why = "the transfer ended early";
      return result;
    }
    uint32_t type = NfcXferType(m);
    if (type == NFC_MSG_FILE_END) break;
    if (type != NFC_MSG_FILE_DATA) {
      NfcError("NfcFile_Receive: received unexpected message %u from peer", type);
      *why = "unexpected message";
      return NFC_SESSION_ERROR;
    }
    // length is the sender's claim and is checked before any buffer is sized from it. For a raw
    // file, received never exceeds totalSize, so the subtraction cannot wrap; e.g. with totalSize
    // 10 and 8 bytes received, a 3-byte chunk is refused.
    uint32_t length = Endian_LoadLE32(m.data() + 4);
    // A raw file holds exactly what the peer announced; nothing else takes
    // more than one chunk's worth at a time.
    if (length > kNfcFileMaxChunk ||
        (fileType == NFC_FILE_RAW && length > totalSize - received)) {
      NfcError("NfcFile_Receive: chunk of %u bytes refused", length);
      *why = "chunk too large";
      return NFC_SESSION_ERROR;
    }
    // The buffer grows to at most kNfcFileMaxChunk and is reused across chunks.
    buffer.resize(length);
    result = NfcFssrvrRecv(session, buffer.data(), length);
    if (result != NFC_SUCCESS) {
      *why = "the transfer ended early";
      return result;
    }
    // A write that takes fewer bytes than the chunk counts as a failure, as does -1.
    if (ops->write(file, buffer.data(), length) != static_cast<int64_t>(length)) {
      NfcError("NfcFile_Receive: writing failed: %s", ops->errString(file));
      *why = "the file could not be written";
      return NFC_FILE_ERROR;
    }
    received += length;
  }
  // Progress below 100 means fewer bytes were written than the put message announced; a total of 0
  // always passes.
  if (ops->progress(file) < 100) {
    NfcError("NfcFile_Receive: the file ended before its announced size");
    *why = "the transfer ended early";
    return NFC_SESSION_ERROR;
  }
  return NFC_SUCCESS;
}

}  // namespace

int32_t NfcFile_Receive(NfcSession *session, const char *folder, char **outPath,
                        NfcFileProgressFunc progress, void *progressData) {
  NfcMessageBytes m{};
  int32_t result = NfcFssrvrRecv(session, m.data(), m.size());
  if (result != NFC_SUCCESS) return result;
  // Anything but a put is answered with an error so the sender is not left waiting.
  if (NfcXferType(m) != NFC_MSG_FILE_PUT) {
    NfcError("NfcFile_Receive: received unexpected message %u from peer", NfcXferType(m));
    NfcXferSendError(session, NFC_SESSION_ERROR, "expected a file");
    return NFC_SESSION_ERROR;
  }
  NfcFilePut put = NfcFileXfer_DecodePut(m);
  const NfcFileOps *ops = NfcFile_GetOps(put.fileType);
  // The name needs at least one byte plus the NUL, and may be no longer than the sender itself
  // allows.
  if (put.nameLength < 2 || put.nameLength > kNfcFileMaxName + 1) {
    NfcError("NfcFile_Receive: name length %u refused", put.nameLength);
    NfcXferSendError(session, NFC_INVALID_ARGS, "bad name length");
    return NFC_INVALID_ARGS;
  }
  std::string name(put.nameLength, '\0');
  // The name is read before the type is checked; a bad type and a bad name get the same answer.
  result = NfcFssrvrRecv(session, name.data(), name.size());
  if (result != NFC_SUCCESS) return result;
  std::string path;
  // A name whose last byte is not the NUL is refused, and PathInFolder refuses one with a NUL
  // inside.
  if (name.back() != '\0' || ops == nullptr ||
      !NfcFile_PathInFolder(folder, std::string_view(name.data(), name.size() - 1), &path)) {
    NfcError("NfcFile_Receive: file type %u or name refused", put.fileType);
    NfcXferSendError(session, NFC_INVALID_ARGS, "bad file type or name");
    return NFC_INVALID_ARGS;
  }

  // source stays 0, so open creates a destination; the announced size lets progress and the raw
  // chunk check measure what arrives.
  NfcFileXferInfo info{};
  info.totalSize = put.totalSize;
  info.flags = put.flags;
  info.progress = progress;
  info.progressData = progressData;
  NfcFile *file = nullptr;
  char *used = nullptr;
  // used receives the name open actually chose, which may differ from path; it is what gets
  // deleted or handed out.
  result = ops->open(path.c_str(), &info, &file, &used);
  if (result != NFC_SUCCESS) {
    NfcXferSendError(session, result, "the file could not be created");
    return result;
  }
  const char *why = "";
  result = NfcXferReceiveInto(session, ops, file, put.fileType, put.totalSize, &why);
  // The file is closed before it is deleted, so a text file's pending lines are flushed and the
  // handle released first.
  ops->close(file);
  if (result != NFC_SUCCESS) {
    // What came so far is not the peer's file: do not leave it looking like one.
    ops->del(used);
    free(used);
    NfcXferSendError(session, result, why);
    return result;
  }
  // Answering FILE_END tells the sender the file is complete; if that answer cannot be sent, the
  // file is removed as after any failure.
  result = NfcXferSendMessage(session, NfcMsg_EncodeBare(NfcMessageType(NFC_MSG_FILE_END)));
  if (result != NFC_SUCCESS) {
    ops->del(used);
    free(used);
    return result;
  }
  // Ownership of used passes to the caller; otherwise it is freed here.
  if (outPath != nullptr) {
    *outPath = used;
  } else {
    free(used);
  }
  return NFC_SUCCESS;
}
