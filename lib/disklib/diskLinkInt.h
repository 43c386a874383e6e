// What the link's source files share: the creation operations (in
// diskLinkCreate.cpp) that the link's tables name.
#pragma once

#include <cstdint>

#include "lib/disklib/diskLink.h"
#include "lib/public/sector.h"

inline constexpr uint32_t kDiskLinkSectorSize = kDiskSectorSize;

DiskLibError DiskLinkValidateCreateParams(const DiskLinkCreateParams *params);
void DiskLinkCheckSize(const DiskLinkCreateParams *params, DiskLibFsTally *tally, bool *fits);
DiskLibError DiskLinkCreate(const DiskLinkCreateParams *params, DiskLibProgressFunc progress,
                            void *progressData);
DiskLibError DiskLinkCreateChild(DiskLink *link, const ExtentCreateParams *extents, uint32_t count,
                                 uint32_t adapterType, bool inPlace, DiskLibProgressFunc progress,
                                 void *progressData);
// The first descriptor of a new disk (without CID, parentCID and create
// type, which the library sets right after creation). With a data key the
// disk is encrypted: the key joins the creation's data-key list under a new
// keyID and the list is sealed for the caller's keys.
DiskLibError DiskLinkWriteNewDescriptor(const DiskLinkCreateParams *params,
                                        EncryptionKey *dataKey = nullptr);
