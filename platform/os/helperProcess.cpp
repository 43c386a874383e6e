/*
 * Runs a helper program found through PATH with stdin from /dev/null and stdout captured through a
 * pipe, unless a runner set by SetHelperRunnerForTest takes its place. The exit status is not
 * examined: true means the program started and its output fit in maxOutput bytes.
 */
#include "platform/os/helperProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/error.h"
#include "platform/os/hookslot.h"

extern char **environ;

namespace plat {
namespace {

HookSlot<HelperRunner> gRunner;

bool RealRun(const std::vector<std::string> &argv, size_t maxOutput, std::string *output) {
  output->clear();
  if (argv.empty()) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close so that read sees end of file once the child's stdout
  // closes.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawnp returns its error number instead of setting errno.
    SetLastError(ErrnoToWin(rc));
    return false;
  }
  bool tooLong = false;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With maxOutput 10, 8 bytes kept and 4 more read, 12 exceeds 10: reading stops and the output
    // is discarded.
    if (output->size() + static_cast<size_t>(n) > maxOutput) {
      tooLong = true;
      break;
    }
    output->append(buffer, static_cast<size_t>(n));
  }
  // Closed before waiting, so a child still writing gets a broken pipe instead of blocking.
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (tooLong) {
    output->clear();
    SetLastError(kErrBufferOverflow);
    return false;
  }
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
