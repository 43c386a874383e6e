// Hives written from nothing: hivexsh fills the empty one, hivexget reads
// what it and our filler wrote.
#include <gtest/gtest.h>

#include "platform/engine/core/hiveWriter.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

namespace {

// Writes an empty hive with the engine, lets hivexsh add a key and two values to it in write mode,
// then reads both values back with hivexget. Our empty hive therefore has to be accepted by the
// hivex library for writing as well as for reading.
TEST(HiveWriterInterop, HivexshFillsTheEmptyHiveAndHivexgetReadsIt) {
  // A missing hivexsh fails the test rather than skipping it, so an absent tool cannot pass
  // unnoticed.
  ASSERT_TRUE(rvxtest::HaveProgram("hivexsh")) << "hivexsh is needed (libhivex-bin)";
  rvxtest::TempDir dir;
  std::string hive = dir.File("system");
  std::string error;
  ASSERT_TRUE(engine::Core_WriteEmptyHive(hive, "ROOT", &error)) << error;
  // The empty hive's size is pinned at exactly 8192 bytes, so any change to what the writer lays
  // down shows up here first.
  EXPECT_EQ(rvxtest::TempDir::Read(hive).size(), 8192u);
  // hivexsh reads its commands from standard input. setval takes a count, then a name line and a
  // typed value line for each value. commit writes the changes into the file opened with -w.
  std::string script =
      "add Select\n"
      "cd Select\n"
      "setval 2\n"
      "Current\n"
      "dword:1\n"
      "Name\n"
      "string:srv1\n"
      "commit\n";
  auto r = rvxtest::RunCommand({"hivexsh", "-w", hive}, &script);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto current = rvxtest::RunCommand({"hivexget", hive, "\\Select", "Current"});
  // hivexget prints a dword in decimal and a string as its text, each followed by a newline.
  EXPECT_EQ(current.out, "1\n");
  auto name = rvxtest::RunCommand({"hivexget", hive, "\\Select", "Name"});
  EXPECT_EQ(name.out, "srv1\n");
}

// Fills a fresh hive from registry-file text and checks string and dword values with hivexget.
// Each malformed one-line text must then fail with its line named, and the earlier contents must
// still read back.
TEST(HiveWriterInterop, FilledFromRegistryText) {
  rvxtest::TempDir dir;
  std::string hive = dir.File("software");
  std::string error;
  ASSERT_TRUE(engine::Core_WriteEmptyHive(hive, "ROOT", &error)) << error;
  // The C++ escapes halve the backslashes. Key paths carry single ones, while quoted values carry
  // doubled ones as registry files do, so Path must come back as C:\WINDOWS. The Blob, List and
  // default values are written but not read back here.
  const char *text =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; the guest's version\n"
      "[Microsoft\\Windows NT\\CurrentVersion]\n"
      "\"CurrentVersion\"=\"5.1\"\n"
      "\"CSDVersion\"=\"Service Pack 2\"\n"
      "\"CurrentType\"=\"Multiprocessor Free\"\n"
      "\"Path\"=\"C:\\\\WINDOWS\"\n"
      "\"Count\"=dword:0000001f\n"
      "\"Blob\"=hex:01,02,ff\n"
      "\"List\"=multi:\"a\",\"bc\"\n"
      "@=\"default\"\n"
      "[Microsoft\\Windows NT\\CurrentVersion\\Winlogon]\n"
      "\"Userinit\"=\"C:\\\\WINDOWS\\\\system32\\\\userinit.exe,\"\n";
  ASSERT_TRUE(engine::Core_FillHive(hive, text, &error)) << error;
  struct {
    // The key path with a leading backslash as hivexget wants it, the value name, and hivexget's
    // exact output.
    const char *key, *value, *want;
  } checks[] = {
      {"\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", "5.1\n"},
      {"\\Microsoft\\Windows NT\\CurrentVersion", "CSDVersion", "Service Pack 2\n"},
      {"\\Microsoft\\Windows NT\\CurrentVersion", "Path", "C:\\WINDOWS\n"},
      {"\\Microsoft\\Windows NT\\CurrentVersion", "Count", "31\n"},
      {"\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Userinit", "C:\\WINDOWS\\system32\\userinit.exe,\n"},
  };
  for (const auto &c : checks) {
    // Count was written as dword:0000001f, hex, so hivexget must print 31.
    EXPECT_EQ(rvxtest::RunCommand({"hivexget", hive, c.key, c.value}).out, c.want) << c.value;
  }
  // Bad lines are named, and the hive stays readable.
  for (const char *bad : {"[Unclosed\n", "\"x\"=dword:123456789\n", "\"x\"=hex:1,2\n", "\"x\"=\"open\n",
                          "garbage\n", "\"x\"=hex(zz):00\n"}) {
    EXPECT_FALSE(engine::Core_FillHive(hive, bad, &error)) << bad;
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  }
  // After six failed fills, the value written earlier still reads back.
  EXPECT_EQ(rvxtest::RunCommand({"hivexget", hive, "\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion"}).out,
            "5.1\n");
  // A hive path that does not exist fails even with empty text.
  EXPECT_FALSE(engine::Core_FillHive(dir.File("missing"), "", &error));
}

}  // namespace
