// rvxdemo: a monolithic flat disk made by qemu-img is opened through the
// disk library, written with a scatter-gather request that crosses a
// 1 MiB boundary, read back and compared; qemu-io then reads the same bytes
// and qemu-img reports the content ID that the write renewed.
//
//   rvxdemo [folder]     (default: a new temporary folder, removed after)

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/log/log.h"
#include "os/spawn.h"

namespace {

int32_t DemoLog(int32_t, uint32_t, int32_t, const char *, const char *text) {
  fprintf(stdout, "  | %s", text);
  size_t n = strlen(text);
  if (n == 0 || text[n - 1] != '\n') fputc('\n', stdout);
  return 0;
}

// Runs a program with its arguments; true when it ends with status 0.
bool DemoRun(const std::vector<std::string> &args) {
  std::string line;
  for (const std::string &a : args) line += (line.empty() ? "" : " ") + a;
  printf("$ %s\n", line.c_str());
  fflush(stdout);
  plat::ProgramRun run;
  if (plat::RunProgram(args, plat::SpawnOptions{}, &run) != 0) {
    printf("  (%s could not be started)\n", args.empty() ? "" : args[0].c_str());
    return false;
  }
  return plat::ExitCodeOf(run.status) == 0;
}

// The CID= line of a descriptor file.
std::string DemoCID(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return "?";
  char line[256];
  std::string cid = "?";
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "CID=", 4) == 0) {
      cid = std::string(line + 4, strcspn(line + 4, "\r\n"));
      break;
    }
  }
  fclose(f);
  return cid;
}

int DemoFail(const char *what, DiskLibError err) {
  printf("FAILED: %s: %s\n", what, DiskLib_Err2Text(err));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string folder;
  bool temporary = argc < 2;
  if (temporary) {
    char pattern[] = "/tmp/rvxdemo.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      perror("mkdtemp");
      return 1;
    }
    folder = pattern;
  } else {
    folder = argv[1];
  }
  const std::string disk = folder + "/demo.vmdk";
  constexpr uint64_t kSectors = 32768;  // 16 MiB

  printf("== A monolithic flat disk made by qemu-img\n");
  if (!DemoRun({"qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=monolithicFlat", disk,
                "16M"})) {
    printf("FAILED: qemu-img is needed for this demonstration\n");
    return 1;
  }

  const std::string cidBefore = DemoCID(disk);
  printf("\n== Opened, written and read back through the disk library\n");
  Log_SetCallback(&DemoLog, 3, kLogMaskAll);
  if (!DiskLib_Init()) return DemoFail("DiskLib_Init", DISKLIB_NOINIT);
  DiskLibHandle *handle = nullptr;
  DiskLibError err = DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK, nullptr, &handle);
  if (DiskLib_IsFailure(err)) return DemoFail("DiskLib_Open", err);

  // 64 sectors from sector 2016: across the 1 MiB mark, in 8 pieces.
  const uint64_t start = 2016, count = 64;
  std::string data(count * 512, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('A' + (i / 512) % 26);
  std::vector<IOVEntry> entries;
  for (uint64_t i = 0; i < count; i += 8) entries.push_back({data.data() + i * 512, 8 * 512});
  IOVector write{false, start, count, count * 512, static_cast<uint32_t>(entries.size()),
                 entries.data(), nullptr};
  err = DiskLib_ReadWriteV(handle, &write, nullptr, nullptr);
  if (DiskLib_IsFailure(err)) return DemoFail("DiskLib_ReadWriteV (write)", err);
  printf("wrote %" PRIu64 " sectors at sector %" PRIu64 " in %zu pieces\n", count, start,
         entries.size());

  std::string back(count * 512, '\0');
  IOVEntry one{back.data(), static_cast<uint32_t>(back.size())};
  IOVector read{true, start, count, count * 512, 1, &one, nullptr};
  err = DiskLib_ReadWriteV(handle, &read, nullptr, nullptr);
  if (DiskLib_IsFailure(err)) return DemoFail("DiskLib_ReadWriteV (read)", err);
  bool same = back == data;
  printf("read them back: %s\n", same ? "identical" : "DIFFERENT");

  std::string tail(512, '\x55');
  err = DiskLib_Read(handle, kSectors, 1, tail.data(), nullptr, nullptr);
  printf("a read past the end answers: %s\n", DiskLib_Err2Text(err));
  DiskLib_Close(handle);
  DiskLib_Exit();
  Log_SetCallback(nullptr, 1, 0);
  printf("content ID before the write %s, after it %s\n", cidBefore.c_str(),
         DemoCID(disk).c_str());

  printf("\n== What qemu sees\n");
  // Sector 2016 + 10 holds 'A' + 10 = 'K' (0x4b) in every byte.
  bool qemuSame = DemoRun({"qemu-io", "-f", "vmdk", "-c",
                           "read -q -P 0x4b " + std::to_string((start + 10) * 512) + " 512",
                           disk});
  printf("qemu-io reads the same sector: %s\n", qemuSame ? "yes" : "NO");
  DemoRun({"qemu-img", "info", disk});

  if (temporary) {
    unlink(disk.c_str());
    unlink((folder + "/demo-flat.vmdk").c_str());
    rmdir(folder.c_str());
  }
  return same && qemuSame ? 0 : 1;
}
