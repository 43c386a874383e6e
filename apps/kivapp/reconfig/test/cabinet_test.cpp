// The cabinet listing read before anything is extracted: well-formed
// cabinets list their members, hostile ones are refused without reading
// outside the bytes given.
#include "apps/kivapp/reconfig/cabinet.h"

#include <gtest/gtest.h>

#include "test/support/guestFiles.h"
#include "test/support/tempdir.h"

namespace {

// Copies a string's bytes into the vector type the parser takes.
std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The listing keeps each member's stored name and size. Lookup ignores case but needs the whole
// name, so "ntoskrnl" finds nothing.
TEST(Cabinet, ListsWhatGcabStored) {
  rvxtest::TempDir dir;
  std::string error;
  ASSERT_TRUE(rvxtest::MakeCabinet(dir.File("a.cab"), {{"hal.dll", std::string(1000, 'h')}, {"NTOSKRNL.EXE", "k"}}, &error));
  std::vector<kiv::CabinetMember> members;
  ASSERT_TRUE(kiv::Reconfig_ListCabinet(dir.File("a.cab"), &members));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "hal.dll");
  EXPECT_EQ(members[0].size, 1000u);
  ASSERT_NE(kiv::Reconfig_FindMember(members, "ntoskrnl.exe"), nullptr);
  EXPECT_EQ(kiv::Reconfig_FindMember(members, "ntoskrnl.exe")->size, 1u);
  EXPECT_EQ(kiv::Reconfig_FindMember(members, "ntoskrnl"), nullptr);
  // A link is not followed.
  ASSERT_EQ(symlink(dir.File("a.cab").c_str(), dir.File("link.cab").c_str()), 0);
  // Listing through a symbolic link fails even though the link's target is a good cabinet.
  EXPECT_FALSE(kiv::Reconfig_ListCabinet(dir.File("link.cab"), &members));
}

TEST(Cabinet, HostileHeadersAndEntriesAreRefused) {
  rvxtest::TempDir dir;
  std::string error;
  ASSERT_TRUE(rvxtest::MakeCabinet(dir.File("a.cab"), {{"hal.dll", "h"}}, &error));
  const std::string good = rvxtest::TempDir::Read(dir.File("a.cab"));
  // Returns the good cabinet with the given bytes written over it, starting at offset at, with the
  // same total length.
  auto with = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // The little-endian value of bytes 16 and 17, used here as the offset where the file entries
  // start. The first entry's name begins 16 bytes after it.
  uint32_t first = static_cast<uint8_t>(good[16]) | static_cast<uint8_t>(good[17]) << 8;
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header cut", good.substr(0, 35)},
      {"entries cut", good.substr(0, first + 10)},
      {"name without its end", good.substr(0, first + 16 + 3)},
      {"wrong signature", with(0, "MSCE")},
      {"wrong version", with(25, std::string(1, '\x02'))},
      {"no folder", with(26, std::string(2, '\0'))},
      {"no file", with(28, std::string(2, '\0'))},
      {"entries before the header's end", with(16, std::string("\x10\0\0\0", 4))},
      {"entries past the cabinet's size", with(16, std::string("\xff\xff\0\0", 4))},
      {"file count beyond the entries", with(28, std::string("\xff\x0f", 2))},
      {"empty name", with(first + 16, std::string(1, '\0'))},
      {"name of 300 bytes", good.substr(0, first + 16) + std::string(300, 'n') + std::string(1, '\0')},
  };
  for (const Case &c : cases) {
    std::vector<kiv::CabinetMember> members;
    EXPECT_FALSE(kiv::Reconfig_ParseCabinet(Bytes(c.bytes), &members)) << c.name;
  }
  // The unchanged cabinet parses, so each refusal above comes from its own edit.
  std::vector<kiv::CabinetMember> members;
  EXPECT_TRUE(kiv::Reconfig_ParseCabinet(Bytes(good), &members));
}

}  // namespace
