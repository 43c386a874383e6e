// Pass-through to the host's drive: one packet goes to the drive as it is,
// cut into chunks the adapter can carry, and the drive's status and sense
// come back as the packet's result.
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/rvxscsilib/cdromEmul.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/log/log.h"
#include "lib/config/scsiConfig.h"
#include "lib/rvxscsilib/scsiDevice.h"
#include "lib/rvxscsilib/scsiOpcodes.h"
#include "lib/user/msg.h"
#include "os/byteOrder.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/cdromGeneric";
#define GEN_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

uint8_t CdbLengthOf(uint8_t opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1: case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: {
      int32_t n = ScsiConfig_GetLong(12, "cdrom.defaultCdbLength");
      GEN_LOG(2, "Winnt_CDROM: Unknown length for command %02x, using %d", opcode, n);
      return static_cast<uint8_t>(std::clamp<int32_t>(n, 6, 16));
    }
  }
}

// Sends req. The buffered form takes the data through a buffer of our own
// (copied in, and back for what a read moved): a drive that refuses the
// caller's buffer for a direct transfer may take it so.
int GenericSend(plat::OpticalDrive *drive, plat::OpticalSgRequest *req, bool buffered) {
  if (!buffered || req->data == nullptr || req->length == 0) return drive->SendCommand(req);
  std::vector<uint8_t> own(req->data, req->data + req->length);
  uint8_t *callers = req->data;
  req->data = own.data();
  int err = drive->SendCommand(req);
  req->data = callers;
  if (err == 0 && req->direction == plat::OPTICAL_DATA_IN)
    memcpy(callers, own.data(), req->length - std::min(req->residual, req->length));
  return err;
}

// One chunk to the drive. False when the drive could not be asked or the
// command failed; the result then says why.
bool CDROMGeneric_SendCdb(plat::OpticalDrive *drive, const uint8_t *cdb, uint32_t cdbGiven,
                          int direction, CdromPacketResult *r, uint8_t *buf, uint32_t length,
                          uint8_t *sense, uint32_t *moved) {
  Cdrom_SetResult(r, 0, 0, 0);
  *moved = 0;
  if (direction != plat::OPTICAL_DATA_IN && direction != plat::OPTICAL_DATA_OUT &&
      direction != plat::OPTICAL_NO_DATA) {
    Cdrom_SetResult(r, 5, 0x20, 0);
    return false;
  }
  plat::OpticalSgRequest req;
  req.cdbLen = CdbLengthOf(cdb[0]);
  // Only the bytes the host gave; the rest of a longer form stays zero.
  memcpy(req.cdb, cdb, std::min<uint32_t>({cdbGiven, req.cdbLen, sizeof req.cdb}));
  // A command without data goes out as one, with no buffer.
  const bool noData = direction == plat::OPTICAL_NO_DATA || length == 0 || buf == nullptr;
  req.direction = noData ? plat::OPTICAL_NO_DATA : direction;
  req.data = noData ? nullptr : buf;
  req.length = noData ? 0 : length;
  // The library-wide switches, read at every connect.
  const bool direct = Cdrom_DirectPassThrough();
  const bool buffered = Cdrom_BufferedPassThrough() && !direct;
  int err = GenericSend(drive, &req, buffered);
  if (err != 0 && !buffered && !direct) {
    // Refused in the direct form: once more in the buffered one.
    req.status = 0;
    req.senseLen = 0;
    req.residual = 0;
    err = GenericSend(drive, &req, true);
  }
  if (err != 0) {
    GEN_LOG(4, "Winnt_CDROM: Generic IoControl failed: %s (%d).", strerror(err), err);
    Cdrom_SetResult(r, 2, 0x04, 0);
    return false;
  }
  // A drive's residual beyond what was asked counts as nothing moved.
  *moved = req.length - std::min(req.residual, req.length);
  return ProcessSenseInfo(req.sense, r, req.senseLen, req.status, sense, 18);
}

// For READ and WRITE: *bytes becomes what the CDB moves, at most *bytes.
bool RwBlocks(const uint8_t *cdb, uint32_t *bytes) {
  uint64_t blocks;
  switch (cdb[0]) {
    case SCSI_OP_READ_6: case SCSI_OP_WRITE_6: blocks = cdb[4] == 0 ? 256 : cdb[4]; break;
    case SCSI_OP_READ_10: case SCSI_OP_WRITE_10: blocks = Endian_LoadBE16(cdb + 7); break;
    case SCSI_OP_READ_12: case SCSI_OP_WRITE_12: blocks = Endian_LoadBE32(cdb + 6); break;
    default: return false;
  }
  *bytes = static_cast<uint32_t>(std::min<uint64_t>(*bytes, blocks * kCdromBlockSize));
  return true;
}

}  // namespace

bool ProcessSenseInfo(const uint8_t *senseArea, CdromPacketResult *r, uint32_t senseLen,
                      uint8_t scsiStatus, uint8_t *senseBuf, uint32_t senseBufLen) {
  const uint8_t key = senseLen > 2 ? (senseArea[2] & 0x0F) : 0;
  if (key != 0) {
    GEN_LOG(4, "Winnt_CDROM: ProcessSenseInfo: sense length is %u (%s)", senseLen,
            (senseArea[0] & 0x80) ? "valid" : "invalid");
    Cdrom_SetResult(r, key, senseLen > 12 ? senseArea[12] : 0, senseLen > 13 ? senseArea[13] : 0);
    // The emulation's sense buffer is 18 bytes, whatever the drive sent.
    const uint32_t n = std::min({senseLen, senseBufLen, uint32_t{18}});
    memcpy(senseBuf, senseArea, n);
    return false;
  }
  if (scsiStatus == 0) return true;
  GEN_LOG(1, "Winnt_CDROM: ProcessSenseInfo: status was returned as 0x%x", scsiStatus);
  Cdrom_SetResult(r, 2, 0x04, 0);
  return false;
}

uint32_t CDROMGeneric_QueryAdapter(plat::OpticalDrive *drive) {
  uint32_t bytes = 0;
  if (drive->MaxTransfer(&bytes) != 0) return 0;
  return bytes;
}

bool CDROMHost_SendRaw(CdromBackendState *s, const uint8_t *cdb, uint32_t cdbLen,
                       CdromPacketResult *r, uint8_t *buf, uint32_t *length, int direction,
                       uint8_t *sense, CdromDoneFn done, void *data) {
  GEN_LOG(4, "Winnt_CDROM: Sending command 0x%02x, expecting %u bytes %s", cdb[0], *length,
          direction == 2 ? "written" : direction == 1 ? "read" : "???");
  if (!CDROMHost_OpenDevice(s)) {
    Cdrom_SetResult(r, 2, 0x3A, 0);
    done(DISK_IO_READ_ERROR, data);
    return false;
  }
  if (s->maxTransfer == 0) s->maxTransfer = static_cast<int32_t>(CDROMGeneric_QueryAdapter(s->drive.get()));
  // Less than one sector per command could never finish a read.
  if (s->maxTransfer < static_cast<int32_t>(kCdromBlockSize)) {
    s->maxTransfer = 0;
    Msg_Post(MSG_ERROR, "@&!*@*@(msg.cdromgeneric.getblocksizefail)You do not appear to have a "
             "valid CD-ROM device. If this is a CD-ROM device, try enabling \"Legacy Emulation\" "
             "mode.");
    Cdrom_SetResult(r, 2, 0x04, 0);
    done(DISK_IO_READ_ERROR, data);
    return false;
  }
  const uint32_t limit = static_cast<uint32_t>(s->maxTransfer);
  uint8_t rest[12] = {};
  memcpy(rest, cdb, std::min<uint32_t>(cdbLen, sizeof rest));
  // Reads and writes move what their CDB says (never more than the
  // buffer) and are cut into chunks; anything else goes out once, and only
  // when one command can carry its data.
  // A command without data moves nothing, whatever buffer came with it.
  uint32_t left = direction == plat::OPTICAL_NO_DATA || buf == nullptr ? 0 : *length;
  const bool rw = RwBlocks(rest, &left);
  uint8_t *pos = buf;
  int status = DISK_IO_SUCCESS;
  for (;;) {
    uint8_t chunkCdb[12] = {};
    uint32_t chunk = left;
    if (left > limit) {
      // Only READ and WRITE can be cut; any other command sent with its
      // data cut to the limit would answer with part of what it was asked.
      if (!rw || !CDROM_SplitTransfer(limit, rest, chunkCdb, &chunk)) {
        GEN_LOG(1, "Unable to split 0x%02x (%u bytes, %u chunks)", cdb[0], left, limit);
        CDROM_NotImplemented(cdb, r, 0);
        status = DISK_IO_READ_ERROR;
        break;
      }
    } else {
      memcpy(chunkCdb, rest, sizeof chunkCdb);
    }
    uint32_t moved = 0;
    const bool ok = CDROMGeneric_SendCdb(s->drive.get(), chunkCdb, std::min<uint32_t>(cdbLen, 12),
                                         direction, r, pos, chunk, sense, &moved);
    // What moved counts once: in the result, the position and the length.
    r->length += moved;
    pos = pos != nullptr ? pos + moved : nullptr;
    *length -= moved;
    left -= std::min(left, chunk);
    GEN_LOG(2, "Winnt_CDROM: Transferred %u bytes, %u bytes leftover", moved, chunk - moved);
    if (!ok) {
      status = DISK_IO_READ_ERROR;
      break;
    }
    // A short chunk ends the packet: the next one would land in the wrong
    // place.
    if (!rw || left == 0 || chunk == 0 || moved < chunk) break;
  }
  done(status, data);
  return false;
}
