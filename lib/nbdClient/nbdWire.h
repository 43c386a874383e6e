// The block-device server's own wire records, both directions: what the
// client sends and reads, what a server reads and answers. One codec for the
// client, the source computer's server and the tests' server, so the three
// cannot drift apart. All fields little-endian; unnamed words are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/byteOrder.h"

inline constexpr uint32_t kNbdOpOpen = 0;
inline constexpr uint32_t kNbdOpRead = 2;
inline constexpr uint32_t kNbdOpWrite = 3;
inline constexpr uint32_t kNbdOpDiskList = 16;
inline constexpr size_t kNbdRecordHeadSize = 16;  // every record states its length at byte 12
inline constexpr size_t kNbdRequestSize = 36;
inline constexpr size_t kNbdReplySize = 24;
inline constexpr size_t kNbdOpenRequestSize = 280;
inline constexpr size_t kNbdOpenReplySize = 80;
inline constexpr uint32_t kNbdMaxChunk = 10240;
inline constexpr uint32_t kNbdMaxUnanswered = 20;
inline constexpr size_t kNbdOpenPathField = 256;

// Disk list: a u32 count and count entries of device (64), model (64) and
// size in bytes (u64). Names are NUL-padded and keep at least one NUL.
inline constexpr uint32_t kNbdDiskListMax = 64;
inline constexpr size_t kNbdDiskNameField = 64;
inline constexpr size_t kNbdDiskEntrySize = 136;
inline constexpr size_t kNbdDiskListMaxBytes = 4 + kNbdDiskEntrySize * kNbdDiskListMax;

struct NbdReply {
  uint32_t error;
  uint32_t dataLength;
};

struct NbdOpenReply {
  uint32_t status;
  uint64_t size;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

struct NbdRequestRecord {
  uint32_t op;
  uint64_t offset;
  uint32_t length;
};

struct NbdDiskListEntry {
  std::string device;
  std::string model;
  uint64_t bytes = 0;
};

// --- Client side ---------------------------------------------------------

inline void NbdEncodeRequest(uint32_t op, uint64_t offset, uint32_t length,
                             std::span<uint8_t, kNbdRequestSize> out) {
  std::memset(out.data(), 0, out.size());
  Endian_StoreLE32(&out[0], op);
  Endian_StoreLE32(&out[12], static_cast<uint32_t>(kNbdRequestSize));
  Endian_StoreLE64(&out[24], offset);
  Endian_StoreLE32(&out[32], length);
}

// False when the path does not fit the record's field (254 characters and a
// NUL) or holds a NUL.
inline bool NbdEncodeOpenRequest(std::string_view path,
                                 std::span<uint8_t, kNbdOpenRequestSize> out) {
  if (path.size() > kNbdOpenPathField - 2 || path.find('\0') != std::string_view::npos) return false;
  std::memset(out.data(), 0, out.size());
  Endian_StoreLE32(&out[0], kNbdOpOpen);
  Endian_StoreLE32(&out[12], static_cast<uint32_t>(kNbdOpenRequestSize));
  if (!path.empty()) std::memcpy(&out[24], path.data(), path.size());
  return true;
}

inline NbdReply NbdDecodeReply(std::span<const uint8_t, kNbdReplySize> in) {
  return NbdReply{Endian_LoadLE32(&in[8]), Endian_LoadLE32(&in[16])};
}

inline NbdOpenReply NbdDecodeOpenReply(std::span<const uint8_t, kNbdOpenReplySize> in) {
  return NbdOpenReply{Endian_LoadLE32(&in[8]), Endian_LoadLE64(&in[24]), Endian_LoadLE32(&in[64]),
                      Endian_LoadLE32(&in[68]), Endian_LoadLE32(&in[72])};
}

// --- Server side ---------------------------------------------------------

// The op and the record length stated in a record's first 16 bytes.
inline void NbdDecodeRecordHead(std::span<const uint8_t, kNbdRecordHeadSize> in, uint32_t *op,
                                uint32_t *length) {
  *op = Endian_LoadLE32(&in[0]);
  *length = Endian_LoadLE32(&in[12]);
}

inline NbdRequestRecord NbdDecodeRequest(std::span<const uint8_t, kNbdRequestSize> in) {
  return NbdRequestRecord{Endian_LoadLE32(&in[0]), Endian_LoadLE64(&in[24]), Endian_LoadLE32(&in[32])};
}

// The path of an open request; nothing when the field holds no NUL.
inline std::optional<std::string> NbdDecodeOpenRequestPath(
    std::span<const uint8_t, kNbdOpenRequestSize> in) {
  const char *field = reinterpret_cast<const char *>(&in[24]);
  size_t n = ::strnlen(field, kNbdOpenPathField);
  if (n == kNbdOpenPathField) return std::nullopt;
  return std::string(field, n);
}

inline void NbdEncodeReply(uint32_t error, uint32_t dataLength,
                           std::span<uint8_t, kNbdReplySize> out) {
  std::memset(out.data(), 0, out.size());
  Endian_StoreLE32(&out[8], error);
  Endian_StoreLE32(&out[16], dataLength);
}

inline void NbdEncodeOpenReply(const NbdOpenReply &reply, std::span<uint8_t, kNbdOpenReplySize> out) {
  std::memset(out.data(), 0, out.size());
  Endian_StoreLE32(&out[8], reply.status);
  Endian_StoreLE64(&out[24], reply.size);
  Endian_StoreLE32(&out[64], reply.cylinders);
  Endian_StoreLE32(&out[68], reply.heads);
  Endian_StoreLE32(&out[72], reply.sectors);
}

// --- Disk list -----------------------------------------------------------

// A device name as the source computer lists it and a client may ask for:
// an absolute path of letters, digits and "/._+-", no empty, "." or ".."
// part, short enough for the list's field. Nothing else can reach a disk
// name ("dev@host:port") where '@', ':' or a scheme would change its meaning.
inline bool NbdIsServableDeviceName(std::string_view name) {
  if (name.size() < 2 || name.size() >= kNbdDiskNameField || name[0] != '/') return false;
  size_t start = 1;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char ch : part) {
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '.' || ch == '_' || ch == '+' || ch == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// The list's data (the reply's dataLength bytes). Entries beyond the
// maximum are not encoded; names are cut to keep a NUL.
inline std::vector<uint8_t> NbdEncodeDiskList(std::span<const NbdDiskListEntry> entries) {
  size_t count = entries.size() < kNbdDiskListMax ? entries.size() : kNbdDiskListMax;
  std::vector<uint8_t> out(4 + kNbdDiskEntrySize * count, 0);
  Endian_StoreLE32(&out[0], static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; i++) {
    uint8_t *e = &out[4 + kNbdDiskEntrySize * i];
    const NbdDiskListEntry &d = entries[i];
    std::memcpy(e, d.device.data(), std::min(d.device.size(), kNbdDiskNameField - 1));
    std::memcpy(e + 64, d.model.data(), std::min(d.model.size(), kNbdDiskNameField - 1));
    Endian_StoreLE64(e + 128, d.bytes);
  }
  return out;
}

// Decodes the list's data: false unless the length is exactly 4 + 136 ×
// count, count is at most 64 and every name field keeps a NUL.
inline bool NbdDecodeDiskList(std::span<const uint8_t> data, std::vector<NbdDiskListEntry> *out) {
  out->clear();
  if (data.size() < 4) return false;
  uint32_t count = Endian_LoadLE32(data.data());
  if (count > kNbdDiskListMax || data.size() != 4 + kNbdDiskEntrySize * count) return false;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = data.data() + 4 + kNbdDiskEntrySize * i;
    const char *dev = reinterpret_cast<const char *>(e);
    const char *model = reinterpret_cast<const char *>(e + 64);
    size_t devLen = ::strnlen(dev, kNbdDiskNameField);
    size_t modelLen = ::strnlen(model, kNbdDiskNameField);
    if (devLen == kNbdDiskNameField || modelLen == kNbdDiskNameField) {
      out->clear();
      return false;
    }
    out->push_back(NbdDiskListEntry{std::string(dev, devLen), std::string(model, modelLen),
                                    Endian_LoadLE64(e + 128)});
  }
  return true;
}
