// The shared conventions: install log, properties, fields, command lines,
// program starts and the string table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "install/InstUtil/instutil.h"
#include "install/InstUtil/test/instsandbox.h"

extern "C" unsigned RVLogStart(uint32_t);
extern "C" unsigned RVLogEnd(uint32_t);

namespace {

using rvxtest::InstSandbox;

// The outer InstLog_Begin opens the bracket; the nested action adds its own Begin Logging line but
// no End, and only the outer InstLog_End writes the single End Logging.
TEST(InstLog, NestedActionsShareOneBracketAndLinesEndInCrLf) {
  InstSandbox box;
  InstLog_Begin("RVInstUtil");
  InstLog_Printf("outer %d", 1);
  // Installed set to 1 makes the start line say uninstallation, and that line must be the sixth
  // line of the log.
  box.Call(RVLogStart, {{"Installed", "1"}});
  InstLog_Printf("two\nlines");
  InstLog_End();
  std::string text = box.LogText();
  auto lines = box.LogLines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Begin Logging");
  EXPECT_EQ(lines[1], "outer 1");
  EXPECT_EQ(lines[2], "Begin Logging");  // the nested action's Begin, no second End
  EXPECT_EQ(rvxtest::Find(lines, "Starting uninstallation: Release.4.0.0build-4460"), 5);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("End Logging")), 1);
  EXPECT_EQ(lines.back(), "End Logging");
  // Every line feed is CR LF, also inside a message.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << i;
    }
  }
  EXPECT_NE(text.find("two\r\nlines\r\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((box.tmp + "/rvinst.log").c_str(), &st), 0);
  // The log file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstLog, LongMessageIsCutAndKeepsItsLineEnd) {
  InstSandbox box;
  InstLog_Begin("RVInstUtil");
  InstLog_Printf("%s", std::string(5000, 'x').c_str());
  InstLog_Printf("after");
  InstLog_End();
  std::string text = box.LogText();
  size_t first = text.find("\r\n");                  // Begin Logging
  size_t second = text.find("\r\n", first + 2);      // the long line
  ASSERT_NE(second, std::string::npos);
  // Measured from the end of the Begin Logging line, the cut line is 2048 bytes with its CR LF, so
  // the 5000 x characters become 2046 plus CR LF, and the next message still starts on a line of
  // its own.
  EXPECT_EQ(second + 2 - (first + 2), 2048u);
  EXPECT_NE(text.find("after\r\n", second), std::string::npos);
}

// A log path planted as a link (or hard link, or someone else's file) is
// not appended to; the fallback in the current folder takes the lines.
TEST(InstLog, PlantedLogIsRefused) {
  // Each case plants something at the log path before the first action: a symlink or hard link to
  // a canary, a FIFO, or a file owned by uid 65534. The canary must keep its content, and the
  // lines go to rvinstutil.log in the current folder, which is switched to the sandbox root for
  // the call.
  struct Case {
    const char *what;
    void (*plant)(const std::string &log, const std::string &canary);
  } cases[] = {
      {"symlink", [](const std::string &log, const std::string &canary) { symlink(canary.c_str(), log.c_str()); }},
      {"hardlink", [](const std::string &log, const std::string &canary) { link(canary.c_str(), log.c_str()); }},
      {"fifo", [](const std::string &log, const std::string &) { mkfifo(log.c_str(), 0666); }},
      {"other owner",
       [](const std::string &log, const std::string &) {
         std::ofstream(log) << "";
         chown(log.c_str(), 65534, 65534);
       }},
  };
  for (const Case &c : cases) {
    InstSandbox box;
    std::string canary = box.root + "/canary";
    std::ofstream(canary) << "keep";
    c.plant(box.tmp + "/rvinst.log", canary);
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(box.root);
    box.Call(RVLogStart);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(rvxtest::TempDir::Read(canary), "keep") << c.what;
    std::string fallback = rvxtest::TempDir::Read(box.root + "/rvinstutil.log");
    EXPECT_NE(fallback.find("Unable to log to intended file " + box.tmp + "/rvinst.log"), std::string::npos)
        << c.what;
    EXPECT_NE(fallback.find("End Logging\r\n"), std::string::npos) << c.what;
  }
}

// Values come back whole to the caller, while the log shows SVCACCT, which MsiHiddenProperties
// names, as **** on both get and set, and no part of either secret value may appear in it; a
// 400-character INSTALLDIR is logged in full.
TEST(InstProperties, SecretsAreMaskedAndValuesComeWhole) {
  InstSandbox box;
  std::string longDir = "/" + std::string(400, 'd') + "/";
  plat::MsiHandle s = plat::MsiOpenSession();
  plat::MsiSetProperty(s, "MsiHiddenProperties", "SVCACCT");
  plat::MsiSetProperty(s, "SVCACCT", "hunter2-acct");
  plat::MsiSetProperty(s, "DB_PASSWORD", "hunter2-pw");
  plat::MsiSetProperty(s, "INSTALLDIR", longDir);
  InstLog_Begin("RVInstUtil");
  EXPECT_EQ(Util_GetProperty(s, "SVCACCT"), "hunter2-acct");
  EXPECT_EQ(Util_GetProperty(s, "DB_PASSWORD"), "hunter2-pw");
  EXPECT_EQ(Util_GetInstallPath(s), longDir);
  EXPECT_EQ(Util_SetProperty(s, "SVCACCT", "hunter3"), 1);
  InstLog_End();
  plat::MsiCloseSession(s);
  std::string log = box.LogText();
  EXPECT_EQ(log.find("hunter"), std::string::npos);
  EXPECT_NE(log.find("Getting Property SVCACCT = ****"), std::string::npos);
  EXPECT_NE(log.find("Setting property SVCACCT = ****"), std::string::npos);
  EXPECT_NE(log.find("Getting Property INSTALLDIR = " + longDir), std::string::npos);
}

// With neither a property nor a registry record the path is empty; the registry's InstallPath is
// used with a separator added ("/opt/rb" gives "/opt/rb/"), a set INSTALLDIR takes precedence over
// it, and an invalid INSTALLDIR gives "" with no fallback.
TEST(InstProperties, InstallPathFallsBackToTheRegistry) {
  InstSandbox box;
  plat::MsiHandle s = plat::MsiOpenSession();
  EXPECT_EQ(Util_GetInstallPath(s), "");
  box.SetHklm(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ravlen, Inc.]\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ravlen, Inc.\\Ravlen Benlow]\n\"InstallPath\"=\"/opt/rb\"\n\n");
  EXPECT_EQ(Util_GetInstallPath(s), "/opt/rb/");
  plat::MsiSetProperty(s, "INSTALLDIR", "/srv/x");
  EXPECT_EQ(Util_GetInstallPath(s), "/srv/x/");
  // A property that is not valid is refused, not replaced by the record.
  plat::MsiSetProperty(s, "INSTALLDIR", "/srv/./x/");
  EXPECT_EQ(Util_GetInstallPath(s), "");
  plat::MsiCloseSession(s);
}

// Each call returns the text up to the next separator and moves pos past it; a trailing separator
// yields one more empty field, an empty text yields one empty field, and pos ends at the text's
// length.
TEST(InstFields, NextTokenWalksSemicolonFields) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a;b", {"a", "b"}},
      {"a;;c", {"a", "", "c"}},
      {"a;", {"a", ""}},
      {";x", {"", "x"}},
  };
  for (const Case &c : cases) {
    size_t pos = 0;
    for (const std::string &f : c.fields) EXPECT_EQ(Util_NextToken(c.text, ';', &pos), f) << c.text;
    EXPECT_EQ(pos, c.text.size()) << c.text;
    EXPECT_EQ(Util_NextToken(c.text, ';', &pos), "") << c.text;  // past the end stays there
  }
}

// A name that is set is replaced by its value; an unset name, a lone % and %% stay as written, and
// in 50%%RVXT_A% the first % stays literal while the second starts the name.
TEST(InstCommandLine, EnvironmentExpansion) {
  rvxtest::ScopedEnv a("RVXT_A", "/alpha");
  rvxtest::ScopedEnv none("RVXT_NONE", nullptr);
  EXPECT_EQ(Util_ExpandEnvironment("%RVXT_A%\\x"), "/alpha\\x");
  EXPECT_EQ(Util_ExpandEnvironment("%RVXT_NONE%\\x"), "%RVXT_NONE%\\x");
  EXPECT_EQ(Util_ExpandEnvironment("50%%RVXT_A%"), "50%/alpha");
  EXPECT_EQ(Util_ExpandEnvironment("%"), "%");
  EXPECT_EQ(Util_ExpandEnvironment("%%"), "%%");
}

// Exit codes count, and only programs of the product's folders start.
TEST(InstLaunch, ExitCodesSignalsAndPlaces) {
  InstSandbox box;
  box.InstallDoubles();
  InstLog_Begin("RVInstUtil");
  std::string prog = box.inst + "moltra.exe";
  // Arguments are passed one by one, so "b c" reaches the program as a single argument and is
  // journalled that way.
  EXPECT_EQ(Util_LaunchAndWait(prog, {"a", "b c"}, box.inst), kInstOk);
  {
    rvxtest::ScopedEnv exit3("RVX_MOLTRA_EXIT", "3");
    // A nonzero exit code and an ending by signal both count as aborted, and the log records which
    // of the two happened.
    EXPECT_EQ(Util_LaunchAndWait(prog, {}, box.inst), kInstProcessAborted);
  }
  {
    rvxtest::ScopedEnv sig("RVX_MOLTRA_SIGNAL", "9");
    EXPECT_EQ(Util_LaunchAndWait(prog, {}, box.inst), kInstProcessAborted);
  }
  // A missing program is never started and gives kInstNotCalled.
  EXPECT_EQ(Util_LaunchAndWait(box.inst + "absent.exe", {}, box.inst), kInstNotCalled);
  EXPECT_EQ(Util_LaunchAndWait(box.sys + "/regsvr32.exe", {"/s"}, box.inst), kInstOk);
  // Outside the product's folders, relative, or built from the environment.
  rvxtest::ScopedEnv evil("RVXT_EVIL", box.inst.c_str());
  EXPECT_EQ(Util_LaunchAndWait("%RVXT_EVIL%moltra.exe", {}, box.inst), 5u);
  EXPECT_EQ(Util_LaunchAndWait("moltra.exe", {}, box.inst), 5u);
  EXPECT_EQ(Util_LaunchAndWait(box.inst + "../inst/moltra.exe", {}, box.inst), 5u);
  EXPECT_EQ(Util_LaunchAndWait("/bin/true", {}, box.inst), 5u);
  InstLog_End();
  auto journal = box.JournalLines();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0], "moltra.exe [a,b c]");
  EXPECT_EQ(journal[3], "regsvr32.exe [/s]");
  auto log = box.LogLines();
  EXPECT_GE(rvxtest::Find(log, "moltra.exe exited with code 3"), 0);
  EXPECT_GE(rvxtest::Find(log, "moltra.exe ended by signal 9"), 0);
  EXPECT_GE(rvxtest::Find(log, "absent.exe\" doesn't exist"), 0);
}

TEST(InstTexts, LanguageFollowsTheLocale) {
  // LC_ALL is cleared so that it cannot override LANG in the two blocks below.
  rvxtest::ScopedEnv all("LC_ALL", nullptr);
  {
    rvxtest::ScopedEnv lang("LANG", "en_US.UTF-8");
    EXPECT_STREQ(Inst_Text(10), "Ravlen Benlow Installation");
  }
  {
    rvxtest::ScopedEnv lang("LANG", "ja_JP.UTF-8");
    EXPECT_STREQ(Inst_Text(10), "Ravlen Benlow のインストール");
    // The same placeholders in both languages.
    EXPECT_NE(std::string(Inst_Text(16)).find("%d"), std::string::npos);
  }
  // Outside both scoped blocks, an unknown identifier still gives "".
  EXPECT_STREQ(Inst_Text(999), "");
}

}  // namespace
