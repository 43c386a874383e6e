// What other layers and tests may know of a flat extent.
#pragma once

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/extent.h"

// The I/O handle of an open flat extent (one whose ops are kFlatExtentOps).
AIOMgrHandle *FlatExtent_IOHandle(const Extent *extent);
