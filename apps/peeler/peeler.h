// peeler: finds the first Microsoft cabinet inside a file (typically a
// self-extracting installer) and writes it out as a file of its own.
//
// The scan does not understand the carrier's format: it tests every byte
// offset for a cabinet header, reading the file in windows of 1 MiB plus a
// header's length so that a header straddling a window boundary is still
// tested whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace peeler {

inline constexpr size_t kWindowSize = size_t{1} << 20;  // 1 MiB
inline constexpr size_t kHeaderSize = 36;
inline constexpr size_t kBufferSize = kWindowSize + kHeaderSize;  // 1,048,612

inline constexpr uint32_t kCabSignature = 0x4643534D;  // "MSCF"
inline constexpr uint16_t kCabVersion = 0x0103;

// Header fields, offsets from the start of the header (little-endian).
inline constexpr size_t kOffSignature = 0;
inline constexpr size_t kOffCabinetSize = 8;
inline constexpr size_t kOffFirstFile = 16;  // where the file entries start
inline constexpr size_t kOffVersion = 24;
inline constexpr size_t kOffFolderCount = 26;
inline constexpr size_t kOffFileCount = 28;

// Exit codes.
enum ExitCode : int {
  kExitCopied = 0,
  kExitNoMemoryOrUsage = 1,
  kExitOpenInput = 2,
  kExitOpenOutput = 3,
  kExitReadFailed = 4,
  kExitWriteFailed = 5,
  kExitShortWrite = 6,
  kExitNoCabinet = 7,
  // The cabinet ends before the size its header states: what was copied is
  // not a usable cabinet.
  kExitTruncated = 8,
};

// Where the scan reads from: a file, or memory in tests and fuzzing.
class Input {
 public:
  virtual ~Input() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to count bytes at offset: bytes read, 0 at the end, -1 on failure.
  virtual int64_t ReadAt(uint64_t offset, void *buffer, size_t count) = 0;
};

// Where the cabinet goes.
class Output {
 public:
  virtual ~Output() = default;
  // One write: bytes written or -1 on failure.
  virtual int64_t Write(const void *data, size_t count) = 0;
};

// Reads until count bytes have arrived or a read returns 0. Returns the bytes
// read, or -1 when the very first read fails (a later failure returns what
// was read so far).
int64_t ReadFully(Input &in, uint64_t offset, void *buffer, size_t count);

// True when the bytes at p (at least kHeaderSize of them) begin a cabinet
// header of the supported version whose fields can describe a cabinet: the
// size holds the header, the file entries start after the header and inside
// the cabinet, and there is a folder and a file (cabinet readers refuse
// anything else as no cabinet, so the scan goes on past it).
bool IsCabinetHeader(const uint8_t *p);

// The size the header at p says the cabinet has.
uint32_t CabinetSize(const uint8_t *p);

enum class ScanResult { kFound, kNone, kReadFailed };

// Finds the first cabinet header; window must hold kBufferSize bytes.
ScanResult FindCabinet(Input &in, std::span<uint8_t> window, uint64_t *offset);

// Copies the cabinet whose header is at offset to out, in reads of at most
// 1 MiB through buffer. Returns an exit code; messages go to report.
int CopyCabinet(Input &in, uint64_t offset, Output &out, std::span<uint8_t> buffer,
                FILE *report);

// The whole program: argv[1] input, argv[2] output; messages to report.
// allocate is the buffer allocator (tests make it fail); nullptr means the
// ordinary one.
using BufferAllocator = uint8_t *(*)(size_t size);
int Peeler_Run(int argc, const char *const *argv, FILE *report,
               BufferAllocator allocate = nullptr);

}  // namespace peeler
