// The data cache on and off over one flat disk: sequential reads of 32 KiB
// (where read-ahead works) and random reads of 4 KiB within a hot region
// that fits the cache (where hits work) and over the whole disk (where
// neither helps), through the unbuffered I/O manager; plain pread on the
// same file is the peer. Each figure is the better of two runs. Prints
// seconds, MiB/s and the ratio to the run without a cache.
// Run by hand:  datacache_bench [work folder] [MiB]   (default /var/tmp, 256)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/public/memaligned.h"

namespace {

// The unit of every offset and length passed to DiskLib_Read, and of the descriptor's extent size.
constexpr uint64_t kSector = 512;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Any failure ends the benchmark with the library's text for the error.
void Check(DiskLibError err, const char *what) {
  if (DiskLib_IsFailure(err)) {
    fprintf(stderr, "%s: %s\n", what, DiskLib_Err2Text(err));
    exit(1);
  }
}

// Writes the flat extent of pseudo-random words, then a monolithicFlat descriptor whose one extent
// names it by a path relative to folder.
void MakeDisk(const std::string &folder, uint64_t bytes, std::string *descriptor,
              std::string *flat) {
  *flat = folder + "/d-flat.vmdk";
  *descriptor = folder + "/d.vmdk";
  int fd = open(flat->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // 1<<17 eight-byte words, so each pwrite moves 1 MiB.
  std::vector<uint64_t> chunk(1 << 17);
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (uint64_t off = 0; off < bytes; off += chunk.size() * 8) {
    // A shift-xor step per word keeps the data from being one repeated value.
    for (uint64_t &w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (pwrite(fd, chunk.data(), chunk.size() * 8, static_cast<off_t>(off)) < 0) exit(1);
  }
  fsync(fd);
  close(fd);
  // The extent size is given in sectors: 256 MiB gives 524,288.
  std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                     "createType=\"monolithicFlat\"\n\nRW " +
                     std::to_string(bytes / kSector) + " FLAT \"d-flat.vmdk\" 0\n\n" +
                     "ddb.adapterType = \"ide\"\n";
  fd = open(descriptor->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) exit(1);
  close(fd);
}

// The offsets (sectors) of one pattern of reads of n sectors.
std::vector<uint64_t> Offsets(const char *kind, uint64_t sectors, uint64_t n, uint64_t count) {
  std::vector<uint64_t> v;
  // A fixed seed makes the pattern the same on every call.
  std::mt19937_64 rng(42);
  std::string k = kind;
  for (uint64_t i = 0; i < count; i++) {
    if (k == "seq") {
      // Sequential offsets wrap modulo sectors - n, so a read of n sectors stays inside the disk;
      // with n = 64 on a 256 MiB disk they return to 0 after 524,160.
      v.push_back((i * n) % (sectors - n));
    } else if (k == "hot") {
      // With n = 8 the region has 1024 / 8 = 128 slots, at sector offsets 0 to 1016.
      v.push_back((rng() % (512 * 1024 / kSector / n)) * n);  // a 512 KiB region
    } else {
      v.push_back((rng() % (sectors / n)) * n);
    }
  }
  return v;
}

double Ours(const std::string &descriptor, const std::vector<uint64_t> &offs, uint64_t n,
            bool cache) {
  // The limits are set before each open; without the cache the last two are zero.
  DiskLib_SetDataCacheLimits(8, cache ? 2048 : 0, cache ? 512 : 0);
  DiskLibHandle *h = nullptr;
  Check(DiskLib_Open(descriptor.c_str(), 0, nullptr, &h), "open");
  AlignedBuffer buffer(n * kSector);
  // Only the reads are timed, not the open and the close.
  double start = Now();
  for (uint64_t off : offs) {
    Check(DiskLib_Read(h, off, n, buffer.data(), nullptr, nullptr), "read");
  }
  double secs = Now() - start;
  Check(DiskLib_Close(h), "close");
  return secs;
}

// The same offsets, turned into byte positions, read straight from the flat extent.
double Pread(const std::string &flat, const std::vector<uint64_t> &offs, uint64_t n, bool direct) {
  int fd = open(flat.c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
  AlignedBuffer buffer(n * kSector);
  double start = Now();
  for (uint64_t off : offs) {
    if (pread(fd, buffer.data(), n * kSector, static_cast<off_t>(off * kSector)) < 0) exit(1);
  }
  double secs = Now() - start;
  close(fd);
  return secs;
}

template <typename F>
double Best(F f) {
  // Runs f twice and keeps the shorter time.
  return std::min(f(), f());
}

void Row(const char *what, double secs, uint64_t bytes, double reference) {
  // The last figure is reference / secs, so a value above 1 is faster than the run without a data
  // cache.
  printf("  %-36s %7.3f s %8.1f MiB/s   x%.2f\n", what, secs,
         static_cast<double>(bytes) / (1 << 20) / secs, reference / secs);
}

}  // namespace

int main(int argc, char **argv) {
  std::string folder = argc > 1 ? argv[1] : "/var/tmp";
  uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
  uint64_t bytes = mib << 20;
  // The process id keeps two runs in the same folder apart.
  std::string work = folder + "/datacache_bench." + std::to_string(getpid());
  mkdir(work.c_str(), 0700);
  if (!DiskLib_Init()) return 1;
  std::string descriptor, flat;
  MakeDisk(work, bytes, &descriptor, &flat);
  const uint64_t sectors = bytes / kSector;
  printf("datacache_bench: %llu MiB flat disk in %s\n", static_cast<unsigned long long>(mib),
         work.c_str());

  // For seq, count makes one pass over the disk in 32 KiB reads: 8,192 of them at 256 MiB.
  struct Pattern {
    const char *kind;
    const char *title;
    uint64_t n;
    uint64_t count;
  } patterns[] = {
      {"seq", "sequential 32 KiB reads", 64, bytes / (32 * 1024)},
      {"hot", "random 4 KiB reads, 512 KiB hot region", 8, 20000},
      {"random", "random 4 KiB reads, whole disk", 8, 20000},
  };
  for (const Pattern &p : patterns) {
    std::vector<uint64_t> offs = Offsets(p.kind, sectors, p.n, p.count);
    // Bytes moved per run: 8 sectors × 512 × 20,000 = 81,920,000 for both random patterns.
    uint64_t moved = p.n * kSector * p.count;
    double off = Best([&] { return Ours(descriptor, offs, p.n, false); });
    double on = Best([&] { return Ours(descriptor, offs, p.n, true); });
    double direct = Best([&] { return Pread(flat, offs, p.n, true); });
    double buffered = Best([&] { return Pread(flat, offs, p.n, false); });
    printf("%s:\n", p.title);
    Row("disk library, no data cache", off, moved, off);
    Row("disk library, data cache", on, moved, off);
    Row("pread O_DIRECT", direct, moved, off);
    Row("pread (page cache)", buffered, moved, off);
  }
  // The library is shut down before the disk files and the work folder are removed.
  DiskLib_Exit();
  unlink(descriptor.c_str());
  unlink(flat.c_str());
  rmdir(work.c_str());
  return 0;
}
