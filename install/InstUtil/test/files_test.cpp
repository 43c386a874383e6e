// File helpers: the line editor, safe replacement and tree removal.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "install/InstUtil/instutil.h"
#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"

namespace {

using rvxtest::InstSandbox;
using rvxtest::TempDir;
namespace fs = std::filesystem;

// InstEdit_Text returns whether it changed or, in Search mode, found anything. Lines end at '\n'
// or a lone '\r', and 0xFF is ordinary text. Inserted text is not rescanned, so "tt" with t→tt
// yields "tttt" rather than looping. Search matches within a single line, so "b\nc" is not found
// across the break.
TEST(InstEdit, LinesAsTheEditorSeesThem) {
  struct Case {
    const char *name;
    std::string text;
    InstEditMode mode;
    std::string token, repl;
    bool changed;
    std::string out;
  } cases[] = {
      {"replace every line", "a=%x%\nb=%x%%x%\n", InstEditMode::Replace, "%x%", "/p", true, "a=/p\nb=/p/p\n"},
      {"last line without end", "a\nb %x%", InstEditMode::Replace, "%x%", "y", true, "a\nb y"},
      {"0xFF is no end", std::string("a\xff%x%\xff\n", 7), InstEditMode::Replace, "%x%", "y", true,
       std::string("a\xffy\xff\n", 5)},
      {"replacement holds token", "tt\n", InstEditMode::Replace, "t", "tt", true, "tttt\n"},
      {"nothing to replace", "abc\n", InstEditMode::Replace, "z", "y", false, ""},
      {"CR ends a line", "lockout.a=1\rkeep\r\nlockout.b\n", InstEditMode::Remove, "lockout.", "", true,
       "keep\r\n"},
      {"remove keeps order", "x=1\nlockout.enabled = \"TRUE\"\ny=2\nlockout.pw=3\nz=4", InstEditMode::Remove,
       "lockout.", "", true, "x=1\ny=2\nz=4"},
      {"search finds", "a\nlockout.enabled = \"TRUE\"\n", InstEditMode::Search, "lockout.enabled = \"TRUE\"", "",
       true, ""},
      {"search across lines fails", "ab\ncd", InstEditMode::Search, "b\nc", "", false, ""},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(InstEdit_Text(c.text, c.mode, c.token, c.repl, &out), c.changed) << c.name;
    // Search writes no text, and unchanged cases leave out unchecked, so only changed
    // Replace/Remove results are compared.
    if (c.changed && c.mode != InstEditMode::Search) {
      EXPECT_EQ(out, c.out) << c.name;
    }
  }
  // Each "X" is replaced once and the inserted "XX" is not searched again; a return of 1 means
  // something was replaced.
  std::string s = "aXbX";
  EXPECT_EQ(Util_ReplaceAll(&s, "X", "XX"), 1);
  EXPECT_EQ(s, "aXXbXX");
  // An empty token returns 0 instead of matching at every position.
  EXPECT_EQ(Util_ReplaceAll(&s, "", "y"), 0);
}

// The edited file keeps mode and owner, is replaced whole (no temporary in
// the current folder), and a link or device in its place is left alone.
TEST(InstEdit, FilesAreReplacedSafely) {
  InstSandbox box;
  std::string cwd = fs::current_path();
  // Working from the sandbox root makes a stray rvsrchTemp.txt in the current folder visible. The
  // original folder is restored afterwards.
  fs::current_path(box.root);
  std::string file = box.inst + "ravlen-cmd";
  std::ofstream(file) << "exec %winlibdir%/x\n";
  // The mode 0750 and owner 65534 set here must survive the file being rewritten.
  chmod(file.c_str(), 0750);
  chown(file.c_str(), 65534, 65534);
  std::string canary = box.root + "/canary";
  std::ofstream(canary) << "exec %winlibdir%/canary\n";
  // The link points at a canary holding the same token, which must stay unedited when the link is
  // named.
  symlink(canary.c_str(), (box.inst + "link").c_str());
  mkfifo((box.inst + "fifo").c_str(), 0644);
  // These helpers log, so each direct call is bracketed by InstLog_Begin and InstLog_End.
  InstLog_Begin("RVInstUtil");
  EXPECT_EQ(Util_ReplaceInFile(file, "%winlibdir%", "/opt/rb"), 1);
  // A link, a FIFO and a missing file all give 0 and are left as they are.
  EXPECT_EQ(Util_ReplaceInFile(box.inst + "link", "%winlibdir%", "/opt/rb"), 0);
  EXPECT_EQ(Util_ReplaceInFile(box.inst + "fifo", "%winlibdir%", "/opt/rb"), 0);
  EXPECT_EQ(Util_ReplaceInFile(box.inst + "absent", "%winlibdir%", "/opt/rb"), 0);
  // The search sees the text just written, confirming that the replacement reached disk.
  EXPECT_EQ(Util_SearchFile(file, "/opt/rb/x"), 1);
  // The file's only line holds "exec" and is dropped, leaving the file empty while its mode and
  // owner are kept.
  EXPECT_EQ(Util_RemoveLinesFromFile(file, "exec"), 1);
  InstLog_End();
  fs::current_path(cwd);
  EXPECT_EQ(TempDir::Read(file), "");
  EXPECT_EQ(TempDir::Read(canary), "exec %winlibdir%/canary\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_FALSE(fs::exists(box.root + "/rvsrchTemp.txt"));
  // No leftover file with ".rvtmp" in its name may remain beside the edited file.
  for (const auto &e : fs::directory_iterator(box.inst)) {
    EXPECT_EQ(e.path().filename().string().find(".rvtmp"), std::string::npos) << e.path();
  }
}

// Inst_CheckRemovable returns "" for a removable folder and a non-empty reason otherwise. Empty,
// relative, '%' forms, "/", system folders, HOME, the sandbox's sys and tmp, ".." and "//" are all
// refused.
TEST(InstRemoveTree, RefusesNamesThatAreNotPlainFolders) {
  InstSandbox box;
  // HOME is pinned to /root so that the home folder is among the refused names whatever the test
  // runner's HOME is.
  rvxtest::ScopedEnv home("HOME", "/root");
  for (const std::string &p : {std::string(""), std::string("relative/dir"), std::string("%PROGRAMFILES%/x"),
                               std::string("/"), std::string("/usr"), std::string("/usr/"), std::string("/etc"),
                               std::string("/root"), std::string("/home"), box.sys, box.tmp,
                               std::string("/opt/../etc"), std::string("//")}) {
    EXPECT_NE(Inst_CheckRemovable(p), "") << p;
  }
  EXPECT_EQ(Inst_CheckRemovable(box.inst + "perl5"), "");
  // A trailing '/' on an otherwise acceptable folder is still accepted.
  EXPECT_EQ(Inst_CheckRemovable("/opt/rb/perl5/"), "");
}

// Links inside the tree are removed as links; their targets and a mount
// inside the tree stay whole.
TEST(InstRemoveTree, NeverLeavesTheTree) {
  InstSandbox box;
  std::string canary = box.root + "/canary";
  fs::create_directories(canary + "/sub");
  std::ofstream(canary + "/keep") << "keep";
  std::ofstream(canary + "/sub/keep") << "keep";
  std::string tree = box.inst + "perl5";
  fs::create_directories(tree + "/lib/deep");
  std::ofstream(tree + "/lib/deep/a.pm") << "1";
  // A read-only file deep inside must still be removed, as the later check that lib is gone shows.
  chmod((tree + "/lib/deep/a.pm").c_str(), 0444);
  symlink(canary.c_str(), (tree + "/dirlink").c_str());
  symlink((canary + "/keep").c_str(), (tree + "/lib/filelink").c_str());
  fs::create_directories(tree + "/mnt");
  // Bind-mounting the canary inside the tree tests that removal does not descend into another file
  // system's contents.
  bool mounted = geteuid() == 0 && mount(canary.c_str(), (tree + "/mnt").c_str(), nullptr, MS_BIND, nullptr) == 0;
  ASSERT_TRUE(mounted) << "the bind-mount case needs root";
  InstLog_Begin("RVInstUtil");
  EXPECT_EQ(Util_RemoveTree(tree), 0);  // the mount point stays, so the top does too
  InstLog_End();
  EXPECT_TRUE(fs::exists(canary + "/keep"));
  EXPECT_TRUE(fs::exists(canary + "/sub/keep"));
  // Everything beside the mount point goes, including both links, while the canary seen through
  // the mount stays whole.
  EXPECT_FALSE(fs::exists(tree + "/lib"));
  EXPECT_FALSE(fs::is_symlink(tree + "/dirlink"));
  // Detaching the mount lets the second pass remove the whole tree, which is then reported with 1.
  umount2((tree + "/mnt").c_str(), MNT_DETACH);
  InstLog_Begin("RVInstUtil");
  EXPECT_EQ(Util_RemoveTree(tree), 1);
  // The named folder itself as a link is not followed.
  symlink(canary.c_str(), (box.inst + "toplink").c_str());
  // A top-level link gives 0, and its target is not touched.
  EXPECT_EQ(Util_RemoveTree(box.inst + "toplink"), 0);
  InstLog_End();
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(canary + "/keep"));
}

// The lists are taken as recorded: a '%' form in a recorded name is part of
// the name (the installation made the folder under it), never expanded into
// another file or tree to delete.
TEST(InstRemovalLists, FilesAndFoldersByTheirLists) {
  InstSandbox box;
  // RVXT_SUB=sub means expanding "%RVXT_SUB%" would name root/sub/, which gets the same content as
  // the literal folder.
  rvxtest::ScopedEnv subEnv("RVXT_SUB", "sub");
  std::string priv = "SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow\\Private\\";
  const std::string made = box.root + "/%RVXT_SUB%/";  // as recorded
  const std::string other = box.root + "/sub/";        // what expanding it names
  for (const std::string &base : {made, other}) {
    fs::create_directories(base + "full/sub");
    std::ofstream(base + "full/sub/f") << "x";
    std::ofstream(base + "a.txt") << "x";
  }
  fs::create_directories(box.inst + "empty");
  fs::create_directories(box.inst + "notempty");
  std::ofstream(box.inst + "notempty/f") << "x";
  std::string cwdProbe = box.root + "/cwdprobe";
  fs::create_directories(cwdProbe);
  std::ofstream(cwdProbe + "/x") << "x";
  // DWORD 1 removes the folder with its contents, while 0 removes it only if empty, so "empty"
  // goes and "notempty" stays.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, priv + "UninstallFolders", made + "full", 1));
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, priv + "UninstallFolders", box.inst + "empty", 0));
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, priv + "UninstallFolders", box.inst + "notempty", 0));
  // Relative entries are seeded to show that they are refused and logged rather than resolved
  // against the current folder.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, priv + "UninstallFolders", "%RVXT_SUB%", 1));
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, priv + "UninstallFolders", "cwdprobe", 1));
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, priv + "UninstallFiles", made + "a.txt", ""));
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, priv + "UninstallFiles", "cwdprobe/x", ""));
  std::string cwd = fs::current_path();
  // Running from the root would make "cwdprobe" resolve to a real folder if relative names were
  // followed.
  fs::current_path(box.root);
  InstLog_Begin("RVInstUtil");
  DeletePaths("");
  DeleteMarkedFiles();
  InstLog_End();
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(made + "full"));
  EXPECT_FALSE(fs::exists(made + "a.txt"));
  EXPECT_TRUE(fs::exists(other + "full/sub/f"));
  EXPECT_TRUE(fs::exists(other + "a.txt"));
  EXPECT_FALSE(fs::exists(box.inst + "empty"));
  EXPECT_TRUE(fs::exists(box.inst + "notempty/f"));
  EXPECT_TRUE(fs::exists(cwdProbe + "/x"));
  // Both list keys are removed even though some of their entries were refused.
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, priv + "UninstallFolders"));
  EXPECT_FALSE(plat::RegKeyExists(plat::RegRoot::LocalMachine, priv + "UninstallFiles"));
  auto log = box.LogLines();
  EXPECT_GE(rvxtest::Find(log, "Refusing to remove %RVXT_SUB%: relative name"), 0);
  EXPECT_GE(rvxtest::Find(log, "Refusing to remove cwdprobe: relative name"), 0);
  EXPECT_GE(rvxtest::Find(log, "Refusing to delete cwdprobe/x: not a full path"), 0);
}

}  // namespace
