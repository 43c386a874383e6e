// The network block device client: disk names, the own protocol's records,
// its socket conversation (requests of at most 10240 bytes, pipelined
// reads and writes) and the context's life from open to close.

#include "lib/nbdClient/nbdClient.h"


#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lib/connect/cnx.h"
#include "lib/cred/credentials.h"
#include "lib/cred/diskName.h"
#include "lib/nbdClient/nbdClientInt.h"
#include "lib/public/memwipe.h"
#include "lib/log/log.h"
#include "lib/ssl/ssl.h"
#include "os/byteOrder.h"
#include "os/error.h"
#include "os/sleep.h"
#include "os/sockConnect.h"
#include "os/sockio.h"

namespace {

std::atomic<uint32_t> gReadTimeout{600};
std::atomic<uint32_t> gWriteTimeout{600};
std::atomic<uint32_t> gReconnectPatience{0};

constexpr uint32_t kReadSliceSeconds = 10;
constexpr uint32_t kWriteSliceSeconds = 2;

#define NBD_ERROR_NAMES(X)                                                                     \
  X(SUCCESS) X(GENERIC) X(INVALID_INPUT) X(INSUFFICIENT_RESOURCES) X(SYSTEM_CALL)             \
  X(MALFORMED_NAME) X(HANDSHAKE) X(SOCKET_CREATION) X(HOSTNAME_LOOKUP) X(NETWORK_CONNECT)     \
  X(SOCKET_IO) X(DEVICE_SERVER) X(LOST_CONNECTION) X(HASHFILE_VOLUME) X(HASHFILE_CREATION)    \
  X(HASHFILE_INIT) X(HASHFILE_IO) X(WRITE_FAILED) X(NOT_IMPLEMENTED) X(DISKLIB)
#define NBD_ERROR_TEXT(name) "@&!*@*@(msg.nbd.NBD_ERR_" #name ")NBD_ERR_" #name,
constexpr const char *kNbdErrorTexts[] = {NBD_ERROR_NAMES(NBD_ERROR_TEXT)};
#undef NBD_ERROR_TEXT
static_assert(sizeof kNbdErrorTexts / sizeof kNbdErrorTexts[0] == kNbdNumErrors);

NbdError NbdParseFailure(const char *what) {
  Log_Info("NbdParseConnectionString: Failed to get %s\n", what);
  return NBD_ERR_MALFORMED_NAME;
}

// A port of the disk name, of at most 16 characters.
bool NbdParsePort(std::string_view text, int32_t *port) {
  uint32_t value = 0;
  if (text.size() > 16 || !DiskName_ParsePort(text, &value)) return false;
  *port = static_cast<int32_t>(value);
  return true;
}

// --- Socket conversation ------------------------------------------------------

// Waits until fd is ready, in slices of sliceSeconds, for at most
// timeoutSeconds in all (a last shorter slice makes up the rest, so a
// time-out below one slice still waits that long). 0: ready; 1: timed out.
int NbdSocketWait(plat::SockHandle fd, bool forRead, uint32_t timeoutSeconds,
                  uint32_t sliceSeconds, const char *who) {
  uint64_t remainingMs = uint64_t{timeoutSeconds} * 1000;
  int slices = 0;
  for (;;) {
    int waitMs = static_cast<int>(std::min<uint64_t>(remainingMs, uint64_t{sliceSeconds} * 1000));
    slices++;
    if (plat::SockWait(fd, forRead, waitMs)) break;
    remainingMs -= static_cast<uint64_t>(waitMs);
    if (remainingMs == 0) return 1;
  }
  if (slices > 1) Log_Info("%s: select'd %d times\n", who, slices);
  return 0;
}

// One direction of the socket conversation: all of size bytes, each step
// after a wait for the socket (reads skip it while TLS holds decrypted
// bytes). Would-block counts as 0 bytes moved.
struct NbdDirection {
  bool forRead;
  const char *who;
  const std::atomic<uint32_t> *timeout;
  uint32_t sliceSeconds;
};
constexpr NbdDirection kNbdReading = {true, "NbdSocketRead", &gReadTimeout, kReadSliceSeconds};
constexpr NbdDirection kNbdWriting = {false, "NbdSocketWrite", &gWriteTimeout, kWriteSliceSeconds};

// Room for the replies of every read in flight: one receive can take them all.
constexpr size_t kNbdReceiveBuffer = kNbdMaxReadsInFlight * (kNbdReplySize + kNbdMaxChunk);
// The receive buffer's first size: it grows to the full one once a receive
// fills it (more was waiting), so a connection that only opens and asks a
// little never takes the full one.
constexpr size_t kNbdReceiveFirst = 64 * 1024;

// The connection closed under the transfer: nothing on it lines up any
// more, but the disk may be reached on a new one.
NbdError NbdDropped(NBD_Context *c) {
  c->desynchronised = true;
  c->dropped = true;
  return NBD_ERR_SOCKET_IO;
}

NbdError NbdSocketTransfer(NBD_Context *c, const NbdDirection &d, uint8_t *buffer, size_t size) {
  while (size > 0) {
    if (d.forRead && c->receivedAt < c->receivedEnd) {
      size_t n = std::min(size, c->receivedEnd - c->receivedAt);
      memcpy(buffer, c->received.get() + c->receivedAt, n);
      c->receivedAt += n;
      buffer += n;
      size -= n;
      continue;
    }
    if (d.forRead && SSL_Pending(c->socket) > 0) {
      Log_Info("NbdSocketRead: no need for select - going straight to read\n");
    } else if (NbdSocketWait(c->fd, d.forRead, d.timeout->load(), d.sliceSeconds, d.who)) {
      Log_Info("%s: timed out waiting for socket to be ready\n", d.who);
      return NBD_ERR_SOCKET_IO;
    }
    // A small read goes through the receive buffer, which takes whatever
    // else has arrived with it; a large one lands in place.
    const bool buffered = d.forRead && size < kNbdReceiveBuffer / 2;
    // Nothing is left in it when it is filled, so growing keeps nothing.
    if (buffered && c->receivedRoom == 0) {
      c->receivedRoom = kNbdReceiveFirst;
      c->received = std::make_unique_for_overwrite<uint8_t[]>(c->receivedRoom);
    } else if (buffered && c->receivedEnd == c->receivedRoom && c->receivedRoom < kNbdReceiveBuffer) {
      c->receivedRoom = kNbdReceiveBuffer;
      c->received = std::make_unique_for_overwrite<uint8_t[]>(c->receivedRoom);
    }
    uint8_t *into = buffered ? c->received.get() : buffer;
    size_t room = buffered ? c->receivedRoom : size;
    int part = static_cast<int>(std::min<size_t>(room, 1u << 20));
    int moved = d.forRead ? SSL_Read(c->socket, into, part) : SSL_Write(c->socket, into, part);
    if (moved == 0 && d.forRead) {
      Log_Info("NbdSocketRead got EOF!\n");
      return NbdDropped(c);
    }
    if (moved < 0) {
      uint32_t error = plat::GetLastError();
      if (error != plat::kErrWsaWouldBlock) {
        Log_Info("%s failed with error 0x%x\n", d.who, error);
        return NbdDropped(c);
      }
      moved = 0;
    }
    if (buffered) {
      c->receivedAt = 0;
      c->receivedEnd = static_cast<size_t>(moved);
      continue;
    }
    buffer += moved;
    size -= static_cast<size_t>(moved);
  }
  return NBD_ERR_SUCCESS;
}

NbdError NbdSocketWrite(NBD_Context *c, const uint8_t *data, size_t size) {
  // Only read from: the transfer shares one pointer type with reading.
  return NbdSocketTransfer(c, kNbdWriting, const_cast<uint8_t *>(data), size);
}

NbdError NbdSocketRead(NBD_Context *c, uint8_t *buffer, size_t size) {
  return NbdSocketTransfer(c, kNbdReading, buffer, size);
}

// Collects the replies of the writes in flight. Any failure leaves the
// context write-failed: those writes were reported done to their callers.
NbdError NBDDrainWriteReplies(NBD_Context *c) {
  while (c->unanswered > 0) {
    if (c->desynchronised) {
      Log_Info("NBDDrainWriteReplies(): %u write replies lost with the connection\n",
               c->unanswered);
      c->writeFailed = true;
      c->unanswered = 0;
      return NBD_ERR_LOST_CONNECTION;
    }
    uint8_t raw[kNbdReplySize];
    NbdError r = NbdSocketRead(c, raw, sizeof raw);
    if (r != NBD_ERR_SUCCESS) {
      Log_Info("NBDDrainWriteReplies(): Read of reply failed with error %d\n", r);
      c->writeFailed = true;
      c->desynchronised = true;
      return r;
    }
    c->unanswered--;
    NbdReply reply = NbdDecodeReply(raw);
    if (reply.error != 0) {
      Log_Info("NBDDrainWriteReplies(): Got error %u from read\n", reply.error);
      c->writeFailed = true;
      return NBD_ERR_DEVICE_SERVER;
    }
  }
  return NBD_ERR_SUCCESS;
}

// Lets go of the connection's socket without a word on the wire.
void NbdCloseSocket(NBD_Context *c) {
  SSL_Shutdown(c->socket);  // never closes the socket: not the object's
  c->socket = nullptr;
  if (c->type == 1) {
    Cnx_FreeConnection(c->cnx);  // closes the socket it handed over
    c->cnx = nullptr;
  } else if (c->fd != plat::kInvalidSock && c->ownsFd) {
    plat::SockClose(c->fd);
  }
  c->fd = plat::kInvalidSock;
  c->receivedAt = c->receivedEnd = 0;
}

// With nothing asked, anything the socket has to say (end of stream, a
// reset, stray bytes) means the server let the connection go: typically
// its idle limit while the disk sat unused.
bool NbdPeerHungUp(NBD_Context *c) {
  if (c->name == nullptr || c->unanswered > 0 || c->fd == plat::kInvalidSock) return false;
  return c->receivedAt < c->receivedEnd || plat::SockWait(c->fd, true, 0);
}

// The scheduled pauses in all: a patience shorter than them still has every
// scheduled attempt made.
constexpr uint64_t kNbdScheduledPausesMs = [] {
  uint64_t sum = 0;
  for (uint32_t pause : kNbdReconnectPausesMs) sum += pause;
  return sum;
}();
// A context that gave up makes just the first attempt: it must not wait.
static_assert(kNbdReconnectPausesMs[0] == 0);

// Connects to the same name with the same credentials and opens the same
// path again; the server must report the size the disk had. Pauses between
// the attempts give a restarting server time to come back; a server that
// stays away fails the request with the disk and the address in the log.
// The requests that find the connection lost share one patience: once it
// is spent, each makes one attempt and fails at once, rather than holding
// up every read of a source gone for good for the whole patience again.
NbdError NbdReconnect(NBD_Context *c) {
  if (c->name == nullptr) return NBD_ERR_LOST_CONNECTION;
  Log_Info("NBD: the connection to %s was lost; connecting again\n", c->loggedName.c_str());
  // Until a new connection stands, the next call tries again.
  c->desynchronised = true;
  c->dropped = true;
  NbdCloseSocket(c);
  std::string why = "no attempt";
  // The scheduled pauses, then the last of them again while the patience
  // lasts, counting what earlier requests paused since the loss.
  const uint64_t patienceMs = uint64_t{gReconnectPatience.load()} * 1000;
  const uint64_t budgetMs = std::max(patienceMs, kNbdScheduledPausesMs);
  for (size_t attempt = 0;; attempt++) {
    const size_t scheduled = std::size(kNbdReconnectPausesMs);
    if (attempt > 0 && (c->reconnectGaveUp || c->reconnectPausedMs >= budgetMs)) break;
    const uint32_t pause = kNbdReconnectPausesMs[std::min(attempt, scheduled - 1)];
    if (attempt == scheduled) {
      Log_Info("NBD: %s does not answer; trying again for up to %" PRIu64 " s\n", c->loggedName.c_str(),
               patienceMs / 1000);
    }
    if (pause != 0) plat::SleepMs(pause);
    c->reconnectPausedMs += pause;
    std::string errorText;
    NbdError r = c->ops->connect(c, *c->name, &errorText);
    if (r != NBD_ERR_SUCCESS) {
      why = std::string(NBD_ErrString(r)) + (errorText.empty() ? "" : " " + errorText);
      NbdCloseSocket(c);
      continue;
    }
    NbdDiskInfo info{};
    DiskLibError ignored = 0;
    r = c->ops->openFile(c, c->name->path.c_str(), c->openFlags, &info, &ignored);
    if (r == NBD_ERR_SUCCESS && info.size != c->diskBytes) {
      Log_Info("NBD: %s now answers with a disk of %" PRIu64 " bytes, not %" PRIu64 "\n",
               c->loggedName.c_str(), info.size, c->diskBytes);
      NbdCloseSocket(c);
      return NBD_ERR_LOST_CONNECTION;
    }
    if (r == NBD_ERR_SUCCESS) {
      c->desynchronised = false;
      c->dropped = false;
      // The next loss gets the whole patience again.
      c->reconnectPausedMs = 0;
      c->reconnectGaveUp = false;
      Log_Info("NBD: connected to %s again\n", c->loggedName.c_str());
      return NBD_ERR_SUCCESS;
    }
    why = NBD_ErrString(r);
    NbdCloseSocket(c);
  }
  c->reconnectGaveUp = true;
  Log_Info("NBD: lost the connection to %s and could not connect again (%s)\n",
           c->loggedName.c_str(), why.c_str());
  return NBD_ERR_LOST_CONNECTION;
}

// What a read or write needs before it goes out: the writes in flight
// answered (a read waits for them; a write only when the connection is
// gone, to learn they are lost) and a connection that lines up, made again
// when the old one closed with nothing left unanswered.
NbdError NbdPrepare(NBD_Context *c, bool forWrite) {
  if (c->writeFailed) return NBD_ERR_WRITE_FAILED;
  if (c->unanswered > 0 && (!forWrite || c->desynchronised)) {
    NbdError r = NBDDrainWriteReplies(c);
    if (r != NBD_ERR_SUCCESS) return r;
  }
  if (c->desynchronised && !c->dropped) return NBD_ERR_LOST_CONNECTION;
  if (c->dropped || NbdPeerHungUp(c)) return NbdReconnect(c);
  return NBD_ERR_SUCCESS;
}

// One read request in flight: bytes [at, at + length) of the caller's range.
struct NbdPiece {
  uint64_t at;
  uint32_t length;
};

// The caller's entries as one range of bytes.
class NbdScatter {
 public:
  NbdScatter(const IOVEntry *entries, uint32_t count) : entries_(entries), starts_(count + 1, 0) {
    for (uint32_t i = 0; i < count; i++) starts_[i + 1] = starts_[i] + entries[i].length;
  }
  uint64_t total() const { return starts_.back(); }
  // Reads length bytes off the socket into the range from at on.
  NbdError Receive(NBD_Context *c, uint64_t at, uint32_t length) const {
    size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin()) - 1;
    while (length > 0) {
      uint64_t inEntry = at - starts_[i];
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, entries_[i].length - inEntry));
      NbdError r = NbdSocketRead(c, static_cast<uint8_t *>(entries_[i].base) + inEntry, n);
      if (r != NBD_ERR_SUCCESS) return r;
      at += n;
      length -= n;
      i++;
    }
    return NBD_ERR_SUCCESS;
  }

 private:
  const IOVEntry *entries_;
  std::vector<uint64_t> starts_;
};

// After a refused request the replies of the others in flight still come:
// they are taken off the stream, so that the connection stays in line.
NbdError NbdSkipReplies(NBD_Context *c, std::deque<NbdPiece> *inFlight) {
  std::vector<uint8_t> scratch;
  while (!inFlight->empty()) {
    NbdPiece p = inFlight->front();
    inFlight->pop_front();
    uint8_t raw[kNbdReplySize];
    NbdError r = NbdSocketRead(c, raw, sizeof raw);
    if (r != NBD_ERR_SUCCESS) {
      c->desynchronised = true;
      return r;
    }
    NbdReply reply = NbdDecodeReply(raw);
    if (reply.dataLength > p.length) {
      c->desynchronised = true;
      return NBD_ERR_LOST_CONNECTION;
    }
    scratch.resize(reply.dataLength);
    if ((r = NbdSocketRead(c, scratch.data(), scratch.size())) != NBD_ERR_SUCCESS) {
      c->desynchronised = true;
      return r;
    }
  }
  return NBD_ERR_SUCCESS;
}

// Reads the range in requests of at most kNbdMaxChunk bytes, up to
// kNbdMaxReadsInFlight of them sent ahead of their replies. The server
// answers in order; a reply with fewer bytes than asked has the rest asked
// for again.
NbdError NbdPipelinedRead(NBD_Context *c, uint64_t offset, const NbdScatter &range) {
  const uint64_t total = range.total();
  std::deque<NbdPiece> inFlight;
  std::vector<NbdPiece> again;
  uint64_t next = 0;
  uint8_t requests[kNbdMaxReadsInFlight * kNbdRequestSize];
  NbdError r;
  for (;;) {
    size_t batch = 0;
    // Requests go out in batches, once half of those in flight are
    // answered: one send and one wake-up of the server for many.
    const bool refill = inFlight.size() <= kNbdMaxReadsInFlight / 2;
    while (refill && inFlight.size() < kNbdMaxReadsInFlight && (!again.empty() || next < total)) {
      NbdPiece p;
      if (!again.empty()) {
        p = again.back();
        again.pop_back();
      } else {
        p = NbdPiece{next, static_cast<uint32_t>(std::min<uint64_t>(total - next, kNbdMaxChunk))};
        next += p.length;
      }
      NbdEncodeRequest(kNbdOpRead, offset + p.at, p.length,
                       std::span<uint8_t, kNbdRequestSize>(requests + batch * kNbdRequestSize,
                                                           kNbdRequestSize));
      batch++;
      inFlight.push_back(p);
    }
    if (batch > 0 && (r = NbdSocketWrite(c, requests, batch * kNbdRequestSize)) != NBD_ERR_SUCCESS) {
      Log_Info("NBDRead: Send failed with error %d\n", r);
      c->desynchronised = true;
      return r;
    }
    if (inFlight.empty()) return NBD_ERR_SUCCESS;
    const NbdPiece p = inFlight.front();
    inFlight.pop_front();
    uint8_t raw[kNbdReplySize];
    if ((r = NbdSocketRead(c, raw, sizeof raw)) != NBD_ERR_SUCCESS) {
      Log_Info("NBDRead: Read of reply failed with error %d\n", r);
      c->desynchronised = true;
      return r;
    }
    NbdReply reply = NbdDecodeReply(raw);
    if (reply.error != 0) {
      Log_Info("NBDRead: Got error %u from read\n", reply.error);
      // Data announced with a refusal would be read as the next reply.
      if (reply.dataLength != 0) {
        c->desynchronised = true;
      } else {
        NbdSkipReplies(c, &inFlight);
      }
      return NBD_ERR_DEVICE_SERVER;
    }
    // The buffer ends at the request's length: a longer answer would
    // overrun it, and an empty one would never finish the read.
    if (reply.dataLength == 0 || reply.dataLength > p.length) {
      Log_Info("NBDRead: reply carries %u data bytes for a request of %u\n", reply.dataLength,
               p.length);
      c->desynchronised = true;
      return NBD_ERR_LOST_CONNECTION;
    }
    if ((r = range.Receive(c, p.at, reply.dataLength)) != NBD_ERR_SUCCESS) {
      Log_Info("NBDRead: Read of data failed with error %d\n", r);
      c->desynchronised = true;
      return r;
    }
    if (reply.dataLength < p.length) {
      again.push_back(NbdPiece{p.at + reply.dataLength, p.length - reply.dataLength});
    }
  }
}

// A read of the own protocol over the caller's entries, taken as one range.
// A connection that drops under it is made again and the read repeated.
NbdError NbdOwnRead(NBD_Context *c, uint64_t sector, const IOVEntry *entries, uint32_t count) {
  NbdScatter range(entries, count);
  for (uint32_t attempt = 0;; attempt++) {
    NbdError r = NbdPrepare(c, false);
    if (r != NBD_ERR_SUCCESS) return r;
    if (range.total() == 0) return NBD_ERR_SUCCESS;
    r = NbdPipelinedRead(c, sector * 512, range);
    if (r == NBD_ERR_SUCCESS || !c->dropped || attempt + 1 >= std::size(kNbdReconnectPausesMs)) {
      return r;
    }
  }
}

NbdError NBDRead(NBD_Context *c, uint64_t sector, const IOVEntry *entry, DiskLibError *) {
  return NbdOwnRead(c, sector, entry, 1);
}

NbdError NBDWrite(NBD_Context *c, uint64_t sector, const IOVEntry *entry, DiskLibError *) {
  NbdError r = NbdPrepare(c, true);
  if (r != NBD_ERR_SUCCESS) return r;
  uint64_t offset = sector * 512;
  const uint8_t *data = static_cast<const uint8_t *>(entry->base);
  uint32_t remaining = entry->length;
  uint32_t resent = 0;
  while (remaining > 0) {
    uint32_t chunk = std::min(remaining, kNbdMaxChunk);
    uint8_t request[kNbdRequestSize];
    NbdEncodeRequest(kNbdOpWrite, offset, chunk, request);
    r = NbdSocketWrite(c, request, sizeof request);
    if (r == NBD_ERR_SUCCESS) r = NbdSocketWrite(c, data, chunk);
    if (r != NBD_ERR_SUCCESS) {
      Log_Info("NBDWrite: Send failed with error %d\n", r);
      c->desynchronised = true;
      // With no earlier write unanswered nothing was lost: the chunk goes
      // out again on a new connection (writing it twice does no harm).
      if (c->dropped && c->unanswered == 0 && resent++ < std::size(kNbdReconnectPausesMs) &&
          NbdReconnect(c) == NBD_ERR_SUCCESS) {
        continue;
      }
      return r;
    }
    c->unanswered++;
    if (c->unanswered >= kNbdMaxUnanswered && (r = NBDDrainWriteReplies(c)) != NBD_ERR_SUCCESS) {
      return r;
    }
    offset += chunk;
    data += chunk;
    remaining -= chunk;
  }
  return NBD_ERR_SUCCESS;
}

NbdError NBD_OpenFile(NBD_Context *c, const char *path, uint32_t, NbdDiskInfo *info,
                      DiskLibError *) {
  uint8_t request[kNbdOpenRequestSize];
  if (!NbdEncodeOpenRequest(path, request)) {
    Log_Info("Couldn't send open request, error %d\n", NBD_ERR_MALFORMED_NAME);
    return NBD_ERR_HANDSHAKE;
  }
  NbdError r = NbdSocketWrite(c, request, sizeof request);
  if (r != NBD_ERR_SUCCESS) {
    Log_Info("Couldn't send open request, error %d\n", r);
    return NBD_ERR_HANDSHAKE;
  }
  Log_Info("Reading open reply of size %d\n", static_cast<int>(kNbdOpenReplySize));
  uint8_t raw[kNbdOpenReplySize];
  if (NbdSocketRead(c, raw, sizeof raw) != NBD_ERR_SUCCESS) {
    Log_Info("Couldn't read open reply\n");
    return NBD_ERR_HANDSHAKE;
  }
  Log_Info("Checking open reply\n");
  NbdOpenReply reply = NbdDecodeOpenReply(raw);
  if (reply.status != 0) {
    Log_Info("Open failed with return status %d\n", static_cast<int32_t>(reply.status));
    return NBD_ERR_HANDSHAKE;
  }
  info->size = reply.size;
  info->sectorSize = 512;
  info->capacity = reply.size >> 9;
  info->cylinders = reply.cylinders;
  info->heads = reply.heads;
  info->sectors = reply.sectors;
  Log_Info("Size of file is %" PRIu64 "(%" PRIu64 ") <%u, %u, %u>\n", info->size, info->capacity,
           info->cylinders, info->heads, info->sectors);
  return NBD_ERR_SUCCESS;
}

NbdError NBD_CloseFile(NBD_Context *c, DiskLibError *) {
  if (c->overlayFlags & NBD_OVERLAY_ON) NBD_FreeOverlay(c);
  return NBD_ERR_SUCCESS;
}

NbdError NBD_Disconnect(NBD_Context *c) {
  NbdError drained = c->socket != nullptr ? NBDDrainWriteReplies(c) : NBD_ERR_SUCCESS;
  NbdCloseSocket(c);
  c->winsockStarted = false;
  return drained;
}

NbdError NBDConnect(NBD_Context *c, const NbdConnectionString &name, std::string *) {
  // Sockets need no start-up here; the step is kept for the log's sake.
  c->winsockStarted = true;
  Log_Info("Started up WSA\n");
  // Requests are small and answered one by one: no waiting to fill packets.
  plat::SockConnectOptions options;
  options.noDelay = true;
  plat::SockConnectFailure failure;
  plat::SockHandle fd = plat::kInvalidSock;
  if (name.port >= 0 && name.port <= 65535) {
    fd = plat::SockConnectTcp(name.host.c_str(), static_cast<uint16_t>(name.port), options, &failure);
  } else {
    failure.stage = plat::SockConnectStage::kLookup;
  }
  if (fd == plat::kInvalidSock) {
    switch (failure.stage) {
      case plat::SockConnectStage::kLookup:
        Log_Info("NBDConnect: gethostname failed for %s\n", name.host.c_str());
        return NBD_ERR_HOSTNAME_LOOKUP;
      case plat::SockConnectStage::kConnect:
        Log_Info("Connect failed with error %d\n", static_cast<int>(plat::GetLastError()));
        return NBD_ERR_NETWORK_CONNECT;
      default:
        return NBD_ERR_SOCKET_CREATION;
    }
  }
  c->socket = SSL_New(fd, false);
  if (c->socket == nullptr) {
    plat::SockClose(fd);
    return NBD_ERR_SOCKET_CREATION;
  }
  c->fd = fd;
  return NBD_ERR_SUCCESS;
}

// Type 1: the authorization service logs in and hands over a socket
// connected to its block-device service.
NbdError NBD_ConnectSsl(NBD_Context *c, const NbdConnectionString &name, std::string *text) {
  CnxParams *params = Cnx_NewParams();
  Cnx_SetCredentials(params, name.host.c_str(), name.port, name.user.c_str(),
                     name.password.text.c_str());
  Cnx_SetGlobalService(params, "fsserver");
  SSL_Init(nullptr, nullptr, nullptr);
  c->winsockStarted = true;
  c->cnx = Cnx_NewConnection();
  bool connected = Cnx_ConnectEx(params, c->cnx);
  Cnx_FreeParams(params);  // wipes the password
  if (!connected) {
    *text = Cnx_GetErrorText(c->cnx);
    return NBD_ERR_NETWORK_CONNECT;
  }
  plat::SockHandle fd = Cnx_GetSocket(c->cnx, false);
  c->socket = SSL_New(fd, false);
  if (c->socket == nullptr) {
    *text = "Failed to create SSL socket";
    return NBD_ERR_SOCKET_CREATION;
  }
  c->fd = fd;
  return NBD_ERR_SUCCESS;
}

constexpr NbdTransport kNbdAuthdTransport = {
    &NBD_ConnectSsl, &NBD_OpenFile, &NBDRead, &NBDWrite, &NBD_CloseFile, &NBD_Disconnect,
};

const NbdTransport *NbdTransportOf(int32_t type) {
  switch (type) {
    case 0: return &kNbdOwnTransport;
    case 1: return &kNbdAuthdTransport;
    case 2: return &kNbdNfcAgentTransport;
    default: return &kNbdNfcHaTransport;
  }
}

std::string NbdLogName(const char *name) {
  std::string logged = Cred_MaskInText(name);
  if (logged.size() > 260) logged.resize(260);
  return logged;
}

NbdError NbdFinishOpen(NBD_Context *c, const char *path, const std::string &logged,
                       uint32_t openFlags, NbdDiskInfo *info, DiskLibError *diskLibError) {
  Log_Info("Opening file %s (%s)\n", path, logged.c_str());
  NbdError r = c->ops->openFile(c, path, openFlags, info, diskLibError);
  if (r == NBD_ERR_SUCCESS && (c->overlayFlags & NBD_OVERLAY_ON)) {
    if (NBD_InitOverlay(c, info->capacity) != NBD_ERR_SUCCESS) {
      Log_Info("Could not initialize NBD hash\n");
      r = NBD_ERR_HANDSHAKE;
    }
  }
  return r;
}

}  // namespace

constexpr NbdTransport kNbdOwnTransport = {
    &NBDConnect, &NBD_OpenFile, &NBDRead, &NBDWrite, &NBD_CloseFile, &NBD_Disconnect,
};

// --- Names ----------------------------------------------------------------------

NbdSecret::~NbdSecret() {
  if (!text.empty()) Mem_Wipe(text.data(), text.size());
}

void NbdSecret::Assign(std::string_view value) {
  if (!text.empty()) Mem_Wipe(text.data(), text.size());
  text.clear();
  text.reserve(value.size());  // one buffer: no copy left behind by growing
  text.append(value);
}

NbdError NbdParseConnectionString(std::string_view name, NbdConnectionString *out) {
  if (name.size() > kNbdMaxNameLength) {
    Log_Info("NbdParseConnectionString: name longer than %zu characters\n", kNbdMaxNameLength);
    return NBD_ERR_MALFORMED_NAME;
  }
  DiskNameParts parts;
  const DiskNameSplit split = DiskName_Split(name, &parts);
  out->type = parts.scheme != nullptr ? parts.scheme->nbdType : 0;
  if (split == DiskNameSplit::kNoAt) return NbdParseFailure("hostname");
  if (split == DiskNameSplit::kNoColon) return NbdParseFailure("port");
  if (parts.host.empty()) return NbdParseFailure("hostname");
  if (out->type != 0 && !parts.hasCredentials) return NbdParseFailure("username");
  // Without a scheme a '?' is part of the port, which makes it no number.
  if (out->type == 0 && parts.hasCredentials) return NbdParseFailure("port");
  if (!NbdParsePort(parts.port, &out->port)) return NbdParseFailure("port");
  if (out->type != 0) {
    size_t slash = parts.credentials.find('/');
    if (slash == std::string_view::npos) return NbdParseFailure("password");
    out->user.assign(parts.credentials.substr(0, slash));
    out->password.Assign(parts.credentials.substr(slash + 1));
  }
  out->path.assign(parts.device);
  out->host.assign(parts.host);
  if (out->path.size() > kNbdMaxPathLength) {
    Log_Info("NbdParseConnectionString: path longer than %zu characters\n", kNbdMaxPathLength);
    return NBD_ERR_MALFORMED_NAME;
  }
  return NBD_ERR_SUCCESS;
}

// --- Context -------------------------------------------------------------------

void NbdFreeContext(NBD_Context *context) { delete context; }

NbdError NBD_ClientOpen(const char *name, uint32_t overlayFlags, uint32_t openFlags,
                        NBD_Context **context, NbdDiskInfo *info, DiskLibError *diskLibError) {
  *context = nullptr;
  *diskLibError = 0;
  NBD_Context *c = new (std::nothrow) NBD_Context();
  if (c == nullptr) {
    Log_Info("Could not allocate NBD_Context\n");
    return NBD_ERR_INSUFFICIENT_RESOURCES;
  }
  c->loggedName = NbdLogName(name != nullptr ? name : "");
  Log_Info("NBD_Clientopen: attempting to create connection to %s\n", c->loggedName.c_str());
  c->name = std::make_unique<NbdConnectionString>();
  const NbdConnectionString &parsed = *c->name;
  NbdError r = name != nullptr ? NbdParseConnectionString(name, c->name.get()) : NBD_ERR_MALFORMED_NAME;
  if (r != NBD_ERR_SUCCESS) {
    NbdFreeContext(c);
    return r;
  }
  c->type = parsed.type;
  c->overlayFlags = overlayFlags;
  c->openFlags = openFlags;
  c->ops = NbdTransportOf(parsed.type);
  std::string errorText;
  r = c->ops->connect(c, parsed, &errorText);
  if (r != NBD_ERR_SUCCESS) {
    Log_Info("NBD_ClientOpen: Couldn't connect to %s:%d %s\n", parsed.host.c_str(), parsed.port,
             errorText.c_str());
    c->ops->disconnect(c);
    NbdFreeContext(c);
    return r;
  }
  r = NbdFinishOpen(c, parsed.path.c_str(), c->loggedName, openFlags, info, diskLibError);
  if (r != NBD_ERR_SUCCESS) {
    DiskLibError ignored = 0;
    c->ops->closeFile(c, &ignored);
    c->ops->disconnect(c);
    NbdFreeContext(c);
    return r;
  }
  c->diskBytes = info->size;
  *context = c;
  return NBD_ERR_SUCCESS;
}

NbdError NbdOpenOnSocket(plat::SockHandle fd, const char *path, uint32_t overlayFlags,
                         NBD_Context **context, NbdDiskInfo *info) {
  *context = nullptr;
  NBD_Context *c = new NBD_Context();
  c->overlayFlags = overlayFlags;
  c->ops = &kNbdOwnTransport;
  c->ownsFd = false;
  c->socket = SSL_New(fd, false);
  if (c->socket == nullptr) {
    NbdFreeContext(c);
    return NBD_ERR_SOCKET_CREATION;
  }
  c->fd = fd;
  DiskLibError ignored = 0;
  NbdError r = NbdFinishOpen(c, path, path, 0, info, &ignored);
  if (r != NBD_ERR_SUCCESS) {
    c->ops->closeFile(c, &ignored);
    c->ops->disconnect(c);
    NbdFreeContext(c);
    return r;
  }
  *context = c;
  return NBD_ERR_SUCCESS;
}

NbdError NBD_ReadV(NBD_Context *context, uint64_t sector, const IOVEntry *entries,
                   uint32_t count, DiskLibError *diskLibError) {
  *diskLibError = 0;
  // The entries are neighbours on the disk: without an overlay to look
  // into, the own protocol reads them as one range, many requests at once.
  if (!(context->overlayFlags & NBD_OVERLAY_ON) && context->ops->read == &NBDRead) {
    return NbdOwnRead(context, sector, entries, count);
  }
  for (uint32_t i = 0; i < count; i++) {
    NbdError r = NBDReadWrapper(&entries[i], context, sector, diskLibError);
    if (r != NBD_ERR_SUCCESS) return r;
    sector += entries[i].length / 512;
  }
  return NBD_ERR_SUCCESS;
}

NbdError NBD_WriteV(NBD_Context *context, uint64_t sector, const IOVEntry *entries,
                    uint32_t count, DiskLibError *diskLibError) {
  *diskLibError = 0;
  for (uint32_t i = 0; i < count; i++) {
    NbdError r = NBDWriteWrapper(&entries[i], context, sector, diskLibError);
    if (r != NBD_ERR_SUCCESS) return r;
    sector += entries[i].length / 512;
  }
  return NBD_ERR_SUCCESS;
}

NbdError NBD_Close(NBD_Context *context, DiskLibError *diskLibError) {
  *diskLibError = 0;
  if (context == nullptr) return NBD_ERR_SUCCESS;
  context->ops->closeFile(context, diskLibError);
  NbdError drained = context->ops->disconnect(context);
  bool lost = context->writeFailed || drained != NBD_ERR_SUCCESS;
  NbdFreeContext(context);
  if (lost) {
    Log_Info("NBD_Close: writes were lost on the server\n");
    return NBD_ERR_WRITE_FAILED;
  }
  return NBD_ERR_SUCCESS;
}

const char *NBD_ErrString(int32_t code) {
  if (code < 0 || code >= kNbdNumErrors) return "@&!*@*@(msg.nbd.invalid)invalid NBD error code";
  return kNbdErrorTexts[code];
}

void NBD_SetReadTimeout(uint32_t seconds) { gReadTimeout.store(seconds); }
void NBD_SetWriteTimeout(uint32_t seconds) { gWriteTimeout.store(seconds); }
void NBD_SetReconnectPatience(uint32_t seconds) { gReconnectPatience.store(seconds); }
