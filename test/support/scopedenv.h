// Sets (or unsets) an environment variable for a test's scope and puts the
// old value back at the end. Not for tests that run threads reading the
// environment meanwhile.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace rvxtest {

class ScopedEnv {
 public:
  // value nullptr unsets the variable.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace rvxtest
