// The disk library's public calls, for every caller outside the library:
// the shared words (open flags, completions, create types, settings), results
// and their texts, starting and stopping, opening, reading and writing
// (diskLibFrame.h), creation and names (diskLibCreate.h), information and the
// disk database (diskLibInfo.h), check, repair, attach and combine
// (diskLibCheck.h), durability (diskLibSync.h) and progress. Callers include
// this one header. The library's own records and roads (the handle and
// request records, request completion, the open-handle list, the option
// block, the extents and the chain) live in its *Int.h headers and the layer
// headers, which callers outside lib/disklib do not include.
#pragma once

#include "lib/disklib/diskLibCheck.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/diskLibSync.h"
#include "lib/disklib/diskLibTypes.h"
#include "lib/disklib/progress.h"
