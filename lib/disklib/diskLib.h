// The disk library's public calls, for every caller outside the library:
// results and their texts, starting and stopping, opening, reading and
// writing (diskLibFrame.h), creation and names (diskLibCreate.h),
// information and the disk database (diskLibInfo.h), check, repair, attach
// and combine (diskLibCheck.h), and progress. Callers include this one
// header. The library's own records and roads (the handle and request
// records, request completion, the open-handle list, the option block)
// live in its *Int.h headers.
#pragma once

#include "lib/disklib/diskLibCheck.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/progress.h"
