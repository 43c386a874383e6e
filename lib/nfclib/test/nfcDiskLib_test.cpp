// The NFC disk type sits below the disk library and reaches it only through
// the operations handed down: before that, disk transfers refuse to start
// and every slot fails cleanly.
#include <gtest/gtest.h>

#include "lib/nfclib/nfcDiskLib.h"
#include "test/support/logcapture.h"

TEST(NfcDiskLib, WithoutTheDiskLibraryHandedDownNothingReachesADisk) {
  NfcDiskLib_SetOps(nullptr);  // as before the disk library starts
  rvxtest::LogCapture log;
  EXPECT_FALSE(NfcDiskLib_Setup());
  EXPECT_TRUE(log.Contains("no disk library was handed down"));
  NfcDiskLibTable *t = NfcDiskLib_Table();
  ASSERT_NE(t, nullptr);
  DiskLibHandle *h = nullptr;
  EXPECT_EQ(NfcDiskLibSlot(t->open)("d.vmdk", 0, &h), DISKLIB_NOINIT);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(NfcDiskLibSlot(t->unlink)("d.vmdk"), DISKLIB_NOINIT);
  EXPECT_EQ(NfcDiskLibSlot(t->dbGetAll)(nullptr), nullptr);
  const NfcDiskCreateArgs args{"d.vmdk", 2048, 1, 128};
  EXPECT_EQ(NfcDiskLibCreate(0, &args), DISKLIB_NOINIT);
}
