// VHD files as extents: "vpcFlat" (a fixed VHD: the disk's sectors, then
// the footer) and "vpcSparse" (a dynamic VHD: footer copy, dynamic disk
// header, block allocation table, blocks of a sector bitmap and data).
// Both kinds only read; every write is refused with RDONLY. Their tables
// are kVpcFlatExtentOps and kVpcSparseExtentOps (extentRegistry.h).
#pragma once

#include "lib/aiomgr/aiomgr.h"

// The tests by which a file opened through an I/O manager is recognised:
// a fixed VHD ends in a footer with cookie "conectix" and disk type 2; a
// dynamic one starts with "conectix" and has "cxsparse" at byte 512.
bool VpcFlat_IsVpcFlat(AIOMgrHandle *handle);
bool VpcSparse_IsVpcSparse(AIOMgrHandle *handle);

struct Extent;
// The I/O handle of an open "vpcFlat" or "vpcSparse" extent (for tests that
// put a test I/O manager in front of it).
AIOMgrHandle *VhdExtent_IOHandle(const Extent *extent);
