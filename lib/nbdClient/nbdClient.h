// The network block device client: sector access to a whole disk that lives
// on another computer, named by a remote disk name
//   [scheme]path@host:port[?user/password]
// The block-device server's own request/reply protocol runs over TCP
// (connection type 0) or over a socket the authorization service hands over
// (type 1); types 2 and 3 speak NFC file-server messages.
//
// A context is used by one thread at a time. The time-outs are process-wide
// and set before disks are opened.
#pragma once

#include <cstdint>

#include "lib/misc/iovector.h"

using DiskLibError = uint32_t;

enum NbdError : int32_t {
  NBD_ERR_SUCCESS = 0,
  NBD_ERR_GENERIC = 1,
  NBD_ERR_INVALID_INPUT = 2,
  NBD_ERR_INSUFFICIENT_RESOURCES = 3,
  NBD_ERR_SYSTEM_CALL = 4,
  NBD_ERR_MALFORMED_NAME = 5,
  NBD_ERR_HANDSHAKE = 6,
  NBD_ERR_SOCKET_CREATION = 7,
  NBD_ERR_HOSTNAME_LOOKUP = 8,
  NBD_ERR_NETWORK_CONNECT = 9,
  NBD_ERR_SOCKET_IO = 10,
  NBD_ERR_DEVICE_SERVER = 11,
  NBD_ERR_LOST_CONNECTION = 12,
  NBD_ERR_HASHFILE_VOLUME = 13,
  NBD_ERR_HASHFILE_CREATION = 14,
  NBD_ERR_HASHFILE_INIT = 15,
  NBD_ERR_HASHFILE_IO = 16,
  NBD_ERR_WRITE_FAILED = 17,
  NBD_ERR_NOT_IMPLEMENTED = 18,
  NBD_ERR_DISKLIB = 19,
};
inline constexpr int32_t kNbdNumErrors = 20;

// Overlay flags of NBD_ClientOpen.
inline constexpr uint32_t NBD_OVERLAY_ON = 1;    // keep writes locally
inline constexpr uint32_t NBD_OVERLAY_FILE = 2;  // in an overlay file, not memory

// What opening a remote disk yields. The capacity is kept in 64 bits: a
// disk of 2 TiB or more has more sectors than 32 bits count.
struct NbdDiskInfo {
  uint64_t size;        // bytes
  uint32_t sectorSize;  // 512 for the own protocol
  uint64_t capacity;    // sectors: size / sectorSize
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

struct NBD_Context;

// Connects, opens the remote disk and, with NBD_OVERLAY_ON, sets up the
// local write overlay. On failure nothing is left behind. *diskLibError
// receives the server's disk-library error when the result is
// NBD_ERR_DISKLIB (0 otherwise).
NbdError NBD_ClientOpen(const char *name, uint32_t overlayFlags, uint32_t openFlags,
                        NBD_Context **context, NbdDiskInfo *info, DiskLibError *diskLibError);

// Walk an I/O vector's entries from sector on; the first failing entry ends
// the call. Writes are pipelined: a failure of the server shows at a later
// call (or at NBD_Close), and from then on every read and write fails with
// NBD_ERR_WRITE_FAILED.
NbdError NBD_ReadV(NBD_Context *context, uint64_t sector, const IOVEntry *entries, uint32_t count,
                   DiskLibError *diskLibError);
NbdError NBD_WriteV(NBD_Context *context, uint64_t sector, const IOVEntry *entries,
                    uint32_t count, DiskLibError *diskLibError);

// Collects the replies of writes still in flight, closes and frees the
// context. A write the server refused (or whose reply never came) is
// reported here as NBD_ERR_WRITE_FAILED, since its caller was told success.
NbdError NBD_Close(NBD_Context *context, DiskLibError *diskLibError);

// "@&!*@*@(msg.nbd.NBD_ERR_<NAME>)NBD_ERR_<NAME>"; static text.
const char *NBD_ErrString(int32_t code);

// Process-wide time-outs of the own protocol, in seconds (600 each).
void NBD_SetReadTimeout(uint32_t seconds);
void NBD_SetWriteTimeout(uint32_t seconds);

// How long, in seconds, a lost connection is tried again before the read or
// write that found it fails (process-wide). 0, the default: a few attempts
// over some seconds. A longer patience lets a source computer that restarts
// or comes back on the network carry on where it stopped. It counts per lost
// connection as a whole: the reads and writes that find the connection lost
// share it, and once it is spent each of them tries to connect once and fails
// at once, until a new connection stands.
void NBD_SetReconnectPatience(uint32_t seconds);

