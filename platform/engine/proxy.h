// Call security of the objects the wizard reaches through a proxy: the
// importer engine's volumes and the mount service. Here they live in the
// wizard's own process, so a blanket changes nothing about how calls run;
// each object keeps the blanket last set on each of its two faces, and a
// test can make setting it fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace engine {

// Values of a blanket's fields.
inline constexpr long kProxyServiceDefault = -1;  // authentication or authorisation service
inline constexpr long kProxyLevelDefault = 0;     // authentication level
inline constexpr long kProxyImpersonate = 3;      // impersonation level: act as the caller
inline constexpr long kProxyDynamicCloaking = 0x800;

struct ProxyBlanket {
  long authenticationService = kProxyServiceDefault;
  long authorisationService = kProxyServiceDefault;
  std::optional<std::string> principal;  // none: the service's own
  long authenticationLevel = kProxyLevelDefault;
  long impersonationLevel = 0;
  std::optional<std::string> identity;  // none: the caller's
  long capabilities = 0;
  bool operator==(const ProxyBlanket &) const = default;
};

// The two faces a blanket is set on: the object's late-bound (dispatch)
// interface and its own.
enum class ProxyFace { kDispatch = 0, kOwn = 1 };

class ProxyObject;
// Sets the blanket of one face of an object: 0, or the failure's code with
// nothing changed. On the wizard's thread only.
inline int32_t Proxy_SetBlanket(ProxyObject &object, ProxyFace face, const ProxyBlanket &blanket);

class ProxyObject {
 public:
  // The blanket last set on a face; none before the first that succeeded.
  const std::optional<ProxyBlanket> &Blanket(ProxyFace face) const { return Slot(face).blanket; }
  // How often a blanket was asked for on a face, failed ones included.
  int BlanketCalls(ProxyFace face) const { return Slot(face).calls; }
  // Seam for tests: what setting a blanket on the face answers from now on
  // (0 sets it; any other code fails and leaves the face as it was).
  void SetBlanketResult(ProxyFace face, int32_t result) { Slot(face).result = result; }

 private:
  friend int32_t Proxy_SetBlanket(ProxyObject &object, ProxyFace face, const ProxyBlanket &blanket);
  struct FaceState {
    std::optional<ProxyBlanket> blanket;
    int calls = 0;
    int32_t result = 0;
  };
  FaceState &Slot(ProxyFace face) { return faces_[static_cast<size_t>(face)]; }
  const FaceState &Slot(ProxyFace face) const { return faces_[static_cast<size_t>(face)]; }
  std::array<FaceState, 2> faces_;
};

inline int32_t Proxy_SetBlanket(ProxyObject &object, ProxyFace face, const ProxyBlanket &blanket) {
  ProxyObject::FaceState &slot = object.Slot(face);
  ++slot.calls;
  if (slot.result != 0) return slot.result;
  slot.blanket = blanket;
  return 0;
}

}  // namespace engine
