// Diagnostic dumps of disks, volumes and layouts into a run log.
#include <cstdio>

#include "apps/kivapp/kivUtils/kivUtils.h"

namespace kiv {
namespace {

// Spelled "True" and "False" to match the rest of the log text.
const char *TrueFalse(bool v) { return v ? "True" : "False"; }

std::string Num(int64_t v) { return std::to_string(v); }

}  // namespace

// Upper-case hex without prefix or padding. A negative value prints only its low 32 bits, so -1
// gives "FFFFFFFF", while 4294967296 gives "100000000".
std::string HexText(int64_t value) {
  char text[32];
  if (value < 0) {
    snprintf(text, sizeof text, "%X", static_cast<unsigned>(static_cast<uint32_t>(value)));
  } else {
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  }
  return text;
}

// Writes a header, geometry as cylinders/heads/sectors, partition counts, DevNum and signature,
// then a blank line. An exception from any getter ends the block with an exception line, and the
// lines already written stay in the log.
void LogDiskInfo(const std::string &name, RunLog *log, engine::IKseDisk2 &disk) {
  if (!log) return;
  try {
    log->WriteLine("--Disk information for " + name + "--");
    log->WriteLine("Geometry = " + Num(disk.Cylinders()) + "/" + Num(disk.Heads()) + "/" +
                   Num(disk.SectorsPerTrack()));
    log->WriteLine("RecPartitions = " + Num(disk.RecPartitions()));
    log->WriteLine("WinPartitions = " + Num(disk.WinPartitions()));
    log->WriteLine("LdmPartitions = " + Num(disk.LdmPartitions()));
    log->WriteLine("ActPartition = " + Num(disk.ActPartition()));
    log->WriteLine("DevNum = " + Num(disk.DevNum()));
    log->WriteLine("Signature = 0x" + HexText(disk.Signature()));
    log->WriteLine("");
  } catch (const std::exception &e) {
    log->WriteLine("LogDiskInfo exception: " + ErrorDescription(e));
  }
}

// Lists every slot from kVolumeArrayLowerBound upward, marking null slots as "empty" and dumping
// the rest.
void LogOrderedPartitions(const std::string &name, RunLog *log, const VolumeArray &volumes) {
  if (!log) return;
  try {
    log->WriteLine("--Ordered volume information for " + name + "--");
    // Positions count from 1: the array's slot 0 is no part of it.
    const int64_t upper = volumes.empty() ? 0 : static_cast<int64_t>(volumes.size()) - 1;
    log->WriteLine("Bounds = " + Num(kVolumeArrayLowerBound) + " to " + Num(upper));
    for (size_t i = kVolumeArrayLowerBound; i < volumes.size(); ++i) {
      if (!volumes[i]) {
        log->WriteLine(Num(static_cast<int64_t>(i)) + " : empty");
      } else {
        log->WriteLine(Num(static_cast<int64_t>(i)) + " : " + DumpVolume(volumes[i].get()));
      }
    }
    log->WriteLine("");
  } catch (const std::exception &e) {
    log->WriteLine("LogOrderedPartitions exception: " + ErrorDescription(e));
  }
}

// Unlike the other dumps, this one has no try block, so exceptions from the list reach the caller.
// Items are read from 1 to Count.
void LogUnorderedVolumes(const std::string &name, RunLog *log, engine::IKseVolumeList &volumes) {
  // The cloning run passes no log when its log could not be opened.
  if (!log) return;
  log->WriteLine("--Unordered volume information for " + name + "--");
  long count = volumes.Count();
  log->WriteLine("Number of elements = " + Num(count));
  for (long i = 1; i <= count; ++i) log->WriteLine(DumpVolume(volumes.Item(i).get()));
  log->WriteLine("");
}

// The extended partition line appears only when the layout has one. Empty slots still print their
// sector fields, so each layout entry gives exactly one line.
void LogLayout(const std::string &name, RunLog *log, const engine::KseLayout &layout) {
  if (!log) return;
  try {
    log->WriteLine("--Partition layout information for " + name + "--");
    log->WriteLine("geometry : " + Num(layout.GeoCylinders()) + "/" + Num(layout.GeoHeads()) + "/" +
                   Num(layout.GeoSectors()));
    if (layout.HasExtended()) {
      log->WriteLine("extended partition info : sectStart=" + Num(static_cast<int64_t>(layout.ExtSectStart())) +
                     " sectLen=" + Num(static_cast<int64_t>(layout.ExtSectLen())) + " id=0x" +
                     HexText(layout.ExtId()));
    }
    for (long i = 1; i <= layout.Count(); ++i) {
      const engine::KsePartition &p = layout.Item(i);
      std::string line = Num(i) + " :";
      if (p.IsEmpty()) {
        line += " empty";
      } else {
        line += p.IsLogical() ? " logical" : " primary";
        if (p.IsActive()) line += " (active)";
        line += " pnum=" + Num(p.PartitionNumber()) + " id=0x" + HexText(p.Id()) + " copy=" +
                TrueFalse(p.Copy());
      }
      line += " sectStart=" + Num(static_cast<int64_t>(p.SectStart())) +
              " sectLen=" + Num(static_cast<int64_t>(p.SectLen())) +
              " origStart=" + Num(static_cast<int64_t>(p.OrigStart())) +
              " origLen=" + Num(static_cast<int64_t>(p.OrigLen()));
      log->WriteLine(line);
    }
    log->WriteLine("");
  } catch (const std::exception &e) {
    log->WriteLine("LogLayout exception: " + ErrorDescription(e));
  }
}

// Partition number, position, index, size and file system are always shown. Totals, label, serial
// and cluster size are shown only for FAT or NTFS volumes.
std::string DumpVolume(engine::IKseVolume2 *volume) {
  if (!volume) return "(null volume)";
  std::string line = "pnum=" + Num(volume->PartitionNumber()) + " pos=" + Num(volume->Position()) +
                     " idx=" + Num(volume->Index()) + " mbSz=" + Num(volume->SizeMB()) +
                     " fs=" + volume->FileSystem();
  if (IsFatOrNtfsVolume(*volume)) {
    // Kilobytes are divided by 1024 with truncation, so 1535 KB shows as 1.
    line += " mbTot=" + Num(volume->TotalKB() / 1024) + " mbUsed=" + Num(volume->UsedKB() / 1024) +
            " label=" + volume->Label() + " serial=0x" + HexText(volume->SerialNumber()) +
            " clusterSz=" + Num(volume->ClusterSize());
  }
  return line;
}

}  // namespace kiv
