// Descriptors of the older disk forms and of disks that carry none: the
// legacy text descriptors (a DRIVETYPE form over plain files and a DEVICE
// form over a physical drive), and the descriptors made in memory from the
// facts a legacy sparse set, a VHD file, a network block device disk or a
// block list reports about itself (the extents' slot 19), written back into
// a legacy sparse set's headers through slot 20.
//
// A legacy text, drive-type form:        device form:
//   DRIVETYPE ide                          DEVICE PhysicalDrive1
//   CYLINDERS 1024                         ACCESS 63 4095
//   HEADS 16                               RDONLY 8000 9999
//   SECTORS 63
//   ACCESS "disk.pln" 0 1032192
//   #rv|VERSION 3
#pragma once

#include <cstdint>

#include "lib/diskgeo/diskgeo.h"
#include "lib/disklib/descriptor.h"

// What a physical drive says about itself: capacity (sectors), physical and
// BIOS geometry, and whether it answers as an IDE drive (the raw device
// disks' DevCreate_GetDeviceFacts, or a stand-in of a test).
using DescriptorDeviceFactsFn = DiskLibError (*)(const char *device, uint64_t *capacity,
                                                 DiskGeometry *physical, DiskGeometry *bios,
                                                 uint8_t *ide);

// ---------------------------------------------------------------------------
// Legacy texts (kind 1)

// Longest line of a legacy text (bytes); a longer one fails the read, so a
// rewrite never cuts one.
inline constexpr size_t kDescriptorLegacyMaxLine = kDescriptorMaxLine;
// Most extents of a drive-type text.
inline constexpr size_t kDescriptorLegacyMaxExtents = 10000;

// Reads the legacy text at descriptor->path into the descriptor (extents,
// ddb, create type legacyPlain or legacySafeRaw, CID 0, no parent); opens
// nothing but the text and, for the device form, asks facts about the
// drive. Logs the reason of a failure.
DiskLibError DescriptorReadLegacy(DiskDescriptor *descriptor, DescriptorDeviceFactsFn facts);

// Reads the legacy text and opens its extents.
DiskLibError DescriptorParseLegacy(DiskDescriptor *descriptor, DiskLibOpenFlags flags,
                                   DiskLinkExtent **firstExtent);

// Rewrites the legacy text with the ddb's virtualHWVersion and toolsVersion
// as its "#rv|" lines, every other line kept. A file that no longer reads
// as legacy text is left alone (INVALIDDISK).
DiskLibError DescriptorWriteLegacy(DiskDescriptor *descriptor, DiskLinkExtent *firstExtent);

// ---------------------------------------------------------------------------
// Descriptors made in memory (kinds 2 and 6 to 9)

// Each opens the first file or the remote disk through its kind's table,
// makes the descriptor from the facts it reports, and opens the disk's
// extents. On failure nothing stays open.
DiskLibError DescriptorFromLegacySparse(DiskDescriptor *descriptor, DiskLibOpenFlags flags,
                                        DiskLinkExtent **firstExtent);
DiskLibError DescriptorFromVpcSparse(DiskDescriptor *descriptor, DiskLibOpenFlags flags,
                                     DiskLinkExtent **firstExtent);
DiskLibError DescriptorFromVpcFlat(DiskDescriptor *descriptor, DiskLibOpenFlags flags,
                                   DiskLinkExtent **firstExtent);
DiskLibError DescriptorFromNbd(DiskDescriptor *descriptor, DiskLibOpenFlags flags,
                               DiskLinkExtent **firstExtent);
DiskLibError DescriptorFromBlklst(DiskDescriptor *descriptor, DiskLibOpenFlags flags,
                                  DiskLinkExtent **firstExtent);

// The descriptor of its kind (2, 6 to 9) made from the facts of its first
// file or remote disk, opened through ops (nullptr: the table of the kind's
// extent type) and closed again; opens no extent of the disk.
DiskLibError DescriptorFromExtentFacts(DiskDescriptor *descriptor, DiskLibOpenFlags flags,
                                       const ExtentOps *ops);

// Writes a legacy sparse set's facts (CID, parent, versions, adapter,
// geometry) into every member's header, in order. An incomplete ddb (no
// virtualHWVersion, or a root without its geometry) writes nothing and
// answers SUCCESS; an adapter type that names none is INVAL.
DiskLibError DescriptorWriteLegacyInfo(DiskDescriptor *descriptor, DiskLinkExtent *firstExtent);
