// NFC messages: every message is exactly 264 bytes, little-endian, its
// unused bytes zero; the type sits at offset 0. Some messages are followed
// by data (a name, an error text, disk data) whose length they announce.
// Messages are encoded and decoded field by field, never through memory
// layout.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr size_t kNfcMessageSize = 264;
using NfcMessageBytes = std::array<uint8_t, kNfcMessageSize>;

enum NfcMessageType : uint32_t {
  NFC_MSG_SESSION_END = 4,
  NFC_MSG_ERROR = 20,
  NFC_MSG_DISK_OPEN = 21,
  NFC_MSG_DISK_OPEN_REPLY = 22,
  NFC_MSG_DISK_IO = 23,
  NFC_MSG_CLOSE = 24,
};

// NFC_MSG_ERROR's kind: an NFC error code; any other kind carries a disk
// library error.
inline constexpr uint32_t kNfcErrorKindNfc = 1;

// Longest error text a client accepts after NFC_MSG_ERROR; a server that
// announces more is not believed.
inline constexpr uint32_t kNfcMaxErrorText = 64 * 1024;

struct NfcMsgError {
  uint32_t kind;
  uint32_t code;
  uint32_t textLength;
};

struct NfcMsgDiskOpen {
  uint32_t nameLength;  // including the NUL
  uint32_t flags;       // the disk library's open flags
};

struct NfcMsgDiskOpenReply {
  uint64_t capacity;  // bytes
  uint32_t sectorSize;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

struct NfcMsgDiskIo {
  uint8_t write;
  uint64_t offset;  // bytes
  uint32_t length;  // bytes
};

// A decoded message: the type and the fields of that type (the others zero).
struct NfcMessage {
  uint32_t type;
  NfcMsgError error;
  NfcMsgDiskOpen diskOpen;
  NfcMsgDiskOpenReply openReply;
  NfcMsgDiskIo diskIo;
};

// Encoders: a zeroed message with the type and its fields.
NfcMessageBytes NfcMsg_EncodeBare(NfcMessageType type);  // SESSION_END, CLOSE, an IO reply
NfcMessageBytes NfcMsg_EncodeError(const NfcMsgError &error);
NfcMessageBytes NfcMsg_EncodeDiskOpen(const NfcMsgDiskOpen &open);
NfcMessageBytes NfcMsg_EncodeDiskOpenReply(const NfcMsgDiskOpenReply &reply);
NfcMessageBytes NfcMsg_EncodeDiskIo(const NfcMsgDiskIo &io);

// Decodes bytes, which must be exactly one message. False for another size;
// a type this client does not know decodes with its type alone. The
// lengths the fields announce are checked by the receiver, which knows what
// it can take.
bool NfcMsg_Decode(std::span<const uint8_t> bytes, NfcMessage *out);
