// Layout checks before a target layout is written, and the conversion of
// dynamic-disk partitions into plain ones.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "apps/kivapp/kivUtils/kivUtils.h"

namespace kiv {

bool WaitForChecker(engine::IKse2Locator &locator, engine::IKseProcess2 &process,
                    const std::string &commandLine, WaitWindow *wait);

namespace {

constexpr int kDynamicPartitionId = 0x42;

// A temporary file of our own in the private scratch folder; "" on failure.
std::string MakeTempFile(const std::string &stem) {
  std::string path = ScratchFolder() + "/" + stem + "-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  close(fd);
  return path;
}

}  // namespace

bool SizeIsSufficient(int64_t size, int64_t required, int64_t base) {
  return size >= required || size >= base + kSizeSlackSectors;
}

int ValidateLayout(const VolumeArray &volumes, engine::KseLayout &layout) {
  int code = 1;
  try {
    for (const auto &volume : volumes) {
      if (!volume || volume->Index() == 0 || !IsFatOrNtfsVolume(*volume)) continue;
      engine::KsePartition &entry = layout.Item(volume->Index());
      if (!entry.Copy()) continue;
      if (!SizeIsSufficient(static_cast<int64_t>(entry.SectLen()), volume->TotalKB() * 2,
                            volume->UsedKB() * 2)) {
        return 2;
      }
      if (volume->SizeMB() >= kFat32LimitMB && volume->FileSystem() == "FAT32") return 4;
      if (entry.SectStart() != entry.OrigStart()) code = 3;
    }
    return code;
  } catch (const std::exception &e) {
    MsgBox("Error in ValidateLayout: " + ErrorDescription(e), kMbCritical);
    // Never pass a layout that could not be checked.
    return 0;
  }
}

void CheckDynamicVolumes(engine::IKse2Locator &locator, const std::string &windowsFolder,
                         engine::IKseDisk2 &disk, engine::IKseVolumeList &volumes, WaitWindow *wait) {
  engine::KseLayout layout = disk.Layout();
  long count = volumes.Count();
  for (long i = 1; i <= count; ++i) {
    auto volume = volumes.Item(i);
    if (!volume) continue;
    const engine::KsePartition &entry = layout.Item(volume->Index());
    if (entry.Id() != kDynamicPartitionId) continue;
    bool ok = RunChkdsk(locator, windowsFolder, *volume, wait);
    // A volume larger than its partition spans other partitions too.
    if (ok && static_cast<int64_t>(entry.SectLen() / 2) < volume->TotalKB()) ok = false;
    if (!ok) volume->SetFileSystem("(Unknown)");
  }
}

bool RunChkdsk(engine::IKse2Locator &locator, const std::string &windowsFolder,
               engine::IKseVolume2 &volume, WaitWindow *wait) {
  volume.AddMountPoint("");
  std::string outFile, errFile;
  // The drive letter and the temporary files go on every path; an engine
  // error still reaches the caller.
  struct Cleanup {
    engine::IKseVolume2 &volume;
    std::string &outFile, &errFile;
    ~Cleanup() {
      try {
        volume.RemoveMountPoint(volume.MountPoint(), true);
      } catch (const std::exception &) {
        // Nothing may escape a destructor; the caller's own error, if
        // any, is the one that counts.
      }
      if (!outFile.empty()) unlink(outFile.c_str());
      if (!errFile.empty()) unlink(errFile.c_str());
    }
  } cleanup{volume, outFile, errFile};

  if (!IsFatOrNtfsVolume(volume)) return false;
  outFile = MakeTempFile("chkdsk-out");
  errFile = MakeTempFile("chkdsk-err");
  if (outFile.empty() || errFile.empty()) {
    throw engine::EngineError(engine::kEngineErrFailed, "kivapp",
                              "Cannot create a temporary file in " + ScratchFolder());
  }
  std::string commandLine = "chkdsk " + volume.MountPoint().substr(0, 2);
  std::string program = windowsFolder + "/system32/chkdsk.exe";
  auto process = locator.StartProcessEx(program, commandLine, "", "", outFile, errFile, 0);
  if (!WaitForChecker(locator, *process, commandLine, wait)) return false;
  return process->ExitCode() < 3;
}

void ConvertDynamicPartitions(const VolumeArray &volumes, engine::KseLayout &layout) {
  for (const auto &volume : volumes) {
    if (!volume) continue;
    engine::KsePartition &entry = layout.Item(volume->Index());
    if (entry.Id() != kDynamicPartitionId) continue;
    std::string fs = volume->FileSystem();
    if (fs == "FAT16") {
      entry.SetId(0x06);
      entry.SetCopy(true);
    } else if (fs == "FAT32") {
      entry.SetId(0x0B);
      entry.SetCopy(true);
    } else if (fs == "NTFS") {
      entry.SetId(0x07);
      entry.SetCopy(true);
    } else {
      entry.SetId(0x06);
      entry.SetCopy(false);
    }
  }
}

}  // namespace kiv
