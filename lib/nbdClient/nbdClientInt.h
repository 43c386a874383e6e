// The client's inside: the parsed disk name, the wire records of the own
// protocol, the transport table and the context, shared by the client, the
// local write overlay and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/nbdClient/nbdClient.h"
#include "lib/nbdClient/nbdWire.h"
#include "os/file.h"
#include "os/sockio.h"

struct SslSocket;
struct CnxConnection;
struct NfcSession;

// --- Disk names -----------------------------------------------------------

inline constexpr size_t kNbdMaxNameLength = 1023;
inline constexpr size_t kNbdMaxPathLength = 254;  // the open request's field

// A string whose bytes are wiped before they are freed.
struct NbdSecret {
  std::string text;
  NbdSecret() = default;
  NbdSecret(const NbdSecret &) = delete;
  NbdSecret &operator=(const NbdSecret &) = delete;
  ~NbdSecret();
  void Assign(std::string_view value);
};

struct NbdConnectionString {
  int32_t type = 0;  // 0 plain TCP, 1 authd, 2 tazo-nfc, 3 ha-nfc
  std::string path;
  std::string host;
  int32_t port = 0;
  std::string user;
  NbdSecret password;
};

// Parses a remote disk name; failures log their reason and give
// NBD_ERR_MALFORMED_NAME.
NbdError NbdParseConnectionString(std::string_view name, NbdConnectionString *out);

// --- Wire records: lib/nbdClient/nbdWire.h ------------------------------

// --- Transport and context -------------------------------------------------

struct NbdTransport {
  NbdError (*connect)(NBD_Context *c, const NbdConnectionString &name, std::string *errorText);
  NbdError (*openFile)(NBD_Context *c, const char *path, uint32_t openFlags, NbdDiskInfo *info,
                       DiskLibError *diskLibError);
  NbdError (*read)(NBD_Context *c, uint64_t sector, const IOVEntry *entry,
                   DiskLibError *diskLibError);
  NbdError (*write)(NBD_Context *c, uint64_t sector, const IOVEntry *entry,
                    DiskLibError *diskLibError);
  NbdError (*closeFile)(NBD_Context *c, DiskLibError *diskLibError);
  // Returns what collecting the unanswered writes found.
  NbdError (*disconnect)(NBD_Context *c);
};

inline constexpr size_t kNbdSlotsPerChunk = 1000;
inline constexpr size_t kNbdOverlayBuckets = 4096;

struct NbdOverlayChunk {
  std::unique_ptr<uint8_t[]> slots;  // kNbdSlotsPerChunk sectors
  size_t used = 0;
};

struct NbdOverlayMemory {
  std::unordered_map<uint64_t, uint8_t *> table;  // sector -> slot
  uint64_t sectorsHeld = 0;
  std::vector<NbdOverlayChunk> chunks;
};

struct NbdOverlayFile {
  std::string name;
  plat::File *file = nullptr;
  std::vector<uint32_t> bitmap;  // one bit per disk sector
  uint64_t capacity = 0;         // sectors
  uint8_t sector[512] = {};
  uint64_t sectorsHeld = 0;
  uint64_t lookups = 0, reads = 0, readMisses = 0, writes = 0;
};

struct NBD_Context {
  SslSocket *socket = nullptr;  // the own protocol's socket object
  plat::SockHandle fd = plat::kInvalidSock;
  bool ownsFd = true;  // false for a socket lent by the caller
  int32_t type = 0;
  const NbdTransport *ops = nullptr;
  CnxConnection *cnx = nullptr;  // type 1: owns the socket
  NfcSession *nfc = nullptr;     // types 2 and 3: owns the socket
  uint32_t overlayFlags = 0;
  bool winsockStarted = false;
  NbdOverlayMemory memory;
  NbdOverlayFile file;
  uint32_t unanswered = 0;
  bool writeFailed = false;
  // The stream no longer lines up with the requests (a reply broke the
  // protocol or a transfer stopped halfway): nothing more is sent on it.
  bool desynchronised = false;
  // It stopped because the connection closed under the client (end of
  // stream, reset, a failed send), not because the server broke the
  // protocol or fell silent: a new connection to the same disk may go on.
  bool dropped = false;
  // What connecting again takes: the parsed name (its password wiped with
  // it), the open flags, and the size the disk had, which a new connection
  // must report again. No name: the socket was lent, nothing to reconnect.
  std::unique_ptr<NbdConnectionString> name;
  std::string loggedName;  // without credentials
  uint32_t openFlags = 0;
  uint64_t diskBytes = 0;
  // What the attempts to connect again paused since the connection was
  // lost, over all the requests that found it lost: they share one patience.
  uint64_t reconnectPausedMs = 0;
  // That patience is spent: each request makes one attempt, without a
  // pause, and fails at once. Both are cleared when a new connection stands.
  bool reconnectGaveUp = false;
  // Bytes received and not yet taken (own protocol): one receive takes
  // several pipelined replies at once. Allocated at the first buffered
  // read and grown when a receive fills it, never filled in advance.
  std::unique_ptr<uint8_t[]> received;
  size_t receivedRoom = 0;
  size_t receivedAt = 0, receivedEnd = 0;
};

// Read requests of the own protocol in flight at once (of at most
// kNbdMaxChunk bytes each); the server answers them in order.
inline constexpr uint32_t kNbdMaxReadsInFlight = 64;
// Attempts to connect again after a connection dropped, and the pause
// before each (milliseconds).
inline constexpr uint32_t kNbdReconnectPausesMs[] = {0, 1000, 2000, 4000};

// The own protocol's transport (types 0 and 1).
extern const NbdTransport kNbdOwnTransport;
// NFC through the management agent's NFC service (type 2) and through the
// global "ha-nfc" service (type 3).
extern const NbdTransport kNbdNfcAgentTransport;
extern const NbdTransport kNbdNfcHaTransport;

// A context over an already connected socket (type 0, not owning it), for
// tests and fuzzing of the own protocol: opens path and fills *info.
NbdError NbdOpenOnSocket(plat::SockHandle fd, const char *path, uint32_t overlayFlags,
                         NBD_Context **context, NbdDiskInfo *info);

// Frees a context without touching the wire.
void NbdFreeContext(NBD_Context *context);

// --- Local write overlay ---------------------------------------------------

NbdError NBD_InitOverlay(NBD_Context *c, uint64_t capacity);
void NBD_FreeOverlay(NBD_Context *c);
NbdError NBDReadWrapper(const IOVEntry *entry, NBD_Context *c, uint64_t sector,
                        DiskLibError *diskLibError);
NbdError NBDWriteWrapper(const IOVEntry *entry, NBD_Context *c, uint64_t sector,
                         DiskLibError *diskLibError);
uint8_t *NBD_AllocOverlaySector(NBD_Context *c);
// The overlay file's name in the first folder that fits (see the .cpp).
bool NBDHashFileName(uint64_t capacity, char *name, size_t size);
// Needed free space in MB for an overlay file of capacity sectors.
uint32_t NbdHashFileNeededMB(uint64_t capacity);
NbdError NBDHashFileInit(NBD_Context *c, uint64_t capacity);
// The overlay's copy of sector (into data, or the context's sector buffer
// when data is null), or null when the overlay does not hold it.
const uint8_t *NBD_HashFileSector(NBD_Context *c, uint64_t sector, uint8_t *data);
NbdError NBDHashFileWrite(NBD_Context *c, uint64_t sector, const IOVEntry *entry);
void NBD_CloseHashFile(NBD_Context *c);

// The folders the overlay file may go to, tried in order (the system the
// client was written for tried drives C: to Z:). Defaults to the temporary
// folder ($TMPDIR or /tmp). Tests set their own; an empty list restores.
void NbdSetOverlayFoldersForTest(std::vector<std::string> folders);
