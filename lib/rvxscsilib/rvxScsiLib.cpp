#include "lib/rvxscsilib/rvxScsiLib.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/cred/credentials.h"
#include "lib/cred/diskName.h"
#include "lib/misc/syncMutex.h"
#include "lib/public/memwipe.h"
#include "lib/nbdClient/nbdClient.h"
#include "lib/nfclib/nfcLib.h"
#include "lib/config/config.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/rvxscsilib/scsiAdapter.h"
#include "lib/rvxscsilib/scsiDevice.h"
#include "lib/rvxscsilib/scsiCdrom.h"
#include "lib/rvxscsilib/scsiDisk.h"
#include "lib/user/commonState.h"
#include "lib/user/msg.h"
#include "os/file.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/rvxScsiLib";
#define LIB_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

constexpr size_t kMessageSize = 1024;

struct ScsiLibThreadState {
  bool initDiskLib;
  ScsiLibStatus status;
  char message[kMessageSize];
  bool messageMasked;  // the message's passwords are masked already
};

thread_local ScsiLibThreadState tState;
std::atomic<bool> gInitialized{false};
uint8_t gSlots[kRvxScsiLibSlots];  // under ScsiDeviceList_Mutex()

}  // namespace

struct RvxScsiLibHandle {
  ScsiInitiator initiator;  // first: the adapter hands it back
  ScsiAdapter *adapter;
  ScsiDevice *device;
  int slot;
  uint8_t lastScsiStatus;
  uint8_t lastHostStatus;
  SyncMutex lock;
};

namespace {

ScsiLibStatus LibDone(ScsiLibStatus s) {
  tState.status = s;
  return s;
}

void LibEmptyMessage() {
  tState.message[0] = '\0';
  tState.messageMasked = false;
}

// Every question gets its default answer: the library has no one to ask,
// and the default is the choice that loses nothing.
int LibQuestionDefault(int defaultButton, const char *const *, const char *, const char *) {
  return defaultButton;
}

void LibCommandDone(ScsiInitiator *ini, ScsiCcb *, uint8_t hostStatus, uint8_t scsiStatus) {
  auto *h = reinterpret_cast<RvxScsiLibHandle *>(ini);
  h->lastHostStatus = hostStatus;
  h->lastScsiStatus = scsiStatus;
}

uint32_t LibInitiatorId(ScsiInitiator *) { return 7; }

// One setting of the device in slot, "scsi<slot>:0.<setting>". Lines are
// as long as the name they carry: a long path is no reason to fail, let
// alone to stop.
void LibAddLine(int slot, const std::string &setting) {
  const std::string line = "scsi" + std::to_string(slot) + ":0." + setting;
  Config_AddLine(line.c_str(), true);
}

// Which back end a CD-ROM name opens: an image file, a host drive by its
// name, or a host drive's SCSI generic node for pass-through.
const char *LibCdromType(const char *name) {
  if (plat::FsKindOf(name) == plat::FsKind::kFile) return "cdrom-image";
  if (strcasecmp(name, "auto detect") == 0 || strncmp(name, "/dev/sr", 7) == 0 ||
      (isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
       (name[2] == '\0' || ((name[2] == '\\' || name[2] == '/') && name[3] == '\0')))) {
    return "atapi-cdrom";
  }
  if (strncmp(name, "/dev/sg", 7) == 0) return "cdrom-raw";
  return "cdrom-image";
}

// The remote disk names the host handed the library, credentials and all:
// in a text that names one of them the password is known exactly and is
// masked whatever it holds, and the rest of the text stays readable.
std::mutex gNamesMutex;
std::vector<std::string> gNames;

void LibRememberName(const char *name) {
  const std::string_view n(name);
  if (n.empty() || DiskName_SchemeAt(n, 0, true) == 0 || n.find('?') == std::string_view::npos) return;
  std::lock_guard<std::mutex> lock(gNamesMutex);
  for (const std::string &known : gNames) {
    if (known == n) return;
  }
  gNames.emplace_back(n);
}

void LibForgetNames() {
  std::lock_guard<std::mutex> lock(gNamesMutex);
  for (std::string &known : gNames) Mem_Wipe(known.data(), known.size());
  gNames.clear();
}

// A known name as a message shows it: up to the "/" that follows the user
// name, then "********" for the password.
std::string LibShownName(std::string_view name) {
  DiskNameParts parts;
  const size_t slash = DiskName_Split(name, &parts) == DiskNameSplit::kOk && parts.hasCredentials
                           ? parts.credentials.find('/')
                           : std::string_view::npos;
  if (slash == std::string_view::npos || slash + 1 >= parts.credentials.size()) return Cred_MaskInText(name);
  const size_t shown = static_cast<size_t>(parts.credentials.data() - name.data()) + slash + 1;
  return std::string(name.substr(0, shown)) + "********";
}

// text with every password of a remote disk name masked: the known names'
// exactly, with what follows them kept; any other name's credential part
// as the credential masker does, to the end of the name as far as it can
// tell, which may hide text after it but never shows a password's tail.
std::string LibMaskPasswords(std::string_view text) {
  std::string out;
  std::lock_guard<std::mutex> lock(gNamesMutex);
  size_t pos = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (DiskName_SchemeAt(text, i, true) == 0) continue;
    const std::string *match = nullptr;
    for (const std::string &known : gNames) {
      if (text.compare(i, known.size(), known) == 0 &&
          (match == nullptr || known.size() > match->size())) {
        match = &known;
      }
    }
    if (match == nullptr) {
      // From the character before the scheme: a quote there bounds the name.
      const size_t from = i > pos ? i - 1 : i;
      out.append(text.substr(pos, from - pos));
      out += Cred_MaskInText(text.substr(from));
      return out;
    }
    out.append(text.substr(pos, i - pos));
    out += LibShownName(*match);
    pos = i + match->size();
    i = pos - 1;
  }
  out.append(text.substr(pos));
  return out;
}

void LibReleaseSlot(int slot) {
  std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
  gSlots[slot] = 0;
}

}  // namespace

ScsiLibStatus RvxScsiLib_Init(int initDiskLib) {
  LibEmptyMessage();
  if (initDiskLib) {
    bool expected = false;
    if (!gInitialized.compare_exchange_strong(expected, true)) {
      return LibDone(SCSILIB_ALREADY_INITIALIZED);
    }
    ScsiDeviceList_ResetContext();
    DiskLib_Init();
  }
  // A later Init(0) on the same thread must not make its Exit forget to
  // shut the library down.
  if (initDiskLib) tState.initDiskLib = true;
  CommonState_Init();
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  cb.post = RvxScsiLib_MsgPost;
  cb.postAlt = RvxScsiLib_MsgPost;
  cb.question = LibQuestionDefault;
  cb.questionAlt = LibQuestionDefault;
  Msg_SetCallbacks(&cb);
  Config_AddLine("config.readOnly", true);
  Config_AddLine("disk.undoAction=keep", true);
  if (initDiskLib) {
    DiskLib_SetDataCacheLimits(0, 0, 0);
  }
  return LibDone(SCSILIB_OK);
}

ScsiLibStatus RvxScsiLib_Exit() {
  LibEmptyMessage();
  if (!gInitialized.load()) return LibDone(SCSILIB_NOT_INITIALIZED);
  if (tState.initDiskLib) {
    DiskLib_Exit();
    Config_Exit();
    LibForgetNames();
    gInitialized.store(false);
    tState.initDiskLib = false;
  }
  Msg_Exit();
  CommonState_Exit();
  return LibDone(SCSILIB_OK);
}

ScsiLibStatus RvxScsiLib_OpenDevice(const char *fileName, int kind, uint8_t flags,
                                    RvxScsiLibHandle **out) {
  LibEmptyMessage();
  if (out == nullptr || fileName == nullptr) return LibDone(SCSILIB_CREATE_FAILED);
  *out = nullptr;
  LibRememberName(fileName);
  if (kind != RVXSCSILIB_KIND_DISK && kind != RVXSCSILIB_KIND_CDROM) {
    return LibDone(SCSILIB_BAD_KIND);
  }
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
    for (int i = 0; i < kRvxScsiLibSlots; ++i) {
      if (gSlots[i] == 0) {
        gSlots[i] = 2;  // taken while the device is built
        slot = i;
        break;
      }
    }
  }
  if (slot < 0) return LibDone(SCSILIB_NO_RESOURCES);
  auto *h = static_cast<RvxScsiLibHandle *>(calloc(1, sizeof(RvxScsiLibHandle)));
  if (h == nullptr) {
    LibReleaseSlot(slot);
    return LibDone(SCSILIB_NO_RESOURCES);
  }
  new (&h->lock) SyncMutex();
  if (!SyncMutex_Init(&h->lock, nullptr)) {
    free(h);
    LibReleaseSlot(slot);
    return LibDone(SCSILIB_NO_RESOURCES);
  }
  const bool cdrom = kind == RVXSCSILIB_KIND_CDROM;
  if (cdrom) {
    LibAddLine(slot, std::string("deviceType=") + LibCdromType(fileName));
  } else {
    LibAddLine(slot, "deviceType=scsi-hardDisk");
  }
  if (flags & RVXSCSILIB_OPEN_UNDOABLE) {
    LibAddLine(slot, "mode=undoable");
  } else if (flags & RVXSCSILIB_OPEN_NONPERSISTENT) {
    LibAddLine(slot, "mode=nonpersistent");
  } else {
    LibAddLine(slot, "mode=persistent");
  }
  LibAddLine(slot, (flags & RVXSCSILIB_OPEN_READONLY_NBD) ? "readOnlyNbd=TRUE" : "readOnlyNbd=FALSE");
  LibAddLine(slot, (flags & RVXSCSILIB_OPEN_LAZY) ? "lazy=TRUE" : "lazy=FALSE");
  LibAddLine(slot, "present=TRUE");
  LibAddLine(slot, std::string("fileName=") + fileName);
  h->slot = slot;
  h->initiator.doneGood = LibCommandDone;
  h->initiator.doneStatus = LibCommandDone;
  h->initiator.initiatorId = LibInitiatorId;
  h->adapter = ScsiAdapter_Create(ScsiDeviceList_Global(), &h->initiator, slot);
  DiskFrontEnd *const newest = ScsiDeviceList_Head();
  h->device = cdrom ? ScsiCdrom_Create(h->adapter, 0) : ScsiDisk_Create(h->adapter, 0);
  if (h->device == nullptr && ScsiDeviceList_Head() != newest) {
    // The create pushed its record before it failed: undone here.
    DiskFrontEnd *record = ScsiDeviceList_Pop();
    ScsiDevice *holder = record->device;
    record->close(record);
    free(holder);
  }
  if (h->device != nullptr && cdrom) {
    DiskFrontEnd *fe = &ScsiDisk_From(h->device)->frontEnd;
    // A medium that cannot be connected is an error the caller sees, not a
    // drive that says "no medium" for ever.
    if (!fe->connect(fe, true)) {
      Msg_Post(MSG_ERROR, "@&!*@*@(msg.scsi.cdromConnect)Cannot connect the CD-ROM %s.",
               Cred_MaskInText(fileName).c_str());
      Disk_Close(fe);
      ScsiDisk_From(h->device)->base.methods.destroy(h->device);
      h->device = nullptr;
    }
  }
  if (h->device == nullptr) {
    ScsiAdapter_Destroy(h->adapter);
    SyncMutex_Destroy(&h->lock);
    free(h);
    LibReleaseSlot(slot);
    return LibDone(SCSILIB_CREATE_FAILED);
  }
  ScsiAdapter_AttachTarget(h->adapter, 0, h->device);
  {
    std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
    gSlots[slot] = 1;
  }
  *out = h;
  return LibDone(SCSILIB_OK);
}

ScsiLibStatus RvxScsiLib_CloseDevice(RvxScsiLibHandle **handle) {
  LibEmptyMessage();
  if (handle == nullptr || *handle == nullptr) return LibDone(SCSILIB_OK);
  RvxScsiLibHandle *h = *handle;
  bool ok = true;
  if (h->device != nullptr) ok = Disk_Close(&ScsiDisk_From(h->device)->frontEnd);
  ScsiAdapter_Destroy(h->adapter);
  int slot = h->slot;
  SyncMutex_Destroy(&h->lock);
  free(h);
  *handle = nullptr;
  LibReleaseSlot(slot);
  return LibDone(ok ? SCSILIB_OK : SCSILIB_CLOSE_FAILED);
}

ScsiLibStatus RvxScsiLib_GetGeometry(RvxScsiLibHandle *handle, uint32_t out[4]) {
  LibEmptyMessage();
  DiskFrontEnd *fe = &ScsiDisk_From(handle->device)->frontEnd;
  Disk_GetGeometry(fe, &out[0], &out[1], &out[2]);
  out[3] = fe->isCdrom ? 2048 : 512;
  return LibDone(SCSILIB_OK);
}

ScsiLibStatus RvxScsiLib_ExecuteCdb(RvxScsiLibHandle *handle, const uint8_t *cdb, unsigned cdbLen,
                                    void *buf, uint32_t bufLen, uint8_t *scsiStatus,
                                    uint32_t *ioLen) {
  LibEmptyMessage();
  if (handle == nullptr || scsiStatus == nullptr || ioLen == nullptr) {
    return LibDone(SCSILIB_CREATE_FAILED);
  }
  if (buf == nullptr) bufLen = 0;
  if (!SyncMutex_Lock(&handle->lock)) Log_Panic("SyncMutex_Lock failed %s:%d\n", kFile, __LINE__);
  *ioLen = bufLen;
  // The adapter works on a copy: a CDB shorter than its group's length must
  // not be read past its end, and a zero-length one has nothing to read.
  uint8_t cdbCopy[16] = {};
  if (cdb != nullptr) memcpy(cdbCopy, cdb, cdbLen < sizeof cdbCopy ? cdbLen : sizeof cdbCopy);
  ScsiCcb ccb{};
  ccb.lun = 0;
  ccb.cdb = cdb != nullptr && cdbLen > 0 ? cdbCopy : nullptr;
  ccb.cdbLen = cdb != nullptr ? cdbLen : 0;
  ccb.data = buf;
  ccb.dataLen = bufLen;
  ccb.xferDir = ccb.cdb ? ScsiAdapter_GetXferDirection(handle->adapter, 0, cdbCopy[0])
                        : static_cast<uint8_t>(SCSI_XFER_NONE);
  ScsiSgEntry sg{bufLen, reinterpret_cast<uintptr_t>(buf)};
  ccb.segListBegin = reinterpret_cast<uintptr_t>(&sg);
  ccb.segListEnd = reinterpret_cast<uintptr_t>(&sg + 1);
  ccb.tag = SCSI_TAG_SIMPLE;
  handle->lastScsiStatus = 0;
  handle->lastHostStatus = 0;
  QueueCommand(handle->adapter, &ccb, 0);
  *ioLen = bufLen - ccb.dataLen;
  *scsiStatus = handle->lastScsiStatus;
  SyncMutex_Unlock(&handle->lock);
  return LibDone(SCSILIB_OK);
}

const char *RvxScsiLib_GetLastErrorText() {
  if (tState.message[0] == '\0') {
    snprintf(tState.message, sizeof tState.message, "scsiLib status=%d", tState.status);
  }
  // Every remote scheme's credentials are masked, not only the first name's;
  // once, as a masked password no longer reads as the known one.
  if (!tState.messageMasked) {
    std::string masked = LibMaskPasswords(tState.message);
    snprintf(tState.message, sizeof tState.message, "%s", masked.c_str());
    tState.messageMasked = true;
  }
  Log_Write(1, kLogMaskAll, 0, nullptr, "%s", tState.message);
  return tState.message;
}

void RvxScsiLib_MsgPost(int severity, const char *text, const char *) {
  const char *nameId = severity == 3   ? "@&!*@*@(msg.msg.error)Error"
                       : severity == 2 ? "@&!*@*@(msg.msg.warning)Warning"
                                       : "@&!*@*@(msg.msg.info)Information";
  char *name = Msg_GetString(nameId);
  std::string msg = LibMaskPasswords(std::string(name ? name : "") + " : " + (text ? text : ""));
  free(name);
  // A longer message is cut, never a reason to stop.
  snprintf(tState.message, sizeof tState.message, "%s", msg.c_str());
  tState.messageMasked = true;
  int level = severity == 3 ? 1 : severity == 2 ? 2 : 3;
  Log_Write(level, kLogMaskAll, 0, nullptr, "%s", tState.message);
}

int RvxScsiLib_HandleSlot(const RvxScsiLibHandle *handle) { return handle ? handle->slot : -1; }

namespace {
const RvxScsiLibInterface kInterface = {
    RvxScsiLib_Init,        RvxScsiLib_Exit,       RvxScsiLib_OpenDevice,
    RvxScsiLib_CloseDevice, RvxScsiLib_GetGeometry, RvxScsiLib_ExecuteCdb,
    RvxScsiLib_GetLastErrorText,
};
}  // namespace

extern "C" const RvxScsiLibInterface *RvxScsiLib_GetInterface() { return &kInterface; }

extern "C" void RvxScsiLib_SetLogger(LogCallback fn, int maxLevel, int mask) {
  Log_SetCallback(fn, maxLevel, static_cast<uint32_t>(mask));
  LIB_LOG(3, "RvxScsiLib_SetLogger() Called");
}

extern "C" void RvxScsiLib_InitNfc(int mode) {
  if (mode < 1 || mode > 4) {
    LIB_LOG(2, "RvxScsiLib_InitNfc: mode %d ignored", mode);
    return;
  }
  NfcLib_Init(mode >= 3 ? 3 : mode, -1, -1, -1, -1, nullptr, false);
}

extern "C" void RvxScsiLib_SetNbdReadTimeout(int seconds) {
  NBD_SetReadTimeout(static_cast<uint32_t>(seconds));
}

extern "C" void RvxScsiLib_SetNbdWriteTimeout(int seconds) {
  NBD_SetWriteTimeout(static_cast<uint32_t>(seconds));
}

extern "C" char *RvxScsiLib_CpySanitizePath(const char *src, int len, char *dst) {
  if (dst == nullptr || len < 1) return dst;  // nothing can be written
  snprintf(dst, static_cast<size_t>(len), "%s", src ? src : "");
  const std::string_view name(dst);
  if (DiskName_StartsWith(name, kDiskNameBlockList) && name.find('@') != std::string_view::npos) {
    if (char *q = strchr(dst, '?')) *q = '\0';
    return dst;
  }
  DiskNameParts parts;
  if (DiskName_Split(name, &parts) == DiskNameSplit::kOk && parts.scheme != nullptr && parts.hasCredentials) {
    dst[parts.credentials.data() - 1 - name.data()] = '\0';
  }
  return dst;
}
