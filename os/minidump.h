// The crash dump: the project's own file format, written by a fault filter
// (no heap, no locks) or on request.
//
// Layout, little-endian: a header ("RVXDUMP1", u32 version 1, u32 kind,
// u32 process id, u32 reserved, u64 time in seconds), then streams, each
// u32 type, u32 reserved, u64 length and its bytes, ending with a stream of
// type kDumpStreamEnd and length 0.
//   Exception: u32 code, i32 signal, i32 signal code, u32 access flags,
//              u64 address, u32 thread id, u32 register count, u64 registers
//   Modules:   per module u64 base, u64 size, u64 bias, u32 checksum,
//              u32 timestamp, u16 version[4], u32 path length, path
//   Threads:   u32 count, u32 thread ids
//   Map:       the text of /proc/self/maps
//   Handles:   lines "fd target\n" of the open descriptors
//   Memory:    per range u64 address, u64 length, u32 flags (1: parts that
//              could not be read are zeros), u32 reserved, the bytes
#pragma once

#include <cstdint>

#include "os/fault.h"

namespace plat {

// Kinds, as bits of the Windows mini-dump type.
inline constexpr uint32_t kDumpDataSegs = 0x1;
inline constexpr uint32_t kDumpHandleData = 0x4;
inline constexpr uint32_t kDumpPrivateReadWrite = 0x200;
inline constexpr uint32_t kDumpSmall = 0x5;
inline constexpr uint32_t kDumpLarger = 0x355;

enum DumpStream : uint32_t {
  kDumpStreamException = 1,
  kDumpStreamMap = 2,
  kDumpStreamModules = 3,
  kDumpStreamThreads = 4,
  kDumpStreamMemory = 5,
  kDumpStreamHandles = 6,
  kDumpStreamEnd = 0xFFFFFFFF,
};

inline constexpr char kDumpMagic[8] = {'R', 'V', 'X', 'D', 'U', 'M', 'P', '1'};
// What the larger kind copies of private memory at most.
inline constexpr uint64_t kDumpPrivateBudget = uint64_t{1} << 30;

enum class DumpEntryKind { kModule, kThread, kThreadEx };

// What the progress callback is told about each entry going in.
struct DumpEntry {
  DumpEntryKind kind;
  const ModuleInfo *module;  // kModule
  uint32_t checksum;         // kModule: 0, ELF files carry none
  uint32_t timestamp;        // kModule: the file's modification time
  uint16_t version[4];       // kModule: from the file name's version suffix
  int threadId;              // kThread, kThreadEx
};
using DumpCallback = bool (*)(void *data, const DumpEntry &entry);

// Writes a dump of kind to fd (a new, empty file). context is the faulting
// thread's state (or a captured one). False with the last error set when a
// write failed.
bool MiniDump_Write(int fd, uint32_t kind, const FaultContext &context, DumpCallback callback,
                    void *data);

}  // namespace plat
