// The host drive back end: a CD-ROM whose medium is a drive of the host,
// found by its letter or automatically. Media changes come from the
// drive's change count, a failed presence probe is remembered for a short
// time, audio plays on the drive, data sectors are read as 2048-byte blocks
// at byte offsets, and READ TOC and READ SUB-CHANNEL are answered from the
// drive's own table of contents and Q channel.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/rvxscsilib/cdromEmul.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/log/log.h"
#include "lib/config/scsiConfig.h"
#include "lib/rvxscsilib/scsiDevice.h"
#include "lib/user/hostinfo.h"
#include "lib/user/msg.h"
#include "os/byteOrder.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/cdromHost";
// kFile names this source in every HOST_LOG line, and HOST_LOG passes the caller's line number
// along with it.
#define HOST_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// A drive that keeps reporting a new medium is not asked for ever.
constexpr int kMediaChecks = 3;
// The number of LockVolume attempts in one round of HostLockVolume before the user is asked what
// to do.
constexpr int kLockTries = 5;
// The minimum gap between two eject-failure messages. It is compared with Hostinfo_SystemTimerUS()
// divided by 1000, so both sides are in milliseconds.
constexpr uint64_t kEjectMessageGapMs = 5000;

// The steady clock in milliseconds, cut to 32 bits. It wraps after about 49.7 days, but the
// unsigned subtraction in ProbeFailedRecently still gives the right elapsed time across a wrap.
uint32_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// MSF addresses count the 150-frame pregap and LBAs do not. For example, 00:02:00 gives
// (0*60+2)*75+0-150 = 0, and 00:00:00 gives -150.
int64_t MsfToLba(uint8_t m, uint8_t s, uint8_t f) { return (int64_t{m} * 60 + s) * 75 + f - 150; }

// The LBA is stored as a big-endian 32-bit two's-complement value, so a negative address such as
// -150 keeps its sign for the reader.
void PutLba(uint8_t *p, int64_t lba) {
  Endian_StoreBE32(p, static_cast<uint32_t>(static_cast<int32_t>(lba)));
}

// A probeFailedAt of 0 means no failure is remembered. A stored failure hides the drive for
// presenceTtl milliseconds, counted from the failed probe.
bool ProbeFailedRecently(const CdromBackendState *s) {
  return s->probeFailedAt != 0 &&
         NowMs() - s->probeFailedAt < static_cast<uint32_t>(s->presenceTtl);
}

// Does nothing unless a drive handle is held. Otherwise it drops the handle so the next
// CDROMHost_OpenDevice opens the drive again.
void CDROMHostClose(CdromBackendState *s) {
  HOST_LOG(3, "Winnt_CDROM: CDROMHostClose()");
  if (!s->held) return;
  // The door is never left locked behind a closed drive.
  if (s->doorLocked && s->drive) s->drive->LockDoor(false);
  s->doorLocked = 0;
  s->drive.reset();
  s->held = false;
}

// Answers NONE, READY or CHANGED. It opens the drive if needed and compares the drive's change
// count with the one last seen.
int CDROMHostOpen(CdromBackendState *s) {
  HOST_LOG(3, "Winnt_CDROM: CDROMHostOpen()");
  if (!s->connected) return CDROM_MEDIUM_NONE;
  if (s->doorLocked && !s->held) HOST_LOG(2, "Winnt_CDROM: Opening CDROM when already locked");
  for (int i = 0; i < kMediaChecks; ++i) {
    if (!CDROMHost_OpenDevice(s)) return CDROM_MEDIUM_NONE;
    uint32_t generation = 0;
    // ENOMEDIUM from the drive means no disc. Any other nonzero value is an error of the check
    // itself.
    int err = s->drive->CheckMedium(&generation);
    if (err == ENOMEDIUM) return CDROM_MEDIUM_NONE;
    if (err != 0) {
      HOST_LOG(1, "Winnt_CDROM: Unknown error detecting media change: %d", err);
      // After a successful CDROMHost_OpenDevice a handle is held, so an unknown error here is
      // reported as a ready medium.
      return s->held ? CDROM_MEDIUM_READY : CDROM_MEDIUM_NONE;
    }
    // The count is stored when it differs, so a change is reported once. For example, a stored 3
    // and a reported 4 give CHANGED, and the next call sees 4 and 4, which gives READY.
    if (generation == s->mediaGeneration) return CDROM_MEDIUM_READY;
    HOST_LOG(2, "Winnt_CDROM: CDROM Change via generation (was %d, now %d)", s->mediaGeneration,
             generation);
    s->mediaGeneration = generation;
    return CDROM_MEDIUM_CHANGED;
  }
  return CDROM_MEDIUM_CHANGED;
}

// No separate ioctl handle exists for a host drive, because every drive request goes through
// s->drive. Opening the ioctl path only resets the field.
int Host_IoctlOpen(CdromBackendState *s) {
  s->ioctlHandle = 0;
  return 0;
}

void Host_IoctlClose(CdromBackendState *s) { s->ioctlHandle = 0; }

// While a recent failure is remembered, this answers false without touching the drive. Otherwise a
// TOC read is the presence probe, and success forgets any old failure.
bool CDROMHostPresent(CdromBackendState *s) {
  HOST_LOG(3, "Winnt_CDROM: CDROMHostPresent()");
  if (ProbeFailedRecently(s)) return false;
  plat::OpticalToc toc;
  if (!CDROMHost_OpenDevice(s) || s->drive->ReadToc(&toc) != 0) {
    HOST_LOG(1, "Winnt_CDROM: Probe for TOC header failed.");
    // The OR with 1 keeps the stamp nonzero, because 0 means no failure. A clock reading of 0 is
    // stored as 1, which is off by at most a millisecond.
    s->probeFailedAt = NowMs() | 1;
    return false;
  }
  s->probeFailedAt = 0;
  return true;
}

// Answers from the remembered failure alone and never opens the drive.
bool CachedNotPresent(CdromBackendState *s) { return ProbeFailedRecently(s); }

// Takes the volume for a read: five tries 100 ms apart, then the question,
// whose default (and the library's answer) is Ignore All.
bool HostLockVolume(CdromBackendState *s) {
  // After Ignore All, the volume is never locked again, and the caller reads without a lock.
  if (s->ignoreLockFailures) return false;
  for (;;) {
    for (int i = 0; i < kLockTries; ++i) {
      if (s->drive->LockVolume() == 0) return true;
      // There is no sleep after the last try, so one round waits 4 x 100 ms before the question is
      // asked.
      if (i + 1 < kLockTries) {
        HOST_LOG(2, "CD ROM Lock failed .... retrying");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    static const char *const kButtons[] = {"@&!*@*@(button.cdrom.retry)Retry",
                                           "@&!*@*@(button.cdrom.disconnect)Disconnect",
                                           "@&!*@*@(button.cdrom.ignoreAll)Ignore All", nullptr};
    // The answer is an index into kButtons: 0 means Retry, 1 means Disconnect, and anything else
    // is taken as Ignore All.
    int answer = Msg_Question(
        kButtons, 2,
        "@&!*@*@(msg.cdrom.lockfail)The CD-ROM is being read by another process. Two possible "
        "causes of this are having AutoRun enabled or having the CD-ROM open in Windows "
        "Explorer. This can cause problems when reading the CD-ROM in the virtual machine. You "
        "should stop the other process from reading the CD-ROM before allowing the virtual "
        "machine to read the CD-ROM.\nTo do this now, select %s. To do it later, select %s, then "
        "reconnect the CD-ROM when you are ready. You can also ignore this and all future errors "
        "of this kind by selecting %s.\n", "Retry", "Disconnect", "Ignore All");
    // Retry starts a fresh round of five tries.
    if (answer == 0) continue;
    if (answer == 1) {
      // From now on every CDROMHostReadv reports no medium at once, without opening the drive.
      s->disconnectRequested = true;
      return false;
    }
    s->ignoreLockFailures = true;
    return false;
  }
}

// Runs synchronously: every read happens and done is called before the function returns. The
// return value is always DISK_IO_SUCCESS, and the outcome reaches the caller only through done.
int CDROMHostReadv(CdromBackendState *s, IOVector *v, CdromDoneFn done, void *data) {
  HOST_LOG(3, "Winnt_CDROM: CDROMHostReadv()");
  if (s->disconnectRequested || !CDROMHost_OpenDevice(s)) {
    done(DISK_IO_NO_MEDIUM, data);
    return DISK_IO_SUCCESS;
  }
  bool locked = false;
  // The volume is locked only when the cdrom.lockCDOnReads option is set; the option defaults to
  // false.
  if (ScsiConfig_GetBool(false, "cdrom.lockCDOnReads")) {
    locked = HostLockVolume(s);
    // Of the failed-lock outcomes, only Disconnect ends the read. Ignore All and plain failure go
    // on reading without the lock.
    if (!locked && s->disconnectRequested) {
      done(DISK_IO_NO_MEDIUM, data);
      return DISK_IO_SUCCESS;
    }
  }
  int status = DISK_IO_SUCCESS;
  // The entries are read back to back from the first sector's byte offset. For example,
  // startSector 16 gives offset 16 * 2048 = 32768.
  uint64_t offset = v->startSector * kCdromBlockSize;
  for (uint32_t i = 0; i < v->numEntries; ++i) {
    size_t got = 0;
    int err = s->drive->Read(offset, v->entries[i].base, v->entries[i].length, &got);
    // A short read counts as a failure, and the first failing entry ends the loop.
    if (err != 0 || got != v->entries[i].length) {
      HOST_LOG(1, "Winnt_CDROM: ReadFile() failed with error code: 0x%x", err);
      // A fresh presence probe separates a read error on a disc that is still there from a disc
      // that has gone. A failed probe is also remembered.
      status = CDROMHostPresent(s) ? DISK_IO_READ_FAILED_MEDIUM : DISK_IO_NO_MEDIUM;
      break;
    }
    offset += got;
  }
  // Only a lock taken by this call is released.
  if (locked) s->drive->UnlockVolume();
  done(status, data);
  return DISK_IO_SUCCESS;
}

// Receives the status from the done callback. CDROMHostReadv calls done before it returns, so a
// stack object is enough.
struct HostReadDone {
  int status = 0;
};
void HostReadComplete(int status, void *data) { static_cast<HostReadDone *>(data)->status = status; }

// The expected sector type is in bits 2 to 4 of byte 1. In MSF form the length is end minus start:
// 00:02:00 to 00:02:10 gives 0 and 10, so the length is 10.
void CDROMHost_ReadCD(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                      uint8_t *buf, uint32_t bufLen, bool msf, CdromDoneFn done, void *data) {
  const uint8_t type = (cdb[1] >> 2) & 0x07;
  int64_t start, length;
  if (msf) {
    start = MsfToLba(cdb[3], cdb[4], cdb[5]);
    length = MsfToLba(cdb[6], cdb[7], cdb[8]) - start;
  } else {
    start = Endian_LoadBE32(cdb + 2);
    // In LBA form the transfer length is a 24-bit count taken from bytes 6 to 8.
    length = (int64_t{cdb[6]} << 16) | (int64_t{cdb[7]} << 8) | cdb[8];
  }
  HOST_LOG(4, "Winnt_CDROM: Received READ_CD%s Type: %d Sector: %lld Length: %lld Flags 0x%x",
           msf ? "_MSF" : "", type, static_cast<long long>(start), static_cast<long long>(length),
           cdb[9]);
  // A length of zero completes with no data and no error.
  if (length == 0) {
    done(DISK_IO_SUCCESS, data);
    return;
  }
  // The two forms accepted are raw 2352-byte audio sectors and 2048-byte user data. Byte 9 selects
  // which parts of each sector are returned.
  const bool cdda = type == 1 && cdb[9] == 0xF8;
  const bool user = (type == 0 || type == 2) && cdb[9] == 0x10;
  const uint32_t sectorSize = cdda ? 2352 : kCdromBlockSize;
  // Any sub-channel selection in byte 10 is refused. The buffer check counts whole sectors; for
  // example, 20 audio sectors need 47040 bytes.
  if ((cdb[10] & 0x07) != 0 || (!cdda && !user) || length < 0 || start < 0 ||
      static_cast<uint64_t>(length) * sectorSize > bufLen || buf == nullptr) {
    // A negative or oversized range is refused, not cut; other sector
    // forms are what this drive path cannot give.
    Cdrom_SetResult(r, 5, 0x24, 0);
    done(DISK_IO_SUCCESS, data);
    return;
  }
  if (cdda) {
    HOST_LOG(4, "Winnt_CDROM: Read CDDA From sector %lld", static_cast<long long>(start));
    // Audio is read one sector at a time into consecutive 2352-byte slots. r->length grows after
    // each sector, so it always covers the sectors already filled.
    for (int64_t i = 0; i < length; ++i) {
      if (s->drive->ReadAudio(static_cast<uint32_t>(start + i), buf + i * 2352) != 0) {
        Cdrom_SetResult(r, 5, 0x64, 0);
        done(DISK_IO_SUCCESS, data);
        return;
      }
      r->length = static_cast<uint32_t>((i + 1) * 2352);
    }
    done(DISK_IO_SUCCESS, data);
    return;
  }
  HOST_LOG(4, "Winnt_CDROM: Read CD Normal From sector %lld", static_cast<long long>(start));
  // Data sectors go through CDROMHostReadv as a single vector entry over buf, which starts at the
  // requested block.
  IOVector v{};
  IOVEntry e{};
  IOV_InitSingle(&v, &e, static_cast<uint64_t>(start), static_cast<uint64_t>(length),
                 kCdromBlockSize, buf, true);
  HostReadDone rd;
  CDROMHostReadv(s, &v, HostReadComplete, &rd);
  // The read status is turned into sense data: a missing medium gives a not-ready result, and any
  // other failure gives an error result.
  if (rd.status == DISK_IO_NO_MEDIUM) Cdrom_SetResult(r, 2, 0x3A, 0);
  else if (rd.status != DISK_IO_SUCCESS) Cdrom_SetResult(r, 5, 0x64, 0);
  else r->length = static_cast<uint32_t>(length) * kCdromBlockSize;
  // done always receives success, because the command's outcome travels in r.
  done(DISK_IO_SUCCESS, data);
}

// One descriptor from a drive's entry, in the asked address form.
void HostTocEntry(uint8_t *p, const plat::OpticalTocEntry &e, bool msf) {
  // The layout is reserved, ADR/control byte as the drive gives it, track number, reserved, then
  // the address.
  p[0] = 0;
  p[1] = e.adrControl;
  p[2] = e.track;
  p[3] = 0;
  if (msf) {
    p[4] = 0;
    p[5] = e.m;
    p[6] = e.s;
    p[7] = e.f;
  } else {
    // In LBA form the drive's MSF is converted, so 00:02:00 becomes block 0.
    PutLba(p + 4, MsfToLba(e.m, e.s, e.f));
  }
}

// The format comes from the low three bits of byte 2. When those are zero, the top two bits of
// byte 9 are used instead.
void CDROMHostReadTOC(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                      uint8_t *buf, uint32_t bufLen) {
  HOST_LOG(3, "Winnt_CDROM: CDROMHostReadTOC()");
  const uint8_t format = (cdb[2] & 0x07) != 0 ? (cdb[2] & 0x07) : (cdb[9] >> 6);
  // Format 2 is reported as not implemented, and any format above 2 is an invalid field.
  if (format == 2) {
    CDROM_NotImplemented(cdb, r, 0);
    return;
  }
  if (format > 2) {
    Cdrom_SetResult(r, 5, 0x24, 0);
    return;
  }
  plat::OpticalToc toc;
  // Each call reads a fresh TOC from the drive, and a failure there is reported as no medium.
  if (!CDROMHost_OpenDevice(s) || s->drive->ReadToc(&toc) != 0) {
    HOST_LOG(4, "Winnt_CDROM: WinntCDROMReadTOC%d() failed", format);
    Cdrom_SetResult(r, 2, 0x3A, 0);
    return;
  }
  const bool msf = (cdb[1] & 0x02) != 0;
  // The drive's track numbers are trusted only from 1 to 99; entries are
  // looked up by number, never indexed by it.
  auto find = [&toc](uint8_t track) -> const plat::OpticalTocEntry * {
    for (const plat::OpticalTocEntry &e : toc.entries) {
      if (e.track == track) return &e;
    }
    return nullptr;
  };
  // The drive's track numbers are clamped before use. For example, a firstTrack of 0 becomes 1 and
  // a lastTrack of 120 becomes 99, and last is never below first.
  const uint8_t first = std::clamp<uint8_t>(toc.firstTrack, 1, 99);
  const uint8_t last = std::clamp<uint8_t>(toc.lastTrack, first, 99);
  std::vector<uint8_t> answer(4);
  answer[2] = first;
  answer[3] = last;
  if (format == 0) {
    // The listing starts at the track asked for in byte 6, or at first if that is lower. Track
    // numbers missing from the drive's list are skipped.
    for (unsigned t = std::max<unsigned>(first, cdb[6]); t <= last; ++t) {
      if (const plat::OpticalTocEntry *e = find(static_cast<uint8_t>(t))) {
        answer.resize(answer.size() + 8);
        HostTocEntry(answer.data() + answer.size() - 8, *e, msf);
      }
    }
    // The lead-out descriptor, track 0xAA, is appended whenever the drive lists one, even when no
    // track descriptor precedes it.
    if (const plat::OpticalTocEntry *e = find(0xAA)) {
      answer.resize(answer.size() + 8);
      HostTocEntry(answer.data() + answer.size() - 8, *e, msf);
    }
  } else {
    // Format 1 always reports 1 and 1 in the header, followed by the descriptor of the first
    // track.
    answer[2] = 1;
    answer[3] = 1;
    if (const plat::OpticalTocEntry *e = find(first)) {
      answer.resize(answer.size() + 8);
      HostTocEntry(answer.data() + answer.size() - 8, *e, msf);
    }
  }
  // The data length excludes its own two bytes. For example, three tracks plus the lead-out make 4
  // + 32 = 36 bytes, so 34 is stored.
  Endian_StoreBE16(answer.data(), static_cast<uint32_t>(answer.size() - 2));
  // The allocation length comes from bytes 7 and 8.
  Cdrom_Answer(r, buf, bufLen, answer.data(), static_cast<uint32_t>(answer.size()),
               Endian_LoadBE16(cdb + 7));
}

void Host_Subchannel(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                     uint8_t *buf, uint32_t bufLen) {
  HOST_LOG(3, "Winnt_CDROM: Host_Subchannel ()");
  // Only format 1, the current position, is answered.
  if (cdb[3] != 1) {
    CDROM_NotImplemented(cdb, r, 0);
    return;
  }
  plat::OpticalQChannel q;
  if (!CDROMHost_OpenDevice(s) || s->drive->ReadQChannel(&q) != 0) {
    HOST_LOG(1, "Winnt_CDROM: IOCTL_CDROM_READ_Q_CHANNEL() failed");
    Cdrom_SetResult(r, 2, 0x3A, 0);
    return;
  }
  // s->audioStatus follows whatever the drive actually reports.
  if (q.audioStatus != s->audioStatus) {
    HOST_LOG(2, "Winnt_CDROM: Play Status was 0x%x, Actual 0x%x", s->audioStatus, q.audioStatus);
    s->audioStatus = q.audioStatus;
  }
  const uint32_t allocation = Endian_LoadBE16(cdb + 7);
  uint8_t answer[16] = {0, q.audioStatus, 0, 0};
  uint32_t len = 4;
  // Q data is returned only when byte 2 asks for it (bit 6) and the allocation length is not
  // exactly the 4-byte header.
  if ((cdb[2] & 0x40) && allocation != 4) {
    answer[3] = 12;
    answer[4] = cdb[3];
    // A high nibble of 4 or more is replaced by 1 and the low nibble is kept. For example, 0x41
    // becomes 0x11.
    answer[5] = (q.adrControl >> 4) >= 4 ? static_cast<uint8_t>(0x10 | (q.adrControl & 0x0F))
                                         : q.adrControl;
    answer[6] = q.track;
    answer[7] = q.index;
    if (cdb[1] & 0x02) {
      // In MSF form the first byte of each address stays zero.
      answer[9] = q.abs[0], answer[10] = q.abs[1], answer[11] = q.abs[2];
      answer[13] = q.rel[0], answer[14] = q.rel[1], answer[15] = q.rel[2];
    } else {
      PutLba(answer + 8, MsfToLba(q.abs[0], q.abs[1], q.abs[2]));
      // The 150 is added back because MsfToLba removes a pregap that only absolute addresses
      // contain. For example, a relative 00:00:10 gives 10 - 150 + 150 = 10.
      PutLba(answer + 12, MsfToLba(q.rel[0], q.rel[1], q.rel[2]) + 150);
    }
    len = 16;
  }
  Cdrom_Answer(r, buf, bufLen, answer, len, allocation);
}

void Host_Status(CdromBackendState *s, const uint8_t *, CdromPacketResult *r, CdromDoneFn done,
                 void *data) {
  HOST_LOG(3, "Winnt_CDROM: Host_Status ()");
  // CDROM_SetSense has already written the no-medium result into r, so nothing more is added.
  if (CDROM_SetSense(s, r) == CDROM_MEDIUM_NONE) {
    done(DISK_IO_SUCCESS, data);
    return;
  }
  // A remembered probe failure gives not-ready without touching the drive.
  if (ProbeFailedRecently(s)) {
    Cdrom_SetResult(r, 2, 0x3A, 0);
    done(DISK_IO_SUCCESS, data);
    return;
  }
  plat::OpticalQChannel q;
  // If the Q channel cannot be read, the audio status is reported as 0.
  uint8_t audio = s->drive->ReadQChannel(&q) == 0 ? q.audioStatus : 0;
  // The audio status rides in the ASCQ, "no current audio status" too.
  r->ascq = audio;
  // Reaching this point forgets any remembered probe failure.
  s->probeFailedAt = 0;
  done(DISK_IO_SUCCESS, data);
}

// The host back end reports type 0, and the image back end reports 1.
uint8_t Host_type(CdromBackendState *) { return 0; }

// blockSize is 2048 even on failure. For example, a drive reporting 681,574,400 bytes gives
// 332,800 blocks.
bool CDROMHost_Capacity(CdromBackendState *s, uint32_t *blockSize, uint64_t *blocks) {
  *blockSize = kCdromBlockSize;
  *blocks = 0;
  if (!CDROMHost_OpenDevice(s)) return false;
  uint64_t bytes = 0;
  if (s->drive->Capacity(&bytes) == 0 && bytes > 0) {
    *blocks = bytes / kCdromBlockSize;
    return true;
  }
  // Without a size from the drive: where the lead-out starts.
  plat::OpticalToc toc;
  if (s->drive->ReadToc(&toc) != 0) return false;
  for (const plat::OpticalTocEntry &e : toc.entries) {
    if (e.track == 0xAA) {
      // For example, a lead-out at 74:00:00 gives 333000 - 150 = 332850 blocks.
      int64_t lba = MsfToLba(e.m, e.s, e.f);
      *blocks = lba > 0 ? static_cast<uint64_t>(lba) : 0;
      return *blocks > 0;
    }
  }
  return false;
}

void Host_StopAudio(CdromBackendState *s) {
  HOST_LOG(3, "Winnt_CDROM: Host_StopAudio()");
  // When no handle is held and the open finds no medium, the stop is given up.
  if (!s->held && CDROMHostOpen(s) == CDROM_MEDIUM_NONE) {
    HOST_LOG(2, "Winnt_CDROM: Unable to issue STOP command.");
    return;
  }
  // The stored status changes only when the drive accepts the stop.
  if (s->drive && s->drive->StopAudio() == 0) s->audioStatus = 0x15;
}

void TogglePause(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r, CdromDoneFn done,
                 void *data) {
  // Bit 0 of byte 8 chooses between resume (set) and pause (clear).
  const bool resume = (cdb[8] & 1) != 0;
  if (!CDROMHost_OpenDevice(s) || s->drive->PauseResume(resume) != 0) {
    Cdrom_SetResult(r, 0x0B, 0xB9, 0);
  } else {
    s->audioStatus = resume ? 0x11 : 0x12;
  }
  done(DISK_IO_SUCCESS, data);
}

// Takes start and end positions of three MSF bytes each. s->audioStatus records a play only when
// the drive accepts it.
void HostPlay(CdromBackendState *s, const uint8_t start[3], const uint8_t end[3],
              CdromPacketResult *r) {
  if (!CDROMHost_OpenDevice(s) || s->drive->PlayMsf(start, end) != 0) {
    Cdrom_SetResult(r, 5, 0x64, 0);
  } else {
    s->audioStatus = 0x11;
  }
}

// The frame count includes the 150-frame pregap, and minutes are capped at 255. For example, 4650
// frames give 01:02:00.
void ToMsf(uint32_t frames, uint8_t out[3]) {
  out[0] = static_cast<uint8_t>(std::min<uint32_t>(frames / 4500, 0xFF));
  out[1] = static_cast<uint8_t>((frames % 4500) / 75);
  out[2] = static_cast<uint8_t>(frames % 75);
}

void Host_Play(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r, CdromDoneFn done,
               void *data) {
  HOST_LOG(3, "Winnt_CDROM: Host_Play()");
  // The transfer length comes from bytes 7 and 8. A length of 0 plays nothing and is not an error.
  const uint32_t length = Endian_LoadBE16(cdb + 7);
  if (length != 0) {
    // The top byte of bytes 2 to 5 is masked off, leaving 24 bits. For example, LBA 0 with length
    // 75 plays from 00:02:00 to 00:03:00.
    const uint32_t start = (Endian_LoadBE32(cdb + 2) & 0xFFFFFF) + 150;
    uint8_t a[3], b[3];
    ToMsf(start, a);
    ToMsf(start + length, b);
    HostPlay(s, a, b, r);
  }
  done(DISK_IO_SUCCESS, data);
}

void Host_PlayMSF(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                  CdromDoneFn done, void *data) {
  HOST_LOG(3, "Winnt_CDROM: Host_PlayMSF ()");
  // A start of FF:FF:FF is answered as not implemented.
  if (cdb[3] == 0xFF && cdb[4] == 0xFF && cdb[5] == 0xFF) {
    CDROM_NotImplemented(cdb, r, 0);
  } else {
    HostPlay(s, cdb + 3, cdb + 6, r);
  }
  done(DISK_IO_SUCCESS, data);
}

// A tray that will not open is told to the user, but not once per retry of
// the guest: at most one message every five seconds, whichever drive.
void HostPostEjectFail(int err) {
  // This state is shared by every caller, so the mutex guards it. posted marks whether any message
  // has been sent yet.
  static std::mutex m;
  static bool posted = false;
  static uint64_t postedAtMs = 0;
  const uint64_t now = Hostinfo_SystemTimerUS() / 1000;
  {
    std::lock_guard<std::mutex> lock(m);
    // A failure within 5000 ms of the last message only reaches the log.
    if (posted && now - postedAtMs < kEjectMessageGapMs) return;
    posted = true;
    postedAtMs = now;
  }
  // The message is posted outside the lock, so a slow message box does not hold other callers.
  Msg_Post(MSG_WARNING, "@&!*@*@(msg.cdrom.ejectFail)The CD-ROM drive failed to eject the disc with "
           "the error: %s.\nPlease make sure the CD-ROM is not in use by the host or attached to "
           "any other virtual machines.\n", strerror(err));
}

void ToggleStart(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r, CdromDoneFn done,
                 void *data) {
  HOST_LOG(3, "Winnt_CDROM: ToggleStart ()");
  // In byte 4, bit 1 is LoEj and bit 0 is Start. The open beforehand also records a media change
  // as a side effect.
  const bool loej = (cdb[4] & 0x02) != 0, start = (cdb[4] & 0x01) != 0;
  const bool medium = CDROMHostOpen(s) != CDROM_MEDIUM_NONE;
  // Without LoEj nothing moves, and only a missing medium is reported.
  if (!loej) {
    if (!medium) Cdrom_SetResult(r, 2, 0x3A, 0);
    HOST_LOG(2, "Winnt_CDROM: Ignoring a Unit Start or Stop");
  } else if (!start && s->doorLocked) {
    HOST_LOG(2, "Winnt_CDROM: Eject requested while drive locked!");
    Cdrom_SetResult(r, 2, 0x53, 0x02);
  } else if (!CDROMHost_OpenDevice(s)) {
    Cdrom_SetResult(r, 4, 0xB6, 0);
  } else if (start) {
    // Start together with LoEj closes the tray.
    const int err = s->drive->Load();
    if (err != 0) {
      HOST_LOG(1, "Winnt_CDROM: IOCTL_CDROM_LOAD_MEDIA failed: 0x%X", err);
      Cdrom_SetResult(r, 4, 0xB6, 0);
    }
  } else {
    const int err = s->drive->Eject();
    if (err != 0) {
      HOST_LOG(1, "Winnt_CDROM: IOCTL_CDROM_EJECT_MEDIA failed: %s (%d).", strerror(err), err);
      HostPostEjectFail(err);
      Cdrom_SetResult(r, 4, 0xB6, 0);
    }
  }
  done(DISK_IO_SUCCESS, data);
}

// Acts only when the lock state changes, so repeated lock or unlock requests do nothing.
void CDROMHost_LockDoor(CdromBackendState *s, bool lock) {
  HOST_LOG(4, "Winnt_CDROM: %s door ", lock ? "Lock" : "Unlock");
  if (lock && !s->doorLocked) {
    if (!CDROMHost_OpenDevice(s) || s->drive->LockDoor(true) != 0) {
      HOST_LOG(2, "Winnt_CDROM: Lock door failed.");
      return;
    }
    // doorLocked is set only when a medium is found after the drive accepted the lock.
    if (CDROMHostOpen(s) != CDROM_MEDIUM_NONE) s->doorLocked = 1;
  } else if (!lock && s->doorLocked) {
    // With no handle held, the flag is simply cleared.
    if (s->drive && s->drive->LockDoor(false) != 0) {
      HOST_LOG(4, "Winnt_CDROM: Unlock door failed.");
      return;
    }
    s->doorLocked = 0;
    // Unlocking also releases the handle, so the next command opens the drive again.
    CDROMHostClose(s);
  }
}

// The two tables differ only in sendRawCommand, which is null when raw pass-through is off.
constexpr CdromBackendOps MakeHostOps(bool passThrough) {
  CdromBackendOps o{};
  o.open = CDROMHostOpen;
  o.close = CDROMHostClose;
  o.ioctlOpen = Host_IoctlOpen;
  o.ioctlClose = Host_IoctlClose;
  o.readv = CDROMHostReadv;
  o.sendRawCommand = passThrough ? CDROMHost_SendRaw : nullptr;
  o.readCD = CDROMHost_ReadCD;
  o.readTOC = CDROMHostReadTOC;
  o.subchannel = Host_Subchannel;
  o.status = Host_Status;
  o.type = Host_type;
  o.capacity = CDROMHost_Capacity;
  o.stopAudio = Host_StopAudio;
  o.togglePause = TogglePause;
  o.play = Host_Play;
  o.playMSF = Host_PlayMSF;
  o.toggleStart = ToggleStart;
  o.lockDoor = CDROMHost_LockDoor;
  o.present = CDROMHostPresent;
  o.cachedNotPresent = CachedNotPresent;
  return o;
}

}  // namespace

const CdromBackendOps kCdromHostOps = MakeHostOps(false);
const CdromBackendOps kCdromPassThroughOps = MakeHostOps(true);

// Opens the drive at most once. Later calls reuse the held handle until CDROMHostClose releases
// it.
bool CDROMHost_OpenDevice(CdromBackendState *s) {
  if (s->held) return true;
  int err = 0;
  // The caller's own rights: nothing opens the drive on anyone's behalf.
  s->drive = plat::OpticalDrive_Open(s->name, s->exclusive, &err);
  if (!s->drive) {
    HOST_LOG(2, "Winnt_CDROM: open for '%s' failed: %s (%d).", s->name.c_str(), strerror(err),
             err);
    return false;
  }
  s->held = true;
  return true;
}

// The name "auto detect", compared without regard to case, picks the first drive listed. Any other
// name is resolved to a drive, and an empty result means it is not a CD-ROM.
bool Host_IoctlInit(CdromBackendState *s, const char *name, bool passThrough) {
  HOST_LOG(3, "CDROMHostVerify ()");
  std::string device;
  if (strcasecmp(name, "auto detect") == 0) {
    const auto drives = plat::OpticalDrive_List();
    if (drives.empty()) {
      Msg_Append("@&!*@*@(msg.cdromWin.badAutoDetect)Unable to auto detect any CD-ROM devices. "
                 "Please specify a drive explicitly in your configuration.\n");
      return false;
    }
    // From the first listed pair, the first member is logged and the second becomes the device
    // name.
    HOST_LOG(4, "Winnt_CDROM: Detected a CD-ROM of '%s'", drives.front().first.c_str());
    device = drives.front().second;
  } else {
    device = plat::OpticalDrive_Resolve(name);
    if (device.empty()) {
      Msg_Append("@&!*@*@(msg.cdromWin.badFileName)Drive \"%s\" is not a CD-ROM device. Please "
                 "correct your configuration.\n", name);
      return false;
    }
  }
  const bool wasConnected = s->connected;
  s->name = device;
  s->ops = passThrough ? &kCdromPassThroughOps : &kCdromHostOps;
  s->maxTransfer = 0;
  // A reconnect runs one open and close on the new drive. This stores its change count and
  // releases the handle again.
  if (wasConnected) {
    s->ops->open(s);
    s->ops->close(s);
  }
  s->ioctlHandle = 0;
  s->connected = true;
  return true;
}
