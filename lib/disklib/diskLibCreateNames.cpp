// Names and extent lists of new disks, and the room they need.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibCreateInt.h"
#include "lib/file/file.h"
#include "lib/cred/credentials.h"
#include "lib/log/log.h"
#include "lib/public/safeAlloc.h"

namespace {

// Either '/' or '\\' ends a folder name, so paths in both styles split the same way.
bool CreateNamesIsSep(char c) { return c == '/' || c == '\\'; }

// Where the file-name part of path begins.
size_t CreateNamesBaseStart(const std::string &path) {
  // Walks back to just past the last separator: 0 when the path has none, the full size when it
  // ends in one.
  size_t i = path.size();
  while (i > 0 && !CreateNamesIsSep(path[i - 1])) --i;
  return i;
}

// Where the extension begins (its '.'), or the end when the file-name part
// has none: a dot in a folder name is no extension.
size_t CreateNamesExtensionStart(const std::string &path) {
  size_t base = CreateNamesBaseStart(path);
  size_t dot = path.rfind('.');
  // A dot counts only if it lies in the file-name part: "a.d/disk" gives the end, while
  // "a/disk.vmdk" gives the index of ".vmdk".
  return dot != std::string::npos && dot >= base ? dot : path.size();
}

// Rounds up, so 10 and 4 give 3 and a zero a gives 0; b must not be 0.
uint64_t CreateNamesCeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Cuts capacity into members of memberSize sectors (the last holds the
// rest) and hands each one's index and size to add.
template <typename Add>
void CreateNamesSplit(uint64_t capacity, uint64_t memberSize, Add add) {
  // A capacity of 0 gives no members at all. For example, 0x800000 sectors in members of 0x3ff800
  // gives 2 full members plus a third of 0x1000.
  uint64_t count = CreateNamesCeilDiv(capacity, memberSize);
  for (uint64_t i = 0; i < count; ++i) {
    // The last member takes what remains, capacity minus i * memberSize, which may be less than
    // memberSize.
    add(i, count, i + 1 < count ? memberSize : capacity - i * memberSize);
  }
}

// A new member named base with the tag and its number.
ExtentCreateParams &CreateNamesAddMember(DiskLibExtentList *list, const char *base, int index,
                                         const char *tag, uint64_t length, ExtentType type) {
  // Index -1 leaves the number out of the name.
  ExtentCreateParams &e = list->Add(DiskLib_ExtentName(base, index, tag));
  e.length = length;
  e.type = type;
  return e;
}

void CreateNamesAddToTally(DiskLibFsTally *tally, const char *fileName, uint64_t sectors) {
  // DiskLibFsList's constructor installs this function as the tally's add hook, so the tally
  // handed back is taken to be a DiskLibFsList.
  DiskLib_RegisterFileSystem(static_cast<DiskLibFsList *>(tally), fileName, sectors);
}

}  // namespace

char *DiskLib_MakeExtentName(const char *base, int index, const char *tag) {
  // A null base or tag is treated as an empty string. For example, "disk.vmdk" with index 0 and
  // tag "s" gives "disk-s001.vmdk", and index -1 with tag "flat" gives "disk-flat.vmdk".
  std::string b = base != nullptr ? base : "";
  size_t ext = CreateNamesExtensionStart(b);
  std::string name = b.substr(0, ext) + "-" + (tag != nullptr ? tag : "");
  if (index != -1) {
    char number[16];
    snprintf(number, sizeof number, "%03d", index + 1);
    name += number;
  }
  name += b.substr(ext);
  return Util_SafeStrdup(name);
}

std::string DiskLib_ExtentName(const char *base, int index, const char *tag) {
  // Copies the malloc'd name into a std::string and frees it.
  char *name = DiskLib_MakeExtentName(base, index, tag);
  std::string result = name;
  free(name);
  return result;
}

char *DiskLib_MakeLegacyMemberName(const char *base, uint32_t n) {
  std::string b = base != nullptr ? base : "";
  // Member 0 keeps the base name unchanged.
  if (n == 0) return Util_SafeStrdup(b);
  size_t ext = CreateNamesExtensionStart(b);
  static constexpr char kRedo[] = ".REDO";
  size_t baseStart = CreateNamesBaseStart(b);
  // The ".REDO" test is case-sensitive. For example, "disk.vmdk.REDO" with n 1 moves ext back to
  // ".vmdk" and gives "disk-02.vmdk.REDO".
  if (b.size() >= sizeof kRedo - 1 &&
      b.compare(b.size() - (sizeof kRedo - 1), sizeof kRedo - 1, kRedo) == 0) {
    // A redo log keeps both of its last extensions after the number.
    size_t previous = ext > baseStart ? b.rfind('.', ext - 1) : std::string::npos;
    if (previous != std::string::npos && previous >= baseStart) ext = previous;
  }
  char number[16];
  snprintf(number, sizeof number, "-%02u", n + 1);
  return Util_SafeStrdup(b.substr(0, ext) + number + b.substr(ext));
}

ExtentCreateParams &DiskLibExtentList::Add(const std::string &fileName) {
  // names_ is a deque, so adding a name never moves earlier strings and the fileName pointers
  // already stored stay valid.
  names_.push_back(fileName);
  // Every other field starts zeroed, and access defaults to read-write.
  ExtentCreateParams e{};
  e.fileName = names_.back().c_str();
  e.access = EXTENT_ACCESS_RW;
  extents_.push_back(e);
  // The returned reference lasts only until the next Add, because extents_ is a vector and may
  // reallocate.
  return extents_.back();
}

SparseLegacyCreateParams *DiskLibExtentList::AddLegacy() {
  // A deque again, so the pointers that earlier extents hold to their legacy parameters survive
  // later additions.
  legacy_.emplace_back();
  return &legacy_.back();
}

void DiskLib_MakeMonolithicFlatExtent(const char *fileName, uint64_t capacity, bool preallocate,
                                      DiskLibExtentList *list) {
  ExtentCreateParams &e =
      CreateNamesAddMember(list, fileName, -1, "flat", capacity, EXTENT_TYPE_FLAT);
  e.flat.allocate = preallocate ? 1 : 0;
  e.flat.newFile = 1;
  e.flat.offset = 0;
}

void DiskLib_MakeSparseExtents(const char *fileName, uint64_t capacity, uint64_t grainSize,
                               bool split, DiskLibExtentList *list) {
  if (!split) {
    // An unsplit sparse disk is a single extent under fileName itself, with room for an embedded
    // descriptor.
    ExtentCreateParams &e = list->Add(fileName);
    e.length = capacity;
    e.type = EXTENT_TYPE_SPARSE;
    e.sparse.grainSize = grainSize;
    e.sparse.descriptorSize = gDiskLibOptions.embeddedDescriptorSize;
    e.sparse.format = 1;
    return;
  }
  CreateNamesSplit(capacity, gDiskLibOptions.splitSparseSize,
                   [&](uint64_t i, uint64_t, uint64_t length) {
                     // Split members get no descriptorSize, so it stays 0 from Add's zeroing.
                     ExtentCreateParams &e = CreateNamesAddMember(list, fileName, static_cast<int>(i), "s", length,
                                                                  EXTENT_TYPE_SPARSE);
                     e.sparse.grainSize = grainSize;
                     e.sparse.format = 1;
                   });
}

void DiskLib_MakeSplitFlatExtents(const char *fileName, uint64_t capacity, bool preallocate,
                                  DiskLibExtentList *list) {
  CreateNamesSplit(capacity, gDiskLibOptions.splitFlatSize,
                   [&](uint64_t i, uint64_t, uint64_t length) {
                     ExtentCreateParams &e = CreateNamesAddMember(list, fileName, static_cast<int>(i), "f", length,
                                                                  EXTENT_TYPE_FLAT);
                     e.flat.allocate = preallocate ? 1 : 0;
                     e.flat.newFile = 1;
                     e.flat.offset = 0;
                   });
}

void DiskLib_MakeLegacyExtents(const char *fileName, uint64_t capacity, const DiskLibLegacySet &set,
                               DiskLibExtentList *list) {
  CreateNamesSplit(capacity, kDiskLibLegacyMemberSize, [&](uint64_t i, uint64_t count,
                                                            uint64_t length) {
    SparseLegacyCreateParams *legacy = list->AddLegacy();
    *legacy = SparseLegacyCreateParams{};
    legacy->root = set.root ? 1 : 0;
    // lsilogic has no legacy word of its own; legacy disks store it as scsi.
    std::strcpy(legacy->driveType, set.adapterType == DISK_ADAPTER_IDE ? "ide" : "scsi");
    legacy->generation = set.generation;
    if (set.root) {
      legacy->cylinders = set.geometry.cylinders;
      legacy->heads = set.geometry.heads;
      legacy->sectors = set.geometry.sectors;
    } else {
      legacy->parentGeneration = set.parentGeneration;
      legacy->parentFileName = set.parentFileName;
    }
    // Every member records the whole set's count and capacity, and only diskNum tells one member
    // from another.
    legacy->diskNum = static_cast<uint32_t>(i);
    legacy->numDisks = static_cast<uint32_t>(count);
    legacy->capacity = static_cast<uint32_t>(capacity);
    legacy->singleCOWDiskSize = 0;

    char *name = DiskLib_MakeLegacyMemberName(fileName, static_cast<uint32_t>(i));
    ExtentCreateParams &e = list->Add(name);
    // Add copies the name into names_, so the malloc'd string can be freed at once.
    free(name);
    e.length = length;
    e.type = EXTENT_TYPE_SPARSE;
    e.sparse.grainSize = kDiskLibLegacyGrainSize;
    e.sparse.descriptorSize = 0;
    // Legacy members use format 2 with 128-sector grains and no descriptor space.
    e.sparse.format = 2;
    e.sparse.legacy = legacy;
    e.sparse.noTablesInAdvance = set.noTablesInAdvance;
  });
}

// ---------------------------------------------------------------------------
// Room

DiskLibFsList::DiskLibFsList() { add = &CreateNamesAddToTally; }

void DiskLib_RegisterFileSystem(DiskLibFsList *list, const char *fileName, uint64_t sectors) {
  // When no volume ID can be found, the file's sectors are left out of the tally and only a
  // warning is logged.
  char *id = File_GetUniqueVolumeId(fileName);
  if (id == nullptr) {
    Log_Warning("DISKLIB-LIB   : Unable to get file system ID for filename \"%s\"\n",
                Cred_MaskInText(fileName != nullptr ? fileName : "").c_str());
    return;
  }
  std::string volume = id;
  free(id);
  for (DiskLibFsList::Node &node : list->nodes_) {
    if (node.volumeId == volume) {
      // Saturates at UINT64_MAX instead of wrapping.
      node.sectors = sectors > UINT64_MAX - node.sectors ? UINT64_MAX : node.sectors + sectors;
      return;
    }
  }
  // A new volume goes to the front, and the file registered first becomes the path used later to
  // ask for that volume's free space.
  list->nodes_.insert(list->nodes_.begin(), DiskLibFsList::Node{volume, fileName, sectors});
}

DiskLibError DiskLib_CheckFreeSpace(const DiskLinkCreateParams *params) {
  DiskLibFsList list;
  bool fits = true;
  // checkSize fills the list through the add hook and clears fits when a file can't live on its
  // file system.
  kDiskChainOps.checkSize(params, &list, &fits);
  if (!fits) return DISKLIB_TOOBIGFORFS;
  uint64_t reserve = gDiskLibOptions.freeSpaceReserve;
  for (const DiskLibFsList::Node &node : list.nodes()) {
    uint64_t bytes = FileGetDiskFreeSpaceEx(node.fileName.c_str());
    // A volume that can't tell its free space is not held against the disk.
    if (bytes == UINT64_MAX) continue;
    // Saturating, so a huge reserve can't wrap the total needed back to something small.
    uint64_t needed = node.sectors > UINT64_MAX - reserve ? UINT64_MAX : node.sectors + reserve;
    // Converts bytes to 512-byte sectors, so 1,000,000 free bytes count as 1953 sectors.
    if (bytes / 512 < needed) {
      Log_Info("DISKLIB-LIB   : Not enough free space for \"%s\": %" PRIu64 " sectors needed, %"
               PRIu64 " free.\n",
               Cred_MaskInText(node.fileName.c_str()).c_str(), needed, bytes / 512);
      return DISKLIB_NOSPACE;
    }
  }
  return DISKLIB_SUCCESS;
}
