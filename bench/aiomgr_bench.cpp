// The I/O managers against plain pread/pwrite on the same file: "Simple"
// against buffered pread/pwrite, "Unbuf" against pread/pwrite with O_DIRECT,
// for transfers of 4 KiB to 1 MiB at random sector-aligned offsets. Prints
// the throughput of each and the ratio (manager time / plain time; 1.00 is
// no overhead).
//
//   aiomgr_bench [folder] [file MiB]     (default: $TMPDIR or /tmp, 256)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of a few runs, in seconds.
double Time(const std::function<bool()> &run) {
  // Starts above any real duration so that the first run always replaces it.
  double best = 1e30;
  for (int i = 0; i < 3; i++) {
    auto t0 = Clock::now();
    // A failed transfer ends the whole program, since the time of a partial run would not compare
    // with its peer.
    if (!run()) {
      fprintf(stderr, "a transfer failed\n");
      exit(1);
    }
    // Only the fastest of the three runs is kept, in steady_clock seconds.
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Makes one blocking call per offset and reuses buf for every transfer; a short count or -1 fails
// the run.
bool PlainRun(int fd, bool write, uint8_t *buf, uint32_t size, const std::vector<uint64_t> &offsets) {
  for (uint64_t off : offsets) {
    ssize_t n = write ? pwrite(fd, buf, size, static_cast<off_t>(off))
                      : pread(fd, buf, size, static_cast<off_t>(off));
    if (n != static_cast<ssize_t>(size)) return false;
  }
  return true;
}

bool ManagerRun(AIOMgrHandle *h, bool write, uint8_t *buf, uint32_t size,
                const std::vector<uint64_t> &offsets) {
  // One entry covers the whole transfer and is reused for every offset; the loop stops at the
  // first nonzero result from AIOMgr_Queue.
  IOVEntry e{buf, size};
  for (uint64_t off : offsets) {
    if (AIOMgr_Queue(h, &e, 1, write, off, size, 0, nullptr, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *env = getenv("TMPDIR");
  // The folder is the first argument, else TMPDIR when it is set and non-empty, else /tmp.
  std::string folder = argc > 1 ? argv[1] : (env != nullptr && *env != '\0' ? env : "/tmp");
  uint64_t fileMiB = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
  // MiB to bytes: the default 256 gives 268,435,456.
  uint64_t fileSize = fileMiB << 20;
  std::string path = folder + "/aiomgr_bench.dat";

  // The file, written whole once so that no run meets holes.
  {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      perror(path.c_str());
      return 1;
    }
    std::vector<uint8_t> chunk(1 << 20);
    // Each byte is its index times 31, truncated to eight bits.
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>(i * 31);
    for (uint64_t off = 0; off < fileSize; off += chunk.size()) {
      if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(chunk.size())) {
        perror("pwrite");
        return 1;
      }
    }
    // Flushed before any timing so that the fill's own writeback does not fall into the first
    // measurement.
    fsync(fd);
    close(fd);
  }
  int buffered = open(path.c_str(), O_RDWR);
  // Two descriptors on the same file: the buffered peer for Simple and the O_DIRECT peer for
  // Unbuf.
  int direct = open(path.c_str(), O_RDWR | O_DIRECT);
  if (buffered < 0 || direct < 0) {
    perror("open");
    return 1;
  }
  AIOMgr_Init();
  AIOMgrHandle *simple = nullptr, *unbuf = nullptr;
  uint32_t rw = FILEIO_FLAG_READ | FILEIO_FLAG_WRITE;
  if (AIOMgr_Open(&simple, path.c_str(), rw, FILEIO_ACTION_OPEN, "Simple") != 0 ||
      AIOMgr_Open(&unbuf, path.c_str(), rw, FILEIO_ACTION_OPEN, "Unbuf") != 0) {
    fprintf(stderr, "AIOMgr_Open failed\n");
    return 1;
  }
  // Aligned to 4096 and sized for the largest transfer, because O_DIRECT needs aligned buffers.
  auto *buf = static_cast<uint8_t *>(aligned_alloc(4096, 1 << 20));
  memset(buf, 0x5A, 1 << 20);

  printf("file %s, %" PRIu64 " MiB; MB/s, ratio = manager time / plain time\n", path.c_str(), fileMiB);
  printf("%-6s %-5s | %10s %10s %6s | %10s %10s %6s\n", "size", "op", "pread", "Simple", "ratio",
         "O_DIRECT", "Unbuf", "ratio");
  std::mt19937_64 rng(42);
  // Sizes grow by four: 4 KiB, 16 KiB, 64 KiB, 256 KiB and 1 MiB.
  for (uint32_t size = 4096; size <= (1u << 20); size *= 4) {
    // At least 64 MiB and 500 transfers per run.
    size_t count = std::max<size_t>(500, (64u << 20) / size);
    // count is the larger of 500 and 64 MiB / size: 16,384 transfers at 4 KiB, but 500 at 1 MiB,
    // where 64 would be too few.
    std::vector<uint64_t> offsets(count);
    // Offsets are multiples of size within the file: with 256 MiB and 64 KiB there are 4,096
    // slots.
    for (auto &o : offsets) o = (rng() % (fileSize / size)) * size;
    // Reads run before writes, and all four timings share the same offsets.
    for (bool write : {false, true}) {
      double plain = Time([&] { return PlainRun(buffered, write, buf, size, offsets); });
      double man = Time([&] { return ManagerRun(simple, write, buf, size, offsets); });
      double plainD = Time([&] { return PlainRun(direct, write, buf, size, offsets); });
      double manD = Time([&] { return ManagerRun(unbuf, write, buf, size, offsets); });
      double mb = static_cast<double>(size) * count / 1e6;
      // size >> 10 labels the smaller sizes 4K to 256K; 1 MiB prints as 1M.
      printf("%-6s %-5s | %10.1f %10.1f %6.2f | %10.1f %10.1f %6.2f\n",
             size >= (1u << 20) ? "1M" : (std::to_string(size >> 10) + "K").c_str(),
             write ? "write" : "read", mb / plain, mb / man, man / plain, mb / plainD, mb / manD,
             manD / plainD);
    }
  }
  free(buf);
  AIOMgr_Close(simple);
  AIOMgr_Close(unbuf);
  AIOMgr_Exit();
  close(buffered);
  close(direct);
  unlink(path.c_str());
  return 0;
}
