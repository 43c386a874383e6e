// Running an outside helper program and reading what it prints. The
// program is searched on PATH and started with its arguments as they are,
// without a shell, so no argument can change what is run. Tests replace the
// runner to stand in for a helper that is not on this machine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plat {

// Runs argv[0] with argv and collects its standard output (at most
// maxOutput bytes; more is a failure). True once the program ran and its
// output was read, whatever its exit status; false with the last error set
// when it could not be started or its output was too long.
bool RunHelperProgram(const std::vector<std::string> &argv, size_t maxOutput,
                      std::string *output);

using HelperRunner = bool (*)(const std::vector<std::string> &argv, size_t maxOutput,
                              std::string *output);
// Installs runner (nullptr restores the real one); returns the previous.
HelperRunner SetHelperRunnerForTest(HelperRunner runner);

}  // namespace plat
