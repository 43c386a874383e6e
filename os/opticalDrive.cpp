/*
 * Drives the host's optical drives through one open file descriptor per drive, plus the sysfs
 * lookups that list and resolve them. OpticalDrive_Open opens the device node without blocking and
 * wraps the descriptor in HostOpticalDrive. Each of that object's methods maps onto one Linux
 * CD-ROM ioctl, pread or SG_IO, and turns a failure into an errno value. OpticalDrive_List scans
 * /sys/block for sr nodes of SCSI type 5 and gives them letters from D:, and OpticalDrive_Resolve
 * works through that list. Open and List both check the test seam first, under one mutex, so a
 * scripted drive set replaces the host's while it is installed.
 */
#include "os/opticalDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

namespace plat {
namespace {

// Guards both seam pointers, and stays held while the test opener runs.
std::mutex gSeamMutex;
// Holds the caller's vector by pointer, not a copy, so the caller keeps it alive until the seam is
// cleared; OpticalDrive_List copies it on each call.
const std::vector<std::pair<std::string, std::string>> *gTestDrives = nullptr;
OpticalOpenFn gTestOpen = nullptr;

// Falls back to EIO when errno is 0, so a failure is never returned as 0, which callers read as
// success.
int Errno() { return errno != 0 ? errno : EIO; }

class HostOpticalDrive final : public OpticalDrive {
 public:
  // Takes ownership of fd; the destructor closes it.
  HostOpticalDrive(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Drops the exclusive second descriptor from LockVolume, if one is held, before closing the main
  // one.
  ~HostOpticalDrive() override {
    UnlockVolume();
    close(fd_);
  }

  // The change check is skipped when the status ioctl fails. The generation starts at 0 for each
  // opened drive object and counts only the changes this object notices.
  int CheckMedium(uint32_t *generation) override {
    int st = ioctl(fd_, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    if (st < 0) return Errno();
    // The counter moves only when the ioctl returns exactly 1; an error return leaves it
    // unchanged.
    if (ioctl(fd_, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 1) ++generation_;
    *generation = generation_;
    // Any status other than CDS_DISC_OK (no disc, tray open, not ready) gives ENOMEDIUM, but
    // *generation is still written.
    return st == CDS_DISC_OK ? 0 : ENOMEDIUM;
  }
  int ReadToc(OpticalToc *toc) override {
    cdrom_tochdr hdr{};
    if (ioctl(fd_, CDROMREADTOCHDR, &hdr) != 0) return Errno();
    toc->firstTrack = hdr.cdth_trk0;
    toc->lastTrack = hdr.cdth_trk1;
    toc->entries.clear();
    // Runs from the first track to one past the last, and that extra step reads the lead-out. For
    // example, tracks 1 to 3 give entries 1, 2, 3 and then CDROM_LEADOUT, four in all.
    for (int t = hdr.cdth_trk0; t <= hdr.cdth_trk1 + 1 && t <= 100; ++t) {
      cdrom_tocentry e{};
      e.cdte_track = static_cast<uint8_t>(t == hdr.cdth_trk1 + 1 ? CDROM_LEADOUT : t);
      e.cdte_format = CDROM_MSF;
      // One failed entry fails the whole read, and the entries already pushed stay in toc.
      if (ioctl(fd_, CDROMREADTOCENTRY, &e) != 0) return Errno();
      OpticalTocEntry o;
      o.adrControl = static_cast<uint8_t>((e.cdte_adr << 4) | e.cdte_ctrl);
      o.track = e.cdte_track;
      o.m = e.cdte_addr.msf.minute;
      o.s = e.cdte_addr.msf.second;
      o.f = e.cdte_addr.msf.frame;
      toc->entries.push_back(o);
    }
    return 0;
  }
  int ReadQChannel(OpticalQChannel *q) override {
    cdrom_subchnl sc{};
    sc.cdsc_format = CDROM_MSF;
    // MSF format was requested, so abs and rel come back as minute, second, frame triples.
    if (ioctl(fd_, CDROMSUBCHNL, &sc) != 0) return Errno();
    q->audioStatus = sc.cdsc_audiostatus;
    q->adrControl = static_cast<uint8_t>((sc.cdsc_adr << 4) | sc.cdsc_ctrl);
    q->track = sc.cdsc_trk;
    q->index = sc.cdsc_ind;
    q->abs[0] = sc.cdsc_absaddr.msf.minute;
    q->abs[1] = sc.cdsc_absaddr.msf.second;
    q->abs[2] = sc.cdsc_absaddr.msf.frame;
    q->rel[0] = sc.cdsc_reladdr.msf.minute;
    q->rel[1] = sc.cdsc_reladdr.msf.second;
    q->rel[2] = sc.cdsc_reladdr.msf.frame;
    return 0;
  }
  int PlayMsf(const uint8_t start[3], const uint8_t end[3]) override {
    cdrom_msf msf{start[0], start[1], start[2], end[0], end[1], end[2]};
    return ioctl(fd_, CDROMPLAYMSF, &msf) == 0 ? 0 : Errno();
  }
  int PauseResume(bool resume) override {
    return ioctl(fd_, resume ? CDROMRESUME : CDROMPAUSE) == 0 ? 0 : Errno();
  }
  int StopAudio() override { return ioctl(fd_, CDROMSTOP) == 0 ? 0 : Errno(); }
  int Eject() override { return ioctl(fd_, CDROMEJECT) == 0 ? 0 : Errno(); }
  int Load() override { return ioctl(fd_, CDROMCLOSETRAY) == 0 ? 0 : Errno(); }
  int LockDoor(bool lock) override {
    return ioctl(fd_, CDROM_LOCKDOOR, lock ? 1 : 0) == 0 ? 0 : Errno();
  }
  int Capacity(uint64_t *bytes) override {
    return ioctl(fd_, BLKGETSIZE64, bytes) == 0 ? 0 : Errno();
  }
  // Repeats pread until length bytes arrive or the device ends, and retries on EINTR. A short
  // count at the end of the device still returns 0, so callers compare *got with length. An error
  // after some progress returns the errno, with *got holding the bytes already read.
  int Read(uint64_t offset, void *buf, size_t length, size_t *got) override {
    *got = 0;
    auto *p = static_cast<uint8_t *>(buf);
    while (*got < length) {
      ssize_t n = pread(fd_, p + *got, length - *got, static_cast<off_t>(offset + *got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno();
      if (n == 0) break;
      *got += static_cast<size_t>(n);
    }
    return 0;
  }
  int ReadAudio(uint32_t lba, uint8_t *buf2352) override {
    cdrom_read_audio ra{};
    ra.addr.lba = static_cast<int>(lba);
    ra.addr_format = CDROM_LBA;
    ra.nframes = 1;
    ra.buf = buf2352;
    return ioctl(fd_, CDROMREADAUDIO, &ra) == 0 ? 0 : Errno();
  }
  // Prefers the sg driver's reserved buffer size. When that fails or is 0, it reads max_sectors_kb
  // of the block device named by path_'s last component: /dev/sr0 with 1280 there gives 1310720
  // bytes. When neither source answers, it still succeeds with 0.
  int MaxTransfer(uint32_t *bytes) override {
    int v = 0;
    if (ioctl(fd_, SG_GET_RESERVED_SIZE, &v) == 0 && v > 0) {
      *bytes = static_cast<uint32_t>(v);
      return 0;
    }
    // The block layer's limit of the sr node.
    std::string name = path_.substr(path_.rfind('/') + 1);
    std::ifstream f("/sys/block/" + name + "/queue/max_sectors_kb");
    unsigned kb = 0;
    if (f >> kb && kb > 0) {
      *bytes = kb * 1024u;
      return 0;
    }
    *bytes = 0;
    return 0;
  }
  // Returns 0 whenever the ioctl itself succeeded, even if the device reported a check condition,
  // so callers must inspect status and sense.
  int SendCommand(OpticalSgRequest *req) override {
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = req->cdbLen;
    io.cmdp = req->cdb;
    io.dxfer_direction = req->direction == OPTICAL_DATA_IN    ? SG_DXFER_FROM_DEV
                         : req->direction == OPTICAL_DATA_OUT ? SG_DXFER_TO_DEV
                                                              : SG_DXFER_NONE;
    io.dxferp = req->direction == OPTICAL_NO_DATA ? nullptr : req->data;
    io.dxfer_len = req->direction == OPTICAL_NO_DATA ? 0 : req->length;
    io.sbp = req->sense;
    io.mx_sb_len = sizeof req->sense;
    io.timeout = req->timeoutMs;
    if (ioctl(fd_, SG_IO, &io) != 0) return Errno();
    req->status = io.status;
    req->senseLen = io.sb_len_wr;
    // A negative residual from the driver is clamped to 0.
    req->residual = static_cast<uint32_t>(std::max(io.resid, 0));
    return 0;
  }
  // O_EXCL on a block device fails with EBUSY while the device is mounted or held exclusively
  // elsewhere. A second call while the lock is held does nothing.
  int LockVolume() override {
    if (exclusiveFd_ >= 0) return 0;
    int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_EXCL | O_CLOEXEC);
    if (fd < 0) return Errno();
    exclusiveFd_ = fd;
    return 0;
  }
  void UnlockVolume() override {
    if (exclusiveFd_ >= 0) close(exclusiveFd_);
    exclusiveFd_ = -1;
  }

 private:
  int fd_;
  std::string path_;
  int exclusiveFd_ = -1;
  // Medium changes counted by CheckMedium since this object was created.
  uint32_t generation_ = 0;
};

// Reads the SCSI device type from sysfs; a missing or unreadable file gives false.
bool IsOpticalScsiDevice(const std::string &srName) {
  std::ifstream f("/sys/block/" + srName + "/device/type");
  int type = -1;
  return f >> type && type == 5;
}

}  // namespace

std::unique_ptr<OpticalDrive> OpticalDrive_Open(const std::string &path, bool exclusive,
                                                int *error) {
  {
    std::lock_guard<std::mutex> lock(gSeamMutex);
    // The lock is still held during this call, so the test opener must not call
    // SetOpticalDrivesForTest.
    if (gTestOpen != nullptr) return gTestOpen(path, exclusive, error);
  }
  // O_NONBLOCK: a drive without a disc opens all the same.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  int fd = open(path.c_str(), flags);
  if (fd < 0) {
    *error = Errno();
    return nullptr;
  }
  *error = 0;
  return std::make_unique<HostOpticalDrive>(fd, path);
}

std::vector<std::pair<std::string, std::string>> OpticalDrive_List() {
  {
    std::lock_guard<std::mutex> lock(gSeamMutex);
    if (gTestDrives != nullptr) return *gTestDrives;
  }
  std::vector<std::string> names;
  if (DIR *d = opendir("/sys/block")) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // Only names beginning with sr whose device type is 5 are kept; readdir's order is
      // arbitrary, hence the sort below.
      if (n.rfind("sr", 0) == 0 && IsOpticalScsiDevice(n)) names.push_back(n);
    }
    closedir(d);
  }
  // The sort is by string, so sr0, sr1 and sr10 get D:, E:, F:, with sr10 placed before sr2.
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, std::string>> out;
  char letter = 'D';
  for (const std::string &n : names) {
    // Letters run from D: to Z:, so at most 23 drives are listed and any further ones are dropped.
    if (letter > 'Z') break;
    out.emplace_back(std::string(1, letter++) + ":", "/dev/" + n);
  }
  return out;
}

std::string OpticalDrive_Resolve(const std::string &name) {
  const auto drives = OpticalDrive_List();
  // The letter form is a letter and a colon, optionally followed by one slash or backslash; "e:\\"
  // and "E:" both match E:.
  if (name.size() >= 2 && name[1] == ':' &&
      (name.size() == 2 || (name.size() == 3 && (name[2] == '\\' || name[2] == '/')))) {
    char want = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
    for (const auto &d : drives) {
      // Comparing the first character is enough, since every listed name is one letter plus ':'.
      if (d.first[0] == want) return d.second;
    }
    return "";
  }
  for (const auto &d : drives) {
    if (d.second == name) return d.second;
  }
  // A device node of an optical drive that the list does not name (an sg
  // node of the same drive).
  if (name.rfind("/dev/sg", 0) == 0 || name.rfind("/dev/sr", 0) == 0) {
    // Dropping "/dev/" leaves, for example, sg1, which is looked up both as a scsi_generic node
    // and as a block node; either one reporting type 5 accepts the name.
    std::string base = name.substr(5);
    std::ifstream f("/sys/class/scsi_generic/" + base + "/device/type");
    std::ifstream g("/sys/block/" + base + "/device/type");
    int type = -1;
    if ((f >> type && type == 5) || (g >> type && type == 5)) return name;
  }
  return "";
}

void SetOpticalDrivesForTest(const std::vector<std::pair<std::string, std::string>> *drives,
                             OpticalOpenFn open) {
  std::lock_guard<std::mutex> lock(gSeamMutex);
  // Both seams are replaced together; nullptr for either restores the host's behaviour for that
  // part.
  gTestDrives = drives;
  gTestOpen = open;
}

}  // namespace plat
