// Starting a program: the one place where this system creates a process.
// The program gets its argument vector as it is, without a shell and
// without a command line that would be split again, so a path with blanks
// or quotes stays one argument and no argument can change what is run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plat {

// Where one standard stream of the program goes.
struct SpawnStream {
  enum Kind { kInherit, kNull, kPipe, kFile, kFd };
  Kind kind = kInherit;
  std::string path;  // kFile: read as standard input, else created afresh (mode 0600)
  int fd = -1;       // kFd: this descriptor of ours

  static SpawnStream Inherit() { return {}; }
  static SpawnStream Null() { return {kNull, {}, -1}; }
  static SpawnStream Pipe() { return {kPipe, {}, -1}; }
  static SpawnStream File(std::string file) { return {kFile, std::move(file), -1}; }
  static SpawnStream Fd(int descriptor) { return {kFd, {}, descriptor}; }
};

struct SpawnOptions {
  SpawnStream stdio[3];  // standard input, output and error
  std::string folder;    // its working folder; empty: ours
  // "NAME=value" lines; nullptr: our environment.
  const std::vector<std::string> *environment = nullptr;
  // argv[0] looked up on PATH (a name with a '/' is used as it is); false:
  // argv[0] is the program's path.
  bool searchPath = true;
  // Its own process group, so that a kill of the group reaches whatever it
  // starts in turn.
  bool ownGroup = false;
  // No blocked signals, and SIGPIPE, SIGINT and SIGTERM at their defaults
  // whatever this process does with them.
  bool defaultSignals = false;
};

struct SpawnedProgram {
  pid_t pid = -1;
  // Our ends of the kPipe streams (-1 for the others), close-on-exec; the
  // caller closes them.
  int pipe[3] = {-1, -1, -1};
  // On failure: true when the pipes could not be made (nothing was tried).
  bool pipeFailed = false;
};

// Starts argv[0] with argv. 0 once it runs; else the errno value that
// prevented it, with nothing left open.
int StartProgram(const std::vector<std::string> &argv, const SpawnOptions &options,
                 SpawnedProgram *started);

// Waits for the program to end (interruptions retried); false with errno
// when it cannot be waited for.
bool WaitProgram(pid_t pid, int *status);

// Reaps the program when it ends, without waiting here: for a program that
// is left to run (a viewer, a browser).
void ReapWhenDone(pid_t pid);

// The exit code of a program that ended by itself; -1 when a signal (or
// anything else) ended it.
int ExitCodeOf(int status);

struct ProgramRun {
  int status = -1;       // as waitpid gives it; -1 when it could not be waited for
  std::string output;    // its standard output, when stdio[1] is a pipe
  std::string errors;    // its standard error, when stdio[2] is a pipe
  bool tooLong = false;  // a stream brought more than maxOutput bytes; reading stopped there
  bool pipeFailed = false;
};

// Starts the program, collects what it writes to the piped streams (both
// at once, so that it never stalls on a full pipe that is not read), and
// waits for it to end. A piped standard input gets end of file at once.
// 0 once it ran; else the errno value of the start.
int RunProgram(const std::vector<std::string> &argv, const SpawnOptions &options, ProgramRun *run,
               size_t maxOutput = SIZE_MAX);

}  // namespace plat
