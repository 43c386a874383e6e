// The shared default operations of the extent interface: what stands in the
// slots that an extent kind does not implement. kExtentOpsDefaults holds
// them in slot order (nullptr where every kind brings its own), and each
// kind's table starts from it, so a test can compare any slot with the
// default by pointer.
#pragma once

#include <cstdint>

#include "lib/disklib/extent.h"
#include "lib/log/miscStubs.h"

// Returns SUCCESS (slots 4, 6, 11, 16, 17, 22, 24; also a generic success
// callback).
template <typename... Args>
DiskLibError DoNothingSuccess(Args...) {
  return DISKLIB_SUCCESS;
}

// Does nothing (slots 18 and 23).
template <typename... Args>
void DoNothingNop(Args...) {}

// Slot 5: the file fits, and nothing is added to the tally.
void DoNothingSetTrue(const ExtentCreateParams *params, DiskLibFsTally *tally, bool *fits);
// Slot 8: a new empty text.
char *DoNothingEmptyString(Extent *extent);
// Slot 12: both counts 0.
DiskLibError DoNothingZeroPair(Extent *extent, uint32_t *fragmented, uint32_t *allocated);
// Slot 13: reports the extent's capacity in bytes (from its GetInfo) to the
// token at once; 0 bytes and GetInfo's error when that fails. ASYNC.
DiskLibError DoNothingProgressDone(Extent *extent, CompletionToken *token, void *arg);
// Slot 14: the same, through its first three arguments.
DiskLibError DoNothingShrinkDone(Extent *extent, CompletionToken *token,
                                 DiskLibProgress *progress, uint8_t hasParent, void *arg);
// Slot 15: no sectors, and TRUE.
bool DoNothingAllocated(uint32_t flag, Extent *extent, uint64_t *out);

// Slots that callers never reach for kinds without them: fatal stops
// "NOT_REACHED lib/disklib/doNothing:<line>", one per slot.
void DoNothingNotReachedDescribe(const ExtentCreateParams *params, const char *folder,
                                 char **out);                                    // 7
uint64_t DoNothingNotReachedMetadata(const ExtentCreateParams *params);          // 9
DiskLibError DoNothingNotReachedGetLegacy(Extent *extent, ExtentLegacyInfo **out);  // 19
DiskLibError DoNothingNotReachedSetLegacy(Extent *extent, const ExtentLegacyInfo *info);  // 20

// The defaults in slot order. Open, Close, IO and GetInfo have none.
inline constexpr ExtentOps kExtentOpsDefaults = {
    "",
    nullptr,                                   // 0 Open
    nullptr,                                   // 1 Close
    &ExtentInt_PassPieceToLink,                // 2 RWv
    nullptr,                                   // 3 IO
    &DoNothingSuccess<const ExtentCreateParams *>,  // 4 ValidateCreateParams
    &DoNothingSetTrue,                         // 5 CheckSize
    &DoNothingSuccess<const ExtentCreateParams *, EncryptionKey *, uint64_t,
                      DiskLibProgress *>,      // 6 Create
    &DoNothingNotReachedDescribe,              // 7 DescribeWithType
    &DoNothingEmptyString,                     // 8 DescribeFile
    &DoNothingNotReachedMetadata,              // 9 MetadataSectors
    nullptr,                                   // 10 GetInfo
    &DoNothingSuccess<Extent *, const ExtentInfo *>,  // 11 SetFileName
    &DoNothingZeroPair,                        // 12 Fragmentation
    &DoNothingProgressDone,                    // 13 Defragment
    &DoNothingShrinkDone,                      // 14 Shrink
    &DoNothingAllocated,                       // 15 AllocatedSectors
    &DoNothingSuccess<Extent *, DiskLibCheckReport *, ExtentCheckResult **>,  // 16 Check
    &DoNothingSuccess<Extent *, ExtentCheckResult *>,  // 17 Repair
    &DoNothingNop<ExtentCheckResult *>,        // 18 FreeCheckResult
    &DoNothingNotReachedGetLegacy,             // 19 GetLegacyInfo
    &DoNothingNotReachedSetLegacy,             // 20 SetLegacyInfo
    &MiscStubs_ReturnFalse<Extent *>,          // 21 Poll
    &DoNothingSuccess<Extent *, uint32_t>,     // 22 SetIoMode
    &DoNothingNop<Extent *>,                   // 23 IoModeDone
    &DoNothingSuccess<Extent *, uint32_t, BitVector *, uint64_t *>,  // 24 CountAllocated
};
