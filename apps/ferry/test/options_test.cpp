#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/ferry/ferry.h"
#include "test/support/tempdir.h"

namespace {

using namespace ferry;

struct Argv {
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    for (auto &s : args) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return int(args.size()); }
  char **argv() { return ptrs.data(); }
  std::vector<std::string> args;
  std::vector<char *> ptrs;
};

struct Parsed {
  uint32_t flags;
  int32_t chunk;
  int32_t workers;
  int optind;
  bool noAttr;
  bool badChunk;
  std::string badOption;
};

Parsed Parse(std::vector<std::string> args) {
  ResetRun();
  args.insert(args.begin(), "ferry");
  Argv a(args);
  int optind = ParseOptions(a.argc(), a.argv());
  Parsed p{Opts().copyFlags, Opts().chunkSectors, Opts().workers, optind,
           Opts().noAttributeCorrection, Opts().badChunk, Opts().badOption};
  ResetRun();
  return p;
}

TEST(Options, LettersSetAndClearTheirBits) {
  struct Case {
    std::vector<std::string> args;
    uint32_t flags;
    int optind;
    std::string badOption = "";
  } cases[] = {
      {{"src"}, kCopyFlagsDefault, 1},
      {{"-v", "src"}, kCopyFlagsDefault | kCfVerbose, 2},
      {{"-g", "-h", "-d", "-q", "src"}, kCopyFlagsDefault & ~0x1806u, 5},
      {{"-xjt", "src"}, kCopyFlagsDefault | 0x700, 2},
      {{"-o", "src"}, kCopyFlagsDefault & ~0x500000u, 2},
      {{"-r", "src"}, kCopyFlagsDefault & ~0x600000u, 2},
      {{"-e", "src"}, kCopyFlagsDefault & ~0x400000u, 2},
      {{"-sp", "src"}, kCopyFlagsDefault | 0x18, 2},
      // an unknown letter in its own argument is noted, -v still applies
      {{"-k", "-v", "src"}, kCopyFlagsDefault | kCfVerbose, 3, "-k"},
      // in a grouped argument the letters after it go with it
      {{"-kv", "src"}, kCopyFlagsDefault, 2, "-kv"},
      {{"-:v", "src"}, kCopyFlagsDefault, 2, "-:v"},
      {{"-v", "-z", "-y", "src"}, kCopyFlagsDefault | kCfVerbose, 4, "-z"},
      // after -- an argument that begins with a minus is the source
      {{"--", "-v"}, kCopyFlagsDefault, 2},
      {{"-", "-v"}, kCopyFlagsDefault, 2},
      // only '-' starts options: an absolute path is a path
      {{"/v", "/dst"}, kCopyFlagsDefault, 1},
      {{"-v", "/src", "-g"}, kCopyFlagsDefault | kCfVerbose, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    EXPECT_EQ(c.flags, p.flags);
    EXPECT_EQ(c.optind, p.optind);
    EXPECT_EQ(c.badOption, p.badOption);
  }
}

TEST(Options, ValuesAttachedOrInTheNextArgument) {
  struct Case {
    std::vector<std::string> args;
    int32_t chunk;
    int32_t workers;
    bool badChunk;
    int optind;
  } cases[] = {
      {{"-xq", "-c", "256", "s"}, 256, 0, false, 4},
      {{"-c64", "s"}, 64, 0, false, 2},
      {{"-c12abc", "s"}, 12, 0, false, 2},
      {{"-n", "4", "s"}, 128, 4, false, 3},
      {{"-n4", "s"}, 128, 4, false, 2},
      {{"-n", "64", "s"}, 128, kMaxWorkers, false, 3},
      // the count stops at the first non-digit
      {{"-n", "-3", "s"}, 128, 0, false, 3},
      {{"-n", "", "s"}, 128, 0, false, 3},
      {{"-n", "2x", "s"}, 128, 2, false, 3},
      // a chunk of no sectors would copy every file empty
      {{"-c", "0", "s"}, 0, 0, true, 3},
      {{"-c", "abc", "s"}, 0, 0, true, 3},
      {{"-c", "99999999999", "s"}, 128, 0, true, 3},
      // a value-taking letter with nothing after it is noted as a bad option
      {{"-c"}, 128, 0, false, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    if (!c.badChunk) {
      EXPECT_EQ(c.chunk, p.chunk);
    }
    EXPECT_EQ(c.workers, p.workers);
    EXPECT_EQ(c.badChunk, p.badChunk);
    EXPECT_EQ(c.optind, p.optind);
  }
  EXPECT_TRUE(Parse({"-u", "s"}).noAttr);
  EXPECT_EQ("-c", Parse({"-c"}).badOption);
}

int RunFerry(std::vector<std::string> args, std::string *out) {
  args.insert(args.begin(), "ferry");
  Argv a(args);
  ::testing::internal::CaptureStdout();
  int rc = FerryMain(a.argc(), a.argv());
  *out = ::testing::internal::GetCapturedStdout();
  return rc;
}

int RunFerryErr(std::vector<std::string> args, std::string *out, std::string *err) {
  ::testing::internal::CaptureStderr();
  int rc = RunFerry(std::move(args), out);
  *err = ::testing::internal::GetCapturedStderr();
  return rc;
}

// Unknown options and extra arguments are usage errors, said on standard
// error as well; the usage text ends with what the exit codes mean.
TEST(Options, UsageExitsOne) {
  rvxtest::TempDir dir;
  std::string src = dir.File("src"), dst = dir.File("dst");
  mkdir(src.c_str(), 0755);
  mkdir(dst.c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "ferry: no source folder given\n"},
      {{"-v"}, "ferry: no source folder given\n"},
      {{"-c", "0", src}, "ferry: bad chunk size\n"},
      {{"-z", src, dst}, "ferry: unknown option or missing value: -z\n"},
      {{"-vz", src, dst}, "ferry: unknown option or missing value: -vz\n"},
      {{src, dst, "-c"}, "ferry: extra argument: -c\n"},
      {{src, dst, dir.File("third")}, "ferry: extra argument: " + dir.File("third") + "\n"},
      {{"-c"}, "ferry: unknown option or missing value: -c\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string out, err;
    EXPECT_EQ(kExitUsage, RunFerryErr(c.args, &out, &err));
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(0u, out.find("usage: ferry [options] sourceDir destDir\n"));
    EXPECT_NE(std::string::npos, out.find("         -x   : Enable the XP SetFileShortName API\n"));
    EXPECT_NE(std::string::npos, out.find("exit code: 0 when the walk completed, also when entries were skipped\n"));
    size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    EXPECT_EQ(24u, lines);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dst)) << "a usage error copies nothing";
}

// Command lines whose values have no meaning are refused with the usage
// text; the values that do have one (a count's text that is no number is
// 0, a run without destination copies nothing) run. Run in a folder of
// their own: an empty name must not stand for the working folder.
TEST(Options, CommandLinesAreRunOrRefusedByTheirMeaning) {
  rvxtest::TempDir dir;
  std::string src = dir.File("src"), dst = dir.File("dst"), cwd = dir.File("cwd");
  for (const std::string &d : {src, dst, cwd}) mkdir(d.c_str(), 0755);
  dir.Write("src/f", "f");
  dir.Write("cwd/here", "here");
  std::unique_ptr<char, decltype(&free)> saved(getcwd(nullptr, 0), &free);
  ASSERT_EQ(0, chdir(cwd.c_str()));
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;  // for a refused line
    bool copied;      // dst holds f afterwards
  } cases[] = {
      {{"-n", "1000", src, dst}, kExitUsage, "ferry: thread count out of range (0 to 64): 1000\n", false},
      {{"-n", "65", src, dst}, kExitUsage, "ferry: thread count out of range (0 to 64): 65\n", false},
      {{"-n99999999999", src, dst}, kExitUsage, "ferry: thread count out of range (0 to 64): 99999999999\n", false},
      {{"", dst}, kExitUsage, "ferry: empty source folder name\n", false},
      {{"-n", "4", "", dst}, kExitUsage, "ferry: empty source folder name\n", false},
      {{src, ""}, kExitUsage, "ferry: empty destination folder name\n", false},
      {{"-n", "64", src, dst}, kExitOk, "", true},
      {{"-n", "0", src, dst}, kExitOk, "", true},
      {{"-n", "abc", src, dst}, kExitOk, "", true},
      {{src}, kExitOk, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::remove_all(dst);
    mkdir(dst.c_str(), 0755);
    for (const auto &e : std::filesystem::directory_iterator(cwd)) {
      if (e.path().filename() != "here") std::filesystem::remove_all(e.path());
    }
    std::string out, err;
    EXPECT_EQ(c.rc, RunFerryErr(c.args, &out, &err));
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.rc == kExitUsage ? 0u : std::string::npos, out.find("usage: ferry [options] sourceDir destDir\n"));
    EXPECT_EQ(c.copied, access((dst + "/f").c_str(), F_OK) == 0);
    EXPECT_EQ(c.copied ? 1 : 0, std::distance(std::filesystem::directory_iterator(dst), {}));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(cwd), {})) << "the working folder changed";
  }
  ASSERT_EQ(0, chdir(saved.get()));
}

// A run that ends on a failure says so on standard error, also without -l
// or -p; a good run writes nothing there.
TEST(Options, FailureThatEndsTheRunIsPrinted) {
  rvxtest::TempDir dir;
  std::string src = dir.File("src");
  mkdir(src.c_str(), 0755);
  dir.Write("src/f", "f");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int rc;
    const char *err;
  } cases[] = {
      {"destination folder missing", {src, dir.File("missing")}, kExitNotFound,
       "ferry: error copying the tree: "},
      {"source missing", {dir.File("nosrc"), dir.path()}, kExitNotFound, "ferry: error copying the tree: "},
      {"log folder missing", {"-l", dir.File("no/x.log"), src, dir.path()}, kExitNotFound,
       "ferry: error opening log file: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(c.rc, RunFerryErr(c.args, &out, &err));
    EXPECT_EQ(0u, err.find(c.err)) << err;
    EXPECT_EQ('\n', err.empty() ? 0 : err.back());
  }
  std::string dst = dir.File("dst");
  mkdir(dst.c_str(), 0755);
  std::string out, err;
  EXPECT_EQ(kExitOk, RunFerryErr({src, dst}, &out, &err));
  EXPECT_EQ("", err);
}

TEST(Options, LogFileByEitherFormHoldsOnlyTheHeaderWithoutDestination) {
  rvxtest::TempDir dir;
  for (bool attached : {true, false}) {
    std::string log = dir.File(attached ? "a.log" : "b.log");
    std::vector<std::string> args = attached ? std::vector<std::string>{"-l" + log, dir.path()}
                                             : std::vector<std::string>{"-l", log, dir.path()};
    std::string out;
    EXPECT_EQ(kExitOk, RunFerry(args, &out));
    std::string text = rvxtest::TempDir::Read(log);
    EXPECT_EQ(0u, text.find("**********************************\r\nferry run on "));
    EXPECT_NE(std::string::npos, text.find(" hrs\r\n**********************************\r\n"));
    EXPECT_EQ(std::string::npos, text.find("Summary"));
  }
}

// The caller reads the summary from the log: a log that can't be opened, or
// that loses lines, fails the run instead of ending it with 0.
TEST(Options, ALogThatCannotBeOpenedOrWrittenFailsTheRun) {
  rvxtest::TempDir dir;
  std::string src = dir.File("src"), dst = dir.File("dst");
  mkdir(src.c_str(), 0755);
  mkdir(dst.c_str(), 0755);
  dir.Write("src/f", "f");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int rc;
    const char *out;
  } cases[] = {
      {"folder missing", {"-l", dir.File("missing/x.log"), src, dst}, kExitNotFound,
       "Error opening log file!\n"},
      {"empty name", {"-l", "", src, dst}, kExitNotFound, "Error opening log file!\n"},
      {"volume full", {"-l", "/dev/full", src, dst}, kExitDiskFull, "Error writing log file!\n"},
      {"volume full, header only", {"-l/dev/full", src}, kExitDiskFull,
       "Error writing log file!\n"},
      // a later -l that opens replaces the failed one
      {"second log opens", {"-l", "", "-l", dir.File("ok.log"), src, dst}, kExitOk,
       "Error opening log file!\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(c.rc, RunFerry(c.args, &out));
    EXPECT_EQ(c.out, out);
  }
}

TEST(ExitCodes, EveryErrorFitsAndNoneReadsAsSuccessOrAsFerrysOwn) {
  for (uint32_t code = 1; code < 20000; code++) {
    int e = FerryExitCode(code);
    ASSERT_GT(e, 0) << code;
    ASSERT_LT(e, 256) << code;
    ASSERT_NE(e, kExitUsage) << code;
    if (code != 13 && code != 38) {
      ASSERT_NE(e, kExitBadData) << code;
    }
    if (code != 112 && code != 39) {
      ASSERT_NE(e, kExitDiskFull) << code;
    }
  }
  EXPECT_EQ(kExitOk, FerryExitCode(0));
  EXPECT_EQ(kExitDiskFull, FerryExitCode(112));
  EXPECT_EQ(kExitOther, FerryExitCode(256));   // would read as 0 in 8 bits
  EXPECT_EQ(kExitOther, FerryExitCode(1));     // would read as a usage error
  EXPECT_EQ(kExitOther, FerryExitCode(1393));  // 1393 & 0xFF is 113
  EXPECT_EQ(kExitAccessDenied, FerryExitCode(5));
}

}  // namespace
