// The decrypt command's input and output: an OUTPUT that is not a regular
// file (a device, a FIFO, a link such as /dev/stdout) is written as a
// stream and stays what it was; a full device, a FIFO nobody reads and a
// FIFO given as the support file are refused with a message, at once. An
// OUTPUT that is the support file itself is refused and changes nothing; a
// reader that stops early is reported.
// Each run is under `timeout`, so a run that waits fails the test instead
// of holding it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/core/encrypt.h"
#include "platform/engine/engine.h"
#include "test/support/command.h"
#include "test/support/fifoReader.h"
#include "test/support/tempdir.h"

namespace {

constexpr char kPhrase[] = "fooPhrase 42";
constexpr int kTimedOut = 124;  // timeout's own exit code

std::string Payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Runs kivdecrypt with the pass phrase on standard input; with merge its
// messages join standard output.
rvxtest::CommandResult Decrypt(const std::string &sup, const std::string &output, bool merge = true,
                               const std::string &phrase = kPhrase) {
  std::string exe = std::string(getenv("RVX_TEST_BINDIR") ? getenv("RVX_TEST_BINDIR") : ".") +
                    "/apps/kivdecrypt/kivdecrypt";
  std::string pass = phrase + "\n";
  std::string script = std::string("exec timeout -k 5 60 \"$@\"") + (merge ? " 2>&1" : "");
  return rvxtest::RunCommand({"bash", "-c", script, "kivdecrypt", exe, "--pass-file", "-", sup, output}, &pass);
}

bool IsKind(const std::string &path, mode_t kind) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

class KivDecrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string in = dir_.Write("run.tgz", plain_);
    sup_ = dir_.File("run.sup");
    engine::Core_EncryptFile(kPhrase, in, sup_);
  }
  rvxtest::TempDir dir_;
  const std::string plain_ = Payload(150000);
  std::string sup_;
};

TEST_F(KivDecrypt, StandardOutputThroughALinkIsWrittenNotReplaced) {
  // What /dev/stdout is, made here so that a fault replaces a link of ours.
  std::string out = dir_.File("stdout");
  ASSERT_EQ(symlink("/proc/self/fd/1", out.c_str()), 0);
  auto r = Decrypt(sup_, out, false);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out == plain_) << r.out.size() << " bytes on standard output";
  EXPECT_TRUE(IsKind(out, S_IFLNK));
}

TEST_F(KivDecrypt, OutputsThatAreNotRegularFiles) {
  if (geteuid() != 0) {
    FAIL() << "NOTICE: copies of /dev/null and /dev/full need root (mknod); the test did not run";
  }
  std::string target = dir_.Write("target.tgz", "old contents");
  std::string folder = dir_.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Case {
    const char *name;
    std::string output;
    mode_t kind;          // what it still is afterwards
    const char *phrase;
    int exitCode;
    const char *message;  // part of what it says, "" when nothing
  };
  std::vector<Case> cases = {
      {"copy of /dev/null", dir_.File("null"), S_IFCHR, kPhrase, 0, ""},
      {"copy of /dev/full", dir_.File("full"), S_IFCHR, kPhrase, 1, "No space left on device"},
      {"link to a file", dir_.File("to-file"), S_IFLNK, kPhrase, 0, ""},
      {"link to a file, wrong phrase", dir_.File("to-file"), S_IFLNK, "nope", 1, "the pass phrase is wrong"},
      {"folder", folder, S_IFDIR, kPhrase, 1, "cannot write"},
      {"link to a folder", dir_.File("to-folder"), S_IFLNK, kPhrase, 1, "cannot write"},
      {"FIFO nobody reads", dir_.File("fifo"), S_IFIFO, kPhrase, 1, "nothing reads"},
  };
  ASSERT_EQ(mknod(dir_.File("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(mknod(dir_.File("full").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
  ASSERT_EQ(symlink(target.c_str(), dir_.File("to-file").c_str()), 0);
  ASSERT_EQ(symlink(folder.c_str(), dir_.File("to-folder").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decrypt(sup_, c.output, true, c.phrase);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    if (c.exitCode == 0) {
      EXPECT_TRUE(r.out.empty()) << r.out;
    } else {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    EXPECT_TRUE(IsKind(c.output, c.kind));
  }
  // Through the link, the file it names holds the contents (the wrong
  // phrase after it changed nothing); nothing was left beside the outputs.
  EXPECT_TRUE(rvxtest::TempDir::Read(target) == plain_);
  auto ls = rvxtest::RunCommand({"ls", "-A", dir_.path(), folder});
  EXPECT_EQ(ls.out.find(".null"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find(".fifo"), std::string::npos) << ls.out;
}

TEST_F(KivDecrypt, AFifoWithAReaderGetsTheContents) {
  std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  rvxtest::FifoReader reader(fifo);
  // Until the reader is in its open, the FIFO has nobody reading it.
  for (;;) {
    auto r = Decrypt(sup_, fifo);
    if (r.exitCode == 1 && r.out.find("nothing reads") != std::string::npos && !reader.Done()) continue;
    EXPECT_EQ(r.exitCode, 0) << r.out;
    break;
  }
  EXPECT_TRUE(reader.Take() == plain_);
  EXPECT_TRUE(IsKind(fifo, S_IFIFO));
}

TEST_F(KivDecrypt, AFifoAsTheSupportFileIsRefusedAtOnce) {
  std::string fifo = dir_.File("in.sup");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto r = Decrypt(fifo, dir_.File("out.tgz"));
  EXPECT_NE(r.exitCode, kTimedOut) << "it waited for a writer";
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find(fifo + " is not a regular file"), std::string::npos) << r.out;
  EXPECT_NE(access(dir_.File("out.tgz").c_str(), F_OK), 0);
}

// The support file named as OUTPUT, by any name or link, would be replaced
// by its own plain text: refused before anything is written.
TEST_F(KivDecrypt, OutputThatIsTheSupportFileItselfIsRefused) {
  const std::string sealed = rvxtest::TempDir::Read(sup_);
  std::string other = dir_.File("other");
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(symlink(sup_.c_str(), dir_.File("sup-link").c_str()), 0);
  ASSERT_EQ(link(sup_.c_str(), dir_.File("sup-hard").c_str()), 0);
  ASSERT_EQ(symlink(dir_.path().c_str(), dir_.File("dir-link").c_str()), 0);
  struct Case {
    const char *name;
    std::string output;
    mode_t kind;  // what the output still is afterwards
  } cases[] = {
      {"the same name", sup_, S_IFREG},
      {"another name of it", other + "/../run.sup", S_IFREG},
      {"a symbolic link to it", dir_.File("sup-link"), S_IFLNK},
      {"a hard link to it", dir_.File("sup-hard"), S_IFREG},
      {"through a link to its folder", dir_.File("dir-link") + "/run.sup", S_IFREG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decrypt(sup_, c.output);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("is the support file " + sup_), std::string::npos) << r.out;
    EXPECT_TRUE(rvxtest::TempDir::Read(sup_) == sealed) << "the support file changed";
    EXPECT_TRUE(rvxtest::TempDir::Read(dir_.File("sup-hard")) == sealed);
    EXPECT_TRUE(IsKind(c.output, c.kind));
  }
  // Nothing was left beside it.
  auto ls = rvxtest::RunCommand({"env", "LC_ALL=C", "ls", "-A", dir_.path()});
  EXPECT_EQ(ls.out, "dir-link\nother\nrun.sup\nrun.tgz\nsup-hard\nsup-link\n");
}

// A reader that stops before the end (`kivdecrypt x.sup - | head`) is
// reported, with exit code 1: the output is incomplete. "-" is standard
// output.
TEST_F(KivDecrypt, AReaderThatStopsEarlyIsReported) {
  const std::string exe = std::string(getenv("RVX_TEST_BINDIR") ? getenv("RVX_TEST_BINDIR") : ".") +
                          "/apps/kivdecrypt/kivdecrypt";
  // More than a pipe holds, so a write meets the closed pipe.
  std::string big = dir_.Write("big.tgz", Payload(1 << 20));
  std::string bigSup = dir_.File("big.sup");
  engine::Core_EncryptFile(kPhrase, big, bigSup);
  for (const char *output : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(output);
    std::string pass = std::string(kPhrase) + "\n";
    // In the test's folder, so that no file of that name lands elsewhere.
    std::string script =
        "cd \"$1\" && shift && timeout -k 5 60 \"$@\" 2>err.txt | head -c 1000 >/dev/null;"
        " echo \"rc=${PIPESTATUS[0]}\"; cat err.txt; rm -f err.txt";
    auto r = rvxtest::RunCommand(
        {"bash", "-c", script, "kivdecrypt", dir_.path(), exe, "--pass-file", "-", bigSup, output}, &pass);
    EXPECT_EQ(r.out.rfind("rc=1\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("kivdecrypt: the reader of " + std::string(output == std::string("-") ? "standard output" : output) +
                         " stopped before the end (broken pipe): the output is incomplete"),
              std::string::npos)
        << r.out;
    EXPECT_NE(access(dir_.File("-").c_str(), F_OK), 0) << "a file named - was written";
  }
}

}  // namespace
