// An open chain's information record for the length of a scope: loaded
// from the chain and handed back to it when the scope ends.
#pragma once

#include "lib/disklib/diskChain.h"

class DiskChainInfoHolder {
 public:
  explicit DiskChainInfoHolder(DiskChain *chain) : chain_(chain) {}
  ~DiskChainInfoHolder() {
    if (info_ != nullptr) chain_->ops->freeInfo(info_);
  }
  DiskChainInfoHolder(const DiskChainInfoHolder &) = delete;
  DiskChainInfoHolder &operator=(const DiskChainInfoHolder &) = delete;

  DiskLibError Load() { return chain_->ops->getInfo(chain_, &info_); }
  DiskChainInfo *get() const { return info_; }
  DiskLinkInfo *Top() const { return info_->links[0]; }
  DiskLinkInfo *Base() const { return info_->links[info_->count - 1]; }

 private:
  DiskChain *chain_;
  DiskChainInfo *info_ = nullptr;
};
