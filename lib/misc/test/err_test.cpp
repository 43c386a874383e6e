/*
 * Tests that Err turns platform error codes into texts with no line breaks and no final period,
 * that it prints unknown codes in decimal and hex, that it reads the last error without changing
 * it, and that each thread keeps its own text.
 */
#include "lib/misc/err.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "os/error.h"

namespace {

TEST(Err, TextsLoseLineBreaksAndOneFinalPeriod) {
  EXPECT_STREQ(Err_Errno2String(plat::kErrFileNotFound),
               "The system cannot find the file specified");
  EXPECT_STREQ(Err_Errno2String(plat::kErrSuccess), "The operation completed successfully");
  EXPECT_STREQ(Err_Errno2String(12345), "Unknown error 12345 (0x3039)");
  // The decimal part is signed, so 0xFFFFFFFF prints as -1, while the hex part is lowercase.
  EXPECT_STREQ(Err_Errno2String(0xFFFFFFFFu), "Unknown error -1 (0xffffffff)");
}

TEST(Err, ErrStringReadsTheLastError) {
  plat::SetLastError(plat::kErrAccessDenied);
  EXPECT_STREQ(Err_ErrString(), "Access is denied");
  EXPECT_EQ(plat::GetLastError(), plat::kErrAccessDenied);  // left as it was
}

TEST(Err, EachThreadHasItsOwnText) {
  // A text handed to one thread stays what it was while another thread asks
  // for other codes.
  const char *mine = Err_Errno2String(plat::kErrDiskFull);
  std::string before = mine;
  const char *theirs = nullptr;
  std::thread t([&] {
    for (int i = 0; i < 100; i++) theirs = Err_Errno2String(12345);
  });
  t.join();
  // The other thread's text sits at a different address, and the first text is unchanged after
  // that thread's 100 calls.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(std::string(mine), before);
  EXPECT_EQ(before, "There is not enough space on the disk");
}

}  // namespace
