// NFC message encoding and decoding.

#include "lib/nfclib/nfcMessage.h"

#include "lib/public/endian.h"

namespace {

// Field offsets.
constexpr size_t kNfcOffType = 0;
// Each field is stored little-endian at a fixed byte offset from the start of the 264-byte
// message; the type always takes bytes 0 to 3.
constexpr size_t kNfcOffErrorKind = 4;
constexpr size_t kNfcOffErrorCode = 8;
constexpr size_t kNfcOffErrorTextLength = 12;
constexpr size_t kNfcOffOpenNameLength = 4;
constexpr size_t kNfcOffOpenFlags = 8;
// The 8-byte capacity fills bytes 4 to 11, so the sector size starts at 12.
constexpr size_t kNfcOffReplyCapacity = 4;  // not aligned: it follows the type
constexpr size_t kNfcOffReplySectorSize = 12;
constexpr size_t kNfcOffReplyCylinders = 16;
constexpr size_t kNfcOffReplyHeads = 20;
constexpr size_t kNfcOffReplySectors = 24;
// The write flag is a single byte at 4; bytes 5 to 7 stay zero and the offset starts at 8.
constexpr size_t kNfcOffIoWrite = 4;
constexpr size_t kNfcOffIoOffset = 8;
constexpr size_t kNfcOffIoLength = 16;
// These checks stop the build if a field's last byte would fall past the message end; the reply's
// sectors ends at byte 28 and the IO length at 20.
static_assert(kNfcOffReplySectors + 4 <= kNfcMessageSize);
static_assert(kNfcOffIoLength + 4 <= kNfcMessageSize);

NfcMessageBytes NfcMsgNew(NfcMessageType type) {
  // Value-initialized, so every byte an encoder does not write goes out as zero.
  NfcMessageBytes m{};
  Endian_StoreLE32(m.data() + kNfcOffType, type);
  return m;
}

}  // namespace

NfcMessageBytes NfcMsg_EncodeBare(NfcMessageType type) { return NfcMsgNew(type); }

NfcMessageBytes NfcMsg_EncodeError(const NfcMsgError &error) {
  NfcMessageBytes m = NfcMsgNew(NFC_MSG_ERROR);
  Endian_StoreLE32(m.data() + kNfcOffErrorKind, error.kind);
  Endian_StoreLE32(m.data() + kNfcOffErrorCode, error.code);
  Endian_StoreLE32(m.data() + kNfcOffErrorTextLength, error.textLength);
  return m;
}

NfcMessageBytes NfcMsg_EncodeDiskOpen(const NfcMsgDiskOpen &open) {
  NfcMessageBytes m = NfcMsgNew(NFC_MSG_DISK_OPEN);
  Endian_StoreLE32(m.data() + kNfcOffOpenNameLength, open.nameLength);
  Endian_StoreLE32(m.data() + kNfcOffOpenFlags, open.flags);
  return m;
}

NfcMessageBytes NfcMsg_EncodeDiskOpenReply(const NfcMsgDiskOpenReply &reply) {
  NfcMessageBytes m = NfcMsgNew(NFC_MSG_DISK_OPEN_REPLY);
  Endian_StoreLE64(m.data() + kNfcOffReplyCapacity, reply.capacity);
  Endian_StoreLE32(m.data() + kNfcOffReplySectorSize, reply.sectorSize);
  Endian_StoreLE32(m.data() + kNfcOffReplyCylinders, reply.cylinders);
  Endian_StoreLE32(m.data() + kNfcOffReplyHeads, reply.heads);
  Endian_StoreLE32(m.data() + kNfcOffReplySectors, reply.sectors);
  return m;
}

NfcMessageBytes NfcMsg_EncodeDiskIo(const NfcMsgDiskIo &io) {
  NfcMessageBytes m = NfcMsgNew(NFC_MSG_DISK_IO);
  // Stored as the raw byte; NfcFssrvr_DiskIo passes 0 or 1.
  m[kNfcOffIoWrite] = io.write;
  Endian_StoreLE64(m.data() + kNfcOffIoOffset, io.offset);
  Endian_StoreLE32(m.data() + kNfcOffIoLength, io.length);
  return m;
}

bool NfcMsg_Decode(std::span<const uint8_t> bytes, NfcMessage *out) {
  *out = {};
  // Size is the only check that can fail; field values, announced lengths included, pass through
  // unchecked.
  if (bytes.size() != kNfcMessageSize) return false;
  const uint8_t *p = bytes.data();
  out->type = Endian_LoadLE32(p + kNfcOffType);
  switch (out->type) {
    case NFC_MSG_ERROR:
      out->error = {Endian_LoadLE32(p + kNfcOffErrorKind), Endian_LoadLE32(p + kNfcOffErrorCode),
                    Endian_LoadLE32(p + kNfcOffErrorTextLength)};
      break;
    case NFC_MSG_DISK_OPEN:
      out->diskOpen = {Endian_LoadLE32(p + kNfcOffOpenNameLength),
                       Endian_LoadLE32(p + kNfcOffOpenFlags)};
      break;
    case NFC_MSG_DISK_OPEN_REPLY:
      out->openReply = {Endian_LoadLE64(p + kNfcOffReplyCapacity),
                        Endian_LoadLE32(p + kNfcOffReplySectorSize),
                        Endian_LoadLE32(p + kNfcOffReplyCylinders),
                        Endian_LoadLE32(p + kNfcOffReplyHeads),
                        Endian_LoadLE32(p + kNfcOffReplySectors)};
      break;
    case NFC_MSG_DISK_IO:
      out->diskIo = {p[kNfcOffIoWrite], Endian_LoadLE64(p + kNfcOffIoOffset),
                     Endian_LoadLE32(p + kNfcOffIoLength)};
      break;
    // Types with no fields, such as NFC_MSG_SESSION_END and NFC_MSG_CLOSE, and unknown types still
    // decode successfully with only type set.
    default:
      break;
  }
  return true;
}
