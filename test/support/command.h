// Runs a command-line peer (openssl, qemu-img, ...) for interop checks.
#pragma once

#include <string>
#include <vector>

namespace rvxtest {

struct CommandResult {
  int exitCode;       // -1 when the command could not be run or was killed
  std::string out;    // everything it wrote to standard output
};

// Runs argv[0] (looked up in PATH) with the arguments, no shell involved;
// stdin is /dev/null unless input is given, which is then fed to it.
// Standard error passes through to the test's own.
CommandResult RunCommand(const std::vector<std::string> &argv, const std::string *input = nullptr);

// The openssl command with args (without "openssl"), input fed to it.
CommandResult Openssl(const std::vector<std::string> &args, const std::string &input = {});

// True when the program can be found in PATH.
bool HaveProgram(const std::string &name);

}  // namespace rvxtest
