// The ISO image back end: a CD-ROM whose medium is a file of 2048-byte
// sectors, one data track from block 0. The file is opened read-only when a
// command checks the medium and closed by an eject or an unlocked door; its
// table of contents is made from its size.
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "lib/rvxscsilib/cdromEmul.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/log/log.h"
#include "lib/misc/err.h"
#include "lib/user/msg.h"
#include "os/byteOrder.h"
#include "os/error.h"
#include "os/file.h"

namespace {

// kFile names this source in every IMG_LOG line.
constexpr char kFile[] = "lib/rvxscsilib/cdromImage";
#define IMG_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// The largest medium the 32-bit block addresses of the commands can reach.
constexpr uint64_t kMaxBlocks = 0xFFFFFFFFull;

// Returns 0 when no file is open or its size cannot be read. Image_Open treats 0 as no disc.
uint64_t ImageSize(const CdromBackendState *s) {
  uint64_t size = 0;
  if (s->image == nullptr || !plat::FileGetSize(s->image, &size)) return 0;
  return size;
}

// Leaves s->image null whether or not a file was open.
void ImageCloseFile(CdromBackendState *s) {
  if (s->image != nullptr) plat::FileClose(s->image);
  s->image = nullptr;
}

// The text of the thread's last error, for the log.
const char *ImageLastErrorText() { return Err_Errno2String(plat::GetLastError()); }

// Never answers CHANGED. While the door is locked, a held file is kept as it is and is not
// reopened.
int Image_Open(CdromBackendState *s) {
  if (!s->connected) return CDROM_MEDIUM_NONE;
  if (s->doorLocked && s->held) return s->image != nullptr ? CDROM_MEDIUM_READY : CDROM_MEDIUM_NONE;
  if (s->doorLocked) IMG_LOG(2, "CDROM: Opening CDROM when already locked.");
  // The file is opened once per hold and stays open until CDROMImage_Close.
  if (!s->held) {
    IMG_LOG(4, "Image_CDROM: Image_Open : '%s'", s->name.c_str());
    // A FIFO would hold the open until a writer came; a folder or a device
    // is no sequence of sectors.
    plat::FileOpenSpec spec;
    spec.access = plat::kFileAccessRead;
    spec.options = plat::kFileOptRegularOnly;
    plat::File *image = plat::FileOpen(s->name.c_str(), spec);
    if (image == nullptr) {
      IMG_LOG(4, "Image_CDROM: image open for '%s' failed: %s (%d).", s->name.c_str(),
              ImageLastErrorText(), static_cast<int>(plat::GetLastError()));
      // held stays false, so the next medium check tries the open again.
      s->held = false;
      return s->image != nullptr ? CDROM_MEDIUM_READY : CDROM_MEDIUM_NONE;
    }
    s->image = image;
    s->held = true;
  }
  // An empty image is a drive without a disc.
  return s->image != nullptr && ImageSize(s) > 0 ? CDROM_MEDIUM_READY : CDROM_MEDIUM_NONE;
}

void CDROMImage_Close(CdromBackendState *s) {
  if (!s->held) return;
  ImageCloseFile(s);
  IMG_LOG(3, "Image_CDROM: Image Close");
  s->held = false;
}

// A file has no ioctl handle, so the field is only reset.
int CDROMImage_IoctlOpen(CdromBackendState *s) {
  IMG_LOG(3, "Image_CDROM: IoctlOpen (), returning ioctlFD = -1");
  s->ioctlHandle = 0;
  return 0;
}

void CDROMImage_IoctlClose(CdromBackendState *s) {
  IMG_LOG(3, "Image_CDROM: IoctlClose (), doing nothing");
  s->ioctlHandle = 0;
}

// Reads whole sectors; what lies past the end of the file (the tail of a
// partial last sector) reads as zeros.
int CDROMImage_Readv(CdromBackendState *s, IOVector *v, CdromDoneFn done, void *data) {
  // Logs the byte count of the vector next to its sector count times 2048.
  IMG_LOG(4, "Image_CDROM: readv reading: %llu, %llu", static_cast<unsigned long long>(v->numBytes),
          static_cast<unsigned long long>(v->numSectors * kCdromBlockSize));
  int status = DISK_IO_SUCCESS;
  uint64_t offset = v->startSector * kCdromBlockSize;
  // The loop stops at the first failing entry.
  for (uint32_t i = 0; i < v->numEntries && status == DISK_IO_SUCCESS; ++i) {
    auto *p = static_cast<uint8_t *>(v->entries[i].base);
    size_t left = v->entries[i].length;
    while (left > 0) {
      struct iovec piece = {p, left};
      size_t n = 0;
      // Each read starts at an absolute offset, so a short read carries on from where it stopped.
      if (s->image == nullptr || !plat::FileReadAt(s->image, &piece, 1, offset, &n)) {
        IMG_LOG(1, "Image_CDROM: readv for '%s' failed: %s (%d).", s->name.c_str(),
                ImageLastErrorText(), static_cast<int>(plat::GetLastError()));
        // A failure while still connected is a read error. Once disconnected, it is no medium.
        status = s->connected ? DISK_IO_READ_FAILED_MEDIUM : DISK_IO_NO_MEDIUM;
        break;
      }
      // A read of 0 bytes means end of file. For example, with a 5000-byte file, sector 2 starts
      // at 4096: 904 bytes are read, then the remaining 1144 are zero-filled.
      if (n == 0) {
        memset(p, 0, left);
        offset += left;
        break;
      }
      p += n;
      left -= n;
      offset += n;
    }
  }
  IMG_LOG(4, "Image_CDROM: read(v) returning: %d", status);
  done(status, data);
  // Runs synchronously, like the host read: done is called before the return, and the return value
  // is always success.
  return DISK_IO_SUCCESS;
}

// Rounds up, so a 5000-byte file has 3 blocks. blockSize stays 0 while no file is open.
bool CDROMImage_Capacity(CdromBackendState *s, uint32_t *blockSize, uint64_t *blocks) {
  *blockSize = 0;
  *blocks = 0;
  if (s->image == nullptr) {
    IMG_LOG(4, "Image_CDROM: iso image has invalid size: %s (%d).", "not open", 0);
    return false;
  }
  *blockSize = kCdromBlockSize;
  *blocks = (ImageSize(s) + kCdromBlockSize - 1) / kCdromBlockSize;
  return true;
}

// Receives the status from the done callback. CDROMImage_Readv calls done before it returns, so a
// stack object is enough.
struct ImageReadDone {
  int status = 0;
};

void ImageReadComplete(int status, void *data) { static_cast<ImageReadDone *>(data)->status = status; }

void CDROMImage_ReadCD(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                       uint8_t *buf, uint32_t bufLen, bool msf, CdromDoneFn done, void *data) {
  const uint8_t type = (cdb[1] >> 2) & 0x07;
  int64_t start, length;
  if (msf) {
    // The MSF address includes the 150-frame pregap, so 00:02:00 is block 0.
    start = (int64_t{cdb[3]} * 60 + cdb[4]) * 75 + cdb[5] - 150;
    int64_t end = (int64_t{cdb[6]} * 60 + cdb[7]) * 75 + cdb[8] - 150;
    length = end - start;
  } else {
    start = Endian_LoadBE32(cdb + 2);
    length = (int64_t{cdb[6]} << 16) | (int64_t{cdb[7]} << 8) | cdb[8];
  }
  IMG_LOG(4, "Image_CDROM: Received READ_CD%s Type: %d Sector: %lld Length: %lld Flags %#x",
          msf ? "_MSF" : "", type, static_cast<long long>(start), static_cast<long long>(length),
          cdb[9]);
  if (length == 0) {
    done(DISK_IO_SUCCESS, data);
    return;
  }
  // Only user data of data sectors: anything else a file of 2048-byte
  // sectors cannot give. A negative range or more than the buffer holds is
  // refused, not cut.
  if (length < 0 || start < 0 || (type != 0 && type != 2) || cdb[9] != 0x10 ||
      static_cast<uint64_t>(length) * kCdromBlockSize > bufLen || buf == nullptr) {
    // A refused request is logged at level 1, unlike the level-4 trace above.
    IMG_LOG(1, "Image_CDROM: Received READ_CD%s Type: %d Sector: %lld Length: %lld Flags %#x",
            msf ? "_MSF" : "", type, static_cast<long long>(start),
            static_cast<long long>(length), cdb[9]);
    Cdrom_SetResult(r, 5, 0x24, 0);
    done(DISK_IO_SUCCESS, data);
    return;
  }
  uint32_t bs = 0;
  uint64_t blocks = 0;
  // If no file is open, blocks stays 0, so any nonzero length fails the range test below.
  CDROMImage_Capacity(s, &bs, &blocks);
  // The test is written as a subtraction so start + length cannot overflow. For example, with 3
  // blocks, start 2 and length 2 fail because 2 > 3 - 2.
  if (static_cast<uint64_t>(start) > blocks ||
      static_cast<uint64_t>(length) > blocks - static_cast<uint64_t>(start)) {
    Cdrom_SetResult(r, 5, 0x21, 0);
    done(DISK_IO_SUCCESS, data);
    return;
  }
  IMG_LOG(4, "Image_CDROM: Read CD Normal From sector %lld", static_cast<long long>(start));
  IOVector v{};
  IOVEntry e{};
  IOV_InitSingle(&v, &e, static_cast<uint64_t>(start), static_cast<uint64_t>(length),
                 kCdromBlockSize, buf, true);
  ImageReadDone rd;
  CDROMImage_Readv(s, &v, ImageReadComplete, &rd);
  if (rd.status != DISK_IO_SUCCESS) {
    IMG_LOG(1, "Image_CDROM: readv for '%s' failed: %d", s->name.c_str(), rd.status);
    if (rd.status == DISK_IO_NO_MEDIUM) Cdrom_SetResult(r, 2, 0x3A, 0);
    else Cdrom_SetResult(r, 5, 0x64, 0);
  } else {
    // On success the whole requested range counts as transferred, including any zero-filled tail.
    r->length = static_cast<uint32_t>(length) * kCdromBlockSize;
  }
  done(DISK_IO_SUCCESS, data);
}

// One track descriptor: data track, ADR 1, at lba in the asked form.
// Real addresses, not zeros: a zero lead-out is a disc of no length to its readers, and MSF 00:00:00 is block -150, not 0.
void ImageTocEntry(uint8_t *p, uint8_t track, uint64_t lba, bool msf) {
  IMG_LOG(4, "CDROM: In CDROMImageReadTOC0Entry; track #: %d", track);
  // The layout is reserved, ADR/control byte, track number, reserved, then the address.
  p[0] = 0;
  p[1] = 0x14;
  p[2] = track;
  p[3] = 0;
  if (msf) {
    Cdrom_PutMsf(p + 4, lba);
  } else {
    Endian_StoreBE32(p + 4, static_cast<uint32_t>(lba));
  }
}

// Every image has one track starting at block 0, and its lead-out is at the block count.
void CDROMImage_ReadTOC(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                        uint8_t *buf, uint32_t bufLen) {
  const uint8_t format = (cdb[2] & 0x07) != 0 ? (cdb[2] & 0x07) : (cdb[9] >> 6);
  IMG_LOG(4, "CDROM: CDROMImage_ReadTOC format = %d", format);
  const bool msf = (cdb[1] & 0x02) != 0;
  const uint32_t allocation = Endian_LoadBE16(cdb + 7);
  uint32_t bs = 0;
  uint64_t blocks = 0;
  CDROMImage_Capacity(s, &bs, &blocks);
  uint8_t answer[4 + 2 * 8] = {};
  uint32_t len = 4;
  switch (format) {
    case 0:
      answer[2] = 1;
      answer[3] = 1;
      // A starting track of 0 or 1 lists track 1 and the lead-out. A start from 2 to 99, or 0xAA,
      // lists only the lead-out.
      if (cdb[6] == 0 || cdb[6] == 1) {
        ImageTocEntry(answer + len, 1, 0, msf);
        len += 8;
      } else if (cdb[6] != 0xAA && cdb[6] > 99) {
        // No track has that number.
        Cdrom_SetResult(r, 5, 0x24, 0);
        return;
      }
      // For example, a 3-block image gives a lead-out at block 3 and a length of 20 bytes, so the
      // stored data length is 18.
      ImageTocEntry(answer + len, 0xAA, blocks, msf);
      len += 8;
      IMG_LOG(3, "ATAPI_CDROM: CDROMImageReadTOC0() return buffer:");
      break;
    case 1:
      // Format 1 reports the single session and its first track, which starts at block 0.
      answer[2] = 1;
      answer[3] = 1;
      ImageTocEntry(answer + len, 1, 0, msf);
      len += 8;
      IMG_LOG(3, "ATAPI_CDROM: CDROMImageReadTOC1() return buffer:");
      break;
    case 2:
      CDROM_NotImplemented(cdb, r, 1541);
      return;
    default:
      Cdrom_SetResult(r, 5, 0x24, 0);
      return;
  }
  // MMC's data length is the whole TOC, whatever the allocation: initiators read the 4-byte header first to size the second read.
  Endian_StoreBE16(answer, static_cast<uint16_t>(len - 2));
  Cdrom_Answer(r, buf, bufLen, answer, len, allocation);
}

void CDROMImage_Subchannel(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                           uint8_t *buf, uint32_t bufLen) {
  if (cdb[3] != 1) {
    IMG_LOG(2, "ATAPI_CDROM: We don't do subchannel requests of type %#x", cdb[3]);
    CDROM_NotImplemented(cdb, r, 0);
    return;
  }
  const bool msf = (cdb[1] & 0x02) != 0;
  IMG_LOG(4, "CDROM: In ImageSubchannel (); format %s", msf ? "CDROM_MSF" : "CDROM_LBA");
  // An image plays no audio, so the status is reset and the header's audio byte stays 0.
  s->audioStatus = 0;
  const uint32_t allocation = Endian_LoadBE16(cdb + 7);
  uint8_t answer[16] = {};
  uint32_t len = 4;
  // The Q data always reports track 1, index 1. In LBA form the addresses stay zero.
  if ((cdb[2] & 0x40) && allocation != 4) {
    answer[4] = cdb[3];
    answer[5] = 0x14;  // ADR 1, data track
    answer[6] = 1;
    answer[7] = 1;
    if (msf) {
      Cdrom_PutMsf(answer + 8, 0);
      // Relative address 0 within the track.
    }
    len = 16;
    answer[3] = 12;
  }
  IMG_LOG(3, "Image_CDROM: CDROMImage_Subchannel() return buffer:");
  Cdrom_Answer(r, buf, bufLen, answer, len, allocation);
}

void CDROMImage_Status(CdromBackendState *s, const uint8_t *, CdromPacketResult *r,
                       CdromDoneFn done, void *data) {
  // When a medium is present, ascq is cleared to 0.
  if (CDROM_SetSense(s, r) != CDROM_MEDIUM_NONE) r->ascq = 0;
  done(DISK_IO_SUCCESS, data);
}

// The image back end reports type 1, and the host back end reports 0.
uint8_t CDROMImage_Type(CdromBackendState *) { return 1; }

void CDROMImage_StopAudio(CdromBackendState *s) {
  // Nothing plays from an image. The status is still recorded and no sense error is returned, so
  // the command looks as if it succeeded.
  IMG_LOG(2, "Image_CDROM: Unable to issue STOP command.");
  s->audioStatus = 0x15;
}

void CDROMImage_TogglePause(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *,
                            CdromDoneFn done, void *data) {
  IMG_LOG(2, "Image_CDROM: Unable to issue PAUSE/RESUME command.");
  // Bit 0 of byte 8 chooses between the resume status and the pause status.
  s->audioStatus = (cdb[8] & 1) ? 0x11 : 0x12;
  done(DISK_IO_SUCCESS, data);
}

void CDROMImage_Play(CdromBackendState *s, const uint8_t *, CdromPacketResult *, CdromDoneFn done,
                     void *data) {
  IMG_LOG(2, "Image_CDROM: Unable to issue PLAY command.");
  s->audioStatus = 0x11;
  done(DISK_IO_SUCCESS, data);
}

void CDROMImage_PlayMSF(CdromBackendState *s, const uint8_t *, CdromPacketResult *,
                        CdromDoneFn done, void *data) {
  IMG_LOG(2, "Image_CDROM: Unable to issue PLAYMSF command.");
  s->audioStatus = 0x11;
  done(DISK_IO_SUCCESS, data);
}

void CDROMImage_ToggleStart(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                            CdromDoneFn done, void *data) {
  // In byte 4, bit 1 is LoEj and bit 0 is Start. A load request changes nothing for an image.
  const bool loej = (cdb[4] & 0x02) != 0, start = (cdb[4] & 0x01) != 0;
  if (!loej) {
    IMG_LOG(2, "Image_CDROM: Ignoring a Unit Start or Stop");
    // Without LoEj, only the medium state is reported.
    CDROM_SetSense(s, r);
  } else if (!start) {
    if (s->doorLocked) {
      IMG_LOG(2, "ATAPI_CDROM: Eject requested while drive locked!");
      Cdrom_SetResult(r, 2, 0x53, 0x02);  // medium removal prevented
    } else {
      // An eject closes the file, but the next Image_Open opens the same file again.
      CDROMImage_Close(s);
    }
  }
  done(DISK_IO_SUCCESS, data);
}

void CDROMImage_LockDoor(CdromBackendState *s, bool lock) {
  if (lock) {
    // The door is locked only when the file opened and is not empty.
    if (Image_Open(s) == CDROM_MEDIUM_READY) s->doorLocked = 1;
  } else {
    s->doorLocked = 0;
    // An unlock always closes the file, so the next open sees the file's current size.
    CDROMImage_Close(s);
  }
}

// Presence is the connection state alone; the file is not checked.
bool CDROMImage_Present(CdromBackendState *s) { return s->connected; }
bool CDROMImage_CachedNotPresent(CdromBackendState *s) { return !s->connected; }

}  // namespace

// No raw commands reach an image, so sendRawCommand is null.
const CdromBackendOps kCdromImageOps = {
    .open = Image_Open,
    .close = CDROMImage_Close,
    .ioctlOpen = CDROMImage_IoctlOpen,
    .ioctlClose = CDROMImage_IoctlClose,
    .readv = CDROMImage_Readv,
    .sendRawCommand = nullptr,
    .readCD = CDROMImage_ReadCD,
    .readTOC = CDROMImage_ReadTOC,
    .subchannel = CDROMImage_Subchannel,
    .status = CDROMImage_Status,
    .type = CDROMImage_Type,
    .capacity = CDROMImage_Capacity,
    .stopAudio = CDROMImage_StopAudio,
    .togglePause = CDROMImage_TogglePause,
    .play = CDROMImage_Play,
    .playMSF = CDROMImage_PlayMSF,
    .toggleStart = CDROMImage_ToggleStart,
    .lockDoor = CDROMImage_LockDoor,
    .present = CDROMImage_Present,
    .cachedNotPresent = CDROMImage_CachedNotPresent,
};

bool CDROMImage_Verify(const char *path) {
  plat::FsFacts facts;
  const bool exists = plat::FsFactsOf(path, true, &facts);
  // Only a regular file is an image: a FIFO would block, a folder or a
  // device is not a sequence of sectors.
  if (!exists || facts.kind != plat::FsKind::kFile || !plat::FsAccess(path, R_OK)) {
    if (!exists) {
      Msg_Append("@&!*@*@(msg.cdromImage.nofile)File \"%s\" does not exist and therefore cannot "
                 "be connected as a CD-ROM image.\n", path);
    } else {
      Msg_Append("@&!*@*@(msg.cdromImage.cantRead)File \"%s\" is not readable and therefore "
                 "cannot be connected as a CD-ROM image.\n", path);
    }
    return false;
  }
  // Refuses any size whose count of whole blocks is 0xFFFFFFFF or more, so rounding up to blocks
  // and the lead-out address both stay within 32 bits.
  if (facts.size / kCdromBlockSize >= kMaxBlocks) {
    Msg_Append("@&!*@*@(msg.cdromImage.tooLarge)File \"%s\" is too large to be connected as a "
               "CD-ROM image.\n", path);
    return false;
  }
  IMG_LOG(3, "Image_CDROM: Verified");
  return true;
}

// Only records the path and the ops table after Verify. The file itself is first opened by
// Image_Open.
bool CDROMImage_Connect(CdromBackendState *s, const char *path) {
  if (!CDROMImage_Verify(path)) return false;
  s->name = path;
  s->ops = &kCdromImageOps;
  s->connected = true;
  s->ioctlHandle = 0;
  IMG_LOG(2, "Image_CDROM: Connected CDROM image file '%s'", path);
  return true;
}
