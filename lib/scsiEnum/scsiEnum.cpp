// SCSI LUN enumeration: finds the disks of the host's SCSI adapters, names
// each by the identifier its INQUIRY pages give, and counts claims on them.

#include "lib/scsiEnum/scsiEnum.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/log/log.h"
#include "os/byteOrder.h"
#include "os/error.h"
#include "os/scsiHost.h"

namespace {

constexpr char kLogPrefix[] = "RAVLEN SCSI Id";

// A node of gList keyed by id and lun; claims counts successful ClaimLun calls not yet released,
// and registered is set while the key taken on a first claim is held.
struct ScsiLunEntry {
  ScsiLunEntry *next = nullptr;
  int32_t claims = 0;
  uint8_t registered = 0;
  uint8_t pathId = 0, targetId = 0, lun = 0;
  std::string id;
  std::string devicePath;
};

// Guards gList, gUsers and each entry's claims and registered; as a function-local static it
// exists before its first use.
std::mutex &Lock() {
  static std::mutex lock;
  return lock;
}
ScsiLunEntry *gList = nullptr;
// Init calls not yet matched by Exit; the list is freed when this falls back to zero.
uint32_t gUsers = 0;

const char *ScsiEnumIdKindName(uint8_t kind, char *unknown) {
  switch (kind) {
    case SCSIENUM_ID_SERIAL: return "SERIAL_NUM";
    case SCSIENUM_ID_NAA: return "NAA";
    case SCSIENUM_ID_SYMM: return "SYMM";
    default:
      snprintf(unknown, 16, "UNKNOWN_%02x", kind);
      return unknown;
  }
}

bool PageListed(std::span<const uint8_t> page00, uint8_t page) {
  if (page00.size() < 4) return false;
  // Byte 3 is the list length and codes start at byte 4; the end is clamped to the answer, so a
  // 5-byte answer claiming 250 codes checks byte 4 only.
  size_t end = std::min(page00.size(), size_t{4} + page00[3]);
  for (size_t i = 4; i < end; i++) {
    if (page00[i] == page) return true;
  }
  return false;
}

bool ScsiEnumMatchId(const ScsiLunEntry &a, const ScsiLunEntry &b) {
  return !a.id.empty() && !b.id.empty() && a.lun == b.lun && a.id == b.id;
}

// The entry named "identifier/number". Called under the lock.
ScsiLunEntry *ScsiEnumFindLun(const char *name) {
  if (name == nullptr) return nullptr;
  const char *slash = strrchr(name, '/');
  if (slash == nullptr) return nullptr;
  size_t idLength = static_cast<size_t>(slash - name);
  if (idLength > kScsiEnumMaxIdText) return nullptr;
  const char *digits = slash + 1;
  // One to three decimal digits and nothing else: "3x", "-3" and an empty number are refused.
  if (*digits == '\0' || strlen(digits) > 3 || strspn(digits, "0123456789") != strlen(digits)) {
    return nullptr;
  }
  // At most 999, but lun holds only 0..255, so larger numbers reach the walk and match nothing.
  unsigned number = static_cast<unsigned>(atoi(digits));
  std::string_view id(name, idLength);
  for (ScsiLunEntry *e = gList; e != nullptr; e = e->next) {
    if (e->lun == number && e->id == id) return e;
  }
  return nullptr;
}

// Bytes as "0x%x " items, or "0x%02x " ones when padded.
std::string HexList(std::span<const uint8_t> bytes, bool padded) {
  std::string text;
  char item[8];
  for (uint8_t b : bytes) {
    if (padded) {
      snprintf(item, sizeof item, "0x%02x ", b);
    } else {
      snprintf(item, sizeof item, "0x%x ", b);
    }
    text += item;
  }
  return text;
}

// One disk: its INQUIRY answers and, when it has an identifier, an entry.
ScsiLunEntry *ScsiEnumDisk(const plat::ScsiHostDisk &disk) {
  std::vector<uint8_t> standard, page00, page83, page80;
  bool haveStandard = plat::ScsiHostInquiry(disk, false, 0, &standard);
  // A failed page is emptied so ScsiEnumGetDeviceId treats it as absent; all four inquiries run
  // before the standard data is checked.
  if (!plat::ScsiHostInquiry(disk, true, 0x00, &page00)) page00.clear();
  if (!plat::ScsiHostInquiry(disk, true, 0x83, &page83)) page83.clear();
  if (!plat::ScsiHostInquiry(disk, true, 0x80, &page80)) page80.clear();
  if (!haveStandard || standard.empty()) return nullptr;
  const char *path = disk.devicePath.c_str();
  size_t listed = page00.size() >= 4 ? std::min(page00.size() - 4, size_t{page00[3]}) : 0;
  Log_Info("%s: Supported VPD pages for %s : %s\n", kLogPrefix, path,
           HexList(std::span(page00).subspan(page00.empty() ? 0 : 4, listed), false).c_str());
  Log_Info("%s: Device id info for %s: %s\n", kLogPrefix, path,
           HexList(page83, true).c_str());
  uint8_t kind = SCSIENUM_ID_NONE;
  std::string bytes;
  ScsiEnumGetDeviceId(standard, page00, page83, page80, &kind, &bytes);
  if (kind == SCSIENUM_ID_NONE) {
    Log_Info("%s: Could not get disk id for %s\n:", kLogPrefix, path);
    return nullptr;
  }
  Log_Info("%s: Id for %s %s\n", kLogPrefix, path,
           HexList(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), true)
               .c_str());
  auto *entry = new ScsiLunEntry();
  entry->pathId = disk.pathId;
  entry->targetId = disk.targetId;
  entry->lun = disk.lun;
  entry->id = ScsiEnumFormatId(kind, bytes);
  entry->devicePath = disk.devicePath;
  return entry;
}

void FreeList(ScsiLunEntry *list) {
  while (list != nullptr) {
    ScsiLunEntry *next = list->next;
    delete list;
    list = next;
  }
}

}  // namespace

// The first source to yield bytes wins: a SYMMETRIX device's standard data, then the first page
// 0x83 designator whose byte 1 is 3, then the page 0x80 serial, each page used only when page 0x00
// lists it; the first six product bytes are then appended.
void ScsiEnumGetDeviceId(std::span<const uint8_t> standard, std::span<const uint8_t> page00,
                         std::span<const uint8_t> page83, std::span<const uint8_t> page80,
                         uint8_t *kind, std::string *bytes) {
  *kind = SCSIENUM_ID_NONE;
  bytes->clear();
  auto take = [&](std::span<const uint8_t> b) {
    bytes->assign(reinterpret_cast<const char *>(b.data()), b.size());
  };
  if (standard.size() >= 136 && memcmp(standard.data() + 8, "EMC     ", 8) == 0 &&
      memcmp(standard.data() + 16, "SYMMETRIX       ", 16) == 0) {
    *kind = SCSIENUM_ID_SYMM;
    // Five bytes from offset 124 and four from 132, nine in all.
    take(standard.subspan(124, 5));
    bytes->append(reinterpret_cast<const char *>(standard.data() + 132), 4);
  }
  if (*kind == SCSIENUM_ID_NONE && PageListed(page00, 0x83) && page83.size() >= 4) {
    // The page length, big-endian in bytes 2 and 3, counts from byte 4 and is clamped to the
    // answer's size.
    size_t end = std::min(page83.size(), size_t{4} + Endian_LoadBE16(page83.data() + 2));
    for (size_t at = 4; at + 4 <= end;) {
      size_t length = page83[at + 3];
      // A designator running past the end stops the search, so a cut-short page yields nothing
      // here.
      if (at + 4 + length > end) break;
      // Byte 1 must be exactly 3; a designator with 0x13 there is skipped and the walk goes on.
      if (page83[at + 1] == 3 && length > 0) {
        *kind = SCSIENUM_ID_NAA;
        take(page83.subspan(at + 4, std::min(length, kScsiEnumMaxIdBytes)));
        break;
      }
      at += 4 + length;
    }
  }
  if (*kind == SCSIENUM_ID_NONE && PageListed(page00, 0x80) && page80.size() >= 4) {
    // A length byte of 200 in a 6-byte answer takes 2 bytes; no serial takes more than 44.
    size_t length = std::min({size_t{page80[3]}, page80.size() - 4, kScsiEnumMaxIdBytes});
    if (length > 0) {
      *kind = SCSIENUM_ID_SERIAL;
      take(page80.subspan(4, length));
    }
  }
  if (*kind == SCSIENUM_ID_NONE) return;
  // Leaves room for the six product bytes: a 44-byte NAA is cut to 38, then grows back to 44.
  if (bytes->size() + 6 > kScsiEnumMaxIdBytes) bytes->resize(38);
  if (standard.size() >= 22) bytes->append(reinterpret_cast<const char *>(standard.data() + 16), 6);
  if (!bytes->empty() && (*bytes)[0] == '\0') (*bytes)[0] = ' ';
}

// Kind 255 passes the bytes through; any other gives the kind name, a colon and two hex digits per
// byte, cut to 105 characters. 44 bytes of SERIAL_NUM make 11 + 88 = 99.
std::string ScsiEnumFormatId(uint8_t kind, std::string_view bytes) {
  if (kind == SCSIENUM_ID_TEXT) return std::string(bytes.substr(0, kScsiEnumMaxIdText));
  char unknown[16];
  std::string text = ScsiEnumIdKindName(kind, unknown);
  text += ':';
  char hex[3];
  for (char c : bytes) {
    snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(c));
    text += hex;
  }
  if (text.size() > kScsiEnumMaxIdText) text.resize(kScsiEnumMaxIdText);
  return text;
}

// Disks are listed and inquired without the lock, which only the merge into gList holds. A failed
// listing returns before gUsers rises, so it takes no share of the list.
uint32_t ScsiEnum_Init() {
  std::vector<plat::ScsiHostDisk> disks;
  if (!plat::ScsiHostListDisks(&disks)) {
    uint32_t err = plat::GetLastError();
    return err != 0 ? err : static_cast<uint32_t>(plat::kErrGenFailure);
  }
  ScsiLunEntry *found = nullptr;
  for (const plat::ScsiHostDisk &disk : disks) {
    ScsiLunEntry *entry = ScsiEnumDisk(disk);
    if (entry == nullptr) continue;
    entry->next = found;
    found = entry;
  }
  std::lock_guard<std::mutex> lock(Lock());
  gUsers++;
  while (found != nullptr) {
    ScsiLunEntry *entry = found;
    found = found->next;
    bool known = false;
    // The walk includes entries added earlier in this same call, so a disk listed twice in one
    // scan is kept once.
    for (ScsiLunEntry *e = gList; e != nullptr && !known; e = e->next) known = ScsiEnumMatchId(*e, *entry);
    if (known) {
      delete entry;
    } else {
      entry->next = gList;
      gList = entry;
    }
  }
  return 0;
}

void ScsiEnum_Exit() {
  std::lock_guard<std::mutex> lock(Lock());
  // Exit calls beyond the Init calls change nothing.
  if (gUsers == 0) return;
  if (--gUsers == 0) {
    FreeList(gList);
    gList = nullptr;
  }
}

char *ScsiEnum_GetDevicePath(const char *name) {
  std::lock_guard<std::mutex> lock(Lock());
  ScsiLunEntry *e = ScsiEnumFindLun(name);
  if (e == nullptr) return nullptr;
  // The caller frees the copy with free().
  char *copy = strdup(e->devicePath.c_str());
  if (copy == nullptr) RVX_PANIC_MEM("lib/scsiEnum/scsiEnum");
  return copy;
}

uint32_t ScsiEnum_ClaimLun(const char *name, bool registerKey) {
  std::lock_guard<std::mutex> lock(Lock());
  ScsiLunEntry *e = ScsiEnumFindLun(name);
  if (e == nullptr) return plat::kErrFileNotFound;
  // Only the first claim made with the flag registers the key; a failed registration returns its
  // error and adds no claim.
  if (e->claims == 0 && registerKey) {
    uint32_t r = plat::ScsiHostRegisterKey(e->devicePath, 0, kScsiEnumReservationKey);
    if (r != 0) return r;
    e->registered = 1;
  }
  e->claims++;
  return 0;
}

uint32_t ScsiEnum_ReleaseLun(const char *name) {
  std::lock_guard<std::mutex> lock(Lock());
  ScsiLunEntry *e = ScsiEnumFindLun(name);
  if (e == nullptr) return plat::kErrFileNotFound;
  // A release without a claim must not leave the count below zero, where
  // the next claim would not be the first one.
  if (e->claims == 0) return plat::kErrNotOwner;
  // registered is cleared before the device is asked, so a failed removal returns its error with
  // the entry already counted as released.
  if (--e->claims == 0 && e->registered) {
    e->registered = 0;
    // Current key, then new key: the reverse of the claim's call.
    uint32_t r = plat::ScsiHostRegisterKey(e->devicePath, kScsiEnumReservationKey, 0);
    if (r != 0) return r;
  }
  return 0;
}
