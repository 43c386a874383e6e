// A host of the device-emulation library for tests and benchmarks: the
// interface record either in-process (linked) or from the built shared
// library through dlopen, with helpers that run one command and read its
// sense data. Header only, so that programs which load the library by
// dlopen need not link the library's modules.
#pragma once

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/rvxscsilib/rvxScsiLib.h"

namespace rvxtest {

// The six exports, bound by name.
struct ScsiLibExports {
  const RvxScsiLibInterface *(*GetInterface)() = nullptr;
  void (*SetLogger)(LogCallback, int, int) = nullptr;
  void (*InitNfc)(int) = nullptr;
  void (*SetNbdReadTimeout)(int) = nullptr;
  void (*SetNbdWriteTimeout)(int) = nullptr;
  char *(*CpySanitizePath)(const char *, int, char *) = nullptr;
};

// Loads the shared library at path; ok() is false (and error() says why)
// when it or one of the exports is missing.
class ScsiLibLoader {
 public:
  explicit ScsiLibLoader(const std::string &path) {
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) {
      error_ = dlerror();
      return;
    }
    Bind(exports_.GetInterface, "RvxScsiLib_GetInterface");
    Bind(exports_.SetLogger, "RvxScsiLib_SetLogger");
    Bind(exports_.InitNfc, "RvxScsiLib_InitNfc");
    Bind(exports_.SetNbdReadTimeout, "RvxScsiLib_SetNbdReadTimeout");
    Bind(exports_.SetNbdWriteTimeout, "RvxScsiLib_SetNbdWriteTimeout");
    Bind(exports_.CpySanitizePath, "RvxScsiLib_CpySanitizePath");
  }
  ~ScsiLibLoader() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  ScsiLibLoader(const ScsiLibLoader &) = delete;
  ScsiLibLoader &operator=(const ScsiLibLoader &) = delete;

  bool ok() const { return lib_ != nullptr && error_.empty(); }
  const std::string &error() const { return error_; }
  const ScsiLibExports &exports() const { return exports_; }
  const RvxScsiLibInterface *api() const { return ok() ? exports_.GetInterface() : nullptr; }

 private:
  template <typename F>
  void Bind(F &f, const char *name) {
    f = reinterpret_cast<F>(dlsym(lib_, name));
    if (f == nullptr && error_.empty()) error_ = std::string("missing export ") + name;
  }
  void *lib_ = nullptr;
  std::string error_;
  ScsiLibExports exports_;
};

struct ScsiResult {
  uint8_t status = 0xFF;
  uint32_t ioLen = 0;
  int libStatus = -1;
};

struct ScsiSense {
  uint8_t key = 0, asc = 0, ascq = 0;
  std::vector<uint8_t> bytes;
};

// Runs commands on one open device.
class ScsiLibDevice {
 public:
  ScsiLibDevice(const RvxScsiLibInterface *api, RvxScsiLibHandle *h) : api_(api), h_(h) {}
  RvxScsiLibHandle *handle() const { return h_; }

  ScsiResult Exec(const std::vector<uint8_t> &cdb, void *buf, uint32_t len) const {
    ScsiResult r;
    r.libStatus = api_->ExecuteCdb(h_, cdb.data(), static_cast<unsigned>(cdb.size()), buf, len,
                                   &r.status, &r.ioLen);
    return r;
  }
  ScsiResult Exec(const std::vector<uint8_t> &cdb, std::vector<uint8_t> &buf) const {
    return Exec(cdb, buf.data(), static_cast<uint32_t>(buf.size()));
  }
  // Runs cdb into a buffer of bufLen; the bytes moved, and the status.
  std::vector<uint8_t> Run(const std::vector<uint8_t> &cdb, uint32_t bufLen,
                           uint8_t *status) const {
    std::vector<uint8_t> buf(bufLen);
    ScsiResult r = Exec(cdb, buf);
    *status = r.status;
    buf.resize(r.ioLen <= bufLen ? r.ioLen : bufLen);
    return buf;
  }
  ScsiSense Sense() const {
    std::vector<uint8_t> buf(18);
    ScsiResult r = Exec({0x03, 0, 0, 0, 18, 0}, buf);
    ScsiSense s;
    buf.resize(r.ioLen);
    s.bytes = buf;
    if (buf.size() >= 14) {
      s.key = buf[2] & 0x0F;
      s.asc = buf[12];
      s.ascq = buf[13];
    }
    return s;
  }
  // READ(10)/WRITE(10) of count blocks at lba.
  ScsiResult Read10(uint32_t lba, uint16_t count, void *buf, uint32_t len) const {
    return Exec(Rw10(0x28, lba, count), buf, len);
  }
  ScsiResult Write10(uint32_t lba, uint16_t count, void *buf, uint32_t len) const {
    return Exec(Rw10(0x2A, lba, count), buf, len);
  }
  static std::vector<uint8_t> Rw10(uint8_t op, uint32_t lba, uint16_t count) {
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(count >> 8), uint8_t(count), 0};
  }

 private:
  const RvxScsiLibInterface *api_;
  RvxScsiLibHandle *h_;
};

// A buffer whose end touches an inaccessible page: a write past it crashes.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    total_ = ((size + page - 1) / page + 1) * page;
    base_ = static_cast<uint8_t *>(mmap(nullptr, total_, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + total_ - page, page, PROT_NONE);
    data_ = base_ + total_ - page - size;
    memset(data_, 0xAB, size);
  }
  ~GuardedBuffer() { munmap(base_, total_); }
  uint8_t *data() { return data_; }
  uint32_t size() const { return static_cast<uint32_t>(size_); }

 private:
  size_t size_, total_;
  uint8_t *base_, *data_;
};

}  // namespace rvxtest
