/*
 * Interprets CD-ROM packets for an emulated drive: CDROM_Packet either hands a packet whole to a
 * back end that sends raw commands, or zero-pads it to 12 bytes and lets HandlePacket answer it
 * from local state or through the back end's operation table. Answers are built in local arrays
 * and copied out by Cdrom_Answer, and each outcome is recorded as sense key, ASC and ASCQ by
 * Cdrom_SetResult. CDROM_SetSense gates medium-dependent commands by opening the back end and
 * turning a missing or changed medium into sense. CDROM_Init reads configuration into a new
 * emulation, CDROM_Connect attaches an image or host drive to the emulation held in the front
 * end's record, and CDROM_Destroy unlocks and closes it. Process-wide atomics hold the
 * pass-through switches and the once-only log and message flags.
 */
#include "lib/rvxscsilib/cdromEmul.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/log/log.h"
#include "lib/config/scsiConfig.h"
#include "lib/rvxscsilib/scsiDevice.h"
#include "lib/rvxscsilib/scsiOpcodes.h"
#include "lib/user/msg.h"
#include "os/byteOrder.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/cdromEmul";
#define CD_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// Process-wide: the pass-through switches, read at every connect, and the
// once-only flags.
std::atomic<bool> gBufferedPassThrough{false};
std::atomic<bool> gDirectPassThrough{false};
// One flag per possible opcode byte, so the not-implemented message is posted at most once per
// opcode for the life of the process.
std::atomic<bool> gNotImplementedSeen[256];
std::atomic<bool> gEventStatusLogged{false};

// Only a raw device answers; byte 4 is the requested class mask, with bit 0x10 checked before bit
// 0x40, and any other request is rejected. The 8-byte answer is a header whose length field is 6,
// followed by one descriptor.
void CdromEventStatus(CdromEmulation *emu, const uint8_t *cdb, CdromPacketResult *r, uint8_t *buf,
                      uint32_t bufLen) {
  CdromBackendState *s = &emu->backend;
  if (!s->raw) {
    CD_LOG(4, "CDROM: Rejecting Event Status Notification %#x", cdb[4]);
    Cdrom_SetResult(r, 5, 0x24, 0);
    return;
  }
  // exchange returns the old value, so only the first accepted request in the process logs at
  // level 1.
  if (!gEventStatusLogged.exchange(true)) {
    CD_LOG(1, "CDROM: Accepting Event Status Notification %#x", cdb[4]);
  }
  CD_LOG(4, "CDROM: Accepting Event Status Notification %#x", cdb[4]);
  uint8_t answer[8] = {0x00, 0x06};
  if (cdb[4] & 0x10) {
    answer[2] = 0x04;
    answer[3] = 0x10;
    answer[4] = s->connected ? 0 : 3;
    answer[5] = s->connected ? 2 : 0;
  } else if (cdb[4] & 0x40) {
    answer[2] = 0x06;
    answer[3] = 0x40;
  } else {
    CD_LOG(2, "CDROM: Failed on unsupported 0x4a event %#x", cdb[4]);
    Cdrom_SetResult(r, 5, 0x24, 0);
    return;
  }
  // The allocation length comes from CDB bytes 7-8, so a host can ask for just part of the answer.
  Cdrom_Answer(r, buf, bufLen, answer, sizeof answer, Endian_LoadBE16(cdb + 7));
}

// Dispatches one 12-byte CDB. Cases that hand the packet to a back-end operation taking done
// return at once and leave completion to it; every other case breaks out to the done call at the
// end.
void HandlePacket(CdromEmulation *emu, uint8_t *buf, uint32_t bufLen, CdromDoneFn done,
                  void *data, CdromPacketResult *r, const uint8_t *cdb) {
  CdromBackendState *s = &emu->backend;
  const uint8_t op = cdb[0];
  CD_LOG(4, "CDROM: HandlePacket (Cmd %#x)", op);
  CD_LOG(4, "CDROM: Packet-%#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x %#x", cdb[0], cdb[1],
         cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9], cdb[10], cdb[11]);
  // While the audio status is 0x11, commands that seek, play or read CD data stop the audio first;
  // other commands leave it alone.
  if (s->audioStatus == 0x11 && s->connected) {
    switch (op) {
      case SCSI_OP_START_STOP_UNIT: case SCSI_OP_SEEK_10: case SCSI_OP_READ_HEADER:
      case SCSI_OP_PLAY_AUDIO_10: case SCSI_OP_PLAY_AUDIO_MSF: case SCSI_OP_READ_CD_MSF:
      case SCSI_OP_SET_CD_SPEED: case SCSI_OP_PLAY_CD: case SCSI_OP_READ_CD:
        s->ops->stopAudio(s);
        break;
      default:
        break;
    }
  }
  // Starts from success, so cases that only log, such as SEEK and STOP PLAY, complete without
  // error.
  Cdrom_SetResult(r, 0, 0, 0);
  // Whether a medium is there; sets the sense when not.
  auto medium = [&]() { return CDROM_SetSense(s, r) != CDROM_MEDIUM_NONE; };
  switch (op) {
    case SCSI_OP_TEST_UNIT_READY:
      // A cached not-present answer from the back end fails the command without asking the drive.
      if (!s->connected || s->ops->cachedNotPresent(s)) {
        Cdrom_SetResult(r, 2, 0x3A, 0);
      } else {
        s->ops->status(s, cdb, r, done, data);
        CD_LOG(4, "CDROM: Test Unit Ready sense_key=%d asc=%#x ascq=%#x", r->key, r->asc, r->ascq);
        return;
      }
      break;
    case SCSI_OP_START_STOP_UNIT:
      if (s->connected) {
        s->ops->toggleStart(s, cdb, r, done, data);
        return;
      }
      // Without a connection, only the case where the low two bits of byte 4 equal 01 fails; every
      // other combination completes as a no-op.
      if ((cdb[4] & 0x03) == 0x01) Cdrom_SetResult(r, 2, 0x3A, 0);
      break;
    case SCSI_OP_PREVENT_ALLOW_MEDIUM_REMOVAL:
      CD_LOG(4, "CDROM: %s Removal", (cdb[4] & 1) ? "Prevent" : "Allow");
      if (s->connected) s->ops->lockDoor(s, (cdb[4] & 1) != 0);
      break;
    case SCSI_OP_READ_CAPACITY_10: {
      CD_LOG(3, "CDROM: Read Capacity");
      // A changed medium also fails here, with the change sense that CDROM_SetSense left in r.
      if (!medium()) break;
      uint32_t blockSize = 0;
      uint64_t blocks = 0;
      // A zero block count is treated like a missing medium, which also keeps blocks - 1 from
      // wrapping.
      if (!s->ops->capacity(s, &blockSize, &blocks) || blocks == 0) {
        CD_LOG(3, "CDROM: Could not get cdrom capacity");
        Cdrom_SetResult(r, 2, 0x3A, 0);
        break;
      }
      uint8_t answer[8];
      const uint64_t last = blocks - 1;
      // The 10-byte answer carries a 32-bit last block address, so for example 2^32 + 5 blocks
      // gives a last block of 2^32 + 4, which is clamped to 0xFFFFFFFF.
      Endian_StoreBE32(answer, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
      Endian_StoreBE32(answer + 4, blockSize);
      Cdrom_Answer(r, buf, bufLen, answer, sizeof answer, sizeof answer);
      break;
    }
    case SCSI_OP_SEEK_10:
      CD_LOG(3, "CDROM: Ignoring ATAPI Seek.");
      break;
    case SCSI_OP_READ_SUB_CHANNEL:
      CD_LOG(3, "CDROM: Read Subchannel");
      if (medium()) s->ops->subchannel(s, cdb, r, buf, bufLen);
      break;
    case SCSI_OP_READ_TOC_PMA_ATIP:
      CD_LOG(3, "CDROM: Read Table of Contents");
      if (medium()) s->ops->readTOC(s, cdb, r, buf, bufLen);
      break;
    case SCSI_OP_READ_HEADER: case SCSI_OP_SCAN: case SCSI_OP_PLAY_CD:
      CD_LOG(op == 0xBC ? 2 : 4, "CDROM: Command 0x%X not implemented.", op);
      CDROM_NotImplemented(cdb, r, 0);
      break;
    case SCSI_OP_PLAY_AUDIO_10:
      CD_LOG(3, "CDROM: Play Audio");
      if (medium()) {
        s->ops->play(s, cdb, r, done, data);
        return;
      }
      break;
    case SCSI_OP_PLAY_AUDIO_MSF:
      CD_LOG(3, "CDROM: Play Audio MSF");
      if (medium()) {
        s->ops->playMSF(s, cdb, r, done, data);
        return;
      }
      break;
    case SCSI_OP_GET_EVENT_STATUS_NOTIFICATION:
      CdromEventStatus(emu, cdb, r, buf, bufLen);
      break;
    case SCSI_OP_PAUSE_RESUME:
      CD_LOG(3, "CDROM: Pause CMD");
      if (medium()) {
        s->ops->togglePause(s, cdb, r, done, data);
        return;
      }
      break;
    case SCSI_OP_STOP_PLAY_SCAN:
      CD_LOG(3, "CDROM: Do nothing on Stop Command");
      break;
    case SCSI_OP_MODE_SELECT_10:
      CD_LOG(4, "CDROM: Mode Select Ignored.");
      Cdrom_SetResult(r, 5, 0x24, 0);
      break;
    case SCSI_OP_MODE_SENSE_10:
      CD_LOG(3, "CDROM: Mode Sense (Almost) Completely Emulated.");
      // Always called with 10 here, so the header is 8 bytes and the allocation comes from bytes
      // 7-8.
      CDROM_ModeSensePage(emu, 10, cdb, r, buf, bufLen);
      break;
    case SCSI_OP_LOAD_UNLOAD_MEDIUM:
      CD_LOG(2, "CDROM: We are not a CD Changer.");
      Cdrom_SetResult(r, 5, 0x24, 0);
      break;
    case SCSI_OP_READ_CD_MSF: case SCSI_OP_READ_CD:
      if (medium()) {
        // The msf flag is true only for opcode 0xB9, the MSF form of READ CD.
        s->ops->readCD(s, cdb, r, buf, bufLen, op == 0xB9, done, data);
        return;
      }
      break;
    case SCSI_OP_SET_CD_SPEED:
      CD_LOG(4, "CDROM: Accepting ATAPI Set Speed 0x%04X", Endian_LoadBE16(cdb + 2));
      // Accepted only when bytes 4 and 5 are both zero; the requested speed is never applied.
      if (cdb[4] != 0 || cdb[5] != 0) Cdrom_SetResult(r, 5, 0x24, 0);
      break;
    case SCSI_OP_MECHANISM_STATUS: {
      CD_LOG(4, "CDROM: Sense Mechanism Status");
      const uint8_t answer[8] = {};
      // An all-zero mechanism status, cut to the allocation length in bytes 8-9.
      Cdrom_Answer(r, buf, bufLen, answer, sizeof answer, Endian_LoadBE16(cdb + 8));
      break;
    }
    default:
      CD_LOG(2, "CDROM: Unknown command 0x%X.", op);
      Cdrom_SetResult(r, 5, 0x20, 0);
      break;
  }
  // 1975 is the status the back-end contract gives for a final result.
  done(1975, data);
}

}  // namespace

void Cdrom_SetResult(CdromPacketResult *r, uint8_t key, uint8_t asc, uint8_t ascq) {
  r->key = key;
  r->asc = asc;
  r->ascq = ascq;
}

void Cdrom_Answer(CdromPacketResult *r, uint8_t *buf, uint32_t bufLen, const uint8_t *answer,
                  uint32_t size, uint32_t allocation) {
  // A null buffer counts as zero length, so nothing is copied. For example, an 8-byte answer with
  // allocation 4 and a 64-byte buffer copies 4 bytes and reports length 4.
  uint32_t n = std::min({size, allocation, buf != nullptr ? bufLen : 0u});
  if (n > 0) memcpy(buf, answer, n);
  r->length = n;
}

void Cdrom_PutMsf(uint8_t *p, uint64_t lba) {
  // Adding 150 frames (2 seconds at 75 frames each) puts block 0 at 00:02:00, and block 4350 gives
  // 4500 frames, which is 01:00:00. Minutes saturate at 255.
  const uint64_t frames = lba + 150;
  p[0] = 0;
  p[1] = static_cast<uint8_t>(std::min<uint64_t>(frames / (60 * 75), 0xFF));
  p[2] = static_cast<uint8_t>((frames / 75) % 60);
  p[3] = static_cast<uint8_t>(frames % 75);
}

CdromEmulation *CDROM_Init(const char *fileName, const char *deviceName) {
  auto *emu = new CdromEmulation();
  emu->fileName = fileName ? fileName : "";
  memset(emu->sense, 0, sizeof emu->sense);
  // Byte 0 is 0x70 and byte 7, the additional length, is 10, so the 8-byte header plus the
  // additional bytes fill the 18-byte buffer.
  emu->sense[0] = 0x70;
  emu->sense[7] = 10;
  // Only "cdrom-raw", compared case-insensitively, turns on raw mode, which event status replies
  // require.
  char *type = ScsiConfig_GetString(nullptr, "%s.deviceType", deviceName ? deviceName : "");
  emu->backend.raw = type != nullptr && strcasecmp(type, "cdrom-raw") == 0;
  free(type);
  // The default is 8; zero or negative values become 1.
  int32_t ttl = ScsiConfig_GetLong(8, "cdrom.modeSenseInterval");
  CD_LOG(4, "CDROM: cdrom.modeSenseInterval=%d", ttl);
  emu->backend.presenceTtl = ttl > 0 ? ttl : 1;
  return emu;
}

int CDROM_Connect(DiskFrontEnd *record, bool image, bool raw, bool exclusive) {
  auto *emu = static_cast<CdromEmulation *>(record->cdrom);
  CdromBackendState *s = &emu->backend;
  // Reread on every call, even one that then fails as already connected.
  gBufferedPassThrough = ScsiConfig_GetBool(false, "cdrom.bufferedPassThrough");
  gDirectPassThrough = ScsiConfig_GetBool(false, "cdrom.directPassThrough");
  s->exclusive = exclusive;
  if (s->connected) {
    CD_LOG(2, "CDROM: Asked to connect CDROM while already connected!");
    return DISK_IO_CDROM_CONNECT_FAILED;
  }
  // The path is looked up by bus prefix, adapter and target, with "auto detect" as the default; it
  // is copied into fileName before the returned string is freed.
  char *name = ScsiConfig_GetStringExpanded("auto detect", "%s%d:%d.fileName", record->busPrefix,
                                            record->adapterN, record->targetT);
  emu->fileName = name ? name : "auto detect";
  free(name);
  // image selects the ISO back end; otherwise the host drive is opened, in pass-through form when
  // raw is set.
  if (image) {
    CD_LOG(4, "CDROM: Connecting CDROM image %s", emu->fileName.c_str());
    return CDROMImage_Connect(s, emu->fileName.c_str()) ? DISK_IO_CDROM_CONNECTED
                                                         : DISK_IO_CDROM_CONNECT_FAILED;
  }
  CD_LOG(4, "CDROM: Connecting CDROM device %s", emu->fileName.c_str());
  return Host_IoctlInit(s, emu->fileName.c_str(), raw) ? DISK_IO_CDROM_CONNECTED
                                                        : DISK_IO_CDROM_CONNECT_FAILED;
}

bool Cdrom_BufferedPassThrough() { return gBufferedPassThrough; }
bool Cdrom_DirectPassThrough() { return gDirectPassThrough; }

void CDROM_Destroy(CdromEmulation *emu) {
  if (emu == nullptr) return;
  CdromBackendState *s = &emu->backend;
  // A door that stays locked does not stop the destruction.
  if (s->connected && s->doorLocked) s->ops->lockDoor(s, false);
  // close and ioctlClose run only for a connected back end; the emulation is deleted either way.
  if (s->connected) {
    s->ops->close(s);
    s->ops->ioctlClose(s);
  }
  delete emu;
}

void CDROM_ReleaseLock(CdromEmulation *emu, bool force) {
  CdromBackendState *s = &emu->backend;
  // A locked door keeps a held back end open unless force is set; nothing happens while
  // disconnected or not held.
  if (s->connected && s->held && (!s->doorLocked || force)) {
    CD_LOG(4, "CDROM: Releasing CDROM lock=%d", s->doorLocked);
    s->ops->close(s);
  }
}

bool CDROM_TakeDisconnectRequest(CdromEmulation *emu) {
  // Read-and-clear reports a request to one caller only; the two steps are not atomic.
  bool r = emu->backend.disconnectRequested;
  emu->backend.disconnectRequested = false;
  return r;
}

CdromMediaStatus CDROM_SetSense(CdromBackendState *s, CdromPacketResult *r) {
  // open is called only when connected. A changed medium sets its own sense but is returned as
  // NONE, so callers skip the command.
  int st = s->connected ? s->ops->open(s) : CDROM_MEDIUM_NONE;
  if (st == CDROM_MEDIUM_NONE) {
    Cdrom_SetResult(r, 2, 0x3A, 0);
    return CDROM_MEDIUM_NONE;
  }
  if (st == CDROM_MEDIUM_CHANGED) {
    Cdrom_SetResult(r, 6, 0x28, 0);
    return CDROM_MEDIUM_NONE;
  }
  return CDROM_MEDIUM_READY;
}

void CDROM_NotImplemented(const uint8_t *cdb, CdromPacketResult *r, int bugNumber) {
  // exchange lets only the first sighting of each opcode post the message; the result is set every
  // time.
  if (!gNotImplementedSeen[cdb[0]].exchange(true)) {
    Msg_Append("@&!*@*@(msg.cdrom.notImplemented)Your virtual machine has sent a CD-ROM command "
               "that we have not implemented. The command packet was:\n%#x %#x %#x %#x %#x %#x "
               "%#x %#x %#x %#x %#x %#x\nThis is not a fatal error, but it may cause a failure in "
               "the application trying to access the CD-ROM.\n",
               cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9],
               cdb[10], cdb[11]);
    if (bugNumber != 0) {
      Msg_Post(MSG_WARNING, "@&!*@*@(msg.cdrom.notImplementedBug)This is already filed "
               "internally as bug number %d.\n", bugNumber);
    } else {
      Msg_Post(MSG_WARNING, "@&!*@*@(msg.cdrom.notImplementedEmpty) ");
    }
  }
  Cdrom_SetResult(r, 5, 0x24, 0);
}

void CDROM_Packet(CdromEmulation *emu, const uint8_t *cdb, uint32_t cdbLen,
                  CdromPacketResult *result, uint8_t *buf, uint32_t *length, int direction,
                  CdromDoneFn done, void *data) {
  CdromBackendState *s = &emu->backend;
  result->length = 0;
  // A back end with sendRawCommand gets the packet untouched and completes it itself.
  if (s->connected && s->ops->sendRawCommand != nullptr) {
    // Tracks PREVENT ALLOW MEDIUM REMOVAL (0x1E) here, so CDROM_Destroy and CDROM_ReleaseLock know
    // whether the door is locked.
    if (cdb[0] == 0x1E) s->doorLocked = cdb[4] & 1;
    Cdrom_SetResult(result, 0, 0, 0);
    s->ops->sendRawCommand(s, cdb, cdbLen, result, buf, length, direction, emu->sense, done, data);
    return;
  }
  // The interpreter reads the first 12 bytes; a shorter CDB reads as zeros.
  uint8_t c[12] = {};
  memcpy(c, cdb, std::min<uint32_t>(cdbLen, sizeof c));
  // *length is passed only as the buffer size; the byte count returned goes to result->length.
  HandlePacket(emu, buf, *length, done, data, result, c);
}

int CDROM_Readv(CdromEmulation *emu, IOVector *v, CdromDoneFn done, void *data) {
  CdromBackendState *s = &emu->backend;
  CD_LOG(4, "CDROM: Readv %llu sectors from %llu (%llu bytes, %d entries)",
         static_cast<unsigned long long>(v->numSectors),
         static_cast<unsigned long long>(v->startSector),
         static_cast<unsigned long long>(v->numBytes), v->numEntries);
  if (s->connected) {
    if (s->audioStatus == 0x11) s->ops->stopAudio(s);
    CdromPacketResult r{};
    // With a medium, the back end's readv result is returned and that back end must call done.
    if (CDROM_SetSense(s, &r) != CDROM_MEDIUM_NONE) return s->ops->readv(s, v, done, data);
    CD_LOG(2, "CDROM: Attempted readv with no media present.");
  }
  // With no connection or no medium, completion carries DISK_IO_NO_MEDIUM while the call itself
  // returns success.
  done(DISK_IO_NO_MEDIUM, data);
  return DISK_IO_SUCCESS;
}

bool CDROM_GetCapacity(CdromEmulation *emu, uint64_t *blocks) {
  CdromBackendState *s = &emu->backend;
  *blocks = 0;
  CdromPacketResult r{};
  // blocks stays 0 without a medium; the block size from capacity is discarded.
  if (CDROM_SetSense(s, &r) == CDROM_MEDIUM_NONE) return false;
  uint32_t blockSize = 0;
  return s->ops->capacity(s, &blockSize, blocks);
}

void CDROM_ModeSensePage(CdromEmulation *emu, int cdbLen, const uint8_t *cdb,
                         CdromPacketResult *r, uint8_t *buf, uint32_t bufLen) {
  CdromBackendState *s = &emu->backend;
  Cdrom_SetResult(r, 0, 0, 0);
  r->length = 0;
  CD_LOG(4, "CDROM: Mode Sense Packet 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X "
         "0x%X", cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9],
         cdb[10], cdb[11]);
  // The top two bits of byte 2 are the page control; 3 is refused, and 2 is answered the same as
  // current values.
  if (cdb[2] >= 0xC0) {
    CD_LOG(2, "CDROM: Mode Sense Saved Parameters not Supported");
    Cdrom_SetResult(r, 5, 0x39, 0);
    return;
  }
  const bool six = cdbLen == 6;
  // A 6-byte CDB has a 4-byte header and a one-byte allocation; a 10-byte CDB has an 8-byte header
  // and a two-byte allocation in bytes 7-8.
  const uint32_t allocation = six ? cdb[4] : Endian_LoadBE16(cdb + 7);
  const uint32_t header = six ? 4 : 8;
  const bool changeable = (cdb[2] >> 6) == 1;
  // Sized for the 8-byte header plus the largest page, which is 20 bytes.
  uint8_t answer[8 + 20] = {};
  uint8_t *page = answer + header;
  const uint8_t code = cdb[2] & 0x3F;
  uint32_t pageLen = 0;
  switch (code) {
    case SCSI_PAGE_READ_WRITE_ERROR_RECOVERY: {
      CD_LOG(3, "CDROM: Mode Sense Requesting Error Recovery Page.");
      static constexpr uint8_t k01[8] = {0x01, 6, 0, 1, 0, 0, 0, 0};
      memcpy(page, k01, sizeof k01);
      pageLen = sizeof k01;
      break;
    }
    case SCSI_PAGE_CD_AUDIO_CONTROL: {
      CD_LOG(3, "CDROM: Mode Sense Requesting Audio Page.");
      static constexpr uint8_t k0E[16] = {0x0E, 14, 4, 0, 0, 0, 0, 75, 1, 255, 2, 255, 4, 0, 8, 0};
      memcpy(page, k0E, sizeof k0E);
      pageLen = sizeof k0E;
      break;
    }
    case SCSI_PAGE_CD_CAPABILITIES: {
      CD_LOG(3, "CDROM: Mode Sense Requesting Capability Page.");
      // Built on every call because byte 6 gains 0x02 while the door is locked.
      const uint8_t k2A[20] = {0x2A, 18, 0, 0, 0x71, 0x43,
                               static_cast<uint8_t>(0x29 | (s->doorLocked ? 0x02 : 0)), 0,
                               0x00, 0xB0, 0x00, 0x02, 0x00, 0x20, 0x00, 0xB0, 0, 0, 0, 0};
      memcpy(page, k2A, sizeof k2A);
      pageLen = sizeof k2A;
      break;
    }
    default:
      CD_LOG(2, "CDROM: Mode Sense for Unsupported Page 0x%X", code);
      Cdrom_SetResult(r, 5, 0x24, 0);
      return;
  }
  // Changeable values: none; the code and length stay so the page can be walked.
  if (changeable) memset(page + 2, 0, pageLen - 2);
  uint8_t type = 0x70;
  CdromPacketResult probe{};
  // The medium type comes from the back end only when connected, ready and present; otherwise it
  // is 0x70. probe keeps this check's sense out of r.
  if (s->connected && CDROM_SetSense(s, &probe) != CDROM_MEDIUM_NONE && s->ops->present(s)) {
    type = s->ops->type(s);
  }
  // The 10-byte form with the 20-byte page gives a total of 28 and a length field of 26; the
  // 6-byte form with the 8-byte page gives 12 and 11.
  const uint32_t total = header + pageLen;
  if (six) {
    answer[0] = static_cast<uint8_t>(total - 1);
    answer[1] = type;
  } else {
    Endian_StoreBE16(answer, total - 2);
    answer[2] = type;
  }
  // Copied after the length fields are set, so a short allocation still sees the full length.
  Cdrom_Answer(r, buf, bufLen, answer, total, allocation);
}

// For example, READ (10) at block 100 for 40 blocks with maxBytes 65536 puts a 32-block chunk in
// newCdb, leaves cdb at block 132 for 8 blocks, and sets chunkBytes to 65536.
bool CDROM_SplitTransfer(uint32_t maxBytes, uint8_t *cdb, uint8_t *newCdb, uint32_t *chunkBytes) {
  const uint32_t chunk = maxBytes / kCdromBlockSize;
  if (chunk == 0) return false;  // not even one sector: the caller fails the packet
  // Twelve bytes are copied whatever the opcode, so both buffers must hold 12.
  memcpy(newCdb, cdb, 12);
  switch (cdb[0]) {
    case SCSI_OP_READ_6: case SCSI_OP_WRITE_6: {
      uint32_t lba = ((cdb[1] & 0x1Fu) << 16) | Endian_LoadBE16(cdb + 2);
      // In the 6-byte form a length of 0 means 256 blocks, and the 21-bit block address spans
      // bytes 1-3.
      uint32_t len = cdb[4] == 0 ? 256 : cdb[4];
      uint32_t n = std::min(chunk, len);
      newCdb[4] = static_cast<uint8_t>(n);
      lba += n;
      // Keeps the top three bits of byte 1 while storing the new address bits.
      cdb[1] = static_cast<uint8_t>((cdb[1] & 0xE0) | ((lba >> 16) & 0x1F));
      Endian_StoreBE16(cdb + 2, lba & 0xFFFF);
      cdb[4] = static_cast<uint8_t>(len - n);
      *chunkBytes = n * kCdromBlockSize;
      break;
    }
    case SCSI_OP_READ_10: case SCSI_OP_WRITE_10: {
      uint32_t lba = Endian_LoadBE32(cdb + 2), len = Endian_LoadBE16(cdb + 7);
      uint32_t n = std::min(chunk, len);
      Endian_StoreBE16(newCdb + 7, n);
      Endian_StoreBE32(cdb + 2, lba + n);
      Endian_StoreBE16(cdb + 7, len - n);
      *chunkBytes = n * kCdromBlockSize;
      break;
    }
    case SCSI_OP_READ_12: case SCSI_OP_WRITE_12: {
      uint32_t lba = Endian_LoadBE32(cdb + 2), len = Endian_LoadBE32(cdb + 6);
      uint32_t n = std::min(chunk, len);
      Endian_StoreBE32(newCdb + 6, n);
      Endian_StoreBE32(cdb + 2, lba + n);
      Endian_StoreBE32(cdb + 6, len - n);
      *chunkBytes = n * kCdromBlockSize;
      break;
    }
    default:
      return false;
  }
  CD_LOG(4, "CDROM: Split 0x%02x into a %d byte chunk", cdb[0], *chunkBytes);
  return true;
}
