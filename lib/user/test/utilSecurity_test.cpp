/*
 * Tests the directory-safety helpers on a POSIX host: the admin check, the user and administrators
 * identifiers, the refusal reasons of W32Util_IsDirectorySafe, folder creation by
 * W32Util_MakeSafeDirectory, ACL support read from a mount table, and how Util_GetSafeTmpDir picks
 * and keeps the per-user temporary folder. The fixture can install a fake identity source or mount
 * table through test hooks, and TearDown removes both. It also forgets the cached temporary folder
 * before and after each case, so no test inherits another's choice. Captured log lines show which
 * check refused a path. ACL cases write raw ACL extended attributes and skip themselves where the
 * volume refuses them.
 */
#include "lib/user/utilSecurity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/error.h"
#include "os/folders.h"
#include "os/identity.h"
#include "os/random.h"
#include "os/volume.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/random.h"
#include "test/support/scopedenv.h"
#include "test/support/taketext.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

// Used as the owner of a folder that belongs to someone else, and as the named user in the ACL
// built by PosixAcl.
constexpr uid_t kOtherUid = 65534;

// An identity source that reports the uid ctx points at. The pointer is read on each call, so ctx
// must outlive the installation.
bool FakeUid(plat::ThreadIdentity *out, void *ctx) {
  out->uid = *static_cast<uid_t *>(ctx);
  return true;
}
// An identity source that sets the access-denied error and fails, so the code under test gets no
// identity at all.
bool NoIdentity(plat::ThreadIdentity *, void *) {
  plat::SetLastError(plat::kErrAccessDenied);
  return false;
}

// A POSIX ACL as the kernel stores it in its extended attribute: version 2,
// then (tag, rights, id) entries.
std::vector<uint8_t> PosixAcl(bool namedUser) {
  // One entry before it is written out: a 16-bit tag, 16-bit rights and a 32-bit id, which is 8
  // bytes once serialized.
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  // With namedUser set, two more entries are inserted, giving five entries instead of three.
  std::vector<Entry> entries = {{0x01, 7, ~0u}};
  if (namedUser) entries.push_back({0x02, 7, kOtherUid});
  entries.push_back({0x04, 0, ~0u});
  if (namedUser) entries.push_back({0x10, 7, ~0u});
  entries.push_back({0x20, 0, ~0u});
  // The header is 4 little-endian bytes and each entry adds 8, so the three-entry ACL is 28 bytes
  // long and the five-entry ACL is 44.
  std::vector<uint8_t> out = {2, 0, 0, 0};
  for (const Entry &e : entries) {
    uint8_t b[8] = {uint8_t(e.tag), uint8_t(e.tag >> 8), uint8_t(e.perm), uint8_t(e.perm >> 8),
                    uint8_t(e.id), uint8_t(e.id >> 8), uint8_t(e.id >> 16), uint8_t(e.id >> 24)};
    out.insert(out.end(), b, b + 8);
  }
  return out;
}

// False (and the test skipped by the caller) where the volume keeps no ACLs.
bool PutAcl(const std::string &path, const char *attr, bool namedUser) {
  std::vector<uint8_t> acl = PosixAcl(namedUser);
  // Any error other than the volume not supporting the attribute fails the test, but the function
  // still returns false.
  if (setxattr(path.c_str(), attr, acl.data(), acl.size(), 0) == 0) return true;
  EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << strerror(errno);
  return false;
}

class UtilSecurityTest : public ::testing::Test {
 protected:
  // Forgetting the cached folder first stops a choice made earlier in this process from being
  // returned.
  void SetUp() override { Util_ForgetSafeTmpDirForTest(); }
  // Passing nullptr removes each hook, so a fake identity or mount table never reaches the next
  // case.
  void TearDown() override {
    plat::SetIdentitySourceForTest(nullptr, nullptr);
    plat::SetMountTableForTest(nullptr);
    Util_ForgetSafeTmpDirForTest();
  }

  // mkdir's mode is narrowed by the umask, so chmod afterwards sets exactly mode. For example,
  // 0777 under umask 022 would otherwise stay at 0755.
  std::string Folder(const std::string &name, mode_t mode) {
    std::string p = dir_.File(name);
    EXPECT_EQ(mkdir(p.c_str(), mode), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }
  // The uid is kept in the fixture because FakeUid reads it through a pointer every time it is
  // asked.
  void PretendUid(uid_t uid) {
    fakeUid_ = uid;
    plat::SetIdentitySourceForTest(FakeUid, &fakeUid_);
  }
  // A mount table in which the test's folder is a volume of type fsType.
  void MountTableWith(const char *fsType) {
    struct stat st;
    ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
    std::string table = dir_.File("mountinfo");
    // Writes in the mountinfo layout: a root line, then a line whose major:minor is the test
    // folder's device and whose mount point is the test folder, with fsType after the separator
    // dash.
    std::ofstream(table) << "1 0 0:1 / / rw - ext4 /dev/root rw\n"
                         << "90 1 " << major(st.st_dev) << ":" << minor(st.st_dev) << " / "
                         << dir_.path() << " rw - " << fsType << " /dev/sdz1 rw\n";
    plat::SetMountTableForTest(table.c_str());
  }
  // The name Util_GetSafeTmpDir is expected to try first: the prefix plus the current user's name,
  // inside TMPDIR, which SafeTmpDirTest points at the test folder.
  std::string ExpectedFirstName() const {
    std::string user;
    EXPECT_TRUE(plat::GetUserName(&user));
    return dir_.path() + "/ravlen-" + user;
  }

  rvxtest::TempDir dir_;
  rvxtest::LogCapture log_;
  uid_t fakeUid_ = 0;
};

TEST_F(UtilSecurityTest, IsAdminFollowsTheIdentity) {
  // Root counts as admin, and so does an ordinary uid that holds the admin capability bit; a uid
  // with neither gives 0.
  struct Case {
    uid_t uid;
    uint64_t caps;
    int expect;
  } cases[] = {{0, 0, 1}, {1000, 0, 0}, {1000, uint64_t{1} << plat::kCapSysAdmin, 1}};
  for (const auto &c : cases) {
    plat::ThreadIdentity id;
    id.uid = c.uid;
    id.effectiveCaps = c.caps;
    // A captureless lambda converts to the plain function pointer the hook takes. It copies the
    // whole identity, so the capabilities reach the code as well.
    auto source = [](plat::ThreadIdentity *out, void *ctx) {
      *out = *static_cast<plat::ThreadIdentity *>(ctx);
      return true;
    };
    plat::SetIdentitySourceForTest(source, &id);
    EXPECT_EQ(Util_IsAdmin(), c.expect) << c.uid;
  }
  // When no identity can be read, the result is -2 rather than 0.
  plat::SetIdentitySourceForTest(NoIdentity, nullptr);
  EXPECT_EQ(Util_IsAdmin(), -2);
}

TEST_F(UtilSecurityTest, SidsNameTheUserAndTheAdministrators) {
  UtilSid *user = nullptr, *admin = nullptr;
  ASSERT_TRUE(W32Util_GetCurrentUserSid(&user));
  ASSERT_TRUE(W32Util_GetLocalAdminGroupSid(&admin));
  EXPECT_EQ(user->kind, UtilSidKind::kUser);
  EXPECT_EQ(user->id, geteuid());
  EXPECT_EQ(admin->kind, UtilSidKind::kAdministrators);
  free(user);
  free(admin);

  plat::SetIdentitySourceForTest(NoIdentity, nullptr);
  // A non-null sentinel shows that the failing call resets the out pointer to nullptr.
  user = reinterpret_cast<UtilSid *>(1);
  EXPECT_FALSE(W32Util_GetCurrentUserSid(&user));
  EXPECT_EQ(user, nullptr);
  // The number in the log is the error that NoIdentity set.
  EXPECT_TRUE(log_.Contains("W32Util_GetCurrentUserSid: OpenProcessToken: 5\n"));
}

TEST_F(UtilSecurityTest, DirectorySafetyRefusals) {
  const std::string safe = Folder("safe", 0700);
  dir_.Write("file", "x");
  ASSERT_EQ(symlink(safe.c_str(), dir_.File("link").c_str()), 0);
  Folder("groupRead", 0750);
  Folder("otherExec", 0701);
  Folder("readOnly", 0500);
  // groupRead and otherExec grant rights beyond the owner, and readOnly lacks owner write. The
  // trailing separators check that safe stays safe however the path ends.
  struct Case {
    std::string name;
    const char *line;  // nullptr: safe
  } cases[] = {
      {"safe", nullptr},
      {"safe/", nullptr},
      {"safe//", nullptr},
      {"missing", "Failed directory attributes check"},
      {"file", "Failed directory attributes check"},
      {"link", "Failed directory attributes check"},
      // A trailing separator must not lead through the link either.
      {"link/", "Failed directory attributes check"},
      {"groupRead", "Failed DACL num entries check"},
      {"otherExec", "Failed DACL num entries check"},
      {"readOnly", "Failed cur user and admin ACE presence check"},
  };
  // Each refused case must log exactly one line, at level 3, naming the first check that failed.
  for (const auto &c : cases) {
    log_.Clear();
    const std::string path = dir_.File(c.name);
    EXPECT_EQ(W32Util_IsDirectorySafe(path.c_str()), c.line == nullptr) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.Contains(c.line)) << c.name;
      ASSERT_EQ(log_.Lines().size(), 1u);
      EXPECT_EQ(log_.Lines()[0].level, 3);
    }
  }
  // An empty path and a null path are both refused.
  EXPECT_FALSE(W32Util_IsDirectorySafe(""));
  EXPECT_FALSE(W32Util_IsDirectorySafe(nullptr));
}

TEST_F(UtilSecurityTest, FolderOfAnotherOwnerIsRefused) {
  const std::string p = Folder("theirs", 0700);
  // Only root can hand a folder to another uid, so this half runs only as root. The folder is
  // given back to root afterwards, and the second half then sees a folder owned by root.
  if (geteuid() == 0) {
    // Someone else's folder, as root sees it.
    ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_FALSE(W32Util_IsDirectorySafe(p.c_str()));
    EXPECT_TRUE(log_.Contains("Failed owner SID match, \"" + p + "\""));
    ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
  }
  // A folder of the Administrators (root), seen by an ordinary user.
  PretendUid(geteuid() == 0 ? 1000 : geteuid() + 1);
  log_.Clear();
  EXPECT_FALSE(W32Util_IsDirectorySafe(p.c_str()));
  EXPECT_TRUE(log_.Contains("Failed owner SID match"));

  // Without an identity, the check stops before it compares owners.
  plat::SetIdentitySourceForTest(NoIdentity, nullptr);
  log_.Clear();
  EXPECT_FALSE(W32Util_IsDirectorySafe(p.c_str()));
  EXPECT_TRUE(log_.Contains("Couldn't get local admin or user SID"));
}

TEST_F(UtilSecurityTest, ExtraAclEntriesAreRefused) {
  const std::string named = Folder("named", 0700);
  const std::string inherits = Folder("inherits", 0700);
  // When this skips, the second PutAcl is never reached; once the first one succeeds, the second
  // must succeed on the same volume.
  if (!PutAcl(named, "system.posix_acl_access", true)) GTEST_SKIP() << "no ACLs here";
  // A third entry: a named user beside the owner.
  EXPECT_FALSE(W32Util_IsDirectorySafe(named.c_str()));
  EXPECT_TRUE(log_.Contains("Failed DACL num entries check"));
  // An inheritable ACL hands its entries to what is made inside.
  ASSERT_TRUE(PutAcl(inherits, "system.posix_acl_default", false));
  EXPECT_FALSE(W32Util_IsDirectorySafe(inherits.c_str()));
  EXPECT_TRUE(log_.Contains("Failed DACL inherit check"));
}

TEST_F(UtilSecurityTest, MakeSafeDirectoryMakesExactlyPrivateFolders) {
  // Whatever the umask, the rights are the owner's alone.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    const std::string p = dir_.File("made" + std::to_string(mask));
    mode_t old = umask(mask);
    // The path to create is given with a trailing separator, which is accepted.
    bool made = W32Util_MakeSafeDirectory((p + "/").c_str());
    umask(old);
    ASSERT_TRUE(made) << mask;
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    // Under umask 0777, mkdir alone would leave no rights at all, so 0700 here shows the rights do
    // not come from the umask.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << mask;
    EXPECT_TRUE(W32Util_IsDirectorySafe(p.c_str())) << mask;
  }
}

TEST_F(UtilSecurityTest, MakeSafeDirectoryReportsFailures) {
  // A folder that already exists is refused and keeps its open 0777 rights: the call neither
  // adopts it nor tightens it.
  const std::string existing = Folder("existing", 0777);
  EXPECT_FALSE(W32Util_MakeSafeDirectory(existing.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrAlreadyExists);
  EXPECT_TRUE(log_.Contains("W32Util_CreateDirectory: CreateDirectory failed: 183\n"));
  struct stat st;
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);  // left as it was

  // A folder that was not made is not reported as made.
  EXPECT_FALSE(W32Util_MakeSafeDirectory(dir_.File("no/such/parent").c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  EXPECT_FALSE(W32Util_MakeSafeDirectory(""));

  // Made, but not the current user's: refused, and not left for use.
  PretendUid(geteuid() + 1);
  log_.Clear();
  EXPECT_FALSE(W32Util_MakeSafeDirectory(dir_.File("notMine").c_str()));
  EXPECT_TRUE(log_.Contains("W32Util_MakeSafeDirectory: owner and rights check failed"));
  // A folder made under the wrong identity is removed, so nothing is left behind at the path.
  EXPECT_NE(access(dir_.File("notMine").c_str(), F_OK), 0);

  // With no identity at all, no folder is left behind either.
  plat::SetIdentitySourceForTest(NoIdentity, nullptr);
  EXPECT_FALSE(W32Util_MakeSafeDirectory(dir_.File("noSid").c_str()));
  EXPECT_NE(access(dir_.File("noSid").c_str(), F_OK), 0);
}

TEST_F(UtilSecurityTest, MadeFolderThatCannotBeHeldIsRemoved) {
  // Made, but then not to be held for setting its rights: refused with the
  // reason, and the folder with whatever rights the umask gave it is gone.
  rvxtest::FaultyIO io;
  // Faults apply only to paths naming unheld and only to open, so mkdir succeeds and the open that
  // follows fails with EACCES.
  io.OnlyPaths("unheld");
  io.FailAll(plat::IoOp::kOpen, EACCES);
  const std::string p = dir_.File("unheld");
  EXPECT_FALSE(W32Util_MakeSafeDirectory(p.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrAccessDenied);
  EXPECT_TRUE(log_.Contains("W32Util_MakeSafeDirectory: open failed: 5"));
  // Exactly one folder removal is recorded: the cleanup of the folder that was just made.
  EXPECT_EQ(io.Records(plat::IoOp::kRemoveFolder).size(), 1u);
  EXPECT_NE(access(p.c_str(), F_OK), 0);
  // A folder that cannot be held is never judged safe.
  ASSERT_EQ(mkdir((p + "2").c_str(), 0700), 0);
  EXPECT_FALSE(W32Util_IsDirectorySafe((p + "2").c_str()));
}

TEST_F(UtilSecurityTest, MakeSafeDirectoryDropsInheritedAcls) {
  // The parent carries a default ACL with a named user. The child made inside it must come out
  // with neither ACL attribute.
  const std::string parent = Folder("parent", 0777);
  if (!PutAcl(parent, "system.posix_acl_default", true)) GTEST_SKIP() << "no ACLs here";
  const std::string p = parent + "/child";
  ASSERT_TRUE(W32Util_MakeSafeDirectory(p.c_str()));
  // A negative result from getxattr means the attribute is absent.
  EXPECT_LT(getxattr(p.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_LT(getxattr(p.c_str(), "system.posix_acl_default", nullptr, 0), 0);
  EXPECT_TRUE(W32Util_IsDirectorySafe(p.c_str()));
}

TEST_F(UtilSecurityTest, VolumeAclsByFileSystemType) {
  struct Case {
    const char *type;
    bool acls;
  } cases[] = {{"ext4", true}, {"tmpfs", true}, {"vfat", false}, {"exfat", false},
               {"msdos", false}, {"iso9660", false}};
  // ext4 and tmpfs are expected to keep ACLs; vfat, exfat, msdos and iso9660 are not.
  for (const auto &c : cases) {
    MountTableWith(c.type);
    // The queried path does not exist yet; the answer comes from the mount entry that holds the
    // test folder.
    EXPECT_EQ(W32Util_DoesVolumeSupportAcls(dir_.File("not/yet").c_str()), c.acls) << c.type;
  }
  // A mount table that cannot be read gives false and logs the failure.
  plat::SetMountTableForTest(dir_.File("no-table").c_str());
  EXPECT_FALSE(W32Util_DoesVolumeSupportAcls(dir_.path().c_str()));
  EXPECT_TRUE(log_.Contains("W32Util_DoesVolumeSupportAcls: GetVolumeInformation failed: 50\n"));
}

class SafeTmpDirTest : public UtilSecurityTest {
 protected:
  // Points TMPDIR at the test folder for the fixture's lifetime. Base members are built first, so
  // dir_ already exists when its path is read here.
  rvxtest::ScopedEnv tmp_{"TMPDIR", dir_.path().c_str()};
};

TEST_F(SafeTmpDirTest, FirstNameIsMadeOnceAndKept) {
  const std::string first = rvxtest::TakeText(Util_GetSafeTmpDir(false));
  EXPECT_EQ(first, ExpectedFirstName());
  EXPECT_TRUE(W32Util_IsDirectorySafe(first.c_str()));
  // Found once: a later call does not look again.
  rvxtest::TempDir other;
  rvxtest::ScopedEnv moved("TMPDIR", other.path().c_str());
  EXPECT_EQ(rvxtest::TakeText(Util_GetSafeTmpDir(false)), first);
}

TEST_F(SafeTmpDirTest, ExistingSafeFolderIsTaken) {
  const std::string first = ExpectedFirstName();
  // A private 0700 folder already present under the first name is used as it is, and what it holds
  // survives.
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  dir_.Write(first.substr(dir_.path().size() + 1) + "/kept", "x");
  EXPECT_EQ(rvxtest::TakeText(Util_GetSafeTmpDir(false)), first);
  EXPECT_EQ(access((first + "/kept").c_str(), F_OK), 0);
}

TEST_F(SafeTmpDirTest, UnsafeFirstNameIsReplacedByARandomOne) {
  const std::string first = ExpectedFirstName();
  const std::string target = Folder("target", 0700);
  enum Kind { kOpen, kLink, kFile, kForeign };
  for (Kind kind : {kOpen, kLink, kFile, kForeign}) {
    // Giving a folder to another uid needs root, so the foreign case runs only when the test runs
    // as root.
    if (kind == kForeign && geteuid() != 0) continue;
    SCOPED_TRACE(kind);
    // Each kind needs a fresh search rather than the folder found in the previous round.
    Util_ForgetSafeTmpDirForTest();
    switch (kind) {
      case kOpen:
        ASSERT_EQ(mkdir(first.c_str(), 0777), 0);
        ASSERT_EQ(chmod(first.c_str(), 0777), 0);
        break;
      case kLink:
        ASSERT_EQ(symlink(target.c_str(), first.c_str()), 0);
        break;
      case kFile:
        dir_.Write(first.substr(dir_.path().size() + 1), "x");
        break;
      case kForeign:
        ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
        ASSERT_EQ(chown(first.c_str(), kOtherUid, kOtherUid), 0);
        break;
    }
    // Bytes 0x10 0x11 0x12 0x13, read as the host's 32-bit number.
    auto random = rvxtest::ScopedRandomSource::Counting(0x10);
    uint32_t suffix = 0x13121110u;
    const std::string got = rvxtest::TakeText(Util_GetSafeTmpDir(false));
    EXPECT_EQ(got, first + "-" + std::to_string(suffix));
    EXPECT_TRUE(W32Util_IsDirectorySafe(got.c_str()));
    // Removed because every round draws the same counting bytes, so the next kind gets the same
    // random name, which must be free.
    ASSERT_EQ(rmdir(got.c_str()), 0);
    // The unsafe entry is left alone, and so is what a link points to.
    struct stat st;
    ASSERT_EQ(lstat(first.c_str(), &st), 0);
    if (kind == kOpen) {
      EXPECT_EQ(st.st_mode & 0777, 0777u);
    }
    if (kind == kForeign) {
      EXPECT_EQ(st.st_uid, kOtherUid);
    }
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The unsafe entry is cleared so the next kind can be placed under the first name: rmdir for
    // the folders, unlink for the link and the file.
    if (kind == kOpen || kind == kForeign) {
      ASSERT_EQ(rmdir(first.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(first.c_str()), 0);
    }
  }
}

TEST_F(SafeTmpDirTest, VolumeWithoutAclsTakesAnyFolderOfTheFirstName) {
  const std::string first = ExpectedFirstName();
  // Open 0777 rights are refused on a volume with ACLs. Taking this folder therefore shows that a
  // volume without ACLs skips the rights checks.
  ASSERT_EQ(mkdir(first.c_str(), 0777), 0);
  ASSERT_EQ(chmod(first.c_str(), 0777), 0);
  MountTableWith("vfat");
  EXPECT_EQ(rvxtest::TakeText(Util_GetSafeTmpDir(false)), first);

  // But only a folder: an entry of another kind is no folder to use.
  Util_ForgetSafeTmpDirForTest();
  ASSERT_EQ(rmdir(first.c_str()), 0);
  dir_.Write(first.substr(dir_.path().size() + 1), "x");
  // Counting from 0 gives the bytes 0x00 to 0x03, which the host reads as 0x03020100, as in the
  // suffix traced in the previous test.
  auto random = rvxtest::ScopedRandomSource::Counting(0);
  EXPECT_EQ(rvxtest::TakeText(Util_GetSafeTmpDir(false)), first + "-" + std::to_string(0x03020100u));
}

TEST_F(SafeTmpDirTest, VolumeThatCannotBeAskedIsTreatedAsKeepingAcls) {
  const std::string first = ExpectedFirstName();
  ASSERT_EQ(mkdir(first.c_str(), 0777), 0);
  ASSERT_EQ(chmod(first.c_str(), 0777), 0);
  // W32Util_DoesVolumeSupportAcls returns false for this table too, yet the open folder is still
  // refused. A failed query is therefore not taken as a volume without ACLs.
  plat::SetMountTableForTest(dir_.File("no-table").c_str());
  auto random = rvxtest::ScopedRandomSource::Counting(0);
  EXPECT_EQ(rvxtest::TakeText(Util_GetSafeTmpDir(false)), first + "-" + std::to_string(0x03020100u));
}

TEST_F(SafeTmpDirTest, GivesUpAfterTheLastRandomName) {
  const std::string first = ExpectedFirstName();
  ASSERT_EQ(mkdir(first.c_str(), 0777), 0);
  // The first name and the name that all-zero random bytes produce are both world-writable
  // folders, so every attempt lands on an unsafe name.
  ASSERT_EQ(mkdir((first + "-0").c_str(), 0777), 0);
  ASSERT_EQ(chmod(first.c_str(), 0777), 0);
  ASSERT_EQ(chmod((first + "-0").c_str(), 0777), 0);
  static int calls;
  calls = 0;
  // A captureless lambda cannot reach a local, so the counter is static and is reset just above
  // for each run.
  auto zeros = [](void *buf, size_t size) {
    calls++;
    memset(buf, 0, size);
    return true;
  };
  char *got;
  {
    // The hook is scoped so it is removed before the checks run.
    rvxtest::ScopedRandomHook random(zeros);
    got = Util_GetSafeTmpDir(false);
  }
  EXPECT_EQ(got, nullptr);
  free(got);
  // The random source is asked 250 times before the search gives up, and the log names the last
  // path tried.
  EXPECT_EQ(calls, 250);
  EXPECT_TRUE(log_.Contains("Util_GetSafeTmpDir: Failed to create a safe temporary directory, path \"" +
                            first + "-0\". The maximum number of attempts was exceeded.\n"));
}

TEST_F(SafeTmpDirTest, FailuresGiveNull) {
  const std::string first = ExpectedFirstName();
  // The first name is made unsafe, so a random name, and with it the random source, is needed.
  ASSERT_EQ(mkdir(first.c_str(), 0777), 0);
  ASSERT_EQ(chmod(first.c_str(), 0777), 0);
  {
    auto failing = rvxtest::ScopedRandomSource::Failing();
    EXPECT_EQ(Util_GetSafeTmpDir(false), nullptr);
    EXPECT_TRUE(log_.Contains("Util_GetSafeTmpDir: Call to Random_Crypto failed.\n"));
  }
  // A TMPDIR that does not exist gives no base folder at all.
  rvxtest::ScopedEnv missing("TMPDIR", dir_.File("missing").c_str());
  EXPECT_EQ(Util_GetSafeTmpDir(false), nullptr);
  EXPECT_TRUE(log_.Contains("Util_GetSafeTmpDir: File_GetUnsafeTmpDir failed.\n"));
}

TEST_F(SafeTmpDirTest, ConcurrentFirstCallsAgree) {
  // Eight threads race on the first call. All of them must return the first name, so no thread
  // moves on to a random name.
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&got, i] { got[i] = rvxtest::TakeText(Util_GetSafeTmpDir(false)); });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0], ExpectedFirstName());
}

}  // namespace
