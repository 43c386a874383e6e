// The NT 4.0 repair log's lines for the kernel and the HAL, rewritten for
// the uniprocessor files the reconfiguration installed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

// The text with the first kernel line and then the first HAL line (each
// from the backslash before system32 to its line feed, letter case ignored)
// replaced by lines naming the new files and their checksums; the other
// bytes stay as they were.
std::string RewriteSetupLog(std::string_view text, uint32_t kernelChecksum, uint32_t halChecksum);

// The image checksum of a PE file (the one setup.log records); nothing
// for a file that is no PE image.
std::optional<uint32_t> Reconfig_PeChecksum(std::span<const uint8_t> image);

}  // namespace kiv
