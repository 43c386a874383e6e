// The wizard pages' pictures, built into the program from
// forms/pictures/step-<name>.png (drawn by forms/pictures/draw.py).
#pragma once

#include <span>
#include <string_view>

namespace kiv {

// The PNG bytes of the picture of that name; empty when there is none.
std::span<const unsigned char> StepPicture(std::string_view name);

}  // namespace kiv
