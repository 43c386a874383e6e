// The emulated disk as independent SCSI initiators see it: the sg3-utils
// programs run against it through the SG_IO shim, and their view is checked
// against qemu-img's view of the same disk files.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/command.h"
#include "test/support/productsandbox.h"
#include "test/support/tempdir.h"

namespace {

// rc is the program's exit status, or -1 when popen failed or the program didn't exit normally.
// out holds its stdout and stderr together.
struct SgRun {
  int rc;
  std::string out;
};

class Sg3Interop : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test before it runs when any tool is missing.
    for (const char *p : {"sg_inq", "sg_readcap", "sg_dd", "sg_raw", "qemu-img", "qemu-io"}) {
      ASSERT_TRUE(rvxtest::HaveProgram(p)) << p << " is missing: the bootstrap installs "
                                                  "sg3-utils and qemu-utils";
    }
    // Only the paths are set here. Each test makes its own disk, and node_ is the device name that
    // the shim maps to it.
    disk_ = dir_.File("d.vmdk");
    node_ = dir_.File("sgrvx0");
  }

  // A 64 MiB disk of the given subformat with known bytes in three places.
  void MakeDisk(const char *subformat, const std::string &path) {
    // At 512 bytes per sector, 64 MiB is 131072 sectors, which is why sg_readcap must report Last
    // LBA=131071.
    ASSERT_EQ(rvxtest::RunCommand({"qemu-img", "create", "-q", "-f", "vmdk", "-o",
                                   std::string("subformat=") + subformat, path, "64M"})
                  .exitCode, 0);
    // Three distinct byte patterns at 0, 10M and 63M, so misplaced reads or writes show up in the
    // comparisons.
    for (const char *w : {"write -P 0x61 0 1M", "write -P 0x62 10M 64k", "write -P 0x63 63M 1M"}) {
      ASSERT_EQ(rvxtest::RunCommand({"qemu-io", "-f", "vmdk", "-c", w, path}).exitCode, 0);
    }
  }

  // Every command runs with the shim preloaded and one device mapped as node=disk|kind|flags. Kind
  // 0 is used for the disk tests and kind 1 for the CD-ROM tests. The
  // NonpersistentBaseNeverChanges test sets flags to 0x04.
  SgRun Sg(const std::string &cmd, const std::string &disk, int flags = 0, int kind = 0) {
    std::string env = "LD_PRELOAD='" + std::string(RVX_SGSHIM_SO) + "' RVX_SGSHIM_LIB='" +
                      RVXSCSILIB_SO + "' RVX_SGSHIM_DEVICES='" + node_ + "=" + disk + "|" +
                      std::to_string(kind) + "|" +
                      std::to_string(flags) + "' ";
    // stderr is merged into the output so that sense messages printed there can be searched too.
    FILE *p = popen((env + cmd + " 2>&1").c_str(), "r");
    SgRun r{-1, ""};
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  static int Count(const std::string &text, const std::string &what) {
    int n = 0;
    // The search restarts one past each match, so overlapping occurrences are counted.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }

  rvxtest::ProductSandbox sandbox_;
  rvxtest::TempDir dir_;
  std::string disk_, node_;
};

TEST_P(Sg3Interop, InitiatorsDecodeTheDiskCleanly) {
  MakeDisk(GetParam(), disk_);
  SgRun inq = Sg("sg_inq " + node_, disk_);
  ASSERT_EQ(inq.rc, 0) << inq.out;
  EXPECT_NE(inq.out.find("PDT=0"), std::string::npos) << inq.out;
  EXPECT_NE(inq.out.find("length=36"), std::string::npos) << inq.out;
  EXPECT_EQ(inq.out.find("expected"), std::string::npos) << inq.out;
  EXPECT_NE(inq.out.find("Ravlen Virtual S"), std::string::npos);

  SgRun cap = Sg("sg_readcap " + node_, disk_);
  ASSERT_EQ(cap.rc, 0) << cap.out;
  EXPECT_NE(cap.out.find("Last LBA=131071"), std::string::npos) << cap.out;

  SgRun turs = Sg("sg_turs " + node_, disk_);
  EXPECT_EQ(turs.rc, 0) << turs.out;
  SgRun sync = Sg("sg_sync " + node_, disk_);
  EXPECT_EQ(sync.rc, 0) << sync.out;
  SgRun req = Sg("sg_requests -v -n 2 " + node_, disk_);
  EXPECT_EQ(req.rc, 0) << req.out;
  // Each of the two REQUEST SENSE rounds must report No Sense.
  EXPECT_EQ(Count(req.out, "Sense key: No Sense"), 2) << req.out;

  // Reading the whole disk gives what qemu-img reads.
  std::string out = dir_.File("out.raw"), ref = dir_.File("ref.raw");
  // The whole disk is read in 512-byte blocks and compared with qemu-img's raw conversion of the
  // same file.
  SgRun dd = Sg("sg_dd if=" + node_ + " of=" + out + " bs=512", disk_);
  ASSERT_EQ(dd.rc, 0) << dd.out;
  ASSERT_EQ(rvxtest::RunCommand({"qemu-img", "convert", "-O", "raw", disk_, ref}).exitCode, 0);
  EXPECT_EQ(rvxtest::RunCommand({"cmp", "-s", out, ref}).exitCode, 0);

  // Writing through the emulated disk: qemu-img sees the same bytes.
  std::string in = dir_.File("in.raw");
  ASSERT_EQ(rvxtest::RunCommand({"sh", "-c", "head -c 3M /dev/urandom > '" + in + "'"}).exitCode, 0);
  // seek=20000 starts the write at byte 10240000, so the 3 MiB run ends at 13385728 and overwrites
  // the 64 KiB pattern at 10M.
  dd = Sg("sg_dd if=" + in + " of=" + node_ + " bs=512 seek=20000", disk_);
  ASSERT_EQ(dd.rc, 0) << dd.out;
  // The same write is applied to the raw reference without truncation, making ref the expected
  // content. qemu-img compare then checks it against the vmdk, and check tests the image's own
  // consistency.
  ASSERT_EQ(rvxtest::RunCommand({"dd", "if=" + in, "of=" + ref, "bs=512", "seek=20000",
                                 "conv=notrunc", "status=none"}).exitCode, 0);
  EXPECT_EQ(rvxtest::RunCommand({"qemu-img", "compare", "-q", "-f", "raw", ref, "-F", "vmdk", disk_})
                .exitCode, 0);
  EXPECT_EQ(rvxtest::RunCommand({"qemu-img", "check", "-q", disk_}).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Subformats, Sg3Interop,
                         ::testing::Values("monolithicSparse", "monolithicFlat",
                                           "twoGbMaxExtentSparse"));

// Inherits the fixture's tool checks and paths but not its parameter, so its tests use TEST_F and
// choose their own subformat.
class Sg3Pages : public Sg3Interop {};

TEST_F(Sg3Pages, ModePagesVpdAndHostileCommands) {
  MakeDisk("monolithicSparse", disk_);
  for (const char *form : {"sg_modes -a ", "sg_modes -6 -a "}) {
    SgRun m = Sg(form + node_, disk_);
    ASSERT_EQ(m.rc, 0) << m.out;
    // With both the 10-byte and the 6-byte MODE SENSE forms, the disk must print six pages (one
    // ">> " heading each) and no "bad" text.
    EXPECT_EQ(Count(m.out, ">> "), 6) << m.out;
    EXPECT_EQ(m.out.find("bad"), std::string::npos) << m.out;
  }
  // The geometry page carries the descriptor's cylinders and heads.
  std::string descriptor;
  {
    // strings pulls the geometry lines out of the descriptor, so the cylinder count can be checked
    // against the mode page.
    rvxtest::CommandResult d = rvxtest::RunCommand({"sh", "-c", "head -c 1024 '" + disk_ + "' >/dev/null; strings '" + disk_ + "' | grep geometry"});
    descriptor = d.out;
  }
  SgRun p4 = Sg("sg_modes -p 4 " + node_, disk_);
  ASSERT_EQ(p4.rc, 0) << p4.out;
  EXPECT_NE(descriptor.find("ddb.geometry.cylinders = \"130\""), std::string::npos) << descriptor;
  EXPECT_NE(p4.out.find("04 16 00 00 82 10"), std::string::npos) << p4.out;  // 130 cyl, 16 heads

  // Asking for saved values must fail with the message that saving is not supported.
  SgRun saved = Sg("sg_modes -v -c 3 -p 4 " + node_, disk_);
  EXPECT_NE(saved.rc, 0);
  EXPECT_NE(saved.out.find("Saving parameters not supported"), std::string::npos) << saved.out;

  // sg_vpd must fail, with Invalid field in cdb as its sense text.
  SgRun vpd = Sg("sg_vpd -v " + node_, disk_);
  EXPECT_NE(vpd.rc, 0);
  EXPECT_NE(vpd.out.find("Invalid field in cdb"), std::string::npos) << vpd.out;

  // Each raw command must fail as Illegal Request with the sense text beside it.
  struct Hostile {
    const char *cdb;
    const char *sense;
  } hostile[] = {
      {"88 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00", "Invalid command operation code"},
      {"9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00", "Invalid command operation code"},
      {"28 00 00 01 ff ff 00 00 02 00", "Logical block address out of range"},
      {"28 00 00 00 00 00 00 00 10 00", "Invalid field in cdb"},
      {"28 01 00 00 00 00 00 00 01 00", "Invalid field in cdb"},
      {"04 00 00 00 00 00", "Invalid command operation code"},
  };
  for (const Hostile &h : hostile) {
    SCOPED_TRACE(h.cdb);
    // -r 4096 lets sg_raw accept up to 4096 bytes of data-in.
    SgRun r = Sg(std::string("sg_raw -r 4096 ") + node_ + " " + h.cdb, disk_);
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.out.find("Illegal Request"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(h.sense), std::string::npos) << r.out;
  }
}

TEST_F(Sg3Pages, NonpersistentBaseNeverChanges) {
  MakeDisk("monolithicSparse", disk_);
  // Only the 64 hex digits of the digest are kept, leaving out the file name that sha256sum
  // appends.
  std::string before = rvxtest::RunCommand({"sha256sum", disk_}).out.substr(0, 64);
  std::string in = dir_.File("in.raw");
  ASSERT_EQ(rvxtest::RunCommand({"sh", "-c", "head -c 1M /dev/urandom > '" + in + "'"}).exitCode, 0);
  // After a 1 MiB write with flags 0x04, the base file's digest must be unchanged.
  SgRun dd = Sg("sg_dd if=" + in + " of=" + node_ + " bs=512", disk_, 0x04);
  ASSERT_EQ(dd.rc, 0) << dd.out;
  EXPECT_EQ(rvxtest::RunCommand({"sha256sum", disk_}).out.substr(0, 64), before);
}

// The emulated CD-ROM over an ISO image that an independent tool made: the
// initiators identify it, read it back byte for byte, and an independent
// ISO reader lists the copy as it lists the original.
class Sg3Cdrom : public Sg3Interop {};

TEST_F(Sg3Cdrom, InitiatorsReadTheImageBack) {
  for (const char *p : {"xorriso", "iso-info", "sg_modes"}) {
    ASSERT_TRUE(rvxtest::HaveProgram(p)) << p << " is missing: the bootstrap installs xorriso, "
                                                "libcdio-utils and sg3-utils";
  }
  const std::string tree = dir_.File("tree");
  // The tree mixes a small file, a file six directories deep and 300000 random bytes, so the image
  // has several sectors and nested directory records.
  ASSERT_EQ(rvxtest::RunCommand({"sh", "-c", "mkdir -p '" + tree + "/a/b/c/d/e/f' && echo small > '" +
                                 tree + "/one.txt' && echo deep > '" + tree +
                                 "/a/b/c/d/e/f/deep.txt' && head -c 300000 /dev/urandom > '" +
                                 tree + "/big.bin'"}).exitCode, 0);
  const std::string iso = dir_.File("t.iso");
  ASSERT_EQ(rvxtest::RunCommand({"xorriso", "-as", "mkisofs", "-quiet", "-V", "RVXTEST", "-o",
                                 iso, tree}).exitCode, 0);
  const std::string image = rvxtest::TempDir::Read(iso);
  // Sector counts below divide by 2048, so the image must be a whole number of sectors.
  ASSERT_EQ(image.size() % 2048, 0u);

  SgRun inq = Sg("sg_inq " + node_, iso, 0, 1);
  ASSERT_EQ(inq.rc, 0) << inq.out;
  EXPECT_NE(inq.out.find("PDT=5"), std::string::npos) << inq.out;
  EXPECT_NE(inq.out.find("RMB=1"), std::string::npos) << inq.out;
  EXPECT_NE(inq.out.find("length=36"), std::string::npos) << inq.out;
  EXPECT_NE(inq.out.find("Virtual CD-ROM"), std::string::npos) << inq.out;

  SgRun cap = Sg("sg_readcap " + node_, iso, 0, 1);
  ASSERT_EQ(cap.rc, 0) << cap.out;
  // The last LBA is the sector count minus one.
  EXPECT_NE(cap.out.find("Last LBA=" + std::to_string(image.size() / 2048 - 1)),
            std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("Logical block length=2048"), std::string::npos) << cap.out;

  const std::string copy = dir_.File("copy.iso");
  SgRun dd = Sg("sg_dd if=" + node_ + " of=" + copy + " bs=2048", iso, 0, 1);
  ASSERT_EQ(dd.rc, 0) << dd.out;
  // Compared with == inside EXPECT_TRUE, so a failure doesn't print the whole image.
  EXPECT_TRUE(rvxtest::TempDir::Read(copy) == image);
  for (const char *opt : {"-l", "-f"}) {
    rvxtest::CommandResult a = rvxtest::RunCommand({"iso-info", "-i", iso, opt});
    rvxtest::CommandResult b = rvxtest::RunCommand({"iso-info", "-i", copy, opt});
    EXPECT_EQ(a.exitCode, 0);
    // Everything after the line that names the file.
    auto body = [](const std::string &t) {
      size_t at = t.find("Preparer");
      return at == std::string::npos ? t : t.substr(at);
    };
    EXPECT_EQ(body(a.out), body(b.out)) << opt;
    EXPECT_NE(b.out.find("deep.txt"), std::string::npos) << b.out;
  }

  for (const char *form : {"sg_modes -a ", "sg_modes -6 -a "}) {
    SgRun m = Sg(form + node_, iso, 0, 1);
    ASSERT_EQ(m.rc, 0) << m.out;
    // The CD-ROM must print seven pages in both forms, one more than the disk.
    EXPECT_EQ(Count(m.out, ">> "), 7) << m.out;
    EXPECT_EQ(m.out.find("bad"), std::string::npos) << m.out;
  }
  // The table of contents in MSF form: track 1 at 00:02:00, the lead-out
  // where the image ends.
  const uint32_t lead = static_cast<uint32_t>(image.size() / 2048) + 150;
  char want[32];
  snprintf(want, sizeof want, " 10     00 %02x %02x %02x", lead / 4500, lead / 75 % 60, lead % 75);
  SgRun toc = Sg("sg_raw -r 1024 " + node_ + " 43 02 00 00 00 00 00 03 24 00", iso, 0, 1);
  ASSERT_EQ(toc.rc, 0) << toc.out;
  EXPECT_NE(toc.out.find(" 00     00 12 01 01 00 14 01 00  00 00 02 00 00 14 aa 00"),
            std::string::npos) << toc.out;
  EXPECT_NE(toc.out.find(want), std::string::npos) << toc.out;
  // READ CD of user data equals the image's sectors.
  const std::string cd = dir_.File("cd.bin");
  // The data that sg_raw reads is written to cd, which must equal the three 2048-byte sectors from
  // sector 16 of the image.
  SgRun readCd = Sg("sg_raw -r 8192 -o " + cd + " " + node_ +
                        " be 00 00 00 00 10 00 00 03 10 00 00", iso, 0, 1);
  ASSERT_EQ(readCd.rc, 0) << readCd.out;
  EXPECT_TRUE(rvxtest::TempDir::Read(cd) == image.substr(16 * 2048, 3 * 2048));

  SgRun config = Sg("sg_get_config " + node_, iso, 0, 1);
  EXPECT_NE(config.rc, 0);
  // Matching "nvalid" accepts both "Invalid" and "invalid".
  EXPECT_NE(config.out.find("nvalid"), std::string::npos) << config.out;  // invalid opcode
}

}  // namespace
