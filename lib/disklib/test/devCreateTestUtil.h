// Fake physical drives for the raw device disk tests: an image file (or a
// loop device over one) that "\\.\PhysicalDrive<n>" names through the
// drive setting, with helpers that write master-boot-record style tables
// and known sector contents.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "os/physicalDrive.h"
#include "test/support/diskfixture.h"
#include "test/support/scopedenv.h"

namespace devtest {

class FakeDrive {
 public:
  // An image of sectors sectors (sparse) at path, named drive number.
  FakeDrive(uint32_t number, const std::string &path, uint64_t sectors)
      : number_(number), path_(path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      if (ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) path_.clear();
      close(fd);
    }
    Map(path_);
  }
  ~FakeDrive() { plat::SetPhysicalDriveFactsForTest(host_, nullptr); }

  // Points the drive's name at host (a loop device standing for the image).
  void Map(const std::string &host) {
    host_ = host;
    std::string setting = std::string(plat::kPhysicalDriveSetting) + std::to_string(number_);
    env_.reset();
    env_ = std::make_unique<rvxtest::ScopedEnv>(setting.c_str(), host.c_str());
  }
  void SetFacts(const plat::PhysicalDriveTestFacts &facts) {
    plat::SetPhysicalDriveFactsForTest(host_, &facts);
  }

  std::string name() const { return "\\\\.\\PhysicalDrive" + std::to_string(number_); }
  const std::string &image() const { return path_; }

  void Put(uint64_t offset, const void *bytes, size_t length) const {
    int fd = open(path_.c_str(), O_RDWR);
    if (fd < 0) return;
    ssize_t n = pwrite(fd, bytes, length, static_cast<off_t>(offset));
    (void)n;
    fsync(fd);
    close(fd);
  }
  std::string Get(uint64_t sector, uint64_t count) const {
    std::string out(count * 512, '\0');
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0) return "";
    ssize_t n = pread(fd, out.data(), out.size(), static_cast<off_t>(sector * 512));
    (void)n;
    close(fd);
    return out;
  }
  // One table entry; start as the table stores it (relative in an EBR).
  void Entry(uint64_t table, int slot, uint8_t type, uint32_t start, uint32_t count,
             uint8_t boot = 0) const {
    uint8_t e[16] = {};
    e[0] = boot;
    e[4] = type;
    for (int i = 0; i < 4; i++) {
      e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
      e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    Put(table * 512 + 446 + slot * 16, e, sizeof e);
    const uint8_t sig[2] = {0x55, 0xAA};
    Put(table * 512 + 510, sig, 2);
  }
  // Sectors first .. first + count - 1 hold their SectorPattern.
  void Pattern(uint64_t first, uint64_t count, uint32_t seed = 0) const {
    std::string data;
    for (uint64_t s = first; s < first + count; s++) data += rvxtest::SectorPattern(s, seed);
    Put(first * 512, data.data(), data.size());
  }

 private:
  uint32_t number_;
  std::string path_;
  std::string host_;
  std::unique_ptr<rvxtest::ScopedEnv> env_;
};

}  // namespace devtest
