// Any first sector as a volume's boot sector: the parser names one of the
// file systems it knows or "RAW", and the sizes it gives are those the
// sector can describe.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/engine/disks/disks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The parser is given whole sectors; a short input is a sector with a tail of zeros.
  std::vector<uint8_t> sector(std::max<size_t>(size, 512), 0);
  if (size != 0) std::memcpy(sector.data(), data, size);
  engine::DisksBootInfo info = engine::Disks_ParseBootSector(sector.data(), size);
  const std::string &fs = info.fileSystem;
  if (fs != "NTFS" && fs != "FAT32" && fs != "FAT16" && fs != "FAT" && fs != "RAW") abort();
  if (fs == "RAW" && (info.clusterSize != 0 || info.totalSectors != 0)) abort();
  if (fs != "RAW" && info.clusterSize <= 0) abort();
  if (info.label.size() > 11) abort();
  return 0;
}
