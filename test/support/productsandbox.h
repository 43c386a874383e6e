// A registry store and application-data folders of a test's own, so that
// the product's folders and settings (the product data folder, the per-user
// folder, the configuration store's files) live in a temporary folder and
// never on the machine's real ones. The configuration store is closed when
// the sandbox begins and ends, so that it loads inside the sandbox and
// nothing it loaded there outlives it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/config/config.h"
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

// One sandbox around a whole test program, for programs whose tests reach
// the configuration store only in passing.
class ProductSandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { box_ = std::make_unique<ProductSandbox>(); }
  void TearDown() override { box_.reset(); }

 private:
  std::unique_ptr<ProductSandbox> box_;
};

}  // namespace rvxtest

// Put at namespace scope in one source file of a test program.
#define RVX_PRODUCT_SANDBOX_FOR_ALL_TESTS()                                \
  [[maybe_unused]] static ::testing::Environment *const rvxSandboxEnv_ = \
      ::testing::AddGlobalTestEnvironment(new ::rvxtest::ProductSandboxEnvironment)
