// GetLink: the web addresses the engine hands out by number. Each is a
// setting of the product key ("Link<id>"), so a site that moves needs no
// new program; the defaults stand for the addresses the wizard asks for.
#include <string>

#include "platform/engine/core/settings.h"
#include "platform/engine/engine.h"
#include "os/registry.h"

namespace engine {

namespace {

struct CoreLink {
  long id;
  const char *address;
};

// 35: the service-pack download page (the service-pack page opens it).
constexpr CoreLink kCoreLinks[] = {{35, "https://www.ravlen.example/kiv/service-packs"}};

}  // namespace

std::string Core_GetLink(long id) {
  std::string value;
  if (plat::RegGetString(plat::RegRoot::LocalMachine, kCoreProductKey, "Link" + std::to_string(id), &value) &&
      !value.empty())
    return value;
  for (const CoreLink &l : kCoreLinks) {
    if (l.id == id) return l.address;
  }
  throw EngineError(kEngineErrInvalidArgument, "Kse2Locator.GetLink", "No address is known for link " + std::to_string(id));
}

}  // namespace engine
