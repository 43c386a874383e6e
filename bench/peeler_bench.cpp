// peeler's scan speed and peak memory against cabextract listing the same
// file: a 1 GiB input of random bytes with a gcab-made cabinet at its end.
// Run by hand:  peeler_bench [work folder]   (default $TMPDIR or /tmp)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The total input size; the cabinet fills its last bytes.
constexpr uint64_t kInputSize = uint64_t{1} << 30;

// The exit code, or -1 if the child did not exit normally; wall seconds; and ru_maxrss, which
// Linux reports in KiB.
struct Sample {
  int code;
  double seconds;
  long peakKiB;
};

Sample Measure(const std::vector<std::string> &args) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // The child discards its output so that printing does not count against the tool; execvp
  // searches PATH, and 127 reports a failed exec.
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  // wait4 returns the resource use of this one child, so the peak is the tool's and not this
  // process's.
  wait4(pid, &status, 0, &ru);
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, secs, ru.ru_maxrss};
}

// Keeps the whole sample of the fastest run, so its memory and exit code come from that same run.
Sample Best(const std::vector<std::string> &args, int runs) {
  Sample best = Measure(args);
  for (int i = 1; i < runs; ++i) {
    Sample s = Measure(args);
    if (s.seconds < best.seconds) best = s;
  }
  return best;
}

// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  dir += "/peeler_bench";
  mkdir(dir.c_str(), 0755);
  std::string peeler = PEELER_EXE;

  // The cabinet: a few files, gcab-compressed.
  std::string cmd = "cd '" + dir + "' && head -c 3000000 /dev/urandom > payload.bin && " +
                    "echo bench > note.txt && gcab -c -z bench.cab payload.bin note.txt";
  // The cabinet holds 3,000,000 random bytes and a short note, compressed by gcab -z.
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "gcab failed\n");
    return 1;
  }
  std::string cab = ReadAll(dir + "/bench.cab");
  std::string input = dir + "/input.exe";
  int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 88172645463325252ull;
  // The filler is 1 GiB less the cabinet, so the cabinet ends exactly at kInputSize.
  uint64_t body = kInputSize - cab.size();
  for (uint64_t done = 0; done < body;) {
    for (auto &w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // Each block is 1 MiB; the last one is cut to what remains.
    size_t n = block.size() * sizeof block[0];
    if (n > body - done) n = static_cast<size_t>(body - done);
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      fprintf(stderr, "writing the input failed\n");
      return 1;
    }
    done += n;
  }
  if (write(fd, cab.data(), cab.size()) != static_cast<ssize_t>(cab.size())) return 1;
  close(fd);

  const double mb = static_cast<double>(kInputSize) / 1e6;
  // peeler is given the input and a path for the cabinet it writes out, which is compared with the
  // original below.
  Sample p = Best({peeler, input, dir + "/out.cab"}, 3);
  Sample c = Best({"cabextract", "-l", input}, 3);
  printf("input: %.0f MB, cabinet of %zu bytes at the end (page cache warm, best of 3)\n", mb,
         cab.size());
  printf("%-16s %8s %10s %12s %6s\n", "tool", "seconds", "MB/s", "peak KiB", "exit");
  printf("%-16s %8.3f %10.1f %12ld %6d\n", "peeler", p.seconds, mb / p.seconds, p.peakKiB,
         p.code);
  printf("%-16s %8.3f %10.1f %12ld %6d\n", "cabextract -l", c.seconds, mb / c.seconds,
         c.peakKiB, c.code);
  // cabextract time over peeler time: above 1 means peeler finished sooner.
  printf("speed ratio peeler/cabextract: %.2f\n", c.seconds / p.seconds);
  std::string check = "cmp -s '" + dir + "/bench.cab' '" + dir + "/out.cab'";
  // cmp -s exits with 0 only for identical files.
  printf("peeler output identical to the cabinet: %s\n", system(check.c_str()) == 0 ? "yes" : "NO");
  // Only the 1 GiB input is removed; the cabinet and its source files stay in dir.
  unlink(input.c_str());
  return 0;
}
