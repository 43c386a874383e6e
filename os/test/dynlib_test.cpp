/*
 * Tests the dynamic library layer. A name with no leading slash is never handed to the loader. A
 * full path loads directly, and a name mapped through the table is matched without regard to case.
 * Fake modules answer with functions from the test. The table is reset around each test, so
 * mappings and fakes from one test never reach another.
 */
#include "os/dynlib.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <cstring>

#include "os/error.h"

namespace {

int FakeAnswer() { return 42; }

class DynLibTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::DynLibResetTableForTest(); }
  void TearDown() override { plat::DynLibResetTableForTest(); }
};

TEST_F(DynLibTest, BareNamesAreNeverHandedToTheLoader) {
  // Names without a leading slash, even those with a directory part, fail with kErrModNotFound.
  for (const char *name : {"libc.so.6", "setupapi.dll", "./libc.so.6", "lib/x.so"}) {
    EXPECT_EQ(plat::DynLibLoad(name), nullptr) << name;
    EXPECT_EQ(plat::GetLastError(), plat::kErrModNotFound);
  }
  EXPECT_EQ(plat::DynLibLoad(nullptr), nullptr);
  EXPECT_EQ(plat::DynLibLoad("/no/such/lib.so"), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrModNotFound);
}

TEST_F(DynLibTest, LoadsByFullPathOrThroughTheTable) {
  Dl_info info{};
  // The C library's own file (strlen may be a sanitizer's, inside the program).
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&gnu_get_libc_version), &info), 0);
  ASSERT_EQ(info.dli_fname[0], '/');
  plat::DynLib *lib = plat::DynLibLoad(info.dli_fname);
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(plat::DynLibSymbol(lib, "strlen"), nullptr);
  EXPECT_EQ(plat::DynLibSymbol(lib, "NoSuchFunction"), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrProcNotFound);
  plat::DynLibFree(lib);

  // C.DLL, c.dll and C.dll all find the same entry; after DynLibFree the count still shows the one
  // load made.
  plat::DynLibMapName("C.DLL", info.dli_fname);
  lib = plat::DynLibLoad("c.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(plat::DynLibSymbol(lib, "strlen"), nullptr);
  plat::DynLibFree(lib);
  EXPECT_EQ(plat::DynLibLoadCount("C.dll"), 1);
}

TEST_F(DynLibTest, FakeModulesAnswerWithTheTestsFunctions) {
  plat::DynLibAddFakeForTest("kernel32.dll", {{"Answer", reinterpret_cast<void *>(&FakeAnswer)}});
  plat::DynLib *lib = plat::DynLibLoad("KERNEL32.DLL");
  ASSERT_NE(lib, nullptr);
  auto fn = reinterpret_cast<int (*)()>(plat::DynLibSymbol(lib, "Answer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(plat::DynLibSymbol(lib, "answer"), nullptr);  // symbols keep their case
  plat::DynLibResetTableForTest();
  // A handle from before the reset still works.
  EXPECT_NE(plat::DynLibSymbol(lib, "Answer"), nullptr);
  plat::DynLibFree(lib);
}

}  // namespace
