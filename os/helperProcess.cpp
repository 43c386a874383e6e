/*
 * Runs a helper program with standard input from the null device and standard output piped and
 * collected. A runner installed in the hook slot by a test takes the call instead.
 */
#include "os/helperProcess.h"

#include <utility>

#include "os/error.h"
#include "os/hookslot.h"
#include "os/spawn.h"

namespace plat {
namespace {

HookSlot<HelperRunner> gRunner;

bool RealRun(const std::vector<std::string> &argv, size_t maxOutput, std::string *output) {
  output->clear();
  if (argv.empty()) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  SpawnOptions options;
  options.stdio[0] = SpawnStream::Null();
  options.stdio[1] = SpawnStream::Pipe();
  ProgramRun run;
  int rc = RunProgram(argv, options, &run, maxOutput);
  if (rc != 0) {
    SetLastError(ErrnoToWin(rc));
    return false;
  }
  // Output beyond maxOutput fails the whole run with kErrBufferOverflow rather than returning
  // cut-off text.
  if (run.tooLong) {
    SetLastError(kErrBufferOverflow);
    return false;
  }
  *output = std::move(run.output);
  return true;
}

}  // namespace

bool RunHelperProgram(const std::vector<std::string> &argv, size_t maxOutput,
                      std::string *output) {
  HelperRunner runner;
  void *ctx;
  return gRunner.Get(&runner, &ctx) ? runner(argv, maxOutput, output) : RealRun(argv, maxOutput, output);
}

HelperRunner SetHelperRunnerForTest(HelperRunner runner) { return gRunner.Set(runner, nullptr); }

}  // namespace plat
