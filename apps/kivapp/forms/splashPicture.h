// The product picture of the splash window (PNG bytes built into the
// program from frmSplash.png).
#pragma once

#include <cstddef>

namespace kiv {
extern const unsigned char kSplashPicture[];
extern const size_t kSplashPictureSize;
}  // namespace kiv
