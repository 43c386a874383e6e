/*
 * Creates child processes through posix_spawn or posix_spawnp and collects what they write.
 * StartProgram turns each SpawnStream into a file action and the options into spawn attributes,
 * all held by a SpawnParts whose destructor frees them and closes every pipe end not handed to the
 * caller. RunProgram starts a program, closes its piped input, polls its piped output and error
 * together into a ProgramRun, and then waits through WaitProgram. WaitProgram is the waitpid loop
 * that ReapWhenDone's detached thread also uses.
 */
#include "os/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char **environ;

namespace plat {
namespace {

void SpawnClose(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Owns what the start builds, whichever way it ends.
struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int child[3] = {-1, -1, -1};
  int parent[3] = {-1, -1, -1};
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  // Runs on every return of StartProgram. The child's pipe ends are always closed, since the
  // program holds its own dup2 copies; our ends are closed only if they were not moved into the
  // result.
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int i = 0; i < 3; i++) {
      SpawnClose(&child[i]);
      SpawnClose(&parent[i]);
    }
  }
};

}  // namespace

int StartProgram(const std::vector<std::string> &argv, const SpawnOptions &options,
                 SpawnedProgram *started) {
  *started = SpawnedProgram{};
  if (argv.empty() || argv[0].empty()) return ENOENT;
  SpawnParts parts;
  for (int stream = 0; stream < 3; stream++) {
    const SpawnStream &s = options.stdio[stream];
    // Only standard input is read by the child, so for it the pipe's read end goes to the child
    // and the write end stays with us; for output and error it is the other way round.
    const bool childReads = stream == 0;
    switch (s.kind) {
      case SpawnStream::kInherit:
        break;
      case SpawnStream::kNull:
        posix_spawn_file_actions_addopen(&parts.actions, stream, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
        break;
      case SpawnStream::kPipe: {
        int fds[2];
        // O_CLOEXEC keeps both ends out of the program, and dup2 gives it a copy without that
        // flag. On this early return, pipes made for earlier streams are closed by the destructor.
        if (pipe2(fds, O_CLOEXEC) != 0) {
          started->pipeFailed = true;
          return errno;
        }
        parts.child[stream] = childReads ? fds[0] : fds[1];
        parts.parent[stream] = childReads ? fds[1] : fds[0];
        posix_spawn_file_actions_adddup2(&parts.actions, parts.child[stream], stream);
        break;
      }
      case SpawnStream::kFile:
        posix_spawn_file_actions_addopen(&parts.actions, stream, s.path.c_str(),
                                         childReads ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case SpawnStream::kFd:
        if (s.fd != stream) posix_spawn_file_actions_adddup2(&parts.actions, s.fd, stream);
        break;
    }
  }
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&parts.actions, options.folder.c_str());

  short flags = 0;
  if (options.ownGroup) {
    posix_spawnattr_setpgroup(&parts.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (options.defaultSignals) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&parts.attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&parts.attr, &defaults);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  // The attributes set above take effect only through these flags.
  posix_spawnattr_setflags(&parts.attr, flags);

  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> env;
  if (options.environment != nullptr) {
    for (const std::string &e : *options.environment) env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
  }
  char **envp = options.environment != nullptr ? env.data() : environ;
  pid_t pid = -1;
  int rc = options.searchPath
               ? posix_spawnp(&pid, args[0], &parts.actions, &parts.attr, args.data(), envp)
               : posix_spawn(&pid, args[0], &parts.actions, &parts.attr, args.data(), envp);
  // rc is the error number the spawn returns, and the destructor closes every pipe end.
  if (rc != 0) return rc;
  started->pid = pid;
  for (int i = 0; i < 3; i++) {
    started->pipe[i] = parts.parent[i];
    parts.parent[i] = -1;
  }
  return 0;
}

bool WaitProgram(pid_t pid, int *status) {
  for (;;) {
    // EINTR from a signal retries; any other failure, such as ECHILD for a pid already reaped,
    // returns false.
    if (waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

void ReapWhenDone(pid_t pid) {
  std::thread([pid] {
    int status;
    WaitProgram(pid, &status);
  }).detach();
}

int ExitCodeOf(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int RunProgram(const std::vector<std::string> &argv, const SpawnOptions &options, ProgramRun *run,
               size_t maxOutput) {
  *run = ProgramRun{};
  SpawnedProgram p;
  int rc = StartProgram(argv, options, &p);
  if (rc != 0) {
    run->pipeFailed = p.pipeFailed;
    return rc;
  }
  // Closing our write end gives a piped input end of file at once; without a pipe this is -1 and
  // nothing happens.
  SpawnClose(&p.pipe[0]);  // nothing to say: end of file at once
  std::string *sinks[3] = {nullptr, &run->output, &run->errors};
  char buffer[4096];
  while (p.pipe[1] >= 0 || p.pipe[2] >= 0) {
    pollfd fds[2];
    int streams[2];
    nfds_t n = 0;
    // The poll set is rebuilt on each pass so a closed stream drops out; streams maps each slot
    // back to 1 or 2.
    for (int stream : {1, 2}) {
      if (p.pipe[stream] < 0) continue;
      fds[n] = {p.pipe[stream], POLLIN, 0};
      streams[n++] = stream;
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      const int stream = streams[i];
      ssize_t got = read(p.pipe[stream], buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        SpawnClose(&p.pipe[stream]);  // end of the stream
        continue;
      }
      // Checked before appending, so a string never exceeds maxOutput. With maxOutput 10 and 8
      // bytes held, a read of 4 stops reading and those 4 bytes are dropped.
      if (sinks[stream]->size() + static_cast<size_t>(got) > maxOutput) {
        run->tooLong = true;
        break;
      }
      sinks[stream]->append(buffer, static_cast<size_t>(got));
    }
    if (run->tooLong) break;
  }
  // Closing our ends after a stop lets a program that is still writing get SIGPIPE or EPIPE rather
  // than block on a full pipe, so the wait can return.
  SpawnClose(&p.pipe[1]);
  SpawnClose(&p.pipe[2]);
  // A start that succeeded returns 0 even when the wait fails; status -1 then shows there is no
  // status.
  if (!WaitProgram(p.pid, &run->status)) run->status = -1;
  return 0;
}

}  // namespace plat
