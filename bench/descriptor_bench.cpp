// Opening a disk whose descriptor carries many distinct ddb keys (as a
// hostile or careless writer could make it): a monolithic flat disk of one
// small extent and N keys, opened read-only and writable (the writable open
// writes the descriptor back at close), at N = 25,000 to 200,000. Reading
// is linear in the keys when the time per key stays flat as N doubles.
// Each figure is the better of three runs.
// Run by hand:  descriptor_bench [work folder] [most keys]
//               (default /var/tmp, 200000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/disklib/diskLib.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WriteFile(const std::string &path, const std::string &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    perror(path.c_str());
    _exit(1);
  }
  close(fd);
}

// A descriptor of keys distinct ddb keys over a 1 MiB flat extent.
void MakeDisk(const std::string &folder, int keys) {
  WriteFile(folder + "/d-flat.vmdk", std::string(1 << 20, '\0'));
  std::string text =
      "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
      "createType=\"monolithicFlat\"\n\nRW 2048 FLAT \"d-flat.vmdk\" 0\n\n"
      "ddb.adapterType = \"ide\"\n";
  for (int i = 0; i < keys; i++) {
    text += "ddb.key" + std::to_string(i) + " = \"value" + std::to_string(i) + "\"\n";
  }
  WriteFile(folder + "/d.vmdk", text);
}

double TimedOpen(const std::string &path, DiskLibOpenFlags flags) {
  double best = 1e30;
  for (int run = 0; run < 3; run++) {
    double start = Now();
    DiskLibHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &h);
    if (DiskLib_IsFailure(err)) {
      fprintf(stderr, "open: %s\n", DiskLib_Err2Text(err));
      _exit(1);
    }
    DiskLib_Close(h);
    best = std::min(best, Now() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  std::string folder = argc > 1 ? argv[1] : "/var/tmp";
  int most = argc > 2 ? atoi(argv[2]) : 200000;
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
  std::string work = folder + "/descriptor_bench." + std::to_string(getpid());
  mkdir(work.c_str(), 0700);
  if (!DiskLib_Init()) return 1;
  printf("descriptor_bench: open of a disk with N distinct ddb keys, in %s\n", work.c_str());
  printf("  %8s  %12s %14s  %12s %14s\n", "keys", "read-only s", "us per key", "writable s",
         "us per key");
  for (int keys = 25000; keys <= most; keys *= 2) {
    MakeDisk(work, keys);
    std::string path = work + "/d.vmdk";
    double ro = TimedOpen(path, DISKLIB_OPEN_READ_ONLY);
    double rw = TimedOpen(path, 0);
    printf("  %8d  %12.3f %14.2f  %12.3f %14.2f\n", keys, ro, ro * 1e6 / keys, rw,
           rw * 1e6 / keys);
  }
  DiskLib_Exit();
  unlink((work + "/d.vmdk").c_str());
  unlink((work + "/d-flat.vmdk").c_str());
  rmdir(work.c_str());
  return 0;
}
