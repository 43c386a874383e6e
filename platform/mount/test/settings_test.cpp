// The mount service's settings file: the forms an administrator writes are
// read, and a file that is there but does not clearly set a password is
// refused with a message that names the file (never what it holds), so the
// built-in password is never kept without anyone knowing. A FIFO in its
// place is refused at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "platform/engine/engine.h"
#include "platform/mount/mount.h"
#include "platform/mount/settings.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

namespace mount {
namespace {

struct Read {
  bool ok = false;
  std::string user, password, error;
};

Read ReadFrom(const std::string &path) {
  rvxtest::ScopedEnv settings("RVX_MOUNT_SETTINGS", path.c_str());
  Read r;
  try {
    Mount_ReadCredentials(&r.user, &r.password);
    r.ok = true;
  } catch (const engine::EngineError &e) {
    EXPECT_EQ(e.Number(), engine::kEngineErrAccessDenied);
    r.error = e.Description();
  }
  return r;
}

// With the setting at value, the service takes neither the built-in pair
// nor the one the file was meant to hold (srv1admin), and says why.
void ExpectBothPairsRefused(IKelvoy2Locator &locator, const std::string &value, const std::string &why) {
  rvxtest::ScopedEnv settings("RVX_MOUNT_SETTINGS", value.c_str());
  for (auto [user, password] : {std::pair{kMountDefaultUser, kMountDefaultPassword}, {"srv1admin", "s3cret"}}) {
    try {
      locator.Connect(user, password, 0);
      ADD_FAILURE() << "connected as " << user;
    } catch (const engine::EngineError &e) {
      EXPECT_EQ(e.Description(), why);
    }
  }
}

TEST(MountSettings, UsualFormsAreReadAndUnclearFilesRefused) {
  const std::string longComments = std::string(200, '#') + "\n";
  std::string longFile;
  while (longFile.size() < 20000) longFile += longComments;
  longFile += "password=far down\n";
  struct Case {
    const char *name;
    std::string text;
    const char *user;      // nullptr: refused
    const char *password;  // or the message's part when refused
  };
  const Case cases[] = {
      {"plain", "user=srv1admin\npassword=s3cret\n", "srv1admin", "s3cret"},
      {"blanks around '='", "user = admin\npassword = pw one\n", "admin", "pw one"},
      {"tabs, CR LF, comments, blank lines",
       "# the mount service\n\n; set by srv1\n  user\t=\tadmin  \r\npassword=x=y\r\n", "admin", "x=y"},
      {"password alone keeps the user", "password=only\n", "qxe", "only"},
      {"a later line wins, no last newline", "password=a\npassword=b", "qxe", "b"},
      {"longer than a page", longFile, "qxe", "far down"},
      {"user alone", "user = admin\n", nullptr, "sets no password"},
      {"empty user", "user=\n", nullptr, "line 1: the user is empty"},
      {"empty file", "", nullptr, "sets no password"},
      {"comments only", "# password=zz9secret\n", nullptr, "sets no password"},
      {"empty password", "user=admin\npassword=  \n", nullptr, "line 2: the password is empty"},
      {"misspelt name", "user=admin\npasword=zz9secret\n", nullptr, "line 2: not a user= or password= setting"},
      {"no '='", "user admin\npassword zz9secret\n", nullptr, "line 1: not a user= or password= setting"},
      {"a section", "[mount]\npassword=zz9secret\n", nullptr, "line 1: not a user= or password= setting"},
      {"NUL in the password", std::string("user=admin\npassword=zz9\0secret\n", 31), nullptr,
       "line 2: holds a NUL byte"},
      {"NUL in the user", std::string("user=ad\0min\npassword=zz9secret\n", 31), nullptr, "line 1: holds a NUL byte"},
      {"NUL alone on a line", std::string("password=zz9secret\n\0\n", 21), nullptr, "line 2: holds a NUL byte"},
      {"too long", std::string(kMountMaxSettings - 15, '#') + "\npassword=zz9secret\n", nullptr,
       "is larger than 64 KiB"},
  };
  rvxtest::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("mount.conf", c.text);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    Read r = ReadFrom(path);
    if (c.user != nullptr) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.user, c.user);
      EXPECT_EQ(r.password, c.password);
    } else {
      ASSERT_FALSE(r.ok) << "accepted, password " << r.password;
      EXPECT_NE(r.error.find(c.password), std::string::npos) << r.error;
      EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
      EXPECT_EQ(r.error.find("zz9secret"), std::string::npos) << r.error;
    }
  }
}

// A file that the setting names must be there: one named with a typo, a
// stray blank, in a folder that is missing or behind a link to a volume not
// yet mounted is refused, naming the setting and the path, and the service
// takes neither the built-in pair nor the pair the file was meant to hold.
// Only the default file, the setting unset, may be missing.
TEST(MountSettings, ANamedFileThatIsNotThereIsRefused) {
  rvxtest::TempDir dir;
  std::string conf = dir.Write("mount.conf", "user=srv1admin\npassword=s3cret\n");
  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("unmounted").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.File("unmounted").c_str(), dir.File("volume").c_str()), 0);
  auto locator = CreateKelvoy2Locator();
  for (const std::string &path : {dir.File("mount.cnf"), conf + " ", dir.File("missing/mount.conf"),
                                  dir.File("volume/mount.conf")}) {
    SCOPED_TRACE("RVX_MOUNT_SETTINGS=\"" + path + "\"");
    Read r = ReadFrom(path);
    ASSERT_FALSE(r.ok) << "accepted, password " << r.password;
    EXPECT_EQ(r.error, "The setting RVX_MOUNT_SETTINGS names the mount service's settings file \"" + path +
                           "\", which does not exist");
    ExpectBothPairsRefused(*locator, path, r.error);
  }
  // The setting unset: the default file, and without it the defaults.
  rvxtest::ScopedEnv unset("RVX_MOUNT_SETTINGS", nullptr);
  EXPECT_EQ(Mount_SettingsPath(), "/etc/rvx/mount.conf");
  struct stat st{};
  if (stat("/etc/rvx/mount.conf", &st) != 0) {
    std::string user, password;
    ASSERT_NO_THROW(Mount_ReadCredentials(&user, &password));
    EXPECT_EQ(user, kMountDefaultUser);
    EXPECT_EQ(password, kMountDefaultPassword);
    EXPECT_NE(locator->Connect(kMountDefaultUser, kMountDefaultPassword, 0), nullptr);
  } else {
    ADD_FAILURE() << "NOTICE: /etc/rvx/mount.conf exists on this machine; the fallback to the defaults without it "
                     "was not tried";
  }
}

// The service refuses every connection, the built-in credentials too,
// while the file is unclear, and says why.
TEST(MountSettings, TheServiceRefusesWhileTheFileIsUnclear) {
  rvxtest::TempDir dir;
  std::string path = dir.Write("mount.conf", "user = admin\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  rvxtest::ScopedEnv settings("RVX_MOUNT_SETTINGS", path.c_str());
  auto locator = CreateKelvoy2Locator();
  for (auto [user, password] :
       {std::pair{kMountDefaultUser, kMountDefaultPassword}, {"admin", kMountDefaultPassword}}) {
    try {
      locator->Connect(user, password, 0);
      ADD_FAILURE() << "connected as " << user;
    } catch (const engine::EngineError &e) {
      EXPECT_EQ(e.Description(), "The mount service's settings " + path + " sets no password");
    }
  }
}

// A setting that names the file must name it by its full path: a relative
// one would be found from wherever each program started, and falling back
// to the default file would keep the built-in pair without a word. The
// reading and the service refuse and name the setting, even where the
// relative name leads to a file.
TEST(MountSettings, ASettingThatIsNotAFullPathIsRefused) {
  rvxtest::TempDir dir;
  std::string conf = dir.Write("mount.conf", "user=srv1admin\npassword=s3cret\n");
  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  struct Cwd {
    std::filesystem::path was = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(was); }
  } cwd;
  std::filesystem::current_path(dir.path());
  auto locator = CreateKelvoy2Locator();
  for (const char *value : {"mount.conf", "./mount.conf", ""}) {
    SCOPED_TRACE(std::string("RVX_MOUNT_SETTINGS=\"") + value + "\"");
    Read r = ReadFrom(value);
    ASSERT_FALSE(r.ok) << "accepted, password " << r.password;
    EXPECT_EQ(r.error, std::string("The setting RVX_MOUNT_SETTINGS must name the mount service's settings file "
                                   "by its full path (it is \"") + value + "\")");
    ExpectBothPairsRefused(*locator, value, r.error);
  }
  // The same file by its full path is read.
  Read whole = ReadFrom(conf);
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(whole.password, "s3cret");
}

// Another kind of file at the settings' name is refused without waiting on
// it; a reading that hangs fails the test and is then let go.
TEST(MountSettings, AFifoOrAFolderIsRefusedAtOnce) {
  rvxtest::TempDir dir;
  std::string fifo = dir.File("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir.File("folder.conf");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string link = dir.File("link.conf");
  std::string target = dir.Write("target.conf", "password=x\n");
  chmod(target.c_str(), 0600);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (const std::string &path : {fifo, folder, link}) {
    SCOPED_TRACE(path);
    auto reading = std::async(std::launch::async, [&path] { return ReadFrom(path); });
    if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the reading waits on the FIFO";
      int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
    Read r = reading.get();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace mount
