// The product's key in the platform registry: where the engine's settings
// (pass phrase, links) and the installation folder are kept.
#pragma once

namespace engine {

inline constexpr char kCoreProductKey[] = "SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod";

}  // namespace engine
