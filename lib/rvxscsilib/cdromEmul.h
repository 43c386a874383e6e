// The CD-ROM command interpreter: an MMC drive emulated over a medium that
// a back end provides (an ISO image file, or the host's drive). It answers
// the packets the CD-ROM device hands it from its own state (sense, mode
// pages, event and mechanism status) or through the back end's 20
// operations, and reports each outcome as sense key, ASC, ASCQ and a byte
// count.
//
// Every answer is built whole and then copied: no more than the CDB's
// allocation length, the caller's buffer or the answer itself, so a short
// buffer never receives more than it holds; length fields always state the
// full answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/misc/iovector.h"
#include "os/file.h"
#include "os/opticalDrive.h"

struct DiskFrontEnd;

enum CdromMediaStatus : int {
  CDROM_MEDIUM_NONE = 2002,
  CDROM_MEDIUM_CHANGED = 2003,
  CDROM_MEDIUM_READY = 2004,
};

// The outcome of one packet.
struct CdromPacketResult {
  uint8_t key;
  uint8_t asc;
  uint8_t ascq;
  uint32_t length;  // bytes of data returned
};

using CdromDoneFn = void (*)(int status, void *data);

struct CdromBackendState;

// The back end's operations, in slot order. Operations taking done complete
// the packet themselves (done is called with 1975 once the result is final);
// the others fill result and buffer and return.
struct CdromBackendOps {
  int (*open)(CdromBackendState *s);                                               // 0
  void (*close)(CdromBackendState *s);                                             // 1
  int (*ioctlOpen)(CdromBackendState *s);                                          // 2
  void (*ioctlClose)(CdromBackendState *s);                                        // 3
  int (*readv)(CdromBackendState *s, IOVector *v, CdromDoneFn done, void *data);   // 4
  bool (*sendRawCommand)(CdromBackendState *s, const uint8_t *cdb, uint32_t cdbLen,
                         CdromPacketResult *r, uint8_t *buf, uint32_t *length, int direction,
                         uint8_t *sense, CdromDoneFn done, void *data);            // 5
  void (*readCD)(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r, uint8_t *buf,
                 uint32_t bufLen, bool msf, CdromDoneFn done, void *data);          // 6
  void (*readTOC)(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r, uint8_t *buf,
                  uint32_t bufLen);                                                // 7
  void (*subchannel)(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                     uint8_t *buf, uint32_t bufLen);                               // 8
  void (*status)(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                 CdromDoneFn done, void *data);                                    // 9
  uint8_t (*type)(CdromBackendState *s);                                           // 10
  bool (*capacity)(CdromBackendState *s, uint32_t *blockSize, uint64_t *blocks);   // 11
  void (*stopAudio)(CdromBackendState *s);                                         // 12
  void (*togglePause)(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                      CdromDoneFn done, void *data);                               // 13
  void (*play)(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r, CdromDoneFn done,
               void *data);                                                        // 14
  void (*playMSF)(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                  CdromDoneFn done, void *data);                                   // 15
  void (*toggleStart)(CdromBackendState *s, const uint8_t *cdb, CdromPacketResult *r,
                      CdromDoneFn done, void *data);                               // 16
  void (*lockDoor)(CdromBackendState *s, bool lock);                               // 17
  bool (*present)(CdromBackendState *s);                                           // 18
  bool (*cachedNotPresent)(CdromBackendState *s);                                  // 19
};
static_assert(sizeof(CdromBackendOps) == 20 * sizeof(void *));

struct CdromBackendState {
  std::string name;  // the image path or drive name of the connection
  const CdromBackendOps *ops = nullptr;
  plat::File *image = nullptr;  // the open image, nullptr while closed
  std::unique_ptr<plat::OpticalDrive> drive;  // the open host drive
  int ioctlHandle = 0;
  int doorLocked = 0;
  int audioStatus = 0x15;
  uint32_t probeFailedAt = 0;
  int32_t presenceTtl = 8;
  bool connected = false;
  bool held = false;
  bool disconnectRequested = false;
  bool ignoreLockFailures = false;
  bool raw = false;
  uint32_t mediaGeneration = 0;
  int32_t maxTransfer = 0;
  int32_t forcedMediaState = 0;
  bool exclusive = false;
};

struct CdromEmulation {
  std::string fileName;
  uint8_t sense[18];
  CdromBackendState backend;
};

inline constexpr uint32_t kCdromBlockSize = 2048;

CdromEmulation *CDROM_Init(const char *fileName, const char *deviceName);
// 1976 connected, 1977 not (with an appended message saying why).
int CDROM_Connect(DiskFrontEnd *record, bool image, bool raw, bool exclusive);
void CDROM_Destroy(CdromEmulation *emu);
void CDROM_ReleaseLock(CdromEmulation *emu, bool force);
bool CDROM_TakeDisconnectRequest(CdromEmulation *emu);
// Interprets one packet; done is called (with 1975) before it returns.
void CDROM_Packet(CdromEmulation *emu, const uint8_t *cdb, uint32_t cdbLen,
                  CdromPacketResult *result, uint8_t *buf, uint32_t *length, int direction,
                  CdromDoneFn done, void *data);
int CDROM_Readv(CdromEmulation *emu, IOVector *v, CdromDoneFn done, void *data);
void CDROM_ModeSensePage(CdromEmulation *emu, int cdbLen, const uint8_t *cdb,
                         CdromPacketResult *result, uint8_t *buf, uint32_t bufLen);
CdromMediaStatus CDROM_SetSense(CdromBackendState *s, CdromPacketResult *result);
void CDROM_NotImplemented(const uint8_t *cdb, CdromPacketResult *result, int bugNumber);
// Cuts the first chunk of at most maxBytes off a READ/WRITE: newCdb gets the
// chunk, cdb is left describing the rest. False for other opcodes and for a
// limit below one sector.
bool CDROM_SplitTransfer(uint32_t maxBytes, uint8_t *cdb, uint8_t *newCdb, uint32_t *chunkBytes);
// The medium's size in 2048-byte blocks; false without a medium.
bool CDROM_GetCapacity(CdromEmulation *emu, uint64_t *blocks);

// Helpers shared by the back ends.
void Cdrom_SetResult(CdromPacketResult *r, uint8_t key, uint8_t asc, uint8_t ascq);
// Copies min(size, allocation, bufLen) bytes of answer into buf and sets the
// result's length to what was copied.
void Cdrom_Answer(CdromPacketResult *r, uint8_t *buf, uint32_t bufLen, const uint8_t *answer,
                  uint32_t size, uint32_t allocation);
// LBA to the MSF form (block 0 is 00:02:00), into 4 bytes: 0, M, S, F.
void Cdrom_PutMsf(uint8_t *p, uint64_t lba);

// The host drive back ends: its own commands, or pass-through.
bool Host_IoctlInit(CdromBackendState *s, const char *name, bool passThrough);
bool CDROMHost_OpenDevice(CdromBackendState *s);
bool CDROMHost_SendRaw(CdromBackendState *s, const uint8_t *cdb, uint32_t cdbLen,
                       CdromPacketResult *r, uint8_t *buf, uint32_t *length, int direction,
                       uint8_t *sense, CdromDoneFn done, void *data);
// The adapter's largest transfer in bytes; 0 when unknown.
uint32_t CDROMGeneric_QueryAdapter(plat::OpticalDrive *drive);
// The sense of a pass-through command into the result (and at most the
// 18 bytes of the emulation's sense buffer); true when the command succeeded.
bool ProcessSenseInfo(const uint8_t *senseArea, CdromPacketResult *r, uint32_t senseLen,
                      uint8_t scsiStatus, uint8_t *senseBuf, uint32_t senseBufLen);
extern const CdromBackendOps kCdromHostOps;
extern const CdromBackendOps kCdromPassThroughOps;
bool Cdrom_BufferedPassThrough();
bool Cdrom_DirectPassThrough();

// The ISO image back end.
bool CDROMImage_Connect(CdromBackendState *s, const char *path);
bool CDROMImage_Verify(const char *path);
extern const CdromBackendOps kCdromImageOps;
