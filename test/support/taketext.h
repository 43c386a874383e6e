// A malloc'd text returned by the library, as a std::string, freed on the
// way ("(null)" for NULL, so a failed call shows in an expectation).
#pragma once

#include <cstdlib>
#include <string>

namespace rvxtest {

inline std::string TakeText(char *text) {
  std::string out = text != nullptr ? text : "(null)";
  free(text);
  return out;
}

}  // namespace rvxtest
