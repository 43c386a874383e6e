/*
 * Checks how the disk library folds results from other modules (system, file, I/O manager,
 * remote-disk, crypto, key-safe and block-list layers) into one DiskLibError and how it turns such
 * values into text. DiskLib_MakeError and the DiskLib_Map* helpers classify, and
 * DiskLib_Err2String and DiskLib_Err2Text render: the first adds a message identifier before the
 * text, the second gives the bare text. The low byte of a DiskLibError is the code, and the bits
 * above it hold the module's sub-error. Several cases set the thread's last error first, because
 * the file layer's generic failure is resolved through it.
 */
#include "lib/disklib/diskLibError.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/disklib/blklstExtent.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/file/fileIO.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/nbdClient/nbdClient.h"
#include "os/error.h"

namespace {

// One table row: the code and sub-error given to DiskLib_MakeError, the last error in force at the
// time, and the exact DiskLibError expected back.
struct MakeCase {
  const char *name;
  uint32_t code;
  uint32_t sub;
  uint32_t lastError;  // the thread's Win32 error when the case runs
  DiskLibError want;
};

// How other modules' results are classified into disk library codes.
const MakeCase kMakeCases[] = {
    {"success", DISKLIB_SUCCESS, 0, 0, DISKLIB_SUCCESS},
    {"plain code keeps sub-error", DISKLIB_CRYPTO, 6, 0, DISKLIB_CRYPTO | (6u << 8)},
    {"nbd keeps sub-error", DISKLIB_NBD, 8, 0, DISKLIB_NBD | (8u << 8)},
    {"system exists", DISKLIB_SYSTEM, 80, 0, DISKLIB_FILEEXISTS},
    {"system not found", DISKLIB_SYSTEM, 2, 0, DISKLIB_FILENOTFOUND},
    {"system too many files", DISKLIB_SYSTEM, 4, 0, DISKLIB_TOOMANYOPENFILES},
    {"system invalid access", DISKLIB_SYSTEM, 12, 0, DISKLIB_FILENOPERMISSION},
    {"system access denied", DISKLIB_SYSTEM, 5, 0, DISKLIB_SYSTEM | (5u << 16)},
    {"system zero is a failure", DISKLIB_SYSTEM, 0, 0, DISKLIB_SYSTEM | (31u << 16)},
    {"fileio success", DISKLIB_FILEIO, FILEIO_SUCCESS, 0, DISKLIB_SUCCESS},
    {"fileio generic takes last error", DISKLIB_FILEIO, FILEIO_ERROR, 80, DISKLIB_FILEEXISTS},
    {"fileio generic without reason fails", DISKLIB_FILEIO, FILEIO_ERROR, 0,
     DISKLIB_SYSTEM | (31u << 16)},
    {"fileio exists", DISKLIB_FILEIO, FILEIO_FILE_EXISTS, 0, DISKLIB_FILEEXISTS},
    {"fileio not found", DISKLIB_FILEIO, FILEIO_FILE_NOT_FOUND, 0, DISKLIB_FILENOTFOUND},
    {"fileio permission", DISKLIB_FILEIO, FILEIO_NO_PERMISSION, 0, DISKLIB_FILENOPERMISSION},
    {"fileio lock", DISKLIB_FILEIO, FILEIO_LOCK_FAILED, 0, DISKLIB_FILEIO | (4u << 12)},
    {"iomgr success", DISKLIB_IOMGR, AIOMGR_KIND_SUCCESS, 0, DISKLIB_SUCCESS},
    {"iomgr queued", DISKLIB_IOMGR, AIOMGR_KIND_ASYNC, 0, DISKLIB_IOMGR | (1u << 8)},
    {"iomgr system not found", DISKLIB_IOMGR, (2u << 8) | AIOMGR_KIND_SYSTEM, 0,
     DISKLIB_FILENOTFOUND},
    {"iomgr system zero fails", DISKLIB_IOMGR, AIOMGR_KIND_SYSTEM, 0,
     DISKLIB_SYSTEM | (31u << 16)},
    {"iomgr fileio exists", DISKLIB_IOMGR, (FILEIO_FILE_EXISTS << 4) | AIOMGR_KIND_FILEIO, 0,
     DISKLIB_FILEEXISTS},
    {"iomgr fileio zero fails", DISKLIB_IOMGR, AIOMGR_KIND_FILEIO, 0,
     DISKLIB_IOMGR | (AIOMGR_KIND_FILEIO << 8)},
    // A remote disk's result holds its NbdError above the kind: the NBD
    // code carries that error itself.
    {"iomgr remote", DISKLIB_IOMGR, (5u << 4) | AIOMGR_KIND_REMOTE, 0, DISKLIB_NBD | (5u << 8)},
    {"iomgr eof", DISKLIB_IOMGR, AIOMGR_KIND_EOF, 0, DISKLIB_IOMGR | (AIOMGR_KIND_EOF << 8)},
};

// The bit positions the table fixes are: plain codes and I/O-manager kinds keep the sub-error from
// bit 8, file results from bit 12, and system errors from bit 16. A zero system error still
// becomes DISKLIB_SYSTEM | (31 << 16), so it never reads as success.
TEST(DiskLibErrorTest, MakeErrorClassifiesEveryLayer) {
  for (const MakeCase &c : kMakeCases) {
    // Each row sets its own last error, so a FILEIO_ERROR row reads only its own value and never
    // one left by an earlier row.
    plat::SetLastError(c.lastError);
    EXPECT_EQ(DiskLib_MakeError(c.code, c.sub), c.want) << c.name;
  }
  // Put back to zero so later tests in the process don't see the last row's value.
  plat::SetLastError(0);
}

// Each mapper, when handed a zero "reason" or a generic failure with no last error, must still
// give a failure. A result of 0 in the low byte would otherwise read as DISKLIB_SUCCESS.
TEST(DiskLibErrorTest, NoFailureReadsAsSuccessWhenItsCodeIsZero) {
  plat::SetLastError(0);
  EXPECT_TRUE(DiskLib_IsFailure(DiskLib_MapWin32Error(0)));
  EXPECT_TRUE(DiskLib_IsFailure(DiskLib_MapFileIOError(FILEIO_ERROR)));
  EXPECT_TRUE(DiskLib_IsFailure(DiskLib_MapAIOError(AIOMGR_KIND_SYSTEM)));
  EXPECT_TRUE(DiskLib_IsFailure(DiskLib_MapAIOError(AIOMGR_KIND_FILEIO)));
  EXPECT_TRUE(DiskLib_IsFailure(DiskLib_MakeError(DISKLIB_SYSTEM, 0)));
}

// The string form adds the message identifier to the bare text. Any code without an entry, such as
// 45 or 255, falls back to one shared "invalid" text.
TEST(DiskLibErrorTest, TextsWithAndWithoutIdentifier) {
  EXPECT_STREQ(DiskLib_Err2String(DISKLIB_SUCCESS),
               "@&!*@*@(msg.disklib.SUCCESS)The operation completed successfully");
  EXPECT_STREQ(DiskLib_Err2Text(DISKLIB_SUCCESS), "The operation completed successfully");
  EXPECT_STREQ(DiskLib_Err2String(DISKLIB_CID_MISMATCH),
               "@&!*@*@(msg.disklib.CID_MISMATCH)The parent virtual disk has been modified since "
               "the child was created");
  // The code just below DISKLIB_V2I is the last one that has its own plain text entry.
  EXPECT_STREQ(DiskLib_Err2Text(DISKLIB_V2I - 1), "Invalid disk chain: cannot mix Yol & hosted "
                                                  "style disks in the same chain");
  EXPECT_STREQ(DiskLib_Err2Text(45), "Invalid Disklib error");
  EXPECT_STREQ(DiskLib_Err2String(255), "@&!*@*@(msg.disklib.invalid)Invalid Disklib error");
  // Only the code byte counts.
  EXPECT_STREQ(DiskLib_Err2Text(DISKLIB_NOIO | (7u << 8)),
               "The called function requires the virtual disk to be opened for I/O");
}

TEST(DiskLibErrorTest, SubErrorTextsComeFromTheirModule) {
  DiskLibError denied = DiskLib_MakeError(DISKLIB_SYSTEM, 5);
  EXPECT_EQ(denied, DISKLIB_SYSTEM | (5u << 16));
  std::string systemText = DiskLib_Err2String(denied);
  // rfind at position 0 checks for a prefix only. System texts come from the system's own message
  // and carry no identifier, so both forms are the same string.
  EXPECT_EQ(systemText.rfind("@&!*@*@", 0), std::string::npos) << systemText;
  EXPECT_FALSE(systemText.empty());
  EXPECT_EQ(std::string(DiskLib_Err2Text(denied)), systemText);

  // File and I/O-manager sub-errors take the owning module's text unchanged, and so does the I/O
  // manager's bare text.
  DiskLibError lock = DiskLib_MakeError(DISKLIB_FILEIO, FILEIO_LOCK_FAILED);
  EXPECT_STREQ(DiskLib_Err2String(lock), FileIO_MsgError(FILEIO_LOCK_FAILED));

  DiskLibError eof = DiskLib_MakeError(DISKLIB_IOMGR, AIOMGR_KIND_EOF);
  EXPECT_STREQ(DiskLib_Err2String(eof), AIOMgr_MsgError(AIOMGR_KIND_EOF));
  EXPECT_STREQ(DiskLib_Err2Text(eof), AIOMgr_ErrorString(AIOMGR_KIND_EOF));
}

// Crypto codes are passed through as they are, even unknown ones such as 999, so the crypto
// module's own fallback text appears. The bare text must not be the placeholder line.
TEST(DiskLibErrorTest, CryptoAndKeySafeTextsComeFromTheirModules) {
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIB_CRYPTO, 6)), Crypto_MsgError(6));
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIB_CRYPTO, 999)), Crypto_MsgError(999));
  EXPECT_STRNE(DiskLib_Err2Text(DiskLib_MakeError(DISKLIB_CRYPTO, 6)),
               "XXX Crypto error should follow");
  // The last entry is an unknown result, 999. It must still keep DISKLIB_KEYSAFE in the code byte
  // and use the key-safe module's texts.
  const KeySafeResult results[] = {kKeySafeNeedKey, kKeySafeLocator, 999};
  for (KeySafeResult r : results) {
    DiskLibError error = DiskLib_MakeError(DISKLIB_KEYSAFE, r);
    EXPECT_EQ(DiskLib_ErrCode(error), DISKLIB_KEYSAFE);
    EXPECT_STREQ(DiskLib_Err2String(error), KeySafe_MsgError(r)) << r;
    EXPECT_STREQ(DiskLib_Err2Text(error), KeySafe_ErrorString(r)) << r;
  }
}

// For foreign-image results the sub-error picks the text: 0 gives the success text and 12 gives
// the call-failed line. Any value past that, such as 13, gives "invalid V2IErr" in both forms,
// with no identifier.
TEST(DiskLibErrorTest, ForeignImageTexts) {
  EXPECT_STREQ(DiskLib_Err2String(DISKLIB_V2I | (0u << 8)), "The operation completed successfully");
  EXPECT_STREQ(DiskLib_Err2String(DISKLIB_V2I | (12u << 8)), "A V2I library function call failed:");
  EXPECT_STREQ(DiskLib_Err2String(DISKLIB_V2I | (13u << 8)), "invalid V2IErr");
  EXPECT_STREQ(DiskLib_Err2Text(DISKLIB_V2I | (13u << 8)), "invalid V2IErr");
}

// A sub-error that the module can't render must give a placeholder line and not abort.
TEST(DiskLibErrorTest, ResultsWithoutTextDoNotStopTheProcess) {
  // The file layer has no text for its last result; a value carrying it
  // (from a corrupt record or a newer module) still gets one.
  DiskLibError fileio = DISKLIB_FILEIO | (FILEIO_RESULT_UNTEXTED << 12);
  EXPECT_STREQ(DiskLib_Err2Text(fileio), "XXX File Library error should follow");
  DiskLibError iomgr = DISKLIB_IOMGR | (((FILEIO_RESULT_UNTEXTED << 4) | AIOMGR_KIND_FILEIO) << 8);
  EXPECT_STREQ(DiskLib_Err2Text(iomgr), "XXX I/O Manager error should follow");
}

}  // namespace

// A remote-disk result carries its NbdError above the I/O-manager kind. Both the mapped value and
// a direct DISKLIB_NBD value must render through NBD_ErrString of that error alone.
TEST(DiskLibErrorTest, RemoteDiskTextsComeFromTheirModules) {
  // An NBD failure that came up as an I/O-manager result reads as that
  // NbdError, not as the result's raw bits.
  DiskLibError nbd = DiskLib_MapAIOError((5u << 4) | AIOMGR_KIND_REMOTE);
  EXPECT_STREQ(DiskLib_Err2String(nbd), NBD_ErrString(5));
  EXPECT_STRNE(DiskLib_Err2String(nbd), NBD_ErrString(0x56));
  EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIB_NBD, 10)), NBD_ErrString(10));
  // The block-list extent hands its texts to the base when the library
  // starts; before that its failures are named by the module's own line.
  DiskLibError blklst = DiskLib_MakeError(DISKLIB_BLKLST, 9);
  // Clearing the block-list registration shows the fallback line. DiskLib_Init registers the
  // extent's texts, and DiskLib_Exit balances the Init so later tests start from a stopped
  // library.
  DiskLib_RegisterErrorTexts(DISKLIB_BLKLST, nullptr);
  EXPECT_STREQ(DiskLib_Err2Text(blklst), "Block list server error should follow");
  ASSERT_TRUE(DiskLib_Init());
  EXPECT_STREQ(DiskLib_Err2String(blklst), BlklstExtent_ErrorString(9));
  DiskLib_Exit();
}
