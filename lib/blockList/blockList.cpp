// The block-list client: protocol table, the mapper protocol, and the block
// list built from a mapper's answer.

#include "lib/blockList/blockList.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "lib/blockList/blockListInt.h"
#include "lib/log/log.h"
#include "os/error.h"

namespace {

// The short and long text for one status code; a row's index in the table below is the code it
// describes.
struct ErrorTexts {
  const char *shortText;
  const char *longText;
};

constexpr char kUndefined[] = "undefined error code";

// Indexed by BlockListError value, so the 27 rows cover codes 0 to 26 in enum order. Rows whose
// short text is kUndefined still have a long text, which BlockList_LongText returns.
constexpr ErrorTexts kErrorTexts[] = {
    {"success", ""},
    {"generic error", "Unspecified error"},
    {"could not connect to server", "Connect to RPC server failed"},
    {"protocol version mismatch", "RPC Protocol version mismatch"},
    {"no such file or virtual disk", "No file/virt. disk/datastore with the specified name exists"},
    {"file or virtual disk is locked",
     "Specified file/virt disk is locked exclusively by another process or virtual machine"},
    {"RPC request timed out", "Operation timed out"},
    {"invalid block list handle", "Invalid block list handle"},
    {kUndefined, "The specified request is invalid"},
    {"block lease has expired", "Block list lease expired already"},
    {"invalid reply from server", "Invalid RPC reply received"},
    {"server returned an incomplete block map", "Block map does not describe all blocks"},
    {"out of memory", "Out of memory"},
    {"invalid map type (file/raw/virtdisk)", "Invalid map type (file or virt. disk expected)"},
    {"generic RPC failure", "RPC communication failure"},
    {"could not renew block list", "Lease renewal failed"},
    {"block list I/O not ended (call endio)", "Need to call EndIO before attempting this operation"},
    {"block list I/O was already started",
     "StartIO has been called successfully on this handle already"},
    {"one or more LUNs could not be opened", "One LUN could not be opened"},
    {"one or more LUNs could not be closed", "One LUN could not be closed"},
    {"mapping attempt beyond the end of the map",
     "Specified offset is beyond the end of the file/virt. disk"},
    {kUndefined,
     "Attempt to map a file that is not handled by the rvkernel (no Fs_FileHandleID for it)"},
    {"not a valid COW hierarchy",
     "Could not open entire COW hierarchy (redo logs/base disk missing or corrupted?)"},
    {kUndefined, "Backend is not initialized"},
    {kUndefined, "Invalid argument in initialization"},
    {kUndefined, "Attempt to initialize more than once"},
    {kUndefined, "Invalid SCSI disk ID specified"},
};
// The bound both text lookups check a code against before indexing the table.
constexpr int32_t kNumErrorTexts = static_cast<int32_t>(std::size(kErrorTexts));

using Properties = std::vector<std::pair<std::string, std::string>>;

// A mapper's answer: the LUNs it named, each with its ranges.
struct MapperLun {
  // Built by MapperFindOrAddLun from the entry's lunId and lunNumber. For example, lunId "a" with
  // lunNumber 2 gives "a/2". LUNs are matched by this whole string.
  std::string name;  // identifier '/' number
  int32_t protocol;
  // One piece of the disk: fileOffset is where it starts in the file or disk, lunOffset is where
  // it starts on this LUN, and length counts bytes in both.
  struct Range {
    uint64_t fileOffset, lunOffset, length;
  };
  std::vector<Range> ranges;
};

// Filled by one getMap call. state is the lease, owned by this struct until it is released. size
// is the byte count every range must add up to.
struct MapResult {
  int32_t status = 0;
  Properties properties;
  MapperState *state = nullptr;
  uint64_t size = 0;
  uint32_t blockSize = kBlockListBlockSize;
  // MapperFindOrAddLun inserts each new LUN at the front, so index 0 is the last LUN first named
  // in the answer.
  std::vector<MapperLun> luns;  // the newest first
};

// The protocol tables.
struct BlockListProtocolOps {
  // Each slot takes the backend pointer that init stored, except printError.
  int32_t (*init)(const char *name, const char *argument, const char *user, const char *password,
                  void **backend);                                                     // 0
  void (*close)(void *backend);                                                        // 1
  void (*printError)(const char *text);                                                // 2
  int32_t (*getMap)(void *backend, int32_t mapType, const char *path, MapResult *out);  // 3
  int32_t (*release)(void *backend, MapperState *lease);                               // 4
  int32_t (*renew)(void *backend, MapperState *lease);                                 // 5
};

}  // namespace

// ops is one row of kProtocols. backend is whatever that table's init produced, and it is handed
// back to the same table's close in BlockList_Call.
struct BlockListClient {
  const BlockListProtocolOps *ops;
  void *backend;
};

// handle and open are set only by BlockList_StartIO and cleared by its failure path or by
// BlockList_EndIO.
struct BlockListLunRow {
  int32_t protocol;
  std::string name;
  void *handle = nullptr;
  bool open = false;
};

// lun is an index into BlockList::luns, which has the same order as map.luns.
struct BlockListExtent {
  uint64_t fileOffset, lunOffset, length;
  uint32_t lun;
};

// status starts as RELEASED and only becomes MAPPED once BlockList_Get has checked the whole
// answer.
struct BlockList {
  BlockListLunOpenFn lunOpen;
  BlockListLunCloseFn lunClose;
  // Still owns the lease (map.state) after the copy into luns and extents; BlockList_Done or
  // BlockListFree give it back.
  MapResult map;
  std::vector<BlockListLunRow> luns;
  std::vector<BlockListExtent> extents;
  int32_t status = BLOCKLIST_STATUS_RELEASED;
  void *userData = nullptr;
  // Parallel vectors: propertyValues[i] belongs to propertyNames[i].
  std::vector<std::string> propertyNames;
  std::vector<std::string> propertyValues;
};

namespace {

// ------------------------------------------------------------ the mapper protocol

const MapperBackendOps *const kBackends[] = {&kFileMapperOps, &kSlaveMapperOps};

struct MapperBackend {
  const MapperBackendOps *ops;
};

// user and password are accepted for the protocol table's signature and are unused here.
int32_t BlockListBackendInit(const char *name, const char *argument, const char *, const char *,
                             void **backend) {
  const MapperBackendOps *ops = nullptr;
  // The loop does not stop at a match, so if two backends share a name, the later one in kBackends
  // is used.
  for (const MapperBackendOps *b : kBackends) {
    if (strcmp(b->name, name) == 0) ops = b;
  }
  if (ops == nullptr) {
    Log_Info("No backend known with name %s\n", name);
    return BLOCKLIST_BAD_INIT_ARG;
  }
  int32_t r = ops->init(argument);
  if (r != BLOCKLIST_SUCCESS) {
    Log_Info("Could not initialize mapper backend\n");
    return r;
  }
  *backend = new MapperBackend{ops};
  return BLOCKLIST_SUCCESS;
}

// Calls the backend's exit before freeing the wrapper that BlockListBackendInit allocated.
void BlockListBackendClose(void *backend) {
  auto *b = static_cast<MapperBackend *>(backend);
  b->ops->exit();
  delete b;
}

// Appends the platform's last error text to the caller's text, written to stderr rather than to
// the log.
void BlockListBackendPrintError(const char *text) {
  fprintf(stderr, "%s: %s\n", text, plat::ErrorMessage(plat::GetLastError()));
}

// Adds one range to the LUN it names, the LUN made when it is new.
int32_t MapperFindOrAddLun(MapResult *map, const BlockListMapEntry &e, uint64_t fileOffset) {
  // Has room for a LUN id of up to kBlockListMaxLunId characters, plus the slash and a decimal
  // int32.
  char name[kBlockListMaxLunId + 16];
  snprintf(name, sizeof name, "%s/%d", e.lunId.c_str(), e.lunNumber);
  auto it = std::find_if(map->luns.begin(), map->luns.end(),
                         [&](const MapperLun &l) { return l.name == name; });
  if (it == map->luns.end()) {
    if (map->luns.size() >= kBlockListMaxLuns) {
      Log_Info("MSW: Map names more than %u LUNs\n", kBlockListMaxLuns);
      return BLOCKLIST_BADREPLY;
    }
    // Refused above once kBlockListMaxLuns distinct names are already known. A known name never
    // counts against that limit.
    it = map->luns.insert(map->luns.begin(), MapperLun{name, kBlockListLunProtocol, {}});
  }
  // Ranges reach here in file-offset order, so each LUN's ranges stay sorted by fileOffset.
  it->ranges.push_back({fileOffset, e.lunOffset, e.length});
  return BLOCKLIST_SUCCESS;
}

// The ranges of the map, in order from offset 0 to the size.
int32_t Mapper_GetMap(const MapperBackendOps *ops, MapResult *map) {
  // The size must be known first: it bounds the walk below and every range's length.
  int32_t r = ops->getSize(map->state, &map->size);
  if (r != BLOCKLIST_SUCCESS) return r;
  uint64_t offset = 0;
  uint32_t count = 0;
  while (offset < map->size) {
    BlockListMapEntry e;
    r = ops->nextEntry(map->state, offset, &e);
    if (r != BLOCKLIST_SUCCESS) {
      Log_Info("GetMap returned error %d: Map past end?\n", r);
      return r;
    }
    // A range of no bytes would never advance; one that passes the end, or
    // whose LUN end can't be counted, can't be a layout of this disk.
    if (e.length == 0 || e.length > map->size - offset ||
        e.lunOffset > uint64_t{INT64_MAX} - e.length || ++count > kBlockListMaxExtents) {
      // For example, with size 1000, offset 900 and length 200, the test length > 1000 - 900 fails
      // the map. offset < size holds here, so the subtraction cannot wrap.
      Log_Info("MSW: Mapping at offset %" PRIu64 " is not a range of this disk\n", offset);
      return BLOCKLIST_BADREPLY;
    }
    r = MapperFindOrAddLun(map, e, offset);
    if (r != BLOCKLIST_SUCCESS) return r;
    offset += e.length;
  }
  return BLOCKLIST_SUCCESS;
}

// names holds the property list as pairs. Only each pair's first member is used here; the whole
// list is handed back to propertyValue.
int32_t MapperReadProperties(const MapperBackendOps *ops, MapResult *map) {
  Properties names;
  int32_t r = ops->propertyNames(map->state, &names);
  if (r != BLOCKLIST_SUCCESS) {
    fprintf(stderr, "Could not parse property list!\n");
    return r;
  }
  for (const auto &p : names) {
    std::string value;
    r = ops->propertyValue(map->state, names, p.first.c_str(), &value);
    if (r != BLOCKLIST_SUCCESS) {
      // Any failed value discards the values read so far, so a map never carries only part of its
      // properties.
      map->properties.clear();
      return r;
    }
    map->properties.emplace_back(p.first, std::move(value));
  }
  return BLOCKLIST_SUCCESS;
}

int32_t MapperGetBlockList(const MapperBackendOps *ops, int32_t mapType, const char *path,
                           MapResult *map) {
  Log_Info("MSW: Getting Map for %s\n", path);
  // Allocated before open so every later failure, here or in BlockList_Get, has a lease to close
  // and delete.
  map->state = new MapperState();
  map->blockSize = kBlockListBlockSize;
  int32_t r = ops->open(path, mapType == BLOCKLIST_MAP_VIRTDISK, map->state);
  if (r == BLOCKLIST_SUCCESS) r = Mapper_GetMap(ops, map);
  if (r == BLOCKLIST_SUCCESS) r = MapperReadProperties(ops, map);
  // On any failing step the lease is closed and freed, and the luns and properties are emptied.
  // map->state is then nullptr, which keeps BlockListFree from releasing it a second time.
  if (r != BLOCKLIST_SUCCESS) {
    ops->close(map->state);
    delete map->state;
    map->state = nullptr;
    map->luns.clear();
    map->properties.clear();
    Log_Info("MSW: Get Map returning status: %d after error\n", r);
    return r;
  }
  Log_Info("MSW: Get Map returning status: %d\n", r);
  return r;
}

int32_t BlockListBackendGetMap(void *backend, int32_t mapType, const char *path, MapResult *out) {
  return MapperGetBlockList(static_cast<MapperBackend *>(backend)->ops, mapType, path, out);
}

// The lease is deleted even when close reports failure, so the caller must never use it again.
int32_t BlockListBackendRelease(void *backend, MapperState *lease) {
  int32_t r = static_cast<MapperBackend *>(backend)->ops->close(lease);
  if (r == BLOCKLIST_SUCCESS) Log_Info("MSW: Release request for handle %p processed\n", lease);
  delete lease;
  return r;
}

// Failure is only passed up here; BlockList_RenewLease marks the list released.
int32_t BlockListBackendRenew(void *backend, MapperState *lease) {
  Log_Info("Renewing lease for handle %p\n", static_cast<void *>(lease));
  return static_cast<MapperBackend *>(backend)->ops->renew(lease);
}

constexpr BlockListProtocolOps kMapperProtocol = {
    &BlockListBackendInit,    &BlockListBackendClose,   &BlockListBackendPrintError,
    &BlockListBackendGetMap,  &BlockListBackendRelease, &BlockListBackendRenew,
};

// Indexed by the BlockListProtocol values. A nullptr ops means BlockList_Open refuses that
// protocol.
struct ProtocolRow {
  const char *name;
  const BlockListProtocolOps *ops;
};
// "rvodl" is filled from a registration that nothing in this system makes.
constexpr ProtocolRow kProtocols[] = {
    {"", nullptr},           {"file", &kMapperProtocol}, {"onc", nullptr},
    {"rvodl", nullptr},      {"slave", &kMapperProtocol}, {"yol", &kMapperProtocol},
};

// Frees the list; its lease is given back when the map still holds one.
void BlockListFree(BlockListClient *client, BlockList *list) {
  // With a null client, the list is freed without handing its lease back.
  if (list->map.state != nullptr && client != nullptr) {
    client->ops->release(client->backend, list->map.state);
    list->map.state = nullptr;
  }
  delete list;
}

// Logs the step, frees the list (releasing its lease if it has one) and returns code, so each
// BlockList_Get failure is a single return.
int32_t BlockListFail(BlockListClient *client, BlockList *list, const char *step, int32_t code) {
  Log_Info("%s.\n", step);
  BlockListFree(client, list);
  return code;
}

}  // namespace

// ---------------------------------------------------------------- interface

int32_t BlockList_Open(int32_t protocol, const char *argument, const char *user,
                       const char *password, BlockListClient **out) {
  // The RVODL row's ops is nullptr in kProtocols, so the default always becomes SLAVE here.
  if (protocol == BLOCKLIST_PROTOCOL_DEFAULT) {
    protocol = kProtocols[BLOCKLIST_PROTOCOL_RVODL].ops != nullptr ? BLOCKLIST_PROTOCOL_RVODL
                                                                   : BLOCKLIST_PROTOCOL_SLAVE;
  }
  // Checks the range before indexing kProtocols. For example, protocol 6 or -1 returns
  // BLOCKLIST_VERSION.
  if (protocol < 0 || protocol >= static_cast<int32_t>(std::size(kProtocols))) {
    Log_Info("Protocol #%d is not supported\n", protocol);
    return BLOCKLIST_VERSION;
  }
  const ProtocolRow &row = kProtocols[protocol];
  if (row.ops == nullptr) {
    Log_Info("Protocol %s is not supported\n", row.name);
    return BLOCKLIST_VERSION;
  }
  void *backend = nullptr;
  // The row's name (for example "slave") is what BlockListBackendInit matches against the backend
  // names.
  int32_t r = row.ops->init(row.name, argument, user, password, &backend);
  if (r != BLOCKLIST_SUCCESS) return r;
  *out = new BlockListClient{row.ops, backend};
  return BLOCKLIST_SUCCESS;
}

// Ends the backend through its own table before freeing the client. A null client is ignored.
void BlockList_Call(BlockListClient *client) {
  if (client == nullptr) return;
  client->ops->close(client->backend);
  delete client;
}

int32_t BlockList_Get(BlockListClient *client, const char *path, int32_t mapType, void *userData,
                      BlockListLunOpenFn lunOpen, BlockListLunCloseFn lunClose, BlockList **out) {
  // Checked before anything is allocated, so a bad map type needs no cleanup.
  if (mapType != BLOCKLIST_MAP_FILE && mapType != BLOCKLIST_MAP_VIRTDISK) {
    Log_Info("Invalid map type\n");
    return BLOCKLIST_BADMAPTYPE;
  }
  auto *list = new BlockList();
  list->lunOpen = lunOpen;
  list->lunClose = lunClose;
  list->userData = userData;
  // On failure getMap has already dropped its lease, so BlockListFail only frees the list.
  int32_t r = client->ops->getMap(client->backend, mapType, path, &list->map);
  if (r != BLOCKLIST_SUCCESS) {
    BlockList_PrintError(r, "Could not get block layout");
    return BlockListFail(client, list, "RPC call failed", r);
  }
  if (list->map.luns.empty()) {
    return BlockListFail(client, list, "Protocol Error detected (No mappings specified)",
                         BLOCKLIST_BADREPLY);
  }
  // i is the LUN's index in both map.luns and list->luns, and it is stored in each of that LUN's
  // extents.
  for (uint32_t i = 0; i < list->map.luns.size(); i++) {
    const MapperLun &lun = list->map.luns[i];
    list->luns.push_back({lun.protocol, lun.name, nullptr, false});
    for (const MapperLun::Range &range : lun.ranges) {
      list->extents.push_back({range.fileOffset, range.lunOffset, range.length, i});
    }
  }
  // Ranges are grouped by LUN at this point; sorting by fileOffset restores disk order for the
  // coverage walk and for MapOffset's binary search.
  std::sort(list->extents.begin(), list->extents.end(),
            [](const BlockListExtent &a, const BlockListExtent &b) {
              return a.fileOffset < b.fileOffset;
            });
  // Walks the sorted ranges while each one begins where the last ended. For example, [0,100) and
  // [100,150) give expected 150. A gap, or a second range at the same offset, stops the walk
  // short, and the size no longer matches.
  uint64_t expected = 0;
  for (const BlockListExtent &e : list->extents) {
    if (e.fileOffset != expected) break;
    expected += e.length;
  }
  if (expected != list->map.size) {
    return BlockListFail(client, list, "Incomplete mapping received", BLOCKLIST_INCOMPLETE);
  }
  // Two ranges on the same bytes of one LUN would make a write to one
  // change the other.
  for (uint32_t i = 0; i < list->luns.size(); i++) {
    // Compares only the first six characters, the length of kBlockListZeroLun, so any "<ZERO>/n"
    // name is skipped: zero ranges have no storage to share.
    if (strncmp(list->luns[i].name.c_str(), kBlockListZeroLun, 6) == 0) continue;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const BlockListExtent &e : list->extents) {
      if (e.lun == i) spans.emplace_back(e.lunOffset, e.lunOffset + e.length);
    }
    // After sorting by start, it is enough to compare neighbours. If span j overlaps an earlier
    // span i, then span i+1 starts no later than j, which is before i ends, so i and i+1 already
    // overlap.
    std::sort(spans.begin(), spans.end());
    for (size_t k = 1; k < spans.size(); k++) {
      if (spans[k].first < spans[k - 1].second) {
        return BlockListFail(client, list, "Overlapping LUN ranges received", BLOCKLIST_BADREPLY);
      }
    }
  }
  // Copied into the list's parallel name and value vectors for the property getters.
  for (const auto &p : list->map.properties) {
    list->propertyNames.push_back(p.first);
    list->propertyValues.push_back(p.second);
  }
  list->status = BLOCKLIST_STATUS_MAPPED;
  *out = list;
  return BLOCKLIST_SUCCESS;
}

int32_t BlockList_StartIO(BlockList *list) {
  // StartIO is allowed on a fresh list or after EndIO. On a list whose lease renewal failed, it
  // returns BLOCKLIST_IO_STARTED.
  if (list->status != BLOCKLIST_STATUS_MAPPED && list->status != BLOCKLIST_STATUS_IO_ENDED) {
    Log_Info("Invalid status for StartIO\n");
    return BLOCKLIST_IO_STARTED;
  }
  // Set before any LUN opens, so a failure partway changes it again below.
  list->status = BLOCKLIST_STATUS_IO_STARTED;
  for (size_t i = 0; i < list->luns.size(); i++) {
    BlockListLunRow &row = list->luns[i];
    void *handle = nullptr;
    int32_t r = list->lunOpen(list, row.protocol, row.name.c_str(), &handle);
    if (r != 0) {
      Log_Info("Opening LUN #%d, protocol %d name %s failed with error %d\n",
               static_cast<int>(i), row.protocol, row.name.c_str(), r);
      // Closes, in reverse order, only the LUNs already opened. For example, a failure at i = 2
      // closes LUN 1, then LUN 0.
      for (size_t k = i; k-- > 0;) {
        BlockListLunRow &done = list->luns[k];
        list->lunClose(list, done.protocol, done.name.c_str(), done.handle);
        done.handle = nullptr;
        done.open = false;
      }
      // After this failure, EndIO is still accepted and finds no open LUNs.
      list->status = BLOCKLIST_STATUS_RELEASED;
      return BLOCKLIST_LUN_OPEN;
    }
    row.handle = handle;
    row.open = true;
  }
  return BLOCKLIST_SUCCESS;
}

int32_t BlockList_EndIO(BlockList *list) {
  // Accepts RELEASED as well as IO_STARTED, so it can follow a failed StartIO or a failed renewal.
  // Any other status returns -1, which is not a BlockListError.
  if (list->status != BLOCKLIST_STATUS_IO_STARTED && list->status != BLOCKLIST_STATUS_RELEASED) {
    Log_Info("Invalid status for EndIO\n");
    return -1;
  }
  list->status = BLOCKLIST_STATUS_IO_ENDED;
  int32_t result = BLOCKLIST_SUCCESS;
  // Only LUNs still open are closed: a failed StartIO has closed its own.
  for (BlockListLunRow &row : list->luns) {
    if (!row.open) continue;
    int32_t r = list->lunClose(list, row.protocol, row.name.c_str(), row.handle);
    row.open = false;
    row.handle = nullptr;
    // Every open LUN is still closed. Only the first failure turns the result into
    // BLOCKLIST_LUN_CLOSE.
    if (r != 0 && result == BLOCKLIST_SUCCESS) result = BLOCKLIST_LUN_CLOSE;
  }
  return result;
}

int32_t BlockList_Done(BlockListClient *client, BlockList *list) {
  // Only a list with I/O running is refused. A mapped, ended or released list may be done.
  if (list->status == BLOCKLIST_STATUS_IO_STARTED) {
    Log_Info("Call close first before calling done.\n");
    return BLOCKLIST_IO_NOT_ENDED;
  }
  int32_t r = BLOCKLIST_SUCCESS;
  // The lease is released here and nulled, so BlockListFree does not release it again. The list is
  // freed whatever the release returns.
  if (list->map.state != nullptr) {
    r = client->ops->release(client->backend, list->map.state);
    list->map.state = nullptr;
  }
  list->status = BLOCKLIST_STATUS_RELEASED;
  BlockListFree(client, list);
  return r;
}

int32_t BlockList_RenewLease(BlockListClient *client, BlockList *list) {
  // No lease is left after a failed BlockList_Get or after Done, so there is nothing to renew.
  if (list->map.state == nullptr) return BLOCKLIST_BADHANDLE;
  int32_t r = client->ops->renew(client->backend, list->map.state);
  // The lease pointer is kept, so BlockList_Done still hands it back.
  if (r != BLOCKLIST_SUCCESS) list->status = BLOCKLIST_STATUS_RELEASED;
  return r;
}

int32_t BlockList_MapOffset(const BlockList *list, uint64_t offset, void **lunHandle,
                            uint64_t *lunOffset, uint64_t *bytesLeft) {
  // The coverage check in BlockList_Get means the first extent starts at 0 and the extents leave
  // no gaps, so the extent found below always exists.
  if (offset >= list->map.size || list->extents.empty()) return BLOCKLIST_BEYOND_END;
  // Finds the first extent starting after offset; the one before it holds offset. For example,
  // with [0,100) and [100,250), offset 130 gives end(), then the second extent: into is 30 and
  // bytesLeft is 120.
  auto it = std::upper_bound(list->extents.begin(), list->extents.end(), offset,
                             [](uint64_t o, const BlockListExtent &e) { return o < e.fileOffset; });
  const BlockListExtent &e = *(it - 1);
  uint64_t into = offset - e.fileOffset;
  *lunHandle = list->luns[e.lun].handle;
  *lunOffset = e.lunOffset + into;
  *bytesLeft = e.length - into;
  return BLOCKLIST_SUCCESS;
}

uint32_t BlockList_GetBlockSize(const BlockList *list) { return list->map.blockSize; }
uint64_t BlockList_GetSize(const BlockList *list) { return list->map.size; }
void *BlockList_GetUserData(const BlockList *list) { return list->userData; }
int32_t BlockList_GetStatus(const BlockList *list) { return list->status; }

// Compares whole names such as "a/2". Returns 0 when no range uses that LUN.
uint64_t BlockList_GetLunEnd(const BlockList *list, const char *lunName) {
  uint64_t end = 0;
  for (const BlockListExtent &e : list->extents) {
    // Cannot wrap: Mapper_GetMap keeps lunOffset + length within INT64_MAX.
    if (list->luns[e.lun].name == lunName) end = std::max(end, e.lunOffset + e.length);
  }
  return end;
}

bool BlockList_IsAligned(const BlockList *list, uint32_t align) {
  for (const BlockListExtent &e : list->extents) {
    // All three must be multiples. For example, with align 512, a range at file offset 0 of length
    // 1024 but LUN offset 100 fails.
    if (e.fileOffset % align != 0 || e.length % align != 0 || e.lunOffset % align != 0) return false;
  }
  return true;
}

char *BlockList_GetProperty(const BlockList *list, const char *name) {
  // Linear search; if a name appears twice, the first value wins.
  for (size_t i = 0; i < list->propertyNames.size(); i++) {
    if (list->propertyNames[i] == name) {
      char *copy = strdup(list->propertyValues[i].c_str());
      if (copy == nullptr) RVX_PANIC_MEM("lib/blockList/blockList");
      return copy;
    }
  }
  return nullptr;
}

char **BlockList_GetPropertyNames(const BlockList *list) {
  size_t n = list->propertyNames.size();
  // calloc zeroes all n + 1 slots, so the last slot is already the terminating nullptr the
  // caller's loop stops at.
  auto **names = static_cast<char **>(calloc(n + 1, sizeof(char *)));
  if (names == nullptr) RVX_PANIC_MEM("lib/blockList/blockList");
  for (size_t i = 0; i < n; i++) {
    names[i] = strdup(list->propertyNames[i].c_str());
    if (names[i] == nullptr) RVX_PANIC_MEM("lib/blockList/blockList");
  }
  return names;
}

const char *BlockList_ShortText(int32_t code) {
  // Codes 0 to 26 index the table; any other value gives kUndefined.
  return code >= 0 && code < kNumErrorTexts ? kErrorTexts[code].shortText : kUndefined;
}

const char *BlockList_LongText(int32_t code) {
  // Starts at 1, so code 0 also gives "Unknown error code" rather than row 0's empty text.
  return code >= 1 && code < kNumErrorTexts ? kErrorTexts[code].longText : "Unknown error code";
}

void BlockList_PrintError(int32_t code, const char *text) {
  Log_Info("%s: %s.\n", text, BlockList_ShortText(code));
}
