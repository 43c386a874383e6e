/*
 * Spawns a program with no shell, connects its standard output to a pipe, and connects its
 * standard input to a pipe when text is given. It collects what the program prints along with its
 * exit status. RunCommand does the work. Openssl prepends the program name and always passes
 * input. HaveProgram lets a test check PATH for a peer before calling it.
 */
#include "test/support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char **environ;

namespace rvxtest {

CommandResult RunCommand(const std::vector<std::string> &argv, const std::string *input) {
  CommandResult result{-1, {}};
  int outPipe[2];
  int inPipe[2] = {-1, -1};
  // Both pipes are close-on-exec, so the child keeps only the dup2'd copies; a stray inherited
  // write end would keep the output pipe from ever reaching end of file.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (input != nullptr && pipe2(inPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (input != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    // Without input the child reads /dev/null, so a program that reads standard input sees end of
    // file at once instead of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end here; otherwise read would never return 0 after the child
  // exits, and the loop below would block.
  close(outPipe[1]);
  if (input != nullptr) close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    if (input != nullptr) close(inPipe[1]);
    return result;
  }
  // Feed the input and drain the output together, so neither side blocks
  // on a full pipe.
  size_t written = 0;
  bool inOpen = input != nullptr;
  // Empty input closes the write end at once, giving the child end of file; Openssl takes this
  // path with its default empty input.
  if (inOpen && input->empty()) {
    close(inPipe[1]);
    inOpen = false;
  }
  // A write to a child that stopped reading then fails with n < 0 instead of raising SIGPIPE, and
  // the input side is closed; the setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  char buf[65536];
  for (;;) {
    // poll ignores a negative descriptor, so once the input side is closed only the output is
    // watched.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {inOpen ? inPipe[1] : -1, POLLOUT, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inOpen && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = write(inPipe[1], input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input->size()) {
        close(inPipe[1]);
        inOpen = false;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = read(outPipe[0], buf, sizeof buf);
      if (n > 0) {
        result.out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  close(outPipe[0]);
  if (inOpen) close(inPipe[1]);
  int status = 0;
  // Retries when a signal interrupts waitpid; a child ended by a signal gives exit code -1.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CommandResult Openssl(const std::vector<std::string> &args, const std::string &input) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, &input);
}

bool HaveProgram(const std::string &name) {
  const char *path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= bound also visits a trailing empty component. Empty components, as in a::b, are
  // skipped, so the current directory is never searched.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace rvxtest
