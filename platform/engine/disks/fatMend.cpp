// Mends what fusefat's writing leaves on a FAT volume, once it is off:
// every entry it creates gets the 8.3 name "~<n>" instead of one made from
// its long name (8.3-only readers, a boot loader among them, find nothing),
// and it stores the month counted from 0, so that a December time that
// went through it reads as month 0 of the next year. Here each such entry
// gets a proper 8.3 alias (its long-name entries' checksum follows), and a
// last-written date of month 0 becomes the December it was.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/engine/disks/disks.h"
#include "os/byteOrder.h"
#include "os/utf16.h"

namespace engine {

namespace {

constexpr size_t kEntry = 32;
constexpr uint8_t kAttrLongName = 0x0F, kAttrDirectory = 0x10, kAttrLabel = 0x08, kAttrHidden = 0x02;

class FatVolume {
 public:
  FatVolume(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}

  bool Open(std::string *error) {
    uint8_t b[512];
    if (!Read(0, b, sizeof b)) return Fail(error, "cannot read the boot sector");
    if (b[510] != 0x55 || b[511] != 0xAA) return Fail(error, "no boot sector");
    sectorSize_ = Endian_LoadLE16(b + 11);
    clusterSectors_ = b[13];
    const uint32_t reserved = Endian_LoadLE16(b + 14), fats = b[16], rootEntries = Endian_LoadLE16(b + 17);
    uint32_t total = Endian_LoadLE16(b + 19);
    if (total == 0) total = Endian_LoadLE32(b + 32);
    uint32_t fatSectors = Endian_LoadLE16(b + 22);
    if (fatSectors == 0) fatSectors = Endian_LoadLE32(b + 36);
    if ((sectorSize_ != 512 && sectorSize_ != 1024 && sectorSize_ != 2048 && sectorSize_ != 4096) ||
        clusterSectors_ == 0 || (clusterSectors_ & (clusterSectors_ - 1)) != 0 || reserved == 0 || fats == 0 ||
        fatSectors == 0)
      return Fail(error, "not a FAT boot sector");
    const uint32_t rootSectors = (rootEntries * 32 + sectorSize_ - 1) / sectorSize_;
    fatStart_ = reserved;
    rootStart_ = reserved + fats * fatSectors;
    rootSectors_ = rootSectors;
    dataStart_ = rootStart_ + rootSectors;
    if (total <= dataStart_) return Fail(error, "the FAT volume has no data area");
    clusters_ = (total - dataStart_) / clusterSectors_;
    bits_ = clusters_ < 4085 ? 12 : clusters_ < 65525 ? 16 : 32;
    rootCluster_ = bits_ == 32 ? Endian_LoadLE32(b + 44) : 0;
    // The FAT must hold an entry for every cluster, and lie on the volume.
    const uint64_t fatBytes = static_cast<uint64_t>(fatSectors) * sectorSize_;
    const uint64_t needed = bits_ == 12 ? (clusters_ + 2ull) * 3 / 2 + 2 : (clusters_ + 2ull) * (bits_ / 8);
    if (fatBytes < needed || static_cast<uint64_t>(dataStart_) * sectorSize_ > length_)
      return Fail(error, "the FAT does not fit its volume");
    fatBytes_.resize(static_cast<size_t>(fatBytes));
    if (!Read(static_cast<uint64_t>(fatStart_) * sectorSize_, fatBytes_.data(), fatBytes_.size()))
      return Fail(error, "cannot read the FAT");
    return true;
  }

  // The root folder, then every folder below it. The files named in hide
  // (paths from the root, '/' between names, any letter case) get the
  // hidden attribute, which fusefat cannot set.
  bool Mend(std::string *error, const std::vector<std::string> &hide) {
    hide_.clear();
    for (const std::string &h : hide) hide_.insert(FatLower(h));
    return MendFolder(bits_ == 32 ? rootCluster_ : 0, 0, "", error);
  }

  // The bytes of the data clusters the FAT holds as taken (the figure
  // statvfs gives on a kernel mount: used = total - free clusters).
  uint64_t UsedBytes() const {
    uint64_t taken = 0;
    for (uint32_t c = 2; c < clusters_ + 2; ++c) taken += Next(c) != 0;
    return taken * clusterSectors_ * sectorSize_;
  }

 private:
  bool Fail(std::string *error, const char *what) {
    *error = what;
    return false;
  }
  bool Read(uint64_t at, void *buf, size_t n) {
    if (at + n > length_) return false;
    return pread(fd_, buf, n, static_cast<off_t>(offset_ + at)) == static_cast<ssize_t>(n);
  }
  bool Write(uint64_t at, const void *buf, size_t n) {
    if (at + n > length_) return false;
    return pwrite(fd_, buf, n, static_cast<off_t>(offset_ + at)) == static_cast<ssize_t>(n);
  }
  uint32_t Next(uint32_t cluster) const {
    if (bits_ == 32) return Endian_LoadLE32(&fatBytes_[cluster * 4ull]) & 0x0FFFFFFF;
    if (bits_ == 16) return Endian_LoadLE16(&fatBytes_[cluster * 2ull]);
    const uint32_t v = Endian_LoadLE16(&fatBytes_[cluster + cluster / 2ull]);
    return cluster & 1 ? v >> 4 : v & 0xFFF;
  }
  bool IsData(uint32_t cluster) const { return cluster >= 2 && cluster < clusters_ + 2; }

  // The byte ranges of a folder: the fixed root of FAT12/16, else its chain.
  bool FolderRanges(uint32_t cluster, std::vector<std::pair<uint64_t, size_t>> *ranges) {
    if (cluster == 0) {
      ranges->push_back({static_cast<uint64_t>(rootStart_) * sectorSize_, static_cast<size_t>(rootSectors_) * sectorSize_});
      return true;
    }
    const size_t bytes = static_cast<size_t>(clusterSectors_) * sectorSize_;
    for (uint32_t c = cluster, n = 0; IsData(c); c = Next(c)) {
      if (++n > clusters_) return false;  // a loop in the chain
      ranges->push_back({(dataStart_ + static_cast<uint64_t>(c - 2) * clusterSectors_) * sectorSize_, bytes});
    }
    return !ranges->empty();
  }

  static std::string FatLower(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
  }
  // A long name as UTF-8 (a bad unit as U+FFFD).
  static std::string FatUtf8(const std::u16string &name) {
    std::string bytes, out;
    for (char16_t c : name) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
    plat::Utf16_LeToUtf8(bytes, plat::Utf16BadInput::kReplace, &out);
    return out;
  }
  // An entry's 8.3 name as a listing shows it ("NAME.EXT").
  static std::string FatShortName(const uint8_t *e) {
    std::string base(reinterpret_cast<const char *>(e), 8), ext(reinterpret_cast<const char *>(e + 8), 3);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    if (!base.empty() && base[0] == 0x05) base[0] = static_cast<char>(0xE5);
    return ext.empty() ? base : base + "." + ext;
  }

  bool MendFolder(uint32_t cluster, int depth, const std::string &folder, std::string *error) {
    if (depth > 64) return Fail(error, "folders nest too deep");
    std::vector<std::pair<uint64_t, size_t>> ranges;
    if (!FolderRanges(cluster, &ranges)) return Fail(error, "a folder's cluster chain is broken");
    std::vector<uint8_t> d;
    for (const auto &[at, n] : ranges) {
      const size_t was = d.size();
      d.resize(was + n);
      if (!Read(at, d.data() + was, n)) return Fail(error, "cannot read a folder");
    }
    std::vector<uint8_t> before = d;
    std::set<std::string> taken;
    for (size_t i = 0; i + kEntry <= d.size() && d[i] != 0; i += kEntry) {
      if (d[i] != 0xE5 && d[i + 11] != kAttrLongName) taken.insert(std::string(reinterpret_cast<char *>(&d[i]), 11));
    }
    std::vector<std::pair<uint32_t, std::string>> folders;
    std::u16string longName;
    std::vector<size_t> longEntries;
    for (size_t i = 0; i + kEntry <= d.size() && d[i] != 0; i += kEntry) {
      uint8_t *e = &d[i];
      if (e[0] == 0xE5) {
        longName.clear();
        longEntries.clear();
        continue;
      }
      if (e[11] == kAttrLongName) {
        if (e[0] & 0x40) {
          longName.clear();
          longEntries.clear();
        }
        std::u16string part;
        for (int off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
          const char16_t ch = static_cast<char16_t>(Endian_LoadLE16(e + off));
          if (ch == 0 || ch == 0xFFFF) break;
          part += ch;
        }
        longName = part + longName;  // the parts come last first
        longEntries.push_back(i);
        continue;
      }
      if (!(e[11] & kAttrLabel)) {
        if (IsItsOwnShortName(e) && !longName.empty()) {
          const std::string alias = Alias(longName, taken);
          if (!alias.empty()) {
            taken.erase(std::string(reinterpret_cast<char *>(e), 11));
            memcpy(e, alias.data(), 11);
            taken.insert(alias);
            const uint8_t sum = Checksum(e);
            for (size_t at : longEntries) d[at + 13] = sum;
          }
        }
        // The last-written date: month 0 is the December before.
        const uint32_t date = Endian_LoadLE16(e + 24);
        if (date != 0 && ((date >> 5) & 0xF) == 0 && (date >> 9) > 0) {
          const uint32_t mended = ((date >> 9) - 1) << 9 | 12 << 5 | (date & 0x1F);
          Endian_StoreLE16(e + 24, static_cast<uint16_t>(mended));
        }
        const bool dot = e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '));
        const std::string name = longName.empty() ? FatShortName(e) : FatUtf8(longName);
        const std::string path = folder.empty() ? name : folder + "/" + name;
        if ((e[11] & kAttrDirectory) && !dot) {
          const uint32_t first = Endian_LoadLE16(e + 26) | (bits_ == 32 ? uint32_t{Endian_LoadLE16(e + 20)} << 16 : 0);
          if (IsData(first)) folders.emplace_back(first, path);
        } else if (!dot && !hide_.empty() &&
                   (hide_.count(FatLower(path)) != 0 ||
                    hide_.count(FatLower(folder.empty() ? FatShortName(e) : folder + "/" + FatShortName(e))) != 0)) {
          e[11] |= kAttrHidden;
        }
      }
      longName.clear();
      longEntries.clear();
    }
    if (d != before) {
      size_t done = 0;
      for (const auto &[at, n] : ranges) {
        if (!Write(at, d.data() + done, n)) return Fail(error, "cannot write a folder");
        done += n;
      }
    }
    for (const auto &[f, path] : folders) {
      if (!MendFolder(f, depth + 1, path, error)) return false;
    }
    return true;
  }

  // fusefat's own short names: '~' and digits, no extension.
  static bool IsItsOwnShortName(const uint8_t *e) {
    if (e[0] != '~' || !isdigit(e[1])) return false;
    size_t i = 2;
    while (i < 8 && isdigit(e[i])) ++i;
    for (; i < 11; ++i)
      if (e[i] != ' ') return false;
    return true;
  }

  static uint8_t Checksum(const uint8_t *name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
  }

 public:
  // The 8.3 alias of a long name as an 11-byte field, unique among taken:
  // the name itself when it is a valid 8.3 name but for case, else the
  // first letters with "~n"; "" when none is free.
  static std::string Alias(const std::u16string &longName, const std::set<std::string> &taken) {
    static const std::string kAllowed = "$%'-_@~`!(){}^#&";
    std::u16string name = longName;
    while (!name.empty() && (name.front() == u'.' || name.front() == u' ')) name.erase(name.begin());
    const size_t dot = name.rfind(u'.');
    std::string base, ext;
    bool lossy = name.size() != longName.size();
    auto convert = [&](char16_t ch, std::string *to) {
      if (ch == u' ' || ch == u'.') {
        lossy = true;
        return;
      }
      char c = ch < 0x80 ? static_cast<char>(toupper(static_cast<int>(ch))) : '_';
      if (ch >= 0x80 || (!isalnum(static_cast<unsigned char>(c)) && kAllowed.find(c) == std::string::npos)) {
        c = '_';
        lossy = true;
      }
      *to += c;
    };
    for (size_t i = 0; i < name.size() && i != dot; ++i) convert(name[i], &base);
    if (dot != std::u16string::npos)
      for (size_t i = dot + 1; i < name.size(); ++i) convert(name[i], &ext);
    if (base.empty()) base = "_";
    if (base.size() > 8 || ext.size() > 3) lossy = true;
    if (ext.size() > 3) ext.resize(3);
    auto field = [](const std::string &b, const std::string &x) {
      std::string f = b;
      f.resize(8, ' ');
      std::string e = x;
      e.resize(3, ' ');
      return f + e;
    };
    if (!lossy) {
      const std::string f = field(base, ext);
      if (!taken.count(f)) return f;
    }
    for (int n = 1; n < 1000000; ++n) {
      const std::string tail = "~" + std::to_string(n);
      const std::string f = field(base.substr(0, std::min<size_t>(base.size(), 8 - tail.size())) + tail, ext);
      if (!taken.count(f)) return f;
    }
    return "";
  }

 private:
  int fd_;
  uint64_t offset_, length_;
  uint32_t sectorSize_ = 0, clusterSectors_ = 0, fatStart_ = 0, rootStart_ = 0, rootSectors_ = 0, dataStart_ = 0;
  uint32_t clusters_ = 0, rootCluster_ = 0;
  int bits_ = 32;
  std::vector<uint8_t> fatBytes_;
  std::set<std::string> hide_;  // lower-case paths from the root
};

}  // namespace

std::string Disks_FatAlias(const std::u16string &longName, const std::set<std::string> &taken) {
  return FatVolume::Alias(longName, taken);
}

namespace {

// The file holding the volume, opened, with length 0 made its size past
// offset; -1 with error set when it cannot be opened.
int FatOpenSource(const std::string &path, int flags, uint64_t offset, uint64_t *length, std::string *error) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return -1;
  }
  if (*length == 0) {
    const off_t end = lseek(fd, 0, SEEK_END);
    *length = end > static_cast<off_t>(offset) ? static_cast<uint64_t>(end) - offset : 0;
  }
  return fd;
}

}  // namespace

bool Disks_FatUsedBytes(const std::string &path, uint64_t offset, uint64_t length, uint64_t *used,
                        std::string *error) {
  const int fd = FatOpenSource(path, O_RDONLY, offset, &length, error);
  if (fd < 0) return false;
  FatVolume volume(fd, offset, length);
  const bool ok = volume.Open(error);
  if (ok) *used = volume.UsedBytes();
  close(fd);
  return ok;
}

bool Disks_MendFusefatWrites(const std::string &path, uint64_t offset, uint64_t length, std::string *error,
                             const std::vector<std::string> &hide) {
  const int fd = FatOpenSource(path, O_RDWR, offset, &length, error);
  if (fd < 0) return false;
  FatVolume volume(fd, offset, length);
  bool ok = volume.Open(error) && volume.Mend(error, hide);
  if (fsync(fd) != 0 && ok) {
    *error = path + ": " + strerror(errno);
    ok = false;
  }
  close(fd);
  return ok;
}

}  // namespace engine
