// The 8.3 alias a long name gets when fusefat's own "~<n>" name is mended:
// the name itself when it is a valid 8.3 name but for case, else its first
// letters with the lowest free "~n", as a FAT 11-byte field.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/engine/disks/disks.h"

namespace engine {
namespace {

TEST(FatAlias, LongNamesGetTheirShortForms) {
  const struct {
    std::u16string name;
    std::set<std::string> taken;
    std::string alias;
  } cases[] = {
      {u"README.TXT", {}, "README  TXT"},
      {u"readme.txt", {}, "README  TXT"},
      {u"2026", {}, "2026       "},
      {u"README.TXT", {"README  TXT"}, "README~1TXT"},
      {u"plan for the year.txt", {}, "PLANFO~1TXT"},
      {u"plan for the year.txt", {"PLANFO~1TXT", "PLANFO~2TXT"}, "PLANFO~3TXT"},
      {u"A rather long name, Mixed Case.txt", {}, "ARATHE~1TXT"},
      {u"R\u00e9sum\u00e9.txt", {}, "R_SUM_~1TXT"},
      {u"archive.tar.gz", {}, "ARCHIV~1GZ "},
      {u"notes.text", {}, "NOTES~1 TEX"},
      {u".profile", {}, "PROFIL~1   "},
      {u"   ", {}, "_~1        "},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Disks_FatAlias(c.name, c.taken), c.alias) << std::string(c.name.begin(), c.name.end());
  }
  // Past nine the tail takes a letter more of the name.
  std::set<std::string> taken;
  for (int n = 1; n <= 9; ++n) taken.insert("PLANFO~" + std::to_string(n) + "TXT");
  EXPECT_EQ(Disks_FatAlias(u"plan for the year.txt", taken), "PLANF~10TXT");
}

}  // namespace
}  // namespace engine
