/*
 * Pins down the separator rules of the disk name helpers with table-driven cases. They cover where
 * Split cuts and what it leaves for each failure, which port texts ParsePort accepts, which
 * schemes SchemeAt and RemoteSchemeOf see, and that Make's output splits back into its parts. Each
 * case names its input in a scoped trace, so a failing expectation shows which text broke.
 */
#include "lib/cred/diskName.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

// Each case states the result and every part; parts a failure leaves unset must read empty, since
// Split resets them first.
TEST(DiskName, SplitsAtTheFirstAtAndTheFirstColonAfterIt) {
  struct Case {
    std::string name;
    DiskNameSplit split;
    const char *scheme;  // "" none
    const char *device;
    const char *host;
    std::string port;
    bool hasCredentials;
    const char *credentials;
  };
  // "d@[::1]:902" gives host "[" because the first ':' after the '@' ends it; an embedded NUL,
  // kept by the s suffix, stays in the port as "1\0".
  const Case cases[] = {
      {"/dev/sda@10.0.0.7:7000", DiskNameSplit::kOk, "", "/dev/sda", "10.0.0.7", "7000", false, ""},
      {"authd://vm/d@srv1:902?root/s3cret", DiskNameSplit::kOk, "authd://", "vm/d", "srv1", "902", true,
       "root/s3cret"},
      {"TAZO-NFC://d@h:1?u/p", DiskNameSplit::kOk, "tazo-nfc://", "d", "h", "1", true, "u/p"},
      {"Ha-Nfc://d@h:1", DiskNameSplit::kOk, "ha-nfc://", "d", "h", "1", false, ""},
      // A block list's scheme is no remote scheme: it stays in the device.
      {"blklst://p@h:1?u/p", DiskNameSplit::kOk, "", "blklst://p", "h", "1", true, "u/p"},
      {"", DiskNameSplit::kNoAt, "", "", "", "", false, ""},
      {"disk.vmdk", DiskNameSplit::kNoAt, "", "", "", "", false, ""},
      {"authd://", DiskNameSplit::kNoAt, "authd://", "", "", "", false, ""},
      {"/dev/sda@srv1", DiskNameSplit::kNoColon, "", "/dev/sda", "", "", false, ""},
      {"a@b@srv1:902", DiskNameSplit::kOk, "", "a", "b@srv1", "902", false, ""},
      {"@srv1:902", DiskNameSplit::kOk, "", "", "srv1", "902", false, ""},
      {"d@:902", DiskNameSplit::kOk, "", "d", "", "902", false, ""},
      {"d@srv1:", DiskNameSplit::kOk, "", "d", "srv1", "", false, ""},
      // No IPv6: the first ':' after the '@' ends the host.
      {"d@[::1]:902", DiskNameSplit::kOk, "", "d", "[", ":1]:902", false, ""},
      {"d@h:1?u/p?q:r@s", DiskNameSplit::kOk, "", "d", "h", "1", true, "u/p?q:r@s"},
      {"d:x@h:1", DiskNameSplit::kOk, "", "d:x", "h", "1", false, ""},
      {"d@h:1\0?u/p"s, DiskNameSplit::kOk, "", "d", "h", "1\0"s, true, "u/p"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DiskNameParts parts;
    // A stale device shows that Split clears the parts even when it returns kNoAt.
    parts.device = "stale";
    ASSERT_EQ(DiskName_Split(c.name, &parts), c.split);
    // A null scheme compares as empty, matching the cases written with "".
    EXPECT_EQ(parts.scheme ? parts.scheme->prefix : "", c.scheme);
    EXPECT_EQ(parts.device, c.device);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.hasCredentials, c.hasCredentials);
    EXPECT_EQ(parts.credentials, c.credentials);
    // IsRemote must agree with a kOk split, case by case.
    EXPECT_EQ(DiskName_IsRemote(c.name), c.split == DiskNameSplit::kOk);
  }
}

// For kNoColon the address is still all that follows the '@'.
TEST(DiskName, TheAddressFollowsTheAtEvenWithoutAPort) {
  DiskNameParts parts;
  ASSERT_EQ(DiskName_Split("/dev/sda@srv1", &parts), DiskNameSplit::kNoColon);
  EXPECT_EQ(parts.address, "srv1");
  ASSERT_EQ(DiskName_Split("/dev/sda@srv1:7000", &parts), DiskNameSplit::kOk);
  EXPECT_EQ(parts.address, "srv1:7000");
}

TEST(DiskName, PortsAreWholeNumbersFromOneTo65535) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t port;
  };
  // Base 0 applies: "0x1b58" is 7000 and "017" is 15, while "09" and "0x" stop short of the end
  // and fail.
  const Case cases[] = {
      {"902", true, 902},
      {"1", true, 1},
      {"65535", true, 65535},
      {"0x1b58", true, 7000},   // the base its prefix names
      {"017", true, 15},
      {"00000000000000000001", true, 1},
      {"", false, 0},
      {"0", false, 0},
      {"65536", false, 0},
      {"99999999999999999999999", false, 0},
      {"9x2", false, 0},
      {"902 ", false, 0},
      {" 902", false, 0},
      {"+902", false, 0},
      {"-1", false, 0},
      {"09", false, 0},
      {"0x", false, 0},
      {"902?u/p", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The sentinel 4711 checks that a rejected text leaves the output untouched.
    uint32_t port = 4711;
    EXPECT_EQ(DiskName_ParsePort(c.text, &port), c.ok);
    EXPECT_EQ(port, c.ok ? c.port : 4711u);
  }
}

TEST(DiskName, SchemesInAnyCaseAndTheBlockListOnlyWhenAsked) {
  EXPECT_EQ(DiskName_SchemeAt("x authd://d", 2, false), 8u);
  EXPECT_EQ(DiskName_SchemeAt("AUTHD://d", 0, false), 8u);
  EXPECT_EQ(DiskName_SchemeAt("tazo-nfc://", 0, false), 11u);
  EXPECT_EQ(DiskName_SchemeAt("HA-nfc://", 0, false), 9u);
  // The block list scheme counts only with the flag set.
  EXPECT_EQ(DiskName_SchemeAt("BlkLst://p@s", 0, false), 0u);
  EXPECT_EQ(DiskName_SchemeAt("BlkLst://p@s", 0, true), 9u);
  EXPECT_EQ(DiskName_SchemeAt("authd:/", 0, true), 0u);
  // Position 9 lies past the eight-character text, so this reaches the range guard.
  EXPECT_EQ(DiskName_SchemeAt("authd://", 9, true), 0u);  // past the end
  EXPECT_EQ(DiskName_SchemeAt("nfs://d@h:1", 0, true), 0u);
  ASSERT_NE(DiskName_RemoteSchemeOf("tazo-NFC://d@h:1?u/p"), nullptr);
  // The tazo-nfc entry carries NBD type 2.
  EXPECT_EQ(DiskName_RemoteSchemeOf("tazo-NFC://d@h:1?u/p")->nbdType, 2);
  EXPECT_EQ(DiskName_RemoteSchemeOf("blklst://p@s"), nullptr);
}

// Make's output must come back whole through Split and ParsePort.
TEST(DiskName, MakeWritesWhatSplitReads) {
  const std::string name = DiskName_Make("/dev/sda", "10.0.0.7", 7000);
  EXPECT_EQ(name, "/dev/sda@10.0.0.7:7000");
  DiskNameParts parts;
  ASSERT_EQ(DiskName_Split(name, &parts), DiskNameSplit::kOk);
  uint32_t port = 0;
  EXPECT_TRUE(DiskName_ParsePort(parts.port, &port));
  EXPECT_EQ(parts.device, "/dev/sda");
  EXPECT_EQ(parts.host, "10.0.0.7");
  EXPECT_EQ(port, 7000u);
}
