// The rule file: which configurations match a guest, which rules apply,
// the items they append, and a table of broken and hostile files, each
// failing with its own text and never with more than the file holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/reconfig/ruleFile.h"

namespace kiv {
namespace {

// The three fragments are wrapped in the root element and three sections, in the order
// configurations, actions, rules. Helpers paste attribute values inside double quotes without
// escaping, so tests can inject entity references and raw ampersands.
std::string Doc(const std::string &configs, const std::string &actions, const std::string &rules) {
  return "<?xml version=\"1.0\"?>\n<SpecificReconfigurationDataStore>\n<SystemConfigurations>" + configs +
         "</SystemConfigurations>\n<Actions>" + actions + "</Actions>\n<RegReconfigurations>" + rules +
         "</RegReconfigurations>\n</SpecificReconfigurationDataStore>\n";
}
// ServicePack and HotFix are always written even when empty, e.g. Config("c", "5.1") yields
// ServicePack="" HotFix="".
std::string Config(const char *id, const char *os, const char *sp = "", const char *hf = "") {
  return std::string("<C SystemConfigurationId=\"") + id + "\" OSVersion=\"" + os + "\" ServicePack=\"" + sp +
         "\" HotFix=\"" + hf + "\"/>";
}
std::string Action(const char *id, const char *key, const char *file) {
  return std::string("<A ActionId=\"") + id + "\"><R ControlSetKey=\"" + key + "\" PatchFileName=\"" + file +
         "\"/></A>";
}
// Ties a configuration id and an action id to a trigger path that is resolved inside the guest
// folder.
std::string Rule(const char *config, const char *action, const char *trigger) {
  return std::string("<X SystemConfigurationId=\"") + config + "\" ActionId=\"" + action + "\" TriggerFile=\"" +
         trigger + "\"/>";
}

class RuleFileTest : public kivtest::KivTest {
 protected:
  // Each test gets a guest folder holding System32/Drivers/trigger.sys, so a rule whose trigger
  // names that file can apply. Rules spell the path in other cases, such as TRIGGER.sys, and still
  // match.
  void SetUp() override {
    guest = Dir() + "/guest/WINNT";
    ASSERT_EQ(system(("mkdir -p '" + guest + "/System32/Drivers'").c_str()), 0);
    WriteFile(guest + "/System32/Drivers/trigger.sys", "x");
  }
  // Binary mode writes the text byte for byte. The ASSERT inside this void helper only returns
  // from the helper.
  static void WriteFile(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // Defaults to guest version 5.1, service pack 2 and no hotfixes. Each call rewrites the same
  // rules.xml, so a case never sees an earlier file.
  bool Run(const std::string &xml, KeyList &list, double os = 5.1, int sp = 2, const std::string &hotfixes = "") {
    std::string file = Dir() + "/rules.xml";
    WriteFile(file, xml);
    return ReconfigureRegistry(os, sp, hotfixes, "System Reconfiguration", "Title", guest, file, list);
  }
  std::string guest;
};

// The installed rule file: a 5.0 guest gets a key file under data-2K, while 5.1 and 5.2 get one
// with a leading backslash. After backslashes turn into slashes, "\C_INTELIDE" becomes
// "/C_INTELIDE" and joins to "data//C_INTELIDE", which must be readable.
TEST_F(RuleFileTest, InstalledRuleFileNamesInstalledKeyFiles) {
  const std::string data = std::string(getenv("RVX_TEST_BINDIR")) + "/apps/kivapp/data/";
  WriteFile(guest + "/System32/Drivers/intelide.sys", "x");
  for (double os : {5.0, 5.1, 5.2}) {
    // The pre-filled item stays first and the rule's item is appended after it, hence a size of 2
    // and index 1.
    KeyList list{{"C_RVSCSI", "Services\\rvscsi"}};
    ASSERT_TRUE(ReconfigureRegistry(os, 0, "", "System Reconfiguration", "T", guest,
                                    data + "RegReconfigurationData.xml", list));
    ASSERT_EQ(list.size(), 2u) << os;
    EXPECT_EQ(list[1].name, os == 5.0 ? "data-2K\\C_INTELIDE" : "\\C_INTELIDE");
    EXPECT_EQ(list[1].subkey, "Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_7111");
    std::string file = list[1].name;
    for (char &c : file) c = c == '\\' ? '/' : c;
    EXPECT_EQ(access((data + file).c_str(), R_OK), 0) << file;
  }
  KeyList nt4;
  ASSERT_TRUE(ReconfigureRegistry(4.0, 6, "", "System Reconfiguration", "T", guest,
                                  data + "RegReconfigurationData.xml", nt4));
  // A 4.0 guest at service pack 6 gets nothing appended, even though intelide.sys exists.
  EXPECT_TRUE(nt4.empty());
}

TEST_F(RuleFileTest, MatchingTable) {
  struct Case {
    const char *what;
    std::string config;
    double os;
    int sp;
    const char *hotfixes;
    bool match;
  };
  // An empty OSVersion matches regardless of pack and hotfix, and the pack compares as a number,
  // so "4.0" equals 4. A hotfix counts only when a ServicePack is given; it is then searched
  // case-insensitively in the blank-separated list, so "Q123" is found in "q111 q123".
  const Case cases[] = {
      {"no OSVersion matches any guest", Config("c", "", "9", "Q1"), 4.0, 1, "", true},
      {"version only", Config("c", "5.1"), 5.1, 0, "", true},
      {"other version", Config("c", "5.0"), 5.1, 0, "", false},
      {"service pack 4", Config("c", "5.0", "4"), 5.0, 4, "", true},
      {"service pack 4.0 compares as a number", Config("c", "5.0", "4.0"), 5.0, 4, "", true},
      {"other service pack", Config("c", "5.0", "4"), 5.0, 3, "", false},
      {"hotfix with the run's empty list", Config("c", "5.0", "4", "Q123"), 5.0, 4, "", false},
      {"hotfix listed, other case", Config("c", "5.0", "4", "Q123"), 5.0, 4, "q111 q123", true},
      {"hotfix not looked at without service pack", Config("c", "5.0", "", "Q123"), 5.0, 4, "", true},
  };
  for (const Case &c : cases) {
    KeyList list;
    // A configuration that does not match is not an error: Run still returns true and appends
    // nothing.
    ASSERT_TRUE(Run(Doc(c.config, Action("a", "Services\\x", "X"), Rule("c", "a", "system32\\drivers\\TRIGGER.sys")),
                    list, c.os, c.sp, c.hotfixes))
        << c.what;
    EXPECT_EQ(list.size(), c.match ? 1u : 0u) << c.what;
  }
}

TEST_F(RuleFileTest, RulesApplyInOrder) {
  // Text and comments between entries are not entries; lower-case section
  // names are found; a key with a blank stays one item.
  std::string xml =
      "<specificreconfigurationdatastore><systemconfigurations>text<!-- c -->" + Config("c", "5.1") +
      "\n more text </systemconfigurations><actions>" +
      Action("a", "Control\\Session Manager", "S_A") + Action("b", "Services\\b", "S_B") +
      "</actions><regreconfigurations>" + Rule("c", "a", "system32\\drivers\\trigger.sys") +
      Rule("c", "b", "") + Rule("c", "b", "system32\\drivers\\missing.sys") +
      Rule("other", "b", "system32\\drivers\\trigger.sys") + Rule("c", "a", "System32\\Drivers\\trigger.sys") +
      "</regreconfigurations></specificreconfigurationdatastore>";
  // Of the five rules, only the first and the last apply. The empty trigger, the missing file and
  // the other configuration add nothing. The last rule repeats action a with differently cased
  // folders and is appended again, not merged, and each name gains a leading backslash ("S_A"
  // becomes "\S_A").
  KeyList list{{"FIRST", "Services\\first"}};
  ASSERT_TRUE(Run(xml, list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "\\S_A");
  EXPECT_EQ(list[1].subkey, "Control\\Session Manager");
  EXPECT_EQ(list[2].name, "\\S_A");

  // A trigger path that leaves the guest folder, or a link, never applies.
  std::string canary = Dir() + "/canary.sys";
  WriteFile(canary, "x");
  // One trigger climbs out of the guest folder with "..", the other is a link inside Drivers to a
  // file outside; neither applies, although the target file exists.
  ASSERT_EQ(symlink(canary.c_str(), (guest + "/System32/Drivers/link.sys").c_str()), 0);
  KeyList none;
  ASSERT_TRUE(Run(Doc(Config("c", "5.1"), Action("a", "Services\\a", "S_A"),
                      Rule("c", "a", "..\\..\\canary.sys") + Rule("c", "a", "system32\\drivers\\link.sys")),
                  none));
  EXPECT_TRUE(none.empty());

  // No configuration matches: nothing is read further, even a broken rest.
  KeyList same{{"FIRST", "Services\\first"}};
  // This file has no Actions or RegReconfigurations section at all, yet the run succeeds and the
  // list is unchanged.
  ASSERT_TRUE(Run("<SpecificReconfigurationDataStore><SystemConfigurations>" + Config("c", "4.0") +
                      "</SystemConfigurations></SpecificReconfigurationDataStore>",
                  same));
  EXPECT_EQ(same.size(), 1u);
}

TEST_F(RuleFileTest, FailureTable) {
  const std::string parsed = "The Registry Reconfiguration data file could not be parsed. \r\nSystem Reconfiguration cannot be performed.";
  const std::string unexpected = "An unexpected error occurred in modReconfigureReg.\r\nErr.Source: modReconfigureReg, Err.Description: ";
  const std::string good = Config("c", "5.1");
  const std::string act = Action("a", "Services\\a", "S_A");
  const std::string rule = Rule("c", "a", "system32\\drivers\\trigger.sys");
  std::string many;
  // 101 copies of one configuration, one more than the limit of 100 named in the expected error.
  for (int i = 0; i < 101; ++i) many += Config("c", "5.1");
  struct Case {
    const char *what;
    std::string xml;
    std::vector<std::string> boxes;
  };
  // Any DOCTYPE entity, internal or external, fails as a parse error, as do an undeclared
  // reference and a bare ampersand. Numeric character references decode: "&#97;&#x62;" gives "ab",
  // so the key becomes Services\ab, the only success in the table.
  const Case cases[] = {
      {"not well formed", "<SpecificReconfigurationDataStore><SystemConfigurations>", {parsed}},
      {"internal entity", "<!DOCTYPE s [<!ENTITY b \"Services\\evil\">]>" + Doc(good, Action("a", "&b;", "S_A"), rule),
       {parsed}},
      {"external entity", "<!DOCTYPE s [<!ENTITY b SYSTEM \"file:///etc/passwd\">]>" +
                              Doc(good, Action("a", "Services\\&b;", "S_A"), rule),
       {parsed}},
      {"undeclared entity", Doc(good, Action("a", "Services\\&b;", "S_A"), rule), {parsed}},
      {"bare ampersand", Doc(good, Action("a", "Services\\a&b", "S_A"), rule), {parsed}},
      {"character references decode", Doc(good, Action("a", "Services\\&#97;&#x62;", "S_A"), rule), {}},
      {"root missing", "<Other/>",
       {"Could not find SpecificReconfigurationDataStore node!",
        "Error finding SystemConfigurations in the Registry Reconfiguration data file\r\n"}},
      {"section missing",
       "<SpecificReconfigurationDataStore><SystemConfigurations>" + good + "</SystemConfigurations><Actions>" + act +
           "</Actions></SpecificReconfigurationDataStore>",
       {"Could not find RegReconfigurations node!", "Error finding RegReconfigurations in the Registry Reconfiguration data file\r\nSystem"}},
      {"unknown action", Doc(good, act, Rule("c", "zz", "system32\\drivers\\trigger.sys")),
       {"Error getting registry update from Action: zz\r\nSystem Reconfiguration cannot be performed."}},
      {"missing attribute", Doc("<C SystemConfigurationId=\"c\" OSVersion=\"5.1\" ServicePack=\"\"/>", act, rule),
       {unexpected + "An entry <C> has no attribute HotFix"}},
      {"section without entries", Doc(good, "", rule), {unexpected + "Actions holds no entries"}},
      {"101 entries", Doc(many, act, rule), {unexpected + "SystemConfigurations holds more than 100 entries"}},
      {"empty ControlSetKey", Doc(good, Action("a", "", "S_A"), rule), {unexpected + "ControlSetKey is not"}},
      {"ControlSetKey ..", Doc(good, Action("a", "..\\..\\Select", "S_A"), rule), {unexpected + "ControlSetKey is not"}},
      {"PatchFileName ..", Doc(good, Action("a", "Services\\a", "..\\..\\..\\etc\\x"), rule),
       {unexpected + "PatchFileName is not"}},
      {"ServicePack not a number", Doc(Config("c", "5.1", "two"), act, rule), {unexpected + "ServicePack is not a number"}},
  };
  // Every case starts from a list holding KEEP and must leave it first, so a failure never removes
  // the caller's items. Run returns true only when the case expects no box, and ui.Done confirms
  // that every expected box appeared.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &b : c.boxes) ui.Expect(b);
    KeyList list{{"KEEP", "Services\\keep"}};
    EXPECT_EQ(Run(c.xml, list), c.boxes.empty());
    EXPECT_EQ(list[0].name, "KEEP");
    if (c.boxes.empty()) {
      EXPECT_EQ(list.back().subkey, "Services\\ab");
    }
    EXPECT_TRUE(ui.Done());
    if (!ui.boxes.empty()) {
      // A failure box is critical and carries the title passed to ReconfigureRegistry, here
      // "Title".
      EXPECT_EQ(ui.boxes.back().style, kMbCritical);
      EXPECT_EQ(ui.boxes.back().title, "Title");
    }
    // Clearing the boxes makes the style and title check of the next case see only its own boxes.
    ui.boxes.clear();
  }
  // A path with no file fails before any parsing, with the not-found box.
  ui.Expect("The Registry Reconfiguration data file could not be found.\r\nSystem Reconfiguration cannot be performed.");
  KeyList list;
  EXPECT_FALSE(ReconfigureRegistry(5.1, 2, "", "System Reconfiguration", "Title", guest, Dir() + "/none.xml", list));
}

}  // namespace
}  // namespace kiv
