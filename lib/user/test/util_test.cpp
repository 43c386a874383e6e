/*
 * Tests the path, expansion, checksum and pipe helpers of lib/user/util. Folder cases run in a
 * product sandbox that gives each case its own registry store and application-data folders, and
 * they set registry values to steer the code. Returned strings are heap-allocated, so each one
 * goes through Take, which copies it and frees it.
 */
#include "lib/user/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/error.h"
#include "os/pipe.h"
#include "os/registry.h"
#include "test/support/logcapture.h"
#include "test/support/msgrecord.h"
#include "test/support/productsandbox.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace {

// Copies and frees a returned string. A null becomes the text "(null)" so that a missing result
// can still be compared and printed.
std::string Take(char *s) {
  std::string out = s != nullptr ? s : "(null)";
  free(s);
  return out;
}

// Each case has its own registry store and application-data folders.
class UtilFoldersTest : public ::testing::Test {
 protected:
  void SetAppDataPath(const std::string &value) {
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kUtilProductKey, "AppDataPath", value));
  }
  rvxtest::ProductSandbox sandbox_;
  // A reference into sandbox_, which is declared first and is therefore built before this binding.
  const rvxtest::TempDir &dir_ = sandbox_.dir();
};

TEST_F(UtilFoldersTest, ProductDataFolderFollowsAppDataPath) {
  // The registry value points at Data, and the product folder two levels below it is made on
  // demand.
  SetAppDataPath(dir_.File("Data"));
  std::filesystem::create_directory(dir_.File("Data"));
  std::string want = dir_.File("Data/Ravlen/Ravlen Kiv Divevuvod");
  EXPECT_EQ(Take(W32UtilGetProductDataFolder()), want);
  EXPECT_TRUE(std::filesystem::is_directory(want));
  EXPECT_EQ(Take(W32Util_GetProductDataFilePath("config.ini")), want + "/config.ini");
}

TEST_F(UtilFoldersTest, WithoutAppDataPathTheAllUsersFolderIsUsed) {
  std::string want = sandbox_.ProductFolder();
  EXPECT_EQ(Take(W32UtilGetProductDataFolder()), want);
  // An empty value counts as unset and falls back in the same way.
  SetAppDataPath("");
  EXPECT_EQ(Take(W32Util_GetProductDataFilePath(nullptr)), want);
}

TEST_F(UtilFoldersTest, AnUnusableAppDataPathIsFolderNotFound) {
  // Too long for a path: not found, and no fatal stop.
  SetAppDataPath("/" + std::string(5000, 'a'));
  rvxtest::LogCapture log;
  EXPECT_EQ(W32UtilGetProductDataFolder(), nullptr);
  EXPECT_EQ(W32Util_GetProductDataFilePath("config.ini"), nullptr);
  // A file where a folder level should be.
  dir_.Write("file", "");
  SetAppDataPath(dir_.File("file"));
  // The company level cannot be made where a file stands.
  EXPECT_EQ(W32UtilGetProductDataFolder(), nullptr);
  std::filesystem::create_directory(dir_.File("d"));
  // Here an entry exists at the company level, but it is a file, which is refused as well.
  dir_.Write("d/Ravlen", "not a folder");
  SetAppDataPath(dir_.File("d"));
  EXPECT_EQ(W32UtilGetProductDataFolder(), nullptr);
}

TEST_F(UtilFoldersTest, UserFolderAndFilePaths) {
  EXPECT_EQ(Take(W32UtilGetUserAppDataFolder()), dir_.File("user/Ravlen"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("user/Ravlen")));
  struct stat st;
  ASSERT_EQ(stat(dir_.File("user/Ravlen").c_str(), &st), 0);
  // The user's folder is created private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Take(W32Util_GetUserAppDataFilePath("config.ini")), dir_.File("user/Ravlen/config.ini"));
}

TEST_F(UtilFoldersTest, InstallDirIsJoinedWithOneSeparator) {
  // With no value stored, the install path reads as an empty string, not null.
  EXPECT_EQ(Take(W32UtilGetInstallPathValue()), "");
  const struct {
    const char *folder, *name, *want;
  } cases[] = {
      {"/opt/kiv", nullptr, "/opt/kiv"},
      {"/opt/kiv", "ssl/cert.pem", "/opt/kiv/ssl/cert.pem"},
      {"/opt/kiv/", "cert.pem", "/opt/kiv/cert.pem"},
      {"/opt/kiv", "/cert.pem", "/opt/kiv/cert.pem"},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kUtilProductKey, "InstallPath", c.folder));
    EXPECT_EQ(Take(W32Util_GetInstallDir(c.name)), c.want);
  }
  // A value longer than the key may hold reads as none.
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kUtilProductKey, "InstallPath",
                                 std::string(1024, 'x')));
  EXPECT_EQ(Take(W32UtilGetInstallPathValue()), "");
}

TEST(UtilExpandTest, ReferencesAreReplaced) {
  rvxtest::ScopedEnv temp("TEMP", "/var/tmp");
  rvxtest::ScopedEnv nosuch("NOSUCH_VAR", nullptr);
  // With PID unset, the getpid fallback supplies the value; the lowercase pid case shows that the
  // fallback ignores case.
  rvxtest::ScopedEnv pid("PID", nullptr);
  rvxtest::LogCapture log;
  const std::string pidText = std::to_string(getpid());
  // $NOSUCH_VAR stays as written and logs a warning, ~ is not expanded, and a lone $ is kept
  // because it names nothing.
  const struct {
    const char *in;
    std::string want;
  } cases[] = {
      {"$TEMP/x", "/var/tmp/x"},
      {"a$TEMP$TEMP", "a/var/tmp/var/tmp"},
      {"log-$PID.txt", "log-" + pidText + ".txt"},
      {"log-$pid", "log-" + pidText},
      {"$NOSUCH_VAR/x", "$NOSUCH_VAR/x"},
      {"plain/path", "plain/path"},
      {"~/x", "~/x"},
      {"cost $ 5", "cost $ 5"},
      {"$", "$"},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Take(Util_ExpandString(c.in)), c.want) << c.in;
  }
  EXPECT_TRUE(log.Contains("Environment variable 'NOSUCH_VAR' not defined in '$NOSUCH_VAR/x'."));
  // USER comes from the environment or, failing that, from the platform's user name.
  std::string user = Take(Util_ExpandString("$USER"));
  EXPECT_FALSE(user.empty());
  EXPECT_NE(user, "$USER");
}

TEST(UtilExpandTest, TooManyChunksIsRefused) {
  rvxtest::MsgRecorder msgs;
  rvxtest::ScopedEnv a("A", "1");
  std::string fine, tooMany;
  // Each "$A/" is two chunks, so 50 of them make 100, the limit, and expand to 100 characters,
  // "1/" fifty times. One more "$A" makes 101 chunks and is refused.
  for (int i = 0; i < 50; ++i) fine += "$A/";  // 100 chunks
  tooMany = fine + "$A";
  EXPECT_EQ(Take(Util_ExpandString(fine.c_str())).size(), 100u);
  EXPECT_EQ(Util_ExpandString(tooMany.c_str()), nullptr);
  EXPECT_TRUE(rvxtest::MsgRecorder::PendingHas("msg.util.expandStringTooManyChunks"));
}

TEST(UtilChecksumTest, WordsAndTheBytesLeftOver) {
  // Words are read little-endian and XORed. Leftover bytes fill the high bytes: with 0x10 0x20
  // 0x30 left over, the extra word is 0x10<<24 | 0x30<<16 | 0x20<<8.
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30};
  const struct {
    size_t length;
    uint32_t sum;
  } cases[] = {
      {0, 0},
      {4, 0x04030201},
      {5, 0x04030201 ^ 0x10000000},
      {6, 0x04030201 ^ 0x20100000},
      {7, 0x04030201 ^ 0x10302000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Util_Checksum(bytes, c.length), c.sum) << c.length;
  }
  // Three bytes alone give 0x01<<24 | 0x03<<16 | 0x02<<8 = 0x01030200.
  EXPECT_EQ(Util_Checksum(bytes, 3), 0x01030200u);
  const uint8_t two[] = {1, 2, 3, 4, 1, 2, 3, 4};
  // Two equal words cancel under XOR.
  EXPECT_EQ(Util_Checksum32(two, 8), 0u);
  EXPECT_EQ(Util_Checksum32(bytes, 4), 0x04030201u);
}

TEST(UtilPipeTest, AReadThatDoesNotCompleteInTimeFailsWith258) {
  rvxtest::TempDir dir;
  rvxtest::ScopedEnv pipes("RVX_PIPE_DIR", dir.path().c_str());
  // RVX_PIPE_DIR is pointed at a temporary folder for the pipes this test makes.
  int server = plat::PipeCreateServer("\\\\.\\pipe\\util-test");
  int client = plat::PipeConnect("\\\\.\\pipe\\util-test");
  int peer = plat::PipeAccept(server, 5000);
  ASSERT_GE(peer, 0);
  char buf[16];
  uint32_t n = 99;
  // Nothing has been written yet, so a 10 ms read times out.
  EXPECT_FALSE(W32Util_ReadPipe(client, buf, sizeof buf, &n, 10));
  EXPECT_EQ(plat::GetLastError(), plat::kErrWaitTimeout);
  EXPECT_TRUE(W32Util_WritePipe(peer, "ok", 2, &n, 1000));
  EXPECT_TRUE(W32Util_ReadPipe(client, buf, sizeof buf, &n, 1000));
  EXPECT_EQ(std::string(buf, n), "ok");
  plat::PipeClose(peer);
  plat::PipeClose(client);
  plat::PipeClose(server);
}

}  // namespace
