// The cabinet listing on any bytes: refused or listed, never read past.
#include <cstdint>
#include <vector>

#include "apps/kivapp/reconfig/cabinet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<kiv::CabinetMember> members;
  kiv::Reconfig_ParseCabinet({data, size}, &members);
  return 0;
}
