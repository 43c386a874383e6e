// The mount service: mounts a virtual disk or a source computer's disk on
// this host as folders, and loads, restores and unloads registry hives so
// that the wizard reads them through the platform registry.
#pragma once

#include <memory>
#include <string>

#include "platform/engine/engine.h"

namespace mount {

// Flag bits of MountDisk.
enum MountFlags : long {
  kMountCallerOption = 0x10,  // accepted, no effect here
  kMountReadOnly = 0x40,
  kMountNoWriteThrough = 0x80,
};

// A mounted disk answers the engine's disk interface; its volumes are
// mounted under the run's scratch folder. Close (or the last reference)
// unmounts everything in reverse order.
class IKelvoyMountedDisk : public engine::IKseDisk2 {
 public:
  virtual void Close() = 0;
};

// Reached through a proxy: its call security is set per face
// (platform/engine/proxy.h).
class IKelvoy2Service : public engine::ProxyObject {
 public:
  virtual ~IKelvoy2Service() = default;
  virtual void SaveHive(const std::string &keyName, const std::string &file) = 0;
  virtual void RestoreKey(const std::string &keyPath, const std::string &file) = 0;
  virtual void LoadHive(const std::string &keyName, const std::string &file) = 0;
  virtual void UnloadHive(const std::string &keyName) = 0;
  virtual std::shared_ptr<IKelvoyMountedDisk> MountDisk(const std::string &diskName, long reserved,
                                                        long flags, bool proxyBlanket) = 0;
};

class IKelvoy2Locator {
 public:
  virtual ~IKelvoy2Locator() = default;
  // Checks the two credentials against the settings; failures throw
  // engine::EngineError.
  virtual std::shared_ptr<IKelvoy2Service> Connect(const std::string &user,
                                                   const std::string &password, long flags) = 0;
};

std::shared_ptr<IKelvoy2Locator> CreateKelvoy2Locator();

// Ends at once the helper process of every disk this process mounted by
// diskName, from any thread: every read waiting on the disk (a source
// computer that no longer answers) fails, and its volumes come off. The
// disk objects stay with their owners, who close them as usual.
void Mount_AbandonDisk(const std::string &diskName);

}  // namespace mount
