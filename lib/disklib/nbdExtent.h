// The "nbd" extent: a whole remote disk (network block device client) as
// one extent of the disk library. It has no file of its own and finishes
// every transfer before its IO operation returns.
#pragma once

#include <cstdint>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibError.h"

// True when path holds '@' and a ':' somewhere after the first '@'.
bool NbdExtent_IsNbdPath(const char *path);

// The disk library's error for a client result: the server's own error for
// NBD_ERR_DISKLIB, else NBD with the client's code above the low byte.
DiskLibError NbdExtentError(int32_t nbdError, DiskLibError serverError);

// The I/O-manager result of a transfer's client result: 0 success; a
// server IOMGR error gives that error's I/O-manager result; code n else
// n * 16 + 6 (kind "remote").
AIOMgrResult NbdExtentIOResult(int32_t nbdError, DiskLibError serverError);
