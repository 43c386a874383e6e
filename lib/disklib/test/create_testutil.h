// Helpers of the creation and legacy sparse tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/extent.h"

namespace createtest {

// A string the library returned (malloc'd), taken over; "(null)" for none.
inline std::string Take(char *s) {
  std::string r = s != nullptr ? s : "(null)";
  free(s);
  return r;
}

// A format-2 request for one legacy member at path. Root() sets it up as a
// new single-member root disk is made: "ide", generation 0x1234, geometry
// capacity x 1 x 1 (what test/support/cowdimage.h's CowdImage::Root holds).
class LegacyRequest {
 public:
  LegacyRequest(const std::string &path, uint64_t length) : path_(path) {
    params.fileName = path_.c_str();
    params.access = EXTENT_ACCESS_RW;
    params.length = length;
    params.type = EXTENT_TYPE_SPARSE;
    params.sparse.grainSize = 128;
    params.sparse.format = 2;
    params.sparse.legacy = &legacy;
  }
  LegacyRequest(const LegacyRequest &) = delete;
  LegacyRequest &operator=(const LegacyRequest &) = delete;

  LegacyRequest &Root(uint32_t capacity) {
    legacy.root = 1;
    std::strcpy(legacy.driveType, "ide");
    legacy.generation = 0x1234;
    legacy.cylinders = capacity;
    legacy.heads = 1;
    legacy.sectors = 1;
    legacy.numDisks = 1;
    legacy.capacity = capacity;
    return *this;
  }

  SparseLegacyCreateParams legacy{};
  ExtentCreateParams params{};

 private:
  std::string path_;
};

}  // namespace createtest
