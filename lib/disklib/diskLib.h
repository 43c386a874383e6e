// The disk library's public names: results, options, open flags,
// completions, create and adapter types, the extent interface, the disk
// database and descriptors.
#pragma once

#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/progress.h"
