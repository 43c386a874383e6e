// The wizard's ties to the mount service's settings.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"

namespace {

using kivtest::KivTest;

// A settings name that is not a full path is refused with a message naming
// the setting; the service is never asked, with the built-in pair or with
// what a file the name happens to reach holds.
TEST_F(KivTest, MountSettingsNotNamedByAFullPathAreRefused) {
  {
    std::ofstream out(Dir() + "/mount.conf");
    out << "user=srv1admin\npassword=s3cret-pass\n";
  }
  chmod((Dir() + "/mount.conf").c_str(), 0600);
  struct Cwd {
    std::filesystem::path was = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(was); }
  } cwd;
  std::filesystem::current_path(Dir());
  for (const char *value : {"mount.conf", ""}) {
    SCOPED_TRACE(std::string("RVX_MOUNT_SETTINGS=\"") + value + "\"");
    rvxtest::ScopedEnv settings("RVX_MOUNT_SETTINGS", value);
    kivtest::FakeWait wait;
    std::shared_ptr<engine::IKseDisk2> disk;
    ui.Expect(std::string("Cannot connect to Kelvoy2Service: \r\n"
                          "The setting RVX_MOUNT_SETTINGS must name the mount service's settings file by its full "
                          "path (it is \"") +
              value + "\")");
    EXPECT_FALSE(kiv::KelvoyMountDisk("/d/a.vmdk", &wait, true, true, false, disk));
    EXPECT_EQ(wait.unloads, 1);
    EXPECT_TRUE(kelvoy->lastUser.empty()) << "connected as " << kelvoy->lastUser;
  }
}

// A settings file that the setting names but that is not there (a typo, a
// stray blank, a volume not yet mounted) is refused the same way: the
// service is never asked, with the built-in pair or any other.
TEST_F(KivTest, AMountSettingsFileThatIsNotThereIsRefused) {
  for (const std::string &path : {Dir() + "/mount.cnf", Dir() + "/mount.conf ", Dir() + "/unmounted/mount.conf"}) {
    SCOPED_TRACE("RVX_MOUNT_SETTINGS=\"" + path + "\"");
    rvxtest::ScopedEnv settings("RVX_MOUNT_SETTINGS", path.c_str());
    kivtest::FakeWait wait;
    std::shared_ptr<engine::IKseDisk2> disk;
    ui.Expect("Cannot connect to Kelvoy2Service: \r\n"
              "The setting RVX_MOUNT_SETTINGS names the mount service's settings file \"" +
              path + "\", which does not exist");
    EXPECT_FALSE(kiv::KelvoyMountDisk("/d/a.vmdk", &wait, true, true, false, disk));
    EXPECT_EQ(wait.unloads, 1);
    EXPECT_TRUE(kelvoy->lastUser.empty()) << "connected as " << kelvoy->lastUser;
  }
}

}  // namespace
