// The disk library's public names: results, options, open flags,
// completions, create and adapter types, the extent interface, the disk
// database and descriptors, and the frame (start and stop, open and close,
// reads and writes). Callers include this one header.
#pragma once

#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/progress.h"
