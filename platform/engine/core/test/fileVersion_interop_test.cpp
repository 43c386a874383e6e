// An independent reader (python3-pefile) reads PeWriter's files as our
// reader does.
#include <gtest/gtest.h>

#include "platform/engine/core/fileVersion.h"
#include "test/support/command.h"
#include "test/support/pewriter.h"
#include "test/support/tempdir.h"

namespace {

// PeWriter builds the file and python3-pefile prints the fixed file version and every string-table
// entry. The same text is then built from our reader's record and compared.
TEST(FileVersionInterop, PefileAgreesWithOurReader) {
  rvxtest::TempDir dir;
  rvxtest::PeWriter w;
  w.FileVersion(rvxtest::ParsePeVersion("5.0.2195.7017"))
      .ProductVersion(rvxtest::ParsePeVersion("5.0.2195.7017"))
      .String("FileVersion", "5.0.2195.7017")
      .String("OriginalFilename", "scsiport.sys")
      .String("ProductName", "fooOS");
  ASSERT_TRUE(w.Write(dir.File("scsiport.sys")));
  // The fixed version prints as four 16-bit parts: the high then low word of FileVersionMS, then
  // the same of FileVersionLS. Key=value lines follow.
  const char *script =
      "import sys, pefile\n"
      "pe = pefile.PE(sys.argv[1])\n"
      "f = pe.VS_FIXEDFILEINFO[0]\n"
      "print('%d.%d.%d.%d' % (f.FileVersionMS >> 16, f.FileVersionMS & 0xffff, f.FileVersionLS >> 16,"
      " f.FileVersionLS & 0xffff))\n"
      "for fi in pe.FileInfo[0]:\n"
      "  if fi.Key == b'StringFileInfo':\n"
      "    for st in fi.StringTable:\n"
      "      for k, v in st.entries.items(): print(k.decode() + '=' + v.decode())\n";
  auto r = rvxtest::RunCommand({"/usr/bin/python3", "-c", script, dir.File("scsiport.sys")});
  ASSERT_EQ(r.exitCode, 0) << "python3-pefile is needed";
  engine::CoreVersionRecord ours;
  ASSERT_TRUE(engine::Core_ReadFileVersion(dir.File("scsiport.sys"), &ours));
  std::string expected = engine::Core_FixedFileVersion(ours) + "\n";
  // The whole text is compared, so both readers must give the string entries in the same order,
  // not just the same set.
  for (const auto &[k, v] : ours.strings) expected += k + "=" + v + "\n";
  EXPECT_EQ(r.out, expected);
}

}  // namespace
