// A registry store and application-data folders of a test's own, so that
// the product's folders and settings (the product data folder, the per-user
// folder, the configuration store's files) live in a temporary folder and
// never on the machine's real ones. The configuration store is closed when
// the sandbox begins and ends, so that it loads inside the sandbox and
// nothing it loaded there outlives it.
#pragma once

#include <string>

#include "lib/rvxscsilib/config.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace rvxtest {

class ProductSandbox {
 public:
  ProductSandbox()
      : registry_("RVX_REGISTRY_DIR", dir_.File("registry").c_str()),
        common_("RVX_COMMON_APPDATA", dir_.File("common").c_str()),
        user_("RVX_USER_APPDATA", dir_.File("user").c_str()) {
    Config_Exit();
  }
  ~ProductSandbox() { Config_Exit(); }
  ProductSandbox(const ProductSandbox &) = delete;
  ProductSandbox &operator=(const ProductSandbox &) = delete;

  const TempDir &dir() const { return dir_; }
  // Where the product data folder and the user's folder will be.
  std::string ProductFolder() const { return dir_.File("common/Ravlen/Ravlen Kiv Divevuvod"); }
  std::string UserFolder() const { return dir_.File("user/Ravlen"); }

 private:
  TempDir dir_;
  ScopedEnv registry_, common_, user_;
};

}  // namespace rvxtest
