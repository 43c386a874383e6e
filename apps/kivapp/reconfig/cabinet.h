// What a cabinet says it holds: each member's name and size, read from the
// cabinet's own file entries before anything is extracted from it. The
// cabinet may come from a guest disk or an installer the operator chose, so
// every offset is checked against the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct CabinetMember {
  std::string name;  // as stored ('\' separated)
  uint32_t size = 0;
};

// Parses the file entries of the cabinet whose first bytes are data (the
// header and at least the entries). False for anything that is not a
// well-formed cabinet of the supported version.
bool Reconfig_ParseCabinet(std::span<const uint8_t> data, std::vector<CabinetMember> *members);

// Reads the cabinet at path (never through a final link) and parses it.
bool Reconfig_ListCabinet(const std::string &path, std::vector<CabinetMember> *members);

// The member named name (letter case ignored); nullptr when absent.
const CabinetMember *Reconfig_FindMember(const std::vector<CabinetMember> &members, std::string_view name);

// The largest system file the reconfiguration installs; a member listed
// larger is refused unextracted.
inline constexpr uint32_t kMaxSystemFileBytes = 32u << 20;

}  // namespace kiv
