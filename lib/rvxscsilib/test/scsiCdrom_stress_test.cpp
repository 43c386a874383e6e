// The emulated CD-ROM under load: eject and reload between reads, several
// handles on one image from several threads, and an image cut short while
// it is open. Every answer is either the image's bytes or a clean CHECK
// CONDITION.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/rvxscsilib/rvxScsiLib.h"
#include "test/support/productsandbox.h"
#include "test/support/scsilibhost.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::ScsiLibDevice;
using Bytes = std::vector<uint8_t>;

// Runs the emulated CD-ROM through the library's public interface against a 64-block image whose
// bytes come from a position formula, so every answer can be compared with the copy kept in
// image_. SetUp initialises the library and writes the image; TearDown exits the library, so each
// test closes its handles with CloseDevice first. Commands go through ScsiLibDevice::Run, which
// returns the data read and sets the status byte; Sense is read only after a status of 2.
constexpr uint32_t kBlocks = 64;

std::string ImageBytes(size_t size) {
  std::string s(size, '\0');
  // The i / 2048 term shifts the pattern per 2048-byte sector, so equal offsets in different
  // sectors differ: byte 0 of sector 0 is 0, byte 0 of sector 1 is (63488 + 1) & 0xFF = 1.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + i / 2048) & 0xFF);
  return s;
}

class ScsiCdromStress : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = RvxScsiLib_GetInterface();
    ASSERT_EQ(api_->Init(1), 0);
    image_ = ImageBytes(kBlocks * 2048);
    path_ = dir_.Write("s.iso", image_);
  }
  void TearDown() override { api_->Exit(); }
  RvxScsiLibHandle *Open() {
    RvxScsiLibHandle *h = nullptr;
    EXPECT_EQ(api_->OpenDevice(path_.c_str(), RVXSCSILIB_KIND_CDROM, 0, &h), 0);
    return h;
  }

  rvxtest::ProductSandbox sandbox_;
  rvxtest::TempDir dir_;
  std::string image_, path_;
  const RvxScsiLibInterface *api_ = nullptr;
};

TEST_F(ScsiCdromStress, EjectAndLoadBetweenReads) {
  RvxScsiLibHandle *h = Open();
  ScsiLibDevice d(api_, h);
  uint8_t st = 0xFF;
  for (uint32_t i = 0; i < 2000; ++i) {
    // Since 7 and 64 share no factor, the first 64 passes read every block exactly once before the
    // order repeats.
    const uint32_t lba = (i * 7) % kBlocks;
    Bytes b = d.Run(ScsiLibDevice::Rw10(0x28, lba, 1), 2048, &st);
    ASSERT_EQ(st, 0) << i;
    ASSERT_EQ(std::string(b.begin(), b.end()), image_.substr(lba * 2048, 2048)) << i;
    // START STOP UNIT with byte 4 set to 3 on every third pass and 2 otherwise; the next read
    // still asserts status 0.
    d.Run({0x1B, 0, 0, 0, static_cast<uint8_t>(i % 3 == 0 ? 3 : 2), 0}, 0, &st);
    ASSERT_EQ(st, 0) << i;
  }
  api_->CloseDevice(&h);
}

TEST_F(ScsiCdromStress, HandlesOnOneImageAcrossThreads) {
  constexpr int kThreads = 8;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        RvxScsiLibHandle *h = nullptr;
        if (api_->OpenDevice(path_.c_str(), RVXSCSILIB_KIND_CDROM, 0, &h) != 0) {
          // A failed open counts as one failure and ends this thread's remaining rounds.
          ++bad;
          return;
        }
        ScsiLibDevice d(api_, h);
        for (uint32_t i = 0; i < 50; ++i) {
          // Taking the value modulo 60 keeps the highest start at 59, so a four-block read ends at
          // block 63, inside the image.
          const uint32_t lba = (t * 13 + i * 5) % (kBlocks - 4);
          uint8_t st = 0xFF;
          Bytes b = d.Run(ScsiLibDevice::Rw10(0x28, lba, 4), 4 * 2048, &st);
          if (st != 0 || std::string(b.begin(), b.end()) != image_.substr(lba * 2048, 4 * 2048)) {
            ++bad;
          }
        }
        api_->CloseDevice(&h);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ScsiCdromStress, ImageCutShortWhileOpen) {
  RvxScsiLibHandle *h = Open();
  ScsiLibDevice d(api_, h);
  uint8_t st = 0xFF;
  d.Run(ScsiLibDevice::Rw10(0x28, 0, 1), 2048, &st);
  ASSERT_EQ(st, 0);
  // Ten whole sectors plus 100 bytes remain, so block 10 is partial and blocks 11 to 63 are gone.
  ASSERT_EQ(truncate(path_.c_str(), 10 * 2048 + 100), 0);
  for (uint32_t lba = 0; lba < kBlocks; ++lba) {
    Bytes b = d.Run(ScsiLibDevice::Rw10(0x28, lba, 1), 2048, &st);
    if (lba <= 10) {
      ASSERT_EQ(st, 0) << lba;
      std::string want = image_.substr(lba * 2048, lba < 10 ? 2048 : 100);
      // The partial block 10 must come back as its 100 remaining bytes followed by zeros up to
      // 2048.
      want.resize(2048, '\0');
      EXPECT_EQ(std::string(b.begin(), b.end()), want) << lba;
    } else {
      ASSERT_EQ(st, 2) << lba;
      rvxtest::ScsiSense s = d.Sense();
      EXPECT_EQ(s.key, 5);
      EXPECT_EQ(s.asc, 0x21);
    }
  }
  // Emptied: a drive without a disc.
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  // With the file now empty, a read of block 0 must fail, and the sense reports a different ASC
  // than a read past the end.
  d.Run(ScsiLibDevice::Rw10(0x28, 0, 1), 2048, &st);
  EXPECT_EQ(st, 2);
  EXPECT_EQ(d.Sense().asc, 0x3A);
  api_->CloseDevice(&h);
}

}  // namespace
