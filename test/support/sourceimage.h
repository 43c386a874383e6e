// A source computer as an image file: an MBR disk (sfdisk) whose one
// partition holds an NTFS volume (mkntfs, then files copied in through an
// ntfs-3g mount) or a FAT32 volume (mkfs.fat and mtools) with a small
// Windows-like tree: boot.ini, the SYSTEM and SOFTWARE hives (written from
// nothing and filled through hivex), hal.dll, ntoskrnl.exe, kernel32.dll
// and drivers\scsiport.sys (and intelide.sys from Windows 2000 on) as PE
// files with version resources, INF\layout.inf, and from Windows 2000 on
// the driver cache's cabinets. Variants: the guest's version, a dynamic
// disk (type 0x42), no active partition, FAT32, a 1.5 TiB sparse disk, and
// an extended partition holding a logical FAT32 data volume.
//
// Mounting NTFS needs root and FUSE. Without them Build fails with a notice
// saying so; a test then fails (never skips silently).
#pragma once

#include <cstdint>
#include <string>

namespace rvxtest {

enum class SourceGuest { kXpSp2Mp, k2000Sp4, kNt4Sp6 };

struct SourceImageOptions {
  SourceGuest guest = SourceGuest::kXpSp2Mp;
  bool fat32 = false;
  bool dynamic = false;   // partition type 0x42 (a dynamic disk)
  bool noActive = false;  // no partition marked active
  uint64_t diskBytes = 96ull << 20;  // 1.5 TiB for the large variant (sparse)
  std::string label = "SRCVOL";
  uint32_t signature = 0x5EC0DE01;
  // NTFS only: what a copy must carry over besides file contents, and
  // what it must leave out: pagefile.sys, a named stream, a hidden file, a
  // short name set apart from the long one, deep and non-ASCII names, a
  // marked boot-code area (kRichBootMark at kRichBootMarkOffset), and an
  // earlier SCSI driver of ours (kEarlierScsiDriverVersion).
  bool richTree = false;
  // An extended partition behind the first one, holding one logical FAT32
  // volume labelled kLogicalFatLabel: folders, files, a hidden file and a
  // long mixed-case name (ASCII: fusefat, which writes FAT targets here,
  // creates no other names). Laid out as the wizard lays out a target of 255
  // heads and 63 sectors a track (a cylinder boundary after the first
  // partition, the logical one a track later, the end on the disk's last
  // whole cylinder), so that a clone keeps its starts. Needs a disk of
  // about 110 MB or more.
  bool logicalFat32 = false;
  // NTFS only: this many small files (2 KiB each, their data outside the
  // MFT, each its own bytes) in folders of 250 under "many/", so that a
  // copy reads the disk file by file for a while.
  size_t smallFiles = 0;
};

inline constexpr const char *kLogicalFatLabel = "FATDATA";

// Below the system folder of a Windows 2000 or later guest: the driver
// cache's cabinets (driver.cab, and sp<n>.cab of its service pack), gcab
// cabinets of small PE drivers.
inline constexpr const char *kDriverCacheFolder = "driver cache/i386";
// The rich tree's guest carries system32/drivers/rvscsi.sys of this
// version, an earlier product's SCSI driver.
inline constexpr const char *kEarlierScsiDriverVersion = "1.0.0.0";

inline constexpr const char *kRichBootMark = "RVX-BOOT-CODE-MARK";
inline constexpr unsigned kRichBootMarkOffset = 0x1A0;

// Facts of the guest a variant holds, for tests to compare with.
struct SourceImageFacts {
  std::string systemFolder;  // "WINDOWS" or "WINNT"
  std::string currentVersion;  // "5.1"
  std::string csdVersion;      // "Service Pack 2"
  std::string currentType;     // "Multiprocessor Free"
  std::string halName;         // OriginalFilename of hal.dll
  std::string kernelVersion;   // kernel32.dll's file version
  uint64_t partitionStart = 63;  // sectors
  uint64_t partitionSectors = 0;
  // The extended partition and its logical volume (logicalFat32); 0 when
  // there is none.
  uint64_t extendedStart = 0, extendedSectors = 0;
  uint64_t logicalStart = 0, logicalSectors = 0;
};

SourceImageFacts SourceImageFactsOf(const SourceImageOptions &options);

// Builds the image at path; false with *error (the notice when root or
// FUSE is missing).
bool BuildSourceImage(const std::string &path, const SourceImageOptions &options, std::string *error);

// Whether this machine can mount NTFS images (root and /dev/fuse); *why
// says what is missing.
bool CanMountNtfs(std::string *why);

}  // namespace rvxtest
