#include "os/spawn.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test/support/tempdir.h"

namespace {

using plat::ProgramRun;
using plat::SpawnOptions;
using plat::SpawnStream;

SpawnOptions Piped() {
  SpawnOptions o;
  o.stdio[0] = SpawnStream::Null();
  o.stdio[1] = SpawnStream::Pipe();
  o.stdio[2] = SpawnStream::Pipe();
  return o;
}

int OpenDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// A folder's name with blanks, quotes and shell forms stays one argument.
TEST(Spawn, ArgumentsReachTheProgramWhole) {
  const std::vector<std::string> argv = {"printf", "[%s]", "/d/My \"Disks\"/a b.vmdk", "$(id) `id`; x", ""};
  ProgramRun run;
  ASSERT_EQ(plat::RunProgram(argv, Piped(), &run), 0);
  EXPECT_EQ(run.output, "[/d/My \"Disks\"/a b.vmdk][$(id) `id`; x][]");
  EXPECT_EQ(plat::ExitCodeOf(run.status), 0);
}

TEST(Spawn, FolderAndEnvironment) {
  rvxtest::TempDir dir;
  const std::vector<std::string> env = {"RVX_SPAWN_VALUE=a b", "PATH=/usr/bin:/bin"};
  SpawnOptions o = Piped();
  o.folder = dir.path();
  o.environment = &env;
  ProgramRun run;
  ASSERT_EQ(plat::RunProgram({"sh", "-c", "pwd -P; echo \"$RVX_SPAWN_VALUE\"; echo \"${HOME-unset}\""}, o, &run), 0);
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
  EXPECT_EQ(run.output, std::string(resolved) + "\na b\nunset\n");
  // Without them: our folder and our environment.
  setenv("RVX_SPAWN_VALUE", "ours", 1);
  ASSERT_EQ(plat::RunProgram({"sh", "-c", "echo \"$RVX_SPAWN_VALUE\""}, Piped(), &run), 0);
  unsetenv("RVX_SPAWN_VALUE");
  EXPECT_EQ(run.output, "ours\n");
}

// Standard input from a file, output to a file made afresh (an older,
// longer one is replaced, and only its owner may read it), errors to a
// descriptor of ours.
TEST(Spawn, StreamsToFilesAndDescriptors) {
  rvxtest::TempDir dir;
  const std::string in = dir.path() + "/in.txt", out = dir.path() + "/out.txt";
  std::ofstream(in) << "line one\n";
  std::ofstream(out) << "an older and much longer content\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SpawnOptions o;
  o.stdio[0] = SpawnStream::File(in);
  o.stdio[1] = SpawnStream::File(out);
  o.stdio[2] = SpawnStream::Fd(fds[1]);
  ProgramRun run;
  ASSERT_EQ(plat::RunProgram({"sh", "-c", "cat; echo oops >&2"}, o, &run), 0);
  close(fds[1]);
  char buf[64] = {};
  EXPECT_EQ(read(fds[0], buf, sizeof buf - 1), 5);
  close(fds[0]);
  EXPECT_STREQ(buf, "oops\n");
  EXPECT_EQ(rvxtest::TempDir::Read(out), "line one\n");
  EXPECT_TRUE(run.output.empty());
  // A file it makes is its owner's alone (less what the umask takes).
  ASSERT_EQ(plat::RunProgram({"true"}, [&] {
              SpawnOptions n;
              n.stdio[1] = SpawnStream::File(dir.File("new.txt"));
              return n;
            }(), &run), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.File("new.txt").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
}

// A program that fills its error pipe before it writes its output must not
// stall: both pipes are read at once.
TEST(Spawn, BothPipesAreReadAtOnce) {
  ProgramRun run;
  ASSERT_EQ(plat::RunProgram({"sh", "-c", "head -c 1048576 /dev/zero >&2; echo done"}, Piped(), &run), 0);
  EXPECT_EQ(run.errors.size(), 1048576u);
  EXPECT_EQ(run.output, "done\n");
  EXPECT_FALSE(run.tooLong);
}

TEST(Spawn, OutputBeyondTheLimitStopsReading) {
  ProgramRun run;
  ASSERT_EQ(plat::RunProgram({"head", "-c", "100000", "/dev/zero"}, Piped(), &run, 1000), 0);
  EXPECT_TRUE(run.tooLong);
  EXPECT_LE(run.output.size(), 1000u);
}

TEST(Spawn, ExitStatus) {
  struct Case {
    const char *script;
    int exitCode;
    int signal;
  } cases[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"kill -TERM $$", -1, SIGTERM}};
  for (const Case &c : cases) {
    ProgramRun run;
    ASSERT_EQ(plat::RunProgram({"sh", "-c", c.script}, SpawnOptions{}, &run), 0) << c.script;
    EXPECT_EQ(plat::ExitCodeOf(run.status), c.exitCode) << c.script;
    EXPECT_EQ(WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0, c.signal) << c.script;
  }
}

// What cannot start says why and leaves no descriptor open.
TEST(Spawn, StartFailures) {
  const int before = OpenDescriptors();
  ProgramRun run;
  EXPECT_EQ(plat::RunProgram({"rvx-no-such-program"}, Piped(), &run), ENOENT);
  EXPECT_FALSE(run.pipeFailed);
  EXPECT_EQ(plat::RunProgram({}, Piped(), &run), ENOENT);
  // Without the search a bare name is a path in our folder.
  SpawnOptions exact = Piped();
  exact.searchPath = false;
  EXPECT_EQ(plat::RunProgram({"true"}, exact, &run), ENOENT);
  EXPECT_EQ(plat::RunProgram({"/bin/true"}, exact, &run), 0);
  SpawnOptions missingFolder = Piped();
  missingFolder.folder = "/nonexistent/rvx-spawn";
  EXPECT_EQ(plat::RunProgram({"true"}, missingFolder, &run), ENOENT);
  EXPECT_EQ(OpenDescriptors(), before);
}

// Its own process group, and the signals it starts with.
TEST(Spawn, GroupAndSignals) {
  SpawnOptions o = Piped();
  o.ownGroup = true;
  plat::SpawnedProgram p;
  ASSERT_EQ(plat::StartProgram({"sh", "-c", "cut -d' ' -f5 /proc/$$/stat"}, o, &p), 0);
  std::string out;
  char buf[64];
  for (ssize_t n; (n = read(p.pipe[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p.pipe[1]);
  close(p.pipe[2]);
  int status = 0;
  ASSERT_TRUE(plat::WaitProgram(p.pid, &status));
  EXPECT_EQ(out, std::to_string(p.pid) + "\n");

  // An ignored SIGINT of ours is inherited unless the defaults are asked for.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old), 0);
  auto ignored = [](bool defaults) {
    SpawnOptions s = Piped();
    s.defaultSignals = defaults;
    ProgramRun run;
    EXPECT_EQ(plat::RunProgram({"grep", "^SigIgn:", "/proc/self/status"}, s, &run), 0);
    unsigned long long mask = std::strtoull(run.output.c_str() + 7, nullptr, 16);
    return (mask & (1ull << (SIGINT - 1))) != 0;
  };
  EXPECT_TRUE(ignored(false));
  EXPECT_FALSE(ignored(true));
  sigaction(SIGINT, &old, nullptr);
}

}  // namespace
