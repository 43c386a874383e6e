// Hosted sparse disks through the disk library against qemu-img on the same
// data: a raw image of which every other 64 KiB grain is zero is written
// sequentially into a new monolithic sparse disk (64 KiB and 1 MiB requests)
// and read back sequentially into a raw file; qemu-img convert does the same
// both ways, and a plain file copy (cp, then sync) is the ceiling. Every
// run ends with the data on disk (our Close syncs; the files that qemu-img
// and cp write are synced after them). Each figure is the better of two
// runs. Prints seconds, MiB/s and the ratios.
// Run by hand:  sparse_bench [work folder] [MiB]   (default /var/tmp, 1024)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/public/memaligned.h"

namespace {

constexpr uint64_t kGrainBytes = 64 * 1024;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int Exec(const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Timed(const std::vector<std::string> &args) {
  double start = Now();
  if (Exec(args) != 0) {
    fprintf(stderr, "failed: %s\n", args[0].c_str());
    exit(1);
  }
  return Now() - start;
}

// Every other grain random, the rest zero.
void MakeInput(const std::string &path, uint64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<uint64_t> grain(kGrainBytes / 8);
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (uint64_t off = 0; off < bytes; off += kGrainBytes) {
    if ((off / kGrainBytes) % 2 == 0) {
      for (uint64_t &w : grain) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      if (pwrite(fd, grain.data(), kGrainBytes, static_cast<off_t>(off)) !=
          static_cast<ssize_t>(kGrainBytes)) {
        exit(1);
      }
    }
  }
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) exit(1);
  fsync(fd);
  close(fd);
}

void Check(DiskLibError err, const char *what) {
  if (DiskLib_IsFailure(err)) {
    fprintf(stderr, "%s: %s\n", what, DiskLib_Err2Text(err));
    exit(1);
  }
}

bool AllZero(const uint8_t *p, size_t n) { return p[0] == 0 && memcmp(p, p + 1, n - 1) == 0; }

// raw -> new sparse disk, request bytes at a time.
double OursWrite(const std::string &in, const std::string &disk, uint64_t bytes,
                 uint64_t request, DiskLibOpenFlags flags, uint32_t ioMode) {
  unlink(disk.c_str());
  if (Exec({"qemu-img", "create", "-q", "-f", "vmdk", disk, std::to_string(bytes)}) != 0) exit(1);
  double start = Now();
  DiskLibHandle *h = nullptr;
  Check(DiskLib_Open(disk.c_str(), flags, nullptr, &h), "open");
  if (ioMode != 0) Check(DiskLib_SetIoMode(h, ioMode), "I/O mode");
  int fd = open(in.c_str(), O_RDONLY);
  AlignedBuffer buffer(request);
  for (uint64_t off = 0; off < bytes; off += request) {
    if (pread(fd, buffer.data(), request, static_cast<off_t>(off)) != static_cast<ssize_t>(request)) {
      exit(1);
    }
    Check(DiskLib_Write(h, off / 512, request / 512, buffer.data(), nullptr, nullptr), "write");
  }
  close(fd);
  Check(DiskLib_Close(h), "close");
  return Now() - start;
}

// sparse disk -> raw file (zero grains left as holes, like qemu-img).
double OursRead(const std::string &disk, const std::string &out, uint64_t bytes,
                uint64_t request, DiskLibOpenFlags flags) {
  unlink(out.c_str());
  double start = Now();
  DiskLibHandle *h = nullptr;
  Check(DiskLib_Open(disk.c_str(), flags | DISKLIB_OPEN_READ_ONLY, nullptr, &h), "open");
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  AlignedBuffer buffer(request);
  for (uint64_t off = 0; off < bytes; off += request) {
    Check(DiskLib_Read(h, off / 512, request / 512, buffer.data(), nullptr, nullptr), "read");
    for (uint64_t g = 0; g < request; g += kGrainBytes) {
      const uint8_t *p = buffer.data() + g;
      if (!AllZero(p, kGrainBytes) &&
          pwrite(fd, p, kGrainBytes, static_cast<off_t>(off + g)) != static_cast<ssize_t>(kGrainBytes)) {
        exit(1);
      }
    }
  }
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) exit(1);
  fsync(fd);
  close(fd);
  Check(DiskLib_Close(h), "close");
  return Now() - start;
}

bool SameFiles(const std::string &a, const std::string &b) {
  return Exec({"cmp", "-s", a, b}) == 0;
}

void Row(const char *what, double secs, uint64_t bytes, double reference) {
  printf("  %-44s %7.3f s %8.1f MiB/s   x%.2f\n", what, secs,
         static_cast<double>(bytes) / (1 << 20) / secs, reference / secs);
}

}  // namespace

int main(int argc, char **argv) {
  std::string folder = argc > 1 ? argv[1] : "/var/tmp";
  uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
  uint64_t bytes = mib << 20;
  std::string work = folder + "/sparse_bench." + std::to_string(getpid());
  mkdir(work.c_str(), 0700);
  std::string in = work + "/in.raw";
  std::string disk = work + "/ours.vmdk";
  std::string back = work + "/ours.raw";
  std::string qdisk = work + "/qemu.vmdk";
  std::string qback = work + "/qemu.raw";
  std::string copy = work + "/copy.raw";
  if (!DiskLib_Init()) return 1;
  printf("sparse_bench: %llu MiB, half of the 64 KiB grains zero, in %s\n",
         static_cast<unsigned long long>(mib), work.c_str());
  MakeInput(in, bytes);

  std::vector<std::string> cp = {"sh", "-c", "cp '" + in + "' '" + copy + "' && sync '" + copy + "'"};
  double copySecs = std::min(Timed(cp), Timed(cp));
  std::vector<std::string> qw = {"sh", "-c", "qemu-img convert -f raw -O vmdk '" + in + "' '" +
                                                 qdisk + "' && sync '" + qdisk + "'"};
  std::vector<std::string> qr = {"sh", "-c", "qemu-img convert -f vmdk -O raw '" + qdisk + "' '" +
                                                 qback + "' && sync '" + qback + "'"};
  double qWrite = std::min(Timed(qw), Timed(qw));
  double qRead = std::min(Timed(qr), Timed(qr));
  if (!SameFiles(in, qback)) fprintf(stderr, "qemu's round trip differs\n");

  printf("\nwrite raw -> new sparse disk (ratio: qemu-img time / this time)\n");
  Row("cp + sync (ceiling)", copySecs, bytes, qWrite);
  Row("qemu-img convert -f raw -O vmdk + sync", qWrite, bytes, qWrite);
  struct Mode {
    const char *name;
    DiskLibOpenFlags flags;
    uint32_t ioMode;  // 1: grain tables written at the close, not per grain
  };
  const Mode modes[] = {{"Unbuf", 0, 0}, {"Simple", DISKLIB_OPEN_BUFFERED, 0},
                        {"Simple, I/O mode 1", DISKLIB_OPEN_BUFFERED, 1}};
  for (int m = 0; m < 3; ++m) {
    for (int r = 0; r < 2; ++r) {
      uint64_t request = r == 0 ? 64 * 1024 : 1 << 20;
      double w = OursWrite(in, disk, bytes, request, modes[m].flags, modes[m].ioMode);
      w = std::min(w, OursWrite(in, disk, bytes, request, modes[m].flags, modes[m].ioMode));
      char label[96];
      snprintf(label, sizeof label, "DiskLib_Write %s, %s", modes[m].name,
               r == 0 ? "64 KiB" : "1 MiB");
      Row(label, w, bytes, qWrite);
      OursRead(disk, back, bytes, request, modes[m].flags);
      if (!SameFiles(in, back)) fprintf(stderr, "our round trip differs (%s)\n", label);
    }
  }
  // Reads of one and the same disk (the one qemu-img wrote).
  printf("\nread qemu's sparse disk -> raw file\n");
  Row("qemu-img convert -f vmdk -O raw + sync", qRead, bytes, qRead);
  for (int m = 0; m < 2; ++m) {
    for (int r = 0; r < 2; ++r) {
      uint64_t request = r == 0 ? 64 * 1024 : 1 << 20;
      double t = OursRead(qdisk, back, bytes, request, modes[m].flags);
      t = std::min(t, OursRead(qdisk, back, bytes, request, modes[m].flags));
      char label[96];
      snprintf(label, sizeof label, "DiskLib_Read %s, %s", modes[m].name,
               r == 0 ? "64 KiB" : "1 MiB");
      Row(label, t, bytes, qRead);
      if (!SameFiles(in, back)) fprintf(stderr, "our read differs (%s)\n", label);
    }
  }
  DiskLib_Exit();
  Exec({"rm", "-rf", work});
  return 0;
}
