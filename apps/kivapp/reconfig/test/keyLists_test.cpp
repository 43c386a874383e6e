// The fixed restore lists per guest and the checks that keep items to
// keys below the control set and files inside the installation folder.
#include <gtest/gtest.h>

#include "apps/kivapp/reconfig/keyLists.h"

namespace kiv {
namespace {

// Collects only the name of each item, in list order, so a whole list's names can be compared in
// one EXPECT_EQ.
std::vector<std::string> Names(const KeyList &list) {
  std::vector<std::string> out;
  for (const KeyItem &i : list) out.push_back(i.name);
  return out;
}

// Each builder appends to the list it is given rather than replacing it. The nt4 case relies on
// this: the SCSI items come first and the SVGA items follow, six in all, so index 5 is the last
// item appended.
TEST(KeyLists, PerGuest) {
  KeyList xp;
  ScsiKeyList(5.1, false, xp);
  EXPECT_EQ(Names(xp), (std::vector<std::string>{"C_RVSCSI", "E_RVSCSI", "CL_RVSCSI", "S_RVSCSI"}));
  EXPECT_EQ(xp[1].subkey, "Enum\\PCI\\VEN_104B&DEV_1040&SUBSYS_1040104B&REV_01\\2&ebb567f&0&80");

  KeyList w2k3;
  ScsiKeyList(5.2, true, w2k3);
  // ASSERT rather than EXPECT, so a shorter list stops the test before indexes up to 12 are read
  // out of range.
  ASSERT_EQ(w2k3.size(), 13u);
  EXPECT_EQ(w2k3[0].name, "C_SYMMPI");
  EXPECT_EQ(w2k3[1].name, "S_SYMMPI");
  EXPECT_EQ(w2k3[3].subkey, "Enum\\PCI\\VEN_104B&DEV_1040&SUBSYS_1040104B&REV_01\\3&61aaa01&0&80");
  EXPECT_EQ(w2k3[12].subkey, "Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_7110&cc_0601");

  KeyList xpSvga;
  SvgaKeyList(5.1, true, xpSvga);
  EXPECT_EQ(Names(xpSvga),
            (std::vector<std::string>{"data-2K\\RVX_ENUM_PCI", "data-2K\\RVX_SERVICES_RVX_SVGA", "data-2K\\RVX_CONTROL"}));
  EXPECT_EQ(xpSvga[0].subkey, "Enum\\PCI\\VEN_15AD&DEV_0405&SUBSYS_040515AD&REV_00\\3&61aaa01&0&78");

  KeyList nt4;
  ScsiKeyList(4.0, false, nt4);
  SvgaKeyList(4.0, false, nt4);
  ASSERT_EQ(nt4.size(), 6u);
  // rfind starting at position 0 can only match at offset 0, so it returns 0 exactly when the name
  // begins with the prefix; any other result, npos included, fails the check.
  for (const KeyItem &i : nt4) EXPECT_EQ(i.name.rfind("data-NT\\", 0), 0u) << i.name;
  EXPECT_EQ(nt4[5].subkey, "Control\\Class\\{4D36E968-E325-11CE-BFC1-08002BE10318}");
}

// Runs both builders for every version and flag pair, so any hard-coded item that either safety
// check rejects fails here.
TEST(KeyLists, EveryItemIsSafeAndTheLogLineJoinsThem) {
  for (double v : {4.0, 5.0, 5.1, 5.2}) {
    for (bool acpi : {false, true}) {
      KeyList list;
      ScsiKeyList(v, acpi, list);
      SvgaKeyList(v, acpi, list);
      for (const KeyItem &i : list) {
        EXPECT_TRUE(IsSafeSubkey(i.subkey)) << i.subkey;
        EXPECT_TRUE(IsSafeKeyFileName(i.name)) << i.name;
      }
    }
  }
  // The expected text shows the format: name and subkey are joined by a colon, items by one space,
  // and a blank inside a subkey is kept as it is.
  KeyList two{{"A", "Services\\a"}, {"B", "Control\\Session Manager"}};
  EXPECT_EQ(KeyListText(two), "A:Services\\a B:Control\\Session Manager");
}

TEST(KeyLists, SafetyChecks) {
  // Blanks, '#' and '/' are allowed. An empty key is refused, as are a leading or trailing
  // backslash, an empty component from a doubled backslash, a '..' or '.' component and a newline.
  const std::pair<const char *, bool> subkeys[] = {
      {"Services\\rvscsi", true},  {"Control\\Session Manager", true}, {"pci#ven_1/x", true},
      {"", false},                 {"\\Services", false},              {"Services\\", false},
      {"Services\\\\x", false},    {"..\\Select", false},              {"Services\\.", false},
      {"Services\\a\nb", false}};
  for (auto [k, ok] : subkeys) EXPECT_EQ(IsSafeSubkey(k), ok) << k;
  // A name may start with a backslash or carry a folder prefix. An empty name, a bare backslash,
  // '.' and any '..' component are refused, whether it follows a backslash or a forward slash.
  const std::pair<const char *, bool> files[] = {{"C_RVSCSI", true},       {"data-2K\\RVX_CONTROL", true},
                                                 {"\\C_INTELIDE", true},   {"", false},
                                                 {"\\", false},            {"..\\..\\etc\\passwd", false},
                                                 {"data-2K/../../x", false}, {".", false}};
  for (auto [f, ok] : files) EXPECT_EQ(IsSafeKeyFileName(f), ok) << f;
}

}  // namespace
}  // namespace kiv
