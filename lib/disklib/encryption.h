// Per-disk data encryption: the I/O wrapper through which the sparse and
// flat extents read and write their file data, and the data-key references
// they hold. A disk without a data key passes straight through to the I/O
// manager; encrypted disks are not built yet, so no data key exists and a
// request that names one is refused (never sent in clear).
#pragma once

#include <cstdint>

#include "lib/aiomgr/aiomgr.h"
#include "lib/misc/iovector.h"

struct EncryptionKey;
struct EncryptionKeyList;

// Reference counting of a data key; NULL is ignored.
void Encryption_KeyAddRef(EncryptionKey *key);
void Encryption_KeyRelease(EncryptionKey *key);

// Reads or writes byteCount bytes at fileOffset through the I/O manager.
// Without a data key this is AIOMgr_Queue with the same arguments and the
// extra value 0. firstSector is the request's first sector within the
// virtual disk (the sector cipher's tweak).
AIOMgrResult Encryption_QueueIO(EncryptionKey *key, AIOMgrHandle *handle, const IOVEntry *entries,
                                uint32_t count, bool write, uint64_t fileOffset,
                                uint64_t byteCount, AIOMgrCallback completion, void *clientData,
                                uint64_t firstSector);
