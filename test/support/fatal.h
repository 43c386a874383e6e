// Turns the library's fatal stops into a C++ exception for the duration of a
// test, so a test can check that (and with what text) a call stopped without
// a death test. Death tests need nothing: the default stop ends the process.
#pragma once

#include <stdexcept>
#include <string>

#include "test/support/testHooks.h"

namespace rvxtest {

struct FatalStopError : std::runtime_error {
  explicit FatalStopError(const std::string &text) : std::runtime_error(text) {}
};

class ThrowOnFatal {
 public:
  ThrowOnFatal();

 private:
  ScopedFatalHook hook_;
};

}  // namespace rvxtest

// EXPECT_FATAL(statement, "substring of the stop's text")
#define EXPECT_FATAL(stmt, needle)                                                   \
  do {                                                                               \
    ::rvxtest::ThrowOnFatal rvxFatalGuard_;                                          \
    try {                                                                            \
      stmt;                                                                          \
      ADD_FAILURE() << "expected a fatal stop from: " #stmt;                         \
    } catch (const ::rvxtest::FatalStopError &e) {                                   \
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos)               \
          << "fatal text was: " << e.what();                                         \
    }                                                                                \
  } while (0)
