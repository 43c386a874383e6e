// The block-list client: for a file or virtual disk on shared SAN storage,
// the LUN and LUN offset of every byte range (the block list), its named
// properties, and the lease that keeps the layout valid while it is used.
//
// The client is protocol-neutral: BlockList_Open picks a protocol table by
// index; the protocol in use here hands the work to a mapper backend that
// reads the layout from a map file ("file") or from the fetchling helper's
// output ("slave"). Everything a peer answers is checked before it is used:
// the ranges must cover the disk exactly, in order, without zero lengths or
// overflowing offsets; no two ranges may share bytes of one LUN; counts and
// line lengths are bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum BlockListError : int32_t {
  BLOCKLIST_SUCCESS = 0,
  BLOCKLIST_GENERIC = 1,
  BLOCKLIST_CONNECT = 2,
  BLOCKLIST_VERSION = 3,
  BLOCKLIST_NOENT = 4,
  BLOCKLIST_LOCKED = 5,
  BLOCKLIST_TIMEOUT = 6,
  BLOCKLIST_BADHANDLE = 7,
  BLOCKLIST_BADREQUEST = 8,
  BLOCKLIST_LEASE_EXPIRED = 9,
  BLOCKLIST_BADREPLY = 10,
  BLOCKLIST_INCOMPLETE = 11,
  BLOCKLIST_NOMEM = 12,
  BLOCKLIST_BADMAPTYPE = 13,
  BLOCKLIST_RPC = 14,
  BLOCKLIST_RENEW_FAILED = 15,
  BLOCKLIST_IO_NOT_ENDED = 16,
  BLOCKLIST_IO_STARTED = 17,
  BLOCKLIST_LUN_OPEN = 18,
  BLOCKLIST_LUN_CLOSE = 19,
  BLOCKLIST_BEYOND_END = 20,
  BLOCKLIST_NO_HANDLE_ID = 21,
  BLOCKLIST_BAD_COW = 22,
  BLOCKLIST_NOT_INITIALIZED = 23,
  BLOCKLIST_BAD_INIT_ARG = 24,
  BLOCKLIST_ALREADY_INITIALIZED = 25,
  BLOCKLIST_BAD_SCSI_ID = 26,
};

// Protocol indices of BlockList_Open.
enum BlockListProtocol : int32_t {
  BLOCKLIST_PROTOCOL_DEFAULT = 0,
  BLOCKLIST_PROTOCOL_FILE = 1,
  BLOCKLIST_PROTOCOL_ONC = 2,
  BLOCKLIST_PROTOCOL_RVODL = 3,
  BLOCKLIST_PROTOCOL_SLAVE = 4,
  BLOCKLIST_PROTOCOL_YOL = 5,
};

enum BlockListMapType : int32_t {
  BLOCKLIST_MAP_FILE = 1,
  BLOCKLIST_MAP_VIRTDISK = 2,
};

// The status of a block list.
enum BlockListStatus : int32_t {
  BLOCKLIST_STATUS_MAPPED = 0,
  BLOCKLIST_STATUS_IO_STARTED = 1,
  BLOCKLIST_STATUS_IO_ENDED = 2,
  BLOCKLIST_STATUS_RELEASED = 3,
};

// The LUN identifier of ranges without storage (they read as zeros).
inline constexpr char kBlockListZeroLun[] = "<ZERO>";
inline constexpr uint32_t kBlockListBlockSize = 512;
// The protocol word of every LUN a mapper names.
inline constexpr int32_t kBlockListLunProtocol = 1;

struct BlockListClient;
struct BlockList;

// The caller's LUN callbacks: 0 on success, any other value is the failure.
using BlockListLunOpenFn = int32_t (*)(BlockList *list, int32_t protocol, const char *name,
                                       void **handle);
using BlockListLunCloseFn = int32_t (*)(BlockList *list, int32_t protocol, const char *name,
                                        void *handle);

int32_t BlockList_Open(int32_t protocol, const char *argument, const char *user,
                       const char *password, BlockListClient **out);
// Closes the protocol and ends the client.
void BlockList_Call(BlockListClient *client);

int32_t BlockList_Get(BlockListClient *client, const char *path, int32_t mapType, void *userData,
                      BlockListLunOpenFn lunOpen, BlockListLunCloseFn lunClose, BlockList **out);
int32_t BlockList_StartIO(BlockList *list);
int32_t BlockList_EndIO(BlockList *list);
// Releases the lease and frees the list (also when the release fails).
int32_t BlockList_Done(BlockListClient *client, BlockList *list);
int32_t BlockList_RenewLease(BlockListClient *client, BlockList *list);

int32_t BlockList_MapOffset(const BlockList *list, uint64_t offset, void **lunHandle,
                            uint64_t *lunOffset, uint64_t *bytesLeft);
uint32_t BlockList_GetBlockSize(const BlockList *list);
uint64_t BlockList_GetSize(const BlockList *list);
void *BlockList_GetUserData(const BlockList *list);
int32_t BlockList_GetStatus(const BlockList *list);
// The end (byte) of the highest range the list maps onto the LUN of that
// name: the device must be at least that large.
uint64_t BlockList_GetLunEnd(const BlockList *list, const char *lunName);

// True when every range starts and ends, on the disk and on its LUN, at a
// multiple of align bytes.
bool BlockList_IsAligned(const BlockList *list, uint32_t align);

// A malloc'd copy of the value, or nullptr.
char *BlockList_GetProperty(const BlockList *list, const char *name);
// A new NULL-terminated malloc'd array of malloc'd copies of all names.
char **BlockList_GetPropertyNames(const BlockList *list);

// Logs "<text>: <short text>." at the information level.
void BlockList_PrintError(int32_t code, const char *text);
const char *BlockList_ShortText(int32_t code);
// The long text the disk library shows; "Unknown error code" outside 1-26.
const char *BlockList_LongText(int32_t code);

// ---------------------------------------------------------------------------
// Map text (a map file, or the helper's output after its handle line).

struct BlockListMapEntry {
  std::string lunId;  // "<ZERO>" for a range without storage
  int32_t lunNumber;
  uint64_t lunOffset;
  uint64_t length;
};

// Parses a header line "Mapping for file PATH (SIZE bytes in Size):".
bool BlockList_ParseHeader(std::string_view line, std::string *path, uint64_t *size);
// Parses a mapping line "[OFF:LEN] --> [ID/LUN:(LUNOFF --> END)]". Returns
// the number of fields converted (6 for a whole line); the entry and the
// file offset are set only for 6.
int BlockList_ParseMapping(std::string_view line, uint64_t *offset, BlockListMapEntry *entry);

// Limits of what a peer may send.
inline constexpr size_t kBlockListMaxLine = 2047;
inline constexpr size_t kBlockListMaxLunId = 105;
inline constexpr size_t kBlockListMaxProperty = 2047;
inline constexpr int32_t kBlockListMaxProperties = 4096;
inline constexpr uint32_t kBlockListMaxExtents = 1u << 20;
inline constexpr uint32_t kBlockListMaxLuns = 1024;
inline constexpr size_t kBlockListMaxMapText = 256u << 20;

// Test seam: the helper program's name ("fetchling").
const char *BlockList_HelperName();
