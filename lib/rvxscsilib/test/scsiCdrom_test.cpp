// The emulated CD-ROM over an image file, driven through the front door as
// a host drives it: identity, capacity and data against the image's bytes,
// the table of contents and mode pages byte by byte, the commands it
// refuses, answers that must never pass the host's buffer, the tray, and
// the images it must not open.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/rvxscsilib/rvxScsiLib.h"
#include "test/support/faultyio.h"
#include "test/support/productsandbox.h"
#include "test/support/scsilibhost.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::GuardedBuffer;
using rvxtest::ScsiLibDevice;
using Bytes = std::vector<uint8_t>;

// Bytes of a test image: every byte says where it is.
std::string ImageBytes(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 2048) & 0xFF);
  return s;
}

class ScsiCdromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = RvxScsiLib_GetInterface();
    ASSERT_EQ(api_->Init(1), 0);
  }
  void TearDown() override {
    for (RvxScsiLibHandle *&h : open_) {
      if (h) api_->CloseDevice(&h);
    }
    api_->Exit();
  }
  std::string Image(const std::string &name, size_t size) {
    return dir_.Write(name, ImageBytes(size));
  }
  ScsiLibDevice Open(const std::string &path, int *status = nullptr) {
    RvxScsiLibHandle *h = nullptr;
    int s = api_->OpenDevice(path.c_str(), RVXSCSILIB_KIND_CDROM, 0, &h);
    if (status) *status = s;
    else EXPECT_EQ(s, 0) << api_->GetLastErrorText();
    open_.push_back(h);
    return ScsiLibDevice(api_, h);
  }
  // Runs cdb into a buffer of bufLen; returns the bytes moved.

  void ExpectSense(const ScsiLibDevice &d, const Bytes &cdb, uint8_t key, uint8_t asc,
                   uint8_t ascq = 0) {
    Bytes buf(4096);
    EXPECT_EQ(d.Exec(cdb, buf).status, 2);
    rvxtest::ScsiSense s = d.Sense();
    EXPECT_EQ(s.key, key);
    EXPECT_EQ(s.asc, asc);
    EXPECT_EQ(s.ascq, ascq);
  }

  rvxtest::ProductSandbox sandbox_;
  rvxtest::TempDir dir_;
  const RvxScsiLibInterface *api_ = nullptr;
  std::vector<RvxScsiLibHandle *> open_;
};

Bytes Read10(uint32_t lba, uint16_t n) { return ScsiLibDevice::Rw10(0x28, lba, n); }
Bytes ReadCd(uint32_t lba, uint32_t n, uint8_t type = 0, uint8_t flags = 0x10) {
  return {0xBE, static_cast<uint8_t>(type << 2), uint8_t(lba >> 24), uint8_t(lba >> 16),
          uint8_t(lba >> 8), uint8_t(lba), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), flags,
          0, 0};
}
Bytes Toc(uint8_t format, bool msf, uint8_t track, uint16_t alloc) {
  return {0x43, static_cast<uint8_t>(msf ? 2 : 0), format, 0, 0, 0, track,
          uint8_t(alloc >> 8), uint8_t(alloc), 0};
}

TEST_F(ScsiCdromTest, IdentityCapacityAndDataMatchTheImage) {
  struct Case {
    size_t size;
    uint32_t lastLba;
  } cases[] = {{20480, 9}, {2049, 1}, {4097, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    const std::string image = ImageBytes(c.size);
    ScsiLibDevice d = Open(dir_.Write("c" + std::to_string(c.size) + ".iso", image));
    uint8_t st = 0xFF;
    Bytes inq = d.Run({0x12, 0, 0, 0, 96, 0}, 96, &st);
    ASSERT_EQ(inq.size(), 36u);
    EXPECT_EQ(inq[0], 5);     // CD-ROM
    EXPECT_EQ(inq[1], 0x80);  // removable
    EXPECT_EQ(inq[4], 31);
    EXPECT_EQ(std::string(inq.begin() + 16, inq.begin() + 32), "Virtual CD-ROM  ");
    Bytes cap = d.Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &st);
    EXPECT_EQ(cap, (Bytes{0, 0, 0, uint8_t(c.lastLba), 0, 0, 8, 0}));
    uint32_t geo[4] = {};
    EXPECT_EQ(api_->GetGeometry(d.handle(), geo), 0);
    EXPECT_EQ(geo[3], 2048u);

    // Every block by READ(10), READ(12) and READ CD; the partial last block
    // is padded with zeros.
    std::string padded = image + std::string((c.lastLba + 1) * 2048 - c.size, '\0');
    const uint32_t n = c.lastLba + 1;
    Bytes r10 = d.Run(Read10(0, static_cast<uint16_t>(n)), n * 2048, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(r10.begin(), r10.end()), padded);
    Bytes r12 = d.Run({0xA8, 0, 0, 0, 0, 1, 0, 0, 0, uint8_t(n - 1), 0, 0}, n * 2048, &st);
    EXPECT_EQ(std::string(r12.begin(), r12.end()), padded.substr(2048));
    Bytes cd = d.Run(ReadCd(0, n), n * 2048, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(cd.begin(), cd.end()), padded);
    // READ CD MSF of blocks 1 and up: 00:02:01 to the end.
    const uint32_t endF = n + 150;
    Bytes msf = d.Run({0xB9, 0, 0, 0, 2, 1, uint8_t(endF / 4500), uint8_t(endF / 75 % 60),
                        uint8_t(endF % 75), 0x10, 0, 0}, n * 2048, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(msf.begin(), msf.end()), padded.substr(2048));
  }
}

TEST_F(ScsiCdromTest, TableOfContentsFromTheImageSize) {
  ScsiLibDevice d = Open(Image("t.iso", 300 * 2048 + 5));  // 301 blocks
  const Bytes track1Lba = {0, 0x14, 1, 0, 0, 0, 0, 0};
  const Bytes track1Msf = {0, 0x14, 1, 0, 0, 0, 2, 0};
  const Bytes leadOutLba = {0, 0x14, 0xAA, 0, 0, 0, 0x01, 0x2D};
  const Bytes leadOutMsf = {0, 0x14, 0xAA, 0, 0, 0, 6, 1};  // 301 + 150 frames: 00:06:01
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char *what;
    Bytes cdb;
    Bytes want;
  } cases[] = {
      {"format 0 LBA", Toc(0, false, 0, 804), cat({{0, 18, 1, 1}, track1Lba, leadOutLba})},
      {"format 0 MSF", Toc(0, true, 1, 804), cat({{0, 18, 1, 1}, track1Msf, leadOutMsf})},
      {"format 0 cut to 4: length still the full one", Toc(0, false, 0, 4), {0, 18, 1, 1}},
      {"format 0 cut to 12", Toc(0, false, 0, 12), cat({{0, 18, 1, 1}, track1Lba})},
      {"format 0 from the lead-out", Toc(0, false, 0xAA, 804), cat({{0, 10, 1, 1}, leadOutLba})},
      {"format 0 from track 2", Toc(0, false, 2, 804), cat({{0, 10, 1, 1}, leadOutLba})},
      {"format 1 LBA", Toc(1, false, 0, 804), cat({{0, 10, 1, 1}, track1Lba})},
      {"format 1 MSF", Toc(1, true, 0, 804), cat({{0, 10, 1, 1}, track1Msf})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t st = 0xFF;
    EXPECT_EQ(d.Run(c.cdb, 1024, &st), c.want);
    EXPECT_EQ(st, 0);
  }
}

TEST_F(ScsiCdromTest, ModePagesWithTheirHeaders) {
  ScsiLibDevice d = Open(Image("m.iso", 8192));
  uint8_t st = 0xFF;
  // MODE SENSE(6), capabilities page: 4-byte header, length total - 1.
  Bytes six = d.Run({0x1A, 0, 0x2A, 0, 255, 0}, 255, &st);
  ASSERT_EQ(six.size(), 24u);
  EXPECT_EQ(six[0], 23);
  EXPECT_EQ(six[1], 1);  // medium type of a data disc
  EXPECT_EQ(six[4], 0x2A);
  EXPECT_EQ(six[5], 18);
  // MODE SENSE(10) cut to 10 bytes of a 28-byte answer.
  Bytes ten = d.Run({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 10, 0}, 255, &st);
  EXPECT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[0], 0);
  EXPECT_EQ(ten[1], 0x1A);
  // All pages: the device answers from its stored pages; each page can be
  // walked by its code and length.
  for (const Bytes &cdb : {Bytes{0x1A, 0, 0x3F, 0, 255, 0},
                           Bytes{0x5A, 0, 0x3F, 0, 0, 0, 0, 0x10, 0, 0}}) {
    Bytes all = d.Run(cdb, 4096, &st);
    ASSERT_EQ(st, 0);
    const size_t header = cdb[0] == 0x1A ? 4 : 8;
    const size_t total = cdb[0] == 0x1A ? all[0] + 1u : ((all[0] << 8) | all[1]) + 2u;
    EXPECT_EQ(total, all.size());
    Bytes codes;
    for (size_t i = header; i + 1 < all.size(); i += 2u + all[i + 1]) codes.push_back(all[i]);
    EXPECT_EQ(codes, (Bytes{0x01, 0x02, 0x09, 0x0A, 0x0D, 0x0E, 0x2A}));
  }
  ExpectSense(d, {0x5A, 0, 0xC0 | 0x2A, 0, 0, 0, 0, 0, 255, 0}, 5, 0x39);
}

// What the device refuses, and that REQUEST SENSE then returns that very
// sense (the interpreter never answers it itself).
TEST_F(ScsiCdromTest, RefusedCommandsLeaveTheirSense) {
  ScsiLibDevice d = Open(Image("r.iso", 10 * 2048));
  struct Case {
    const char *what;
    Bytes cdb;
    uint8_t key, asc;
  } cases[] = {
      {"READ(10) past the end", Read10(9, 2), 5, 0x21},
      {"READ(10) far past the end", Read10(0xFFFFFF00, 1), 5, 0x21},
      {"READ CD past the end", ReadCd(10, 1), 5, 0x21},
      {"READ CD of audio sectors", ReadCd(0, 1, 1), 5, 0x24},
      {"READ CD of headers", ReadCd(0, 1, 2, 0xF8), 5, 0x24},
      {"READ CD larger than the buffer", ReadCd(0, 0xFFFFFF), 5, 0x24},
      {"READ CD MSF ending before its start", {0xB9, 0, 0, 0, 2, 5, 0, 2, 1, 0x10, 0, 0}, 5, 0x24},
      {"WRITE(10)", ScsiLibDevice::Rw10(0x2A, 0, 1), 5, 0x20},
      {"vendor command", {0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 0x20},
      {"GET CONFIGURATION", {0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 5, 0x20},
      {"READ DISC INFORMATION", {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 5, 0x20},
      {"GET EVENT STATUS", {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, 5, 0x24},
      {"MODE SELECT(10)", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 0x24},
      {"MODE SENSE(10) of all pages", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 255, 0}, 0, 0},
      {"LOAD/UNLOAD", {0xA6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 0x24},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.key == 0) {
      uint8_t st = 0xFF;
      d.Run(c.cdb, 4096, &st);
      EXPECT_EQ(st, 0);
      continue;
    }
    ExpectSense(d, c.cdb, c.key, c.asc);
  }
}

// Whatever the allocation length says, nothing is written past the host's
// buffer, and the count reported is what was written.
TEST_F(ScsiCdromTest, AnswersNeverPassTheBuffer) {
  ScsiLibDevice d = Open(Image("h.iso", 4 * 2048));
  const Bytes cdbs[] = {
      {0xBD, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0},  // MECHANISM STATUS
      Toc(0, false, 0, 0xFFFF),
      Toc(1, true, 0, 0xFFFF),
      {0x42, 2, 0x40, 1, 0, 0, 0, 0xFF, 0xFF, 0},  // READ SUB-CHANNEL
      {0x5A, 0, 0x2A, 0, 0, 0, 0, 0xFF, 0xFF, 0},
      {0x5A, 0, 0x3F, 0, 0, 0, 0, 0xFF, 0xFF, 0},
      {0x1A, 0, 0x0E, 0, 0xFF, 0},
      {0x12, 0, 0, 0xFF, 0xFF, 0},
      {0x03, 0, 0, 0, 0xFF, 0},
      {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      ReadCd(0, 1),
      Read10(0, 1),
  };
  for (uint32_t len : {0u, 1u, 4u}) {
    for (const Bytes &cdb : cdbs) {
      SCOPED_TRACE(testing::Message() << "opcode " << int(cdb[0]) << " bufLen " << len);
      GuardedBuffer buf(len > 0 ? len : 1);
      rvxtest::ScsiResult r = d.Exec(cdb, buf.data(), len);
      EXPECT_LE(r.ioLen, len);
    }
  }
  // MECHANISM STATUS with allocation 4: four zero bytes.
  uint8_t st = 0xFF;
  EXPECT_EQ(d.Run({0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 64, &st), Bytes(4, 0));
}

TEST_F(ScsiCdromTest, TrayLockEjectAndReload) {
  std::string path = Image("e.iso", 3 * 2048);
  ScsiLibDevice d = Open(path);
  const Bytes prevent = {0x1E, 0, 0, 0, 1, 0}, allow = {0x1E, 0, 0, 0, 0, 0};
  const Bytes eject = {0x1B, 0, 0, 0, 0x02, 0};
  uint8_t st = 0xFF;
  d.Run(prevent, 0, &st);
  EXPECT_EQ(st, 0);
  // The capabilities page shows the lock.
  EXPECT_EQ(d.Run({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 64, 0}, 64, &st).at(8 + 6) & 0x02, 0x02);
  ExpectSense(d, eject, 2, 0x53, 0x02);
  d.Run(allow, 0, &st);
  d.Run(eject, 0, &st);
  EXPECT_EQ(st, 0);
  // The next command that needs the medium opens the image again.
  Bytes back = d.Run(Read10(2, 1), 2048, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(std::string(back.begin(), back.end()), ImageBytes(3 * 2048).substr(4096));
  d.Run({0, 0, 0, 0, 0, 0}, 0, &st);
  EXPECT_EQ(st, 0);
  // Audio commands are taken; the sub-channel reports no audio status.
  d.Run({0x45, 0, 0, 0, 0, 0, 0, 0, 75, 0}, 0, &st);
  EXPECT_EQ(st, 0);
  Bytes sub = d.Run({0x42, 0, 0x40, 1, 0, 0, 0, 0, 16, 0}, 16, &st);
  ASSERT_EQ(sub.size(), 16u);
  EXPECT_EQ(sub[1], 0);
  EXPECT_EQ(sub[3], 12);
}

// What goes wrong on the disk beneath the image reaches the host as sense,
// never as data: a short transfer is carried on to the whole block, a read
// the system fails is an error, and an image that can no longer be opened
// after an eject is a drive without a disc.
TEST_F(ScsiCdromTest, FaultsOfTheImageFileReachTheHost) {
  const std::string bytes = ImageBytes(4 * 2048);
  ScsiLibDevice d = Open(dir_.Write("f.iso", bytes));
  rvxtest::FaultyIO io;
  io.OnlyPaths("f.iso");
  uint8_t st = 0xFF;
  io.ShortAt(plat::IoOp::kRead, 1, 100);
  Bytes got = d.Run(Read10(1, 1), 2048, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(std::string(got.begin(), got.end()), bytes.substr(2048, 2048));

  io.FailAll(plat::IoOp::kRead, EIO, 2);
  ExpectSense(d, Read10(0, 1), 3, 0x11);
  Bytes buf(2048);
  EXPECT_EQ(d.Exec(ReadCd(0, 1), buf).status, 2);
  got = d.Run(Read10(3, 1), 2048, &st);  // the fault has passed
  EXPECT_EQ(st, 0);
  EXPECT_EQ(std::string(got.begin(), got.end()), bytes.substr(3 * 2048));

  d.Run({0x1B, 0, 0, 0, 0x02, 0}, 0, &st);  // eject
  ASSERT_EQ(st, 0);
  io.FailAll(plat::IoOp::kOpen, EACCES);
  ExpectSense(d, Read10(0, 1), 2, 0x3A);
  ExpectSense(d, {0, 0, 0, 0, 0, 0}, 2, 0x3A);
}

TEST_F(ScsiCdromTest, EmptyImageIsADriveWithoutADisc) {
  ScsiLibDevice d = Open(Image("z.iso", 0));
  ExpectSense(d, {0, 0, 0, 0, 0, 0}, 2, 0x3A);
  ExpectSense(d, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 0x3A);
  ExpectSense(d, Read10(0, 1), 2, 0x3A);
  ExpectSense(d, Toc(0, false, 0, 804), 2, 0x3A);
}

TEST_F(ScsiCdromTest, WhatIsNotAnImageIsRefusedAtOpen) {
  std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir_.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // More blocks than 32-bit addresses reach (a sparse file).
  std::string huge = dir_.File("huge.iso");
  ASSERT_EQ(truncate(dir_.Write("huge.iso", "").c_str(), (off_t{1} << 43) + 2048), 0)
      << "the test folder's file system cannot hold an 8 TiB sparse file";
  struct Case {
    std::string path;
    const char *text;
  } cases[] = {
      {huge, "too large"},
      {dir_.File("missing.iso"), "does not exist"},
      {fifo, "not readable"},
      {folder, "not readable"},
      {"/dev/null", "not readable"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    int status = -1;
    ScsiLibDevice d = Open(c.path, &status);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(d.handle(), nullptr);
    EXPECT_NE(std::string(api_->GetLastErrorText()).find(c.text), std::string::npos)
        << api_->GetLastErrorText();
  }
  // A drive name goes to the host drives, not to the image back end.
  int status = -1;
  Open("/dev/sr77", &status);
  EXPECT_EQ(status, 5);
  EXPECT_NE(std::string(api_->GetLastErrorText()).find("is not a CD-ROM device"),
            std::string::npos) << api_->GetLastErrorText();
}

}  // namespace
