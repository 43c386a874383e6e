/*
 * Tests of the configuration store, driven through its public calls and the internals in
 * configInt.h. Each case gets a sandbox with product and user folders, a log capture and a message
 * recorder, and runs between two Config_Exit calls. Files are written before the first read
 * because the store loads itself on first use and does not look at files written after that. The
 * cases cover layer order, the settings lock, run-time lines, writing with backups and
 * permissions, the caller's pending message, policy logging, version comparison, per-thread
 * expanded texts, concurrent use and recorded file names.
 */
#include "lib/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/configInt.h"
#include "lib/user/dictionary.h"
#include "lib/user/util.h"
#include "os/registry.h"
#include "test/support/fatal.h"
#include "test/support/logcapture.h"
#include "test/support/msgrecord.h"
#include "test/support/productsandbox.h"
#include "test/support/tempdir.h"

namespace {

// Takes ownership of a returned string and frees it; a NULL result becomes "(null)" so that
// EXPECT_EQ can compare it like any other text.
std::string Take(char *s) {
  std::string out = s != nullptr ? s : "(null)";
  free(s);
  return out;
}

// Each case has its own registry, folders and a fresh store.
class ConfigTest : public ::testing::Test {
 protected:
  // The store is one per process, so it may still hold an earlier case's layers; clearing it makes
  // this case's first read load from this case's folders. The folders are made here so that the
  // fopen calls in WriteProduct and WriteUser succeed.
  ConfigTest() {
    Config_Exit();
    std::filesystem::create_directories(product_);
    std::filesystem::create_directories(userFolder_);
  }
  ~ConfigTest() override { Config_Exit(); }

  void WriteProduct(const char *name, const std::string &text) {
    std::string p = product_ + "/" + name;
    FILE *f = fopen(p.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }
  void WriteUser(const std::string &text) {
    FILE *f = fopen((userFolder_ + "/config.ini").c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }

  // Declared first because dir_, product_ and userFolder_ are initialised from it, and members are
  // initialised in declaration order.
  rvxtest::ProductSandbox sandbox_;
  const rvxtest::TempDir &dir_ = sandbox_.dir();
  rvxtest::LogCapture log_;
  rvxtest::MsgRecorder msgs_;
  std::string product_ = sandbox_.ProductFolder();
  std::string userFolder_ = sandbox_.UserFolder();
};

TEST_F(ConfigTest, WithoutFilesTheDefaultAnswersAndIsNotWritten) {
  EXPECT_TRUE(Config_GetBoolF(true, "hard-disk.%s", "useUnbuffered"));
  EXPECT_TRUE(log_.Contains("ConfigDB: Failed to load"));
  // A key that no layer defines is answered from the run's layer, which then holds it with the
  // default origin.
  Dictionary *set = ConfigDBSlot(CONFIG_SLOT_SET);
  ASSERT_NE(set, nullptr);
  ASSERT_NE(set->firstEntry, nullptr);
  EXPECT_STREQ(set->firstEntry->name, "hard-disk.useUnbuffered");
  EXPECT_EQ(set->firstEntry->origin, DICT_ORIGIN_DEFAULT);
  EXPECT_EQ(Config_GetLongF(7, "disk.maxUnsyncedWrites"), 7);
  EXPECT_EQ(Take(Config_GetStringF(nullptr, "answer.%s", "msg.x")), "(null)");
  EXPECT_EQ(Take(Config_GetStringF("d", "some.string")), "d");

  // The file does not exist yet, so it is created owner-only (0600) and written without being
  // read. Entries of default origin are not saved, which leaves only "\n".
  std::string path = dir_.File("out.ini");
  ASSERT_TRUE(Config_Write(path.c_str()));
  EXPECT_EQ(rvxtest::TempDir::Read(path), "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ConfigDBFileNames().path, path);
}

TEST_F(ConfigTest, LayersAnswerInTheirOrder) {
  WriteProduct("config.ini", "shared = product\nproduct.only = 5\n");
  WriteUser("shared = user\n");
  WriteProduct("settings.ini", "locked = fixed\n");
  // The user's config.ini (slot 3) is searched before the product's (slot 4).
  EXPECT_EQ(Take(Config_GetStringF("x", "shared")), "user");
  EXPECT_EQ(Config_GetLongF(0, "product.only"), 5);
  Config_AddLine("locked=line", true);
  // Settings (slot 0) come before run-time lines (slot 1), so the added line does not win.
  EXPECT_EQ(Take(Config_GetStringF("x", "locked")), "fixed");

  const char *value = "mine";
  // The key differs in case from the one in settings.ini, and it is refused all the same.
  Config_Set(&value, CONFIG_TYPE_STRING, CONFIG_MODE_DEFAULT, "Locked");
  EXPECT_TRUE(rvxtest::MsgRecorder::Posted("msg.config.badset"));
  EXPECT_EQ(Take(Config_GetStringF("x", "locked")), "fixed");
  Config_SetStringF("set", "shared");
  EXPECT_EQ(Take(Config_GetStringF("x", "shared")), "set");  // the run's values come before the files
}

// The refusal of a locked value reaches the host's message callback without
// the store's lock held: a callback that waits on another thread reading the
// store (a dialog run by a UI thread) must not hang.
TEST_F(ConfigTest, RefusalIsPostedWithoutTheStoresLock) {
  WriteProduct("settings.ini", "locked = fixed\n");
  EXPECT_EQ(Take(Config_GetStringF("x", "locked")), "fixed");
  // Static so that the capture-less callback below can reach it. Reset here because a static keeps
  // its value when the test is repeated.
  static std::atomic<bool> readerDone;
  readerDone = false;
  MsgCallbacks saved;
  Msg_GetCallbacks(&saved);
  MsgCallbacks cb = saved;
  // The reader needs the store's lock from another thread. If Config_Set posted while holding that
  // lock, the reader could never finish, and join would hang.
  cb.post = [](MsgSeverity, const char *, const char *) {
    std::thread reader([] {
      free(Config_GetStringF("x", "locked"));
      readerDone = true;
    });
    // Bounded wait, so a regression fails instead of hanging the run.
    for (int i = 0; i < 500 && !readerDone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!readerDone) {
      ADD_FAILURE() << "the store's lock is held while the message is posted";
      // Returning would reach join and hang, so the process stops instead.
      std::_Exit(1);
    }
    reader.join();
  };
  Msg_SetCallbacks(&cb);
  const char *value = "mine";
  Config_Set(&value, CONFIG_TYPE_STRING, CONFIG_MODE_DEFAULT, "locked");
  // The original callbacks are restored before the check, so a failure does not leave this
  // callback in place for later cases.
  Msg_SetCallbacks(&saved);
  EXPECT_TRUE(readerDone);
}

TEST_F(ConfigTest, RunTimeLinesAndReadOnly) {
  Config_AddLine("disk.undoAction=keep", false);
  Config_AddLine("disk.undoAction=discard", false);  // refused: already there
  EXPECT_TRUE(rvxtest::MsgRecorder::Posted("msg.dictionary.alreadyDefined.string"));
  // The refused second line left the first value in place.
  EXPECT_EQ(Take(Config_GetStringF(nullptr, "disk.undoAction")), "keep");
  Config_AddLine("disk.undoAction=discard", true);
  EXPECT_EQ(Take(Config_GetStringF(nullptr, "disk.undoAction")), "discard");

  // A bare name reads TRUE. Config_Write then reports success without writing, so no file appears.
  Config_AddLine("config.readOnly", true);
  std::string path = dir_.File("never.ini");
  EXPECT_TRUE(Config_Write(path.c_str()));
  EXPECT_TRUE(log_.Contains("CONFIGDB: Ignoring request to write config file"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ConfigTest, WritingKeepsTheFilesOwnLinesAndMakesABackup) {
  const std::string before = "# kept comment\nother = 1 # note\nchanged = old\n";
  std::string path = userFolder_ + "/config.ini";
  WriteUser(before);
  Config_SetStringF("new", "changed");
  int32_t n = 3;
  Config_Set(&n, CONFIG_TYPE_LONG, CONFIG_MODE_DEFAULT, "added");
  // The file exists, so a backup is taken first. Then the file is read again and only the values
  // set by the program are put in.
  ASSERT_TRUE(Config_Write(path.c_str())) << rvxtest::MsgRecorder::Pending();
  EXPECT_EQ(rvxtest::TempDir::Read(path),
            "# kept comment\nother = 1 # note\nchanged = \"new\"\n\nadded = \"3\"\n");
  EXPECT_EQ(rvxtest::TempDir::Read(path + ".bak"), before);
  ConfigFileNames names = ConfigDBFileNames();
  EXPECT_EQ(names.baseName, "config.ini");
  EXPECT_EQ(names.folder, userFolder_);
  EXPECT_NE(names.mtime, 0);

  // A line added by hand meanwhile survives the next write, and without a
  // recorded path the write goes to the last file written.
  FILE *f = fopen(path.c_str(), "a");
  fputs("hand = made\n", f);
  fclose(f);
  Config_AddLine("config.noBackupOnWrite=TRUE", true);
  // The old backup is removed, so its absence afterwards proves that noBackupOnWrite skipped the
  // copy.
  std::filesystem::remove(path + ".bak");
  // A NULL path means the path recorded by the previous Config_Write.
  ASSERT_TRUE(Config_Write(nullptr));
  EXPECT_NE(rvxtest::TempDir::Read(path).find("hand = made\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
}

// The backup holds the file's text: nobody may read it who may not read
// the file, whether it is made new or an older backup is overwritten.
TEST_F(ConfigTest, TheBackupIsNoMoreReadableThanTheFile) {
  // With umask 022, a backup made with default permissions would be 0644. ConfigDBRestrictBackup
  // gives it (0600 & 0777) | 0200 = 0600 before the copy runs.
  mode_t oldMask = umask(022);
  std::string path = userFolder_ + "/config.ini";
  WriteUser("secret = 1\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  for (bool olderBackup : {false, true}) {
    if (olderBackup) {
      // The second round starts from a world-readable backup, to check that an existing backup is
      // tightened as well.
      ASSERT_EQ(chmod((path + ".bak").c_str(), 0644), 0);
    }
    Config_SetStringF(olderBackup ? "2" : "3", "secret");
    ASSERT_TRUE(Config_Write(path.c_str())) << rvxtest::MsgRecorder::Pending();
    struct stat st;
    ASSERT_EQ(stat((path + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << (olderBackup ? "overwritten" : "new");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(rvxtest::TempDir::Read(path + ".bak").find("secret"), std::string::npos);
  umask(oldMask);
}

TEST_F(ConfigTest, WritesThatCannotGoAheadSaySo) {
  // A fresh store with no recorded path has no target, so the write fails before touching
  // anything.
  EXPECT_FALSE(Config_Write(nullptr));
  EXPECT_TRUE(log_.Contains("Config_Write failed becaused failed to get full path"));

  // The missing folder makes file creation fail. The message stays pending and is cleared before
  // the next step.
  EXPECT_FALSE(Config_Write(dir_.File("no/such/folder/c.ini").c_str()));
  EXPECT_TRUE(rvxtest::MsgRecorder::PendingHas("msg.configdb.failcreate"));
  rvxtest::MsgRecorder::Clear();

  // A file that does not read whole is left as it is.
  std::string path = dir_.Write("broken.ini", "good = 1\nthis line is broken\nlast = 2\n");
  Config_SetStringF("v", "key");
  // The existing file fails to load whole, so ConfigDBWriteLocked gives up before Dictionary_Write
  // runs.
  EXPECT_FALSE(Config_Write(path.c_str()));
  EXPECT_EQ(rvxtest::TempDir::Read(path), "good = 1\nthis line is broken\nlast = 2\n");
  // The checked variant clears the pending message through Msg_Reset, which leaves the logged line
  // checked below.
  EXPECT_FALSE(Config_WriteChecked(path.c_str()));
  EXPECT_TRUE(log_.Contains("Msg_Reset:"));
  EXPECT_EQ(rvxtest::MsgRecorder::Pending(), "");
}

// The store loads itself on first use; a message the caller is building at
// that moment (a question about to be asked) must come through whole.
TEST_F(ConfigTest, LoadingTheStoreLeavesTheCallersPendingMessageAlone) {
  Msg_Append("@&!*@*@(msg.test.context)Context.\n");
  // This first read loads the store, and every failed load calls Msg_Reset. ConfigPendingGuard
  // sets aside the text appended above and restores it afterwards.
  EXPECT_FALSE(Config_GetBoolF(false, "msg.autoAnswer"));  // loads; every file is missing
  EXPECT_TRUE(log_.Contains("ConfigDB: Failed to load"));
  EXPECT_EQ(rvxtest::MsgRecorder::Pending(), "[msg.test.context] Context.\n");
}

TEST_F(ConfigTest, ARequiredKeyThatNoLayerHasIsAFatalStop) {
  bool def = false;
  // With REQUIRED mode and no layer defining the key, the look-up logs and then reaches
  // RVX_NOT_IMPLEMENTED, which EXPECT_FATAL catches.
  EXPECT_FATAL(Config_Get(&def, CONFIG_TYPE_BOOL, CONFIG_MODE_REQUIRED, "missing.key"), "NOT_IMPLEMENTED");
  EXPECT_TRUE(log_.Contains("Config(missing.key) requires a default value"));
}

TEST_F(ConfigTest, PolicyDefaultsWinAndAreLoggedUnlessPolicyKeys) {
  // Loads the store so that the policy layer exists and can be filled directly.
  ConfigDB_Init();
  Dictionary *policy = ConfigDBSlot(CONFIG_SLOT_POLICY);
  Dictionary_SetString(policy, "x.mode=fromPolicy");
  Dictionary_SetString(policy, "policy.mode=fromPolicy");
  Dictionary_SetString(policy, "x.count=9");
  // No file defines these keys, so the policy layer, searched last, answers. Because it overrides
  // the caller's differing default, the override is logged.
  EXPECT_EQ(Take(Config_GetStringF("caller", "x.mode")), "fromPolicy");
  EXPECT_TRUE(log_.Contains("default config(x.mode)=caller ignored, != fromPolicy"));
  EXPECT_EQ(Config_GetLongF(1, "x.count"), 9);
  EXPECT_TRUE(log_.Contains("default config(x.count)=1 ignored, != 9"));
  log_.Clear();
  // The prefix test is strncasecmp, so "POLICY." is also exempt from logging.
  EXPECT_EQ(Take(Config_GetStringF("caller", "POLICY.mode")), "fromPolicy");
  EXPECT_FALSE(log_.Contains("ignored"));
}

TEST_F(ConfigTest, VersionsCompareNumberByNumber) {
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1", "1.0.0.0.1", -1}, {"7", "7", 0},       {"1.2", "1.10", -1},  {"2", "1.9.9", 1},
      {"junk", "1", 0},       {"1", "", 0},        {nullptr, "1", 0},    {"1.x", "1", 0},
      {"1.2.3.4.5.6", "1.2.3.4.5", 0},            {" 3. 4", "3.4", 0},   {"3 .4", "3.4", -1},
      {"99999999999999999999", "2147483647", 0},  {"-1", "0", -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ConfigCompareVersionStrings(c.a, c.b), c.want) << (c.a ? c.a : "NULL") << " vs " << c.b;
  }
  // config.version defaults to "1", which is below 1.0.0.0.1.
  EXPECT_EQ(Config_CompareVersion("1.0.0.0.1"), -1);
  Config_AddLine("config.version=7", true);
  EXPECT_EQ(Config_CompareVersion("7"), 0);
  // With config.version at 7, the unreadable text counts as 1, so the store's version is above it.
  EXPECT_EQ(Config_CompareVersion("unparsable"), 1);
}

TEST_F(ConfigTest, ExpandedTextsBelongToTheCallingThreadUntilItsNextCall) {
  Config_AddLine("a=first", true);
  Config_AddLine("b=second", true);
  const char *mine = nullptr;
  Config_GetStringExpanded(nullptr, "a", &mine);
  ASSERT_NE(mine, nullptr);
  // The other thread's calls free only that thread's own text.
  std::thread other([] {
    const char *theirs = nullptr;
    Config_GetStringExpanded(nullptr, "b", &theirs);
    Config_GetStringExpanded(nullptr, "b", &theirs);
  });
  other.join();
  EXPECT_STREQ(mine, "first");  // another thread's calls did not free it
  // A NULL default with no value gives NULL in *out.
  Config_GetStringExpanded(nullptr, "missing", &mine);
  EXPECT_EQ(mine, nullptr);
  EXPECT_EQ(Take(Config_GetStringExpandedF("dflt", "missing.%d", 2)), "dflt");
}

TEST_F(ConfigTest, SeveralThreadsSetAndReadTheSameKeys) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  // Six threads alternate a long and a short value on one key. Every read must come back as one
  // whole value, since the getters copy under the lock.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 300; ++i) {
        Config_SetStringF(t % 2 ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "b", "shared.key");
        std::string v = Take(Config_GetStringF("d", "shared.key"));
        if (v != "b" && v != "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa") bad = true;
        // Reads of undefined keys add default entries to the run's layer while other threads set
        // values.
        Config_GetBoolF(false, "flag.%d", i % 7);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_FALSE(bad);
}

TEST_F(ConfigTest, FileNamesAreRecordedWhateverTheirLength) {
  // Relative names are taken from the test's folder; later tests get the
  // current folder back (this one is removed with the test).
  struct Cwd {
    // The destructor restores the folder even when an ASSERT returns early.
    std::filesystem::path saved = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(saved); }
  } restore;
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // A bare relative name is kept as given, and the path, folder and base name are derived from its
  // absolute form.
  ASSERT_TRUE(Config_SetFileName("rel.ini"));
  ConfigFileNames names = ConfigDBFileNames();
  EXPECT_EQ(names.path, dir_.File("rel.ini"));
  EXPECT_EQ(names.name, "rel.ini");
  EXPECT_EQ(names.folder, dir_.path());
  EXPECT_EQ(names.baseName, "rel.ini");
  ASSERT_TRUE(Config_SetFileName("sub/x.ini"));
  // A name containing a separator is recorded as its absolute path.
  EXPECT_EQ(ConfigDBFileNames().name, dir_.File("sub/x.ini"));
  // Far longer than the 260 bytes such names once had: recorded, no stop.
  std::string longName = "/" + std::string(300, 'd') + "/" + std::string(200, 'f') + ".ini";
  ASSERT_TRUE(Config_SetFileName(longName.c_str()));
  EXPECT_EQ(ConfigDBFileNames().path, longName);
  ASSERT_TRUE(Config_SetFileName(nullptr));
  EXPECT_EQ(ConfigDBFileNames().path, "");
}

TEST_F(ConfigTest, AnAppDataPathTooLongForAPathLeavesTheStoreEmptyNotStopped) {
  // The product data path built from this registry value cannot be found, so the product layer
  // loads nothing and the default answers.
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kUtilProductKey, "AppDataPath",
                                 "/" + std::string(5000, 'x')));
  WriteProduct("config.ini", "k = fromProduct\n");
  EXPECT_EQ(Take(Config_GetStringF("dflt", "k")), "dflt");
}

TEST_F(ConfigTest, SettingLibdirIsLoggedAndExitForgetsEverything) {
  // The libdir check is case-insensitive.
  Config_SetStringF("/opt/lib", "LIBDIR");
  EXPECT_TRUE(log_.Contains("Setting libdir"));
  WriteProduct("config.ini", "later = 1\n");
  EXPECT_EQ(Config_GetLongF(0, "later"), 0);  // loaded before the file was there
  // Exit frees every layer, including the value set above. The next read reloads the files, which
  // now include the product file.
  Config_Exit();
  EXPECT_EQ(ConfigDBSlot(CONFIG_SLOT_PRODUCT), nullptr);
  EXPECT_EQ(Config_GetLongF(0, "later"), 1);
  EXPECT_EQ(Take(Config_GetStringF("gone", "libdir")), "gone");
}

}  // namespace
