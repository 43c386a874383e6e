// The emulated hard disk through the built library (loaded with dlopen, as
// a host loads it) against plain pread/pwrite of the same bytes in the same
// cache mode: READ(10) and WRITE(10) through ExecuteCdb, 4 KiB and 64 KiB,
// sequential and random, on a flat and a sparse disk, unbuffered (beside
// O_DIRECT on the flat extent or a raw copy) and buffered (beside the warm
// page cache); then an undoable disk (redo log) and sg_dd through the
// SG_IO shim beside dd. Prints commands/s, MB/s and the ratio (library
// throughput / plain throughput; 1.00 is no overhead).
//
//   scsilib_bench [folder] [disk MiB]     (default: $TMPDIR or /tmp, 1024)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test/support/scsilibhost.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pattern {
  const char *name;
  uint32_t size;
  bool random;
  bool write;
};

constexpr Pattern kPatterns[] = {
    {"read  4K seq", 4096, false, false},  {"read  4K rnd", 4096, true, false},
    {"read 64K seq", 65536, false, false}, {"read 64K rnd", 65536, true, false},
    {"write 4K seq", 4096, false, true},   {"write 4K rnd", 4096, true, true},
    {"write64K seq", 65536, false, true},  {"write64K rnd", 65536, true, true},
};

std::vector<uint64_t> Offsets(uint64_t diskBytes, uint32_t size, bool random, uint64_t total) {
  std::vector<uint64_t> out;
  const uint64_t slots = diskBytes / size;
  std::mt19937_64 rng(42);
  for (uint64_t i = 0; i < total / size; ++i) {
    out.push_back((random ? rng() % slots : i % slots) * size);
  }
  return out;
}

double Seconds(const std::function<bool()> &run) {
  auto t0 = Clock::now();
  if (!run()) {
    fprintf(stderr, "a transfer failed\n");
    exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool Sh(const std::string &cmd) { return system(cmd.c_str()) == 0; }

struct Result {
  double lib, plain;  // seconds
};

void Print(const char *label, const Pattern &p, uint64_t count, const Result &r) {
  const double mb = static_cast<double>(count) * p.size / 1e6;
  printf("%-28s %-12s %9.0f cmd/s %8.1f MB/s | plain %9.0f op/s %8.1f MB/s | ratio %.2f\n",
         label, p.name, count / r.lib, mb / r.lib, count / r.plain, mb / r.plain,
         r.plain / r.lib);
}

class Bench {
 public:
  Bench(std::string folder, uint64_t mib) : folder_(std::move(folder)), bytes_(mib << 20) {}

  int Run() {
    rvxtest::ScsiLibLoader lib(RVXSCSILIB_SO);
    if (!lib.ok()) {
      fprintf(stderr, "%s\n", lib.error().c_str());
      return 1;
    }
    api_ = lib.api();
    setenv("RVX_REGISTRY_DIR", (folder_ + "/registry").c_str(), 1);
    setenv("RVX_COMMON_APPDATA", (folder_ + "/common").c_str(), 1);
    setenv("RVX_USER_APPDATA", (folder_ + "/user").c_str(), 1);
    const std::string mb = std::to_string(bytes_ >> 20) + "M";
    const std::string flat = folder_ + "/flat.vmdk", sparse = folder_ + "/sparse.vmdk";
    const std::string flatExtent = folder_ + "/flat-flat.vmdk", raw = folder_ + "/sparse.raw";
    if (!Sh("qemu-img create -q -f vmdk -o subformat=monolithicFlat '" + flat + "' " + mb) ||
        !Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse '" + sparse + "' " + mb)) {
      return 1;
    }
    buf_ = static_cast<uint8_t *>(aligned_alloc(4096, 65536));
    memset(buf_, 0x5A, 65536);
    // Fill both disks through the library, so reads meet real data.
    Mode(false);
    Fill(flat);
    Fill(sparse);
    if (!Sh("qemu-img convert -O raw '" + sparse + "' '" + raw + "'")) return 1;

    for (bool buffered : {false, true}) {
      Mode(buffered);
      const char *mode = buffered ? "buffered" : "unbuffered";
      for (int kind = 0; kind < 2; ++kind) {
        const std::string &disk = kind == 0 ? flat : sparse;
        const std::string &plain = kind == 0 ? flatExtent : raw;
        std::string label = std::string(kind == 0 ? "flat " : "sparse ") + mode;
        Compare(label.c_str(), disk, plain, buffered, 0);
      }
    }
    api_->Exit();
    inited_ = false;
    SgDd(flat, flatExtent);
    // Last: the undoable disk keeps its redo log, which a persistent open
    // of the same disk would then refuse.
    Mode(false);
    Compare("flat undoable (redo log)", flat, flatExtent, false, RVXSCSILIB_OPEN_UNDOABLE);
    api_->Exit();
    free(buf_);
    return 0;
  }

 private:
  // The library's cache mode is a setting: written to the product's
  // configuration file, read again at the next Init.
  void Mode(bool buffered) {
    if (inited_) api_->Exit();
    std::string dir = folder_ + "/common/Ravlen/Ravlen Kiv Divevuvod";
    Sh("mkdir -p '" + dir + "'");
    std::ofstream(dir + "/config.ini")
        << "hard-disk.useUnbuffered = \"" << (buffered ? "FALSE" : "TRUE") << "\"\n";
    api_->Init(1);
    inited_ = true;
  }

  void Fill(const std::string &disk) {
    RvxScsiLibHandle *h = Open(disk, 0);
    rvxtest::ScsiLibDevice d(api_, h);
    for (uint64_t off = 0; off < bytes_; off += 65536) {
      d.Write10(static_cast<uint32_t>(off / 512), 128, buf_, 65536);
    }
    api_->CloseDevice(&h);
  }

  RvxScsiLibHandle *Open(const std::string &disk, uint8_t flags) {
    RvxScsiLibHandle *h = nullptr;
    if (api_->OpenDevice(disk.c_str(), 0, flags, &h) != 0) {
      fprintf(stderr, "open %s: %s\n", disk.c_str(), api_->GetLastErrorText());
      exit(1);
    }
    return h;
  }

  void Compare(const char *label, const std::string &disk, const std::string &plainPath,
               bool buffered, uint8_t flags) {
    RvxScsiLibHandle *h = Open(disk, flags);
    rvxtest::ScsiLibDevice d(api_, h);
    int fd = open(plainPath.c_str(), O_RDWR | (buffered ? 0 : O_DIRECT));
    if (fd < 0) {
      perror(plainPath.c_str());
      exit(1);
    }
    if (buffered) {
      // Warm the page cache for both sides.
      for (uint64_t off = 0; off < bytes_; off += 65536) {
        d.Read10(static_cast<uint32_t>(off / 512), 128, buf_, 65536);
        if (pread(fd, buf_, 65536, static_cast<off_t>(off)) != 65536) exit(1);
      }
    }
    for (const Pattern &p : kPatterns) {
      const uint64_t total = p.size == 4096 ? (64ull << 20) : (256ull << 20);
      std::vector<uint64_t> offs = Offsets(bytes_, p.size, p.random, std::min(total, bytes_));
      const uint16_t blocks = static_cast<uint16_t>(p.size / 512);
      Result r{};
      // Alternate the two sides and keep the best of three of each.
      r.lib = r.plain = 1e30;
      for (int rep = 0; rep < 3; ++rep) {
        r.lib = std::min(r.lib, Seconds([&] {
          for (uint64_t off : offs) {
            uint32_t lba = static_cast<uint32_t>(off / 512);
            rvxtest::ScsiResult x = p.write ? d.Write10(lba, blocks, buf_, p.size)
                                            : d.Read10(lba, blocks, buf_, p.size);
            if (x.status != 0) return false;
          }
          return true;
        }));
        r.plain = std::min(r.plain, Seconds([&] {
          for (uint64_t off : offs) {
            ssize_t n = p.write ? pwrite(fd, buf_, p.size, static_cast<off_t>(off))
                                : pread(fd, buf_, p.size, static_cast<off_t>(off));
            if (n != static_cast<ssize_t>(p.size)) return false;
          }
          return true;
        }));
      }
      Print(label, p, offs.size(), r);
    }
    close(fd);
    api_->CloseDevice(&h);
  }

  void SgDd(const std::string &disk, const std::string &plain) {
    const std::string node = folder_ + "/sgbench0";
    std::string env = "RVX_SGSHIM_LIB='" + std::string(RVXSCSILIB_SO) + "' RVX_SGSHIM_DEVICES='" +
                      node + "=" + disk + "|0|0' LD_PRELOAD='" + RVX_SGSHIM_SO + "' ";
    double sg = Seconds([&] {
      return Sh(env + "sg_dd if='" + node + "' of=/dev/null bs=512 bpt=128 2>/dev/null");
    });
    double dd = Seconds([&] {
      return Sh("dd if='" + plain + "' of=/dev/null bs=64K iflag=direct status=none");
    });
    const double mb = static_cast<double>(bytes_) / 1e6;
    printf("%-28s %-12s %9s       %8.1f MB/s | dd    %9s      %8.1f MB/s | ratio %.2f\n",
           "sg_dd whole flat disk", "64K seq", "", mb / sg, "", mb / dd, dd / sg);
  }

  std::string folder_;
  uint64_t bytes_;
  const RvxScsiLibInterface *api_ = nullptr;
  uint8_t *buf_ = nullptr;
  bool inited_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  const char *tmp = getenv("TMPDIR");
  std::string parent = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
  uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
  std::string folder = parent + "/scsilib_bench.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  int rc = Bench(folder, mib).Run();
  Sh("rm -rf '" + folder + "'");
  return rc;
}
