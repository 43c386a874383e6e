// The real peeler program against cabinets made by gcab and checked by
// cabextract.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/peeler/peeler.h"
#include "test/support/tempdir.h"

namespace {

// This equals peeler::kWindowSize, so offsets written with it fall at or near the scan's window
// boundaries.
constexpr uint64_t kMiB = uint64_t{1} << 20;

struct Outcome {
  // The code stays -1 when the pipe cannot be made.
  int code = -1;
  std::string out;
};

// Runs a program with optional file-size limit; returns its exit code and
// standard output.
Outcome RunProgram(const std::vector<std::string> &args, rlim_t fileSizeLimit = RLIM_INFINITY) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The program's messages go to its standard output, which is captured here through the pipe.
    dup2(pipeFd[1], 1);
    close(pipeFd[0]);
    close(pipeFd[1]);
    // Standard error is thrown away, so only the report text gets compared.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    // With RLIMIT_FSIZE set and SIGXFSZ ignored, a write that reaches the limit returns fewer
    // bytes instead of killing the process.
    if (fileSizeLimit != RLIM_INFINITY) {
      struct rlimit rl{fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &rl);
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit comes back short
    }
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // 127 means exec itself failed.
    _exit(127);
  }
  close(pipeFd[1]);
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) o.out.append(buf, n);
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus the signal number, so it never matches an expected
  // exit code.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// Filler that holds no "MSCF".
std::string Filler(size_t n, unsigned seed) {
  // Only lowercase letters are produced, so no 'M' appears and the scan's memchr finds nothing to
  // test in filler.
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

class PeelerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cabinet of a few compressed files, one larger than a window.
    dir_.Write("readme.txt", "hello from the cabinet\n");
    dir_.Write("big.bin", Filler(3 * kMiB / 2, 7));
    dir_.Write("empty.dat", "");
    cab_ = dir_.File("made.cab");
    // gcab runs from inside the folder so the cabinet stores the bare file names.
    std::string cmd = "cd '" + dir_.path() + "' && gcab -c -z '" + cab_ +
                      "' readme.txt big.bin empty.dat >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << "gcab failed";
    cabBytes_ = rvxtest::TempDir::Read(cab_);
    ASSERT_GT(cabBytes_.size(), peeler::kHeaderSize);
  }
  // The first 'M' in the result belongs to the cabinet, so the header is found at offset `at`.
  std::string Embed(const std::string &name, size_t at, size_t trailer) {
    return dir_.Write(name, Filler(at, 3) + cabBytes_ + Filler(trailer, 5));
  }
  rvxtest::TempDir dir_;
  std::string cab_;
  std::string cabBytes_;
};

TEST_F(PeelerInterop, CutCabinetIsIdenticalAndValid) {
  // These are the cases: at the start; a header that crosses the first window boundary and is
  // still read whole thanks to the extra kHeaderSize bytes; the last start inside the first
  // window; and a start inside the second window.
  const size_t offsets[] = {0, kMiB - 10, kMiB - 1, kMiB + 12345};
  for (size_t at : offsets) {
    SCOPED_TRACE("offset " + std::to_string(at));
    const std::string exe = Embed("setup.exe", at, 4096);
    const std::string out = dir_.File("out.cab");
    Outcome o = RunProgram({PEELER_EXE, exe, out});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "");
    // cmp checks that the output is byte-identical to the gcab cabinet, and cabextract -t checks
    // that it is a valid cabinet.
    EXPECT_EQ(system(("cmp -s '" + cab_ + "' '" + out + "'").c_str()), 0);
    EXPECT_EQ(system(("cabextract -q -t '" + out + "' >/dev/null 2>&1").c_str()), 0);
  }
}

TEST_F(PeelerInterop, ExitCodeTable) {
  const std::string exe = Embed("setup.exe", 1000, 100);
  const std::string out = dir_.File("out.cab");
  const std::string noCab = dir_.Write("plain.exe", Filler(200000, 9));
  // A directory is no file to scan.
  const std::string folder = dir_.File("folder");
  mkdir(folder.c_str(), 0755);
  for (int i = 0; i < 20; ++i) dir_.Write("folder/entry-with-a-longish-name-" + std::to_string(i), "");
  const std::string missing = dir_.File("missing.exe");
  // The parent folder does not exist. The not-found error from the temporary file is reported as
  // path-not-found, which is the 00000003 expected below.
  const std::string badOut = dir_.File("nowhere/out.cab");

  struct Case {
    const char *name;
    std::vector<std::string> args;
    rlim_t fsize;
    int code;
    std::string message;
  };
  // /dev/full is a device, so it is opened directly and its write fails (5). With a 4096-byte file
  // limit, the temporary output takes only part of a chunk, and that short write gives 6.
  const Case cases[] = {
      {"copied", {exe, out}, RLIM_INFINITY, 0, ""},
      {"usage", {exe}, RLIM_INFINITY, 1, "Usage: peeler exefile outputfile\n"},
      {"input missing", {missing, out}, RLIM_INFINITY, 2,
       "Could not open '" + missing + "' for reading\n"},
      {"output folder missing", {exe, badOut}, RLIM_INFINITY, 3,
       "Could not open '" + badOut + "' for writing, err = 00000003\n"},
      {"input a folder", {folder, out}, RLIM_INFINITY, 2,
       "Could not open '" + folder + "' for reading: not a regular file\n"},
      {"write fails", {exe, "/dev/full"}, RLIM_INFINITY, 5, "write failed\n"},
      {"short write", {exe, out}, 4096, 6, "write failed (2)\n"},
      {"no cabinet", {noCab, out}, RLIM_INFINITY, 7, "No .cab file found in this archive.\n"},
  };
  for (const auto &c : cases) {
    // The program path becomes argv[0] for execvp.
    std::vector<std::string> args{PEELER_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunProgram(args, c.fsize);
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.out, c.message) << c.name;
  }
}

// Headers whose fields describe no cabinet (a size below the header's own,
// no folder, no file, file entries outside the cabinet) are passed over as
// cabextract passes them over: alone they are no cabinet for either, before
// a real cabinet the real one is cut out.
TEST_F(PeelerInterop, HeadersThatAreNoCabinetAreSkippedAsCabextractSkipsThem) {
  // This builds a 36-byte header with little-endian fields and zeros everywhere else. Each entry
  // below breaks one test in IsCabinetHeader: a size under 36, no folders, no files, or file
  // entries at or past the size (300 ≥ 200).
  auto header = [](uint32_t size, uint32_t firstFile, uint16_t folders, uint16_t files) {
    std::string h(peeler::kHeaderSize, '\0');
    auto put = [&](size_t at, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) h[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(0, peeler::kCabSignature, 4);
    put(peeler::kOffCabinetSize, size, 4);
    put(peeler::kOffFirstFile, firstFile, 4);
    put(peeler::kOffVersion, peeler::kCabVersion, 2);
    put(peeler::kOffFolderCount, folders, 2);
    put(peeler::kOffFileCount, files, 2);
    return h;
  };
  const struct {
    const char *name;
    std::string bytes;
  } bogus[] = {
      {"size 0", header(0, 0, 0, 0)},
      {"size 20", header(20, 0, 0, 0)},
      {"size 0, counts set", header(0, 44, 1, 1)},
      {"size 20, counts set", header(20, 44, 1, 1)},
      {"no folder", header(200, 44, 0, 1)},
      {"no file", header(200, 44, 1, 0)},
      {"files beyond the end", header(200, 300, 1, 1)},
  };
  const std::string out = dir_.File("out.cab");
  for (const auto &b : bogus) {
    SCOPED_TRACE(b.name);
    // The header sits at offset 100 with 400 filler bytes after it, so it can be tested whole.
    const std::string alone = dir_.Write("alone.exe", Filler(100, 2) + b.bytes + Filler(400, 4));
    // The old output is removed so that the access check sees only this run.
    unlink(out.c_str());
    Outcome o = RunProgram({PEELER_EXE, alone, out});
    EXPECT_EQ(o.code, peeler::kExitNoCabinet);
    EXPECT_NE(system(("cabextract -q -t '" + alone + "' >/dev/null 2>&1").c_str()), 0)
        << "cabextract takes it for a cabinet";
    // When no cabinet is found, Peeler_Run returns before the replacement is committed.
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "no output for no cabinet";

    const std::string before = Embed("before.exe", 0, 100);
    // The bogus header comes first, and the scan must pass over it to the real cabinet after it.
    const std::string both = dir_.Write("both.exe", Filler(100, 2) + b.bytes + Filler(400, 4) +
                                                        rvxtest::TempDir::Read(before));
    o = RunProgram({PEELER_EXE, both, out});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(system(("cmp -s '" + cab_ + "' '" + out + "'").c_str()), 0);
    EXPECT_EQ(system(("cabextract -q -t '" + both + "' >/dev/null 2>&1").c_str()), 0);
  }
}

// A cabinet cut short by the end of the file is a failure.
TEST_F(PeelerInterop, TruncatedCabinetIsAFailure) {
  // Dropping the last 100 bytes makes the stated size larger than what is present. CopyCabinet
  // then copies cut.size() bytes and reports both numbers.
  const std::string cut = cabBytes_.substr(0, cabBytes_.size() - 100);
  const std::string exe = dir_.Write("setup.exe", Filler(5000, 1) + cut);
  Outcome o = RunProgram({PEELER_EXE, exe, dir_.File("out.cab")});
  EXPECT_EQ(o.code, peeler::kExitTruncated);
  EXPECT_EQ(o.out, "Cabinet truncated: " + std::to_string(cut.size()) + " of " +
                       std::to_string(cabBytes_.size()) + " bytes present\n");
}

// A sparse input over 4 GiB with the cabinet beyond the 4 GiB mark.
TEST_F(PeelerInterop, InputOverFourGiB) {
  const std::string exe = dir_.File("huge.exe");
  // The offset is 4 GiB + 12305. It is past 32-bit range and lies 12305 bytes into window 4096,
  // since 4 GiB is a whole number of windows.
  const off_t at = (off_t{4} << 30) + 4096 * 3 + 17;
  int fd = open(exe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, cabBytes_.data(), cabBytes_.size(), at),
            static_cast<ssize_t>(cabBytes_.size()));
  // The gap before the cabinet and the 1000 bytes after it read as zeros, which hold no 'M' to
  // test.
  ASSERT_EQ(ftruncate(fd, at + static_cast<off_t>(cabBytes_.size()) + 1000), 0);
  close(fd);
  const std::string out = dir_.File("out.cab");
  Outcome o = RunProgram({PEELER_EXE, exe, out});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(system(("cmp -s '" + cab_ + "' '" + out + "'").c_str()), 0);
}

}  // namespace
