// The version note of our own programs: the fields that a PE file keeps in
// its version resource, for GetFileVersionString. Linked into each program
// as an object so that nothing has to refer to it.
#include <cstddef>
#include <cstdint>

#include "platform/engine/core/fileVersion.h"

namespace {

#define RVX_NOTE_TEXT                                                                  \
  "CompanyName\0Ravlen, Inc.\0ProductName\0Ravlen Kiv Divevuvod\0FileVersion\0" \
  RVX_PRODUCT_VERSION "\0ProductVersion\0" RVX_PRODUCT_VERSION "\0"

constexpr size_t kNoteTextSize = (sizeof(RVX_NOTE_TEXT) + 3) & ~size_t{3};

struct VersionNote {
  uint32_t nameSize;
  uint32_t descSize;
  uint32_t type;
  char name[4];
  char desc[kNoteTextSize];
};

__attribute__((section(".note.rvx.version"), used, aligned(4))) const VersionNote kVersionNote = {
    4, static_cast<uint32_t>(sizeof(RVX_NOTE_TEXT)), 1, "RVX", RVX_NOTE_TEXT};

static_assert(sizeof(RVX_NOTE_TEXT) <= kNoteTextSize);

}  // namespace
