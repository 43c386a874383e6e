/*
 * Checks the session library through its public calls: properties kept apart per session, secret
 * detection, and scripted message boxes with their transcript. The state is process-wide, so the
 * box test clears windows and transcript first, and the other tests close the sessions they open.
 */
#include "platform/installer/session.h"

#include <gtest/gtest.h>

namespace {

TEST(InstallerSession, PropertiesBelongToTheirSession) {
  plat::MsiHandle a = plat::MsiOpenSession();
  plat::MsiHandle b = plat::MsiOpenSession();
  ASSERT_NE(a, b);
  EXPECT_EQ(plat::MsiSetProperty(a, "INSTALLDIR", "/opt/x/"), plat::kMsiOk);
  // The value is preset so the check proves that a missing property overwrites it with "" instead
  // of leaving it as it was.
  std::string v = "stale";
  EXPECT_EQ(plat::MsiGetProperty(b, "INSTALLDIR", &v), plat::kMsiOk);
  EXPECT_EQ(v, "");
  EXPECT_EQ(plat::MsiGetProperty(a, "INSTALLDIR", &v), plat::kMsiOk);
  EXPECT_EQ(v, "/opt/x/");
  EXPECT_EQ(plat::MsiGetProperty(a, "installdir", &v), plat::kMsiOk);  // exact names
  EXPECT_EQ(v, "");
  plat::MsiSetProperty(a, "INSTALLDIR", "");  // empty unsets
  EXPECT_TRUE(plat::MsiProperties(a).empty());
  plat::MsiCloseSession(a);
  EXPECT_EQ(plat::MsiGetProperty(a, "INSTALLDIR", &v), plat::kMsiInvalidHandle);
  EXPECT_EQ(plat::MsiSetProperty(a, "X", "1"), plat::kMsiInvalidHandle);
  plat::MsiCloseSession(b);
}

TEST(InstallerSession, SecretsByListAndByName) {
  plat::MsiHandle s = plat::MsiOpenSession();
  plat::MsiSetProperty(s, "MsiHiddenProperties", "CustomActionData;SVCACCT");
  struct Case {
    const char *name;
    bool secret;
  } cases[] = {{"CustomActionData", true}, {"SVCACCT", true},   {"SVCACC", false},
               {"DB_Password", true},      {"SECRETX", true},   {"LICENSEKEY", true},
               {"INSTALLDIR", false},      {"customactiondata", false}};
  // "SVCACC" only prefixes a list entry and "customactiondata" differs in case, so both stay
  // visible; "LICENSEKEY" is secret because it contains KEY, not because of the list.
  for (const Case &c : cases) EXPECT_EQ(plat::MsiIsSecretProperty(s, c.name), c.secret) << c.name;
  plat::MsiCloseSession(s);
}

TEST(InstallerSession, ScriptedAnswersThenFirstButton) {
  plat::MsiClearTranscript();
  plat::MsiClearWindows();
  plat::MsiWindow w = plat::MsiAddWindow("MsiDialogCloseClass", "Ravlen Benlow");
  EXPECT_EQ(plat::MsiFindWindow("MsiDialogCloseClass", "Ravlen Benlow"), w);
  EXPECT_EQ(plat::MsiFindWindow(nullptr, "Ravlen Benlow"), w);
  EXPECT_EQ(plat::MsiFindWindow("Other", "Ravlen Benlow"), 0u);
  plat::MsiScriptAnswers({7});
  // The single scripted reply is used here; the two boxes after it run past the script and get
  // their first buttons, so t[1] is unscripted.
  EXPECT_EQ(plat::MsiMessageBox(w, "first", "cap", 0x34), 7);
  EXPECT_EQ(plat::MsiMessageBox(0, "second", "cap", 0x4), 6);  // Yes is the first button
  EXPECT_EQ(plat::MsiMessageBox(0, "third", "cap", 0x0), 1);
  auto t = plat::MsiTranscript();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].scripted);
  EXPECT_FALSE(t[1].scripted);
  EXPECT_EQ(plat::MsiWindowName(t[0].owner), "MsiDialogCloseClass:Ravlen Benlow");
  EXPECT_EQ(t[0].style, 0x34u);
  EXPECT_EQ(t[2].text, "third");
  int code = 0;
  EXPECT_TRUE(plat::MsiParseAnswer("no", &code));
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(plat::MsiParseAnswer("2", &code));
  EXPECT_EQ(code, 2);
  // "8" is beyond the seven codes, and "yess" is not an exact name.
  EXPECT_FALSE(plat::MsiParseAnswer("8", &code));
  EXPECT_FALSE(plat::MsiParseAnswer("yess", &code));
}

}  // namespace
