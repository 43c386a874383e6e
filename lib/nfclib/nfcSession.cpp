// NFC sessions and the file-server exchanges of the remote disk client.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/connect/cnx.h"
#include "lib/cred/credentials.h"
#include "lib/nfclib/nfcLib.h"
#include "lib/ssl/ssl.h"
#include "lib/user/hostinfo.h"
#include "os/sleep.h"

namespace {

// Service names handed to the connection library: the agent name for NFC_SERVICE_AGENT and any
// unrecognized service, the global one for NFC_SERVICE_GLOBAL.
constexpr char kNfcAgentService[] = "tazo-nfc";
constexpr char kNfcGlobalService[] = "ha-nfc";

// Sends one piece of an exchange straight through the transport.
NfcErrorCode NfcFssrvrSend(NfcSession *s, const void *data, size_t size, const char *what) {
  if (s->ops->write(s->net, data, size) != size) {
    NfcError("NfcFssrvrSend: failed");
    NfcError("%s", what);
    NfcSetError(s, NFC_NETWORK_ERROR, what, s->ops->getError(s->net));
    return NFC_NETWORK_ERROR;
  }
  return NFC_SUCCESS;
}

NfcErrorCode NfcFssrvrSendMessage(NfcSession *s, const NfcMessageBytes &m, const char *what) {
  return NfcFssrvrSend(s, m.data(), m.size(), what);
}

// One whole message; a failure logs what.
NfcErrorCode NfcFssrvrRecvMessage(NfcSession *s, NfcMessage *m, const char *what) {
  NfcMessageBytes bytes{};
  NfcErrorCode r = NfcFssrvrRecv(s, bytes.data(), bytes.size());
  if (r != NFC_SUCCESS) {
    NfcError("%s", what);
    return r;
  }
  // The result is ignored because the buffer always holds exactly kNfcMessageSize bytes, the only
  // thing the decoder checks.
  NfcMsg_Decode(bytes, m);
  return NFC_SUCCESS;
}

// The text after NFC_MSG_ERROR and what the error means for the caller.
int32_t NfcFssrvrReadError(NfcSession *s, const NfcMsgError &e, uint32_t *diskLibError) {
  // Stays empty when no text is announced or its receive fails; the error is still reported, with
  // the receive failure already stored in the session.
  std::string text;
  if (e.textLength > kNfcMaxErrorText) {
    // Not believed: reading it would let the server make the client wait
    // for (or allocate) gigabytes. The stream can't be followed after it.
    NfcError("NfcFssrvrReadError: error text of %u bytes refused", e.textLength);
    NfcSetError(s, NFC_SESSION_ERROR, "Error message too long", "");
    return NFC_SESSION_ERROR;
  }
  if (e.textLength > 0) {
    // textLength is at most 64 KiB here, which bounds this allocation.
    std::vector<char> buffer(e.textLength);
    if (NfcFssrvrRecv(s, buffer.data(), buffer.size()) == NFC_SUCCESS) {
      // strnlen stops at the first NUL or at the announced length, so a text without a terminating
      // NUL is kept whole and one with an embedded NUL is cut there.
      text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    }
  }
  if (e.kind == kNfcErrorKindNfc) {
    NfcError("NfcFssrvr_DiskOpen: received NFC error %d from server: %s",
             static_cast<int>(e.code), text.c_str());
    // An error message whose code reads as success (or as no NFC code at
    // all) is still a failure.
    if (e.code == NFC_SUCCESS || e.code > NFC_TIMEOUT) return NFC_SESSION_ERROR;
    return static_cast<int32_t>(e.code);
  }
  *diskLibError = e.code;
  NfcError("NfcFssrvr_DiskOpen: received diskLib error %d from server: %s",
           static_cast<int>(e.code), text.c_str());
  return NFC_DISKLIB_ERROR;
}

// --- throttle: a ring of the last sends, their bytes and times ---

constexpr uint32_t kNfcThrottleSleepMs = 50;

// Overwrites the oldest slot and removes its bytes from totalBytes, so the total always sums the
// 16 slots; e.g. position 15 writes slot 15 and moves to 0.
void NfcThrottleRecord(NfcThrottle *t, uint32_t bytes) {
  NfcThrottleSample &slot = t->samples[t->position];
  t->totalBytes = t->totalBytes - slot.bytes + bytes;
  slot = {bytes, Hostinfo_SystemTimerUS()};
  t->position = (t->position + 1) % kNfcThrottleSamples;
}

// Megabits per second over the ring.
double NfcThrottleRate(const NfcThrottle *t) {
  // The newest sample sits just before position.
  const NfcThrottleSample &newest =
      t->samples[(t->position + kNfcThrottleSamples - 1) % kNfcThrottleSamples];
  // The slot at position is the next to be overwritten, hence the oldest once the ring has
  // wrapped; until then its time is still zero and slot 0, the start sample, is used.
  const NfcThrottleSample &oldest =
      t->samples[t->position].timeUs != 0 ? t->samples[t->position] : t->samples[0];
  // Times are cut to 32 bits and subtracted unsigned, so a wrap of the low timer bits between the
  // two samples still gives the right difference while they are under about 71 minutes apart.
  uint32_t elapsed = static_cast<uint32_t>(newest.timeUs) - static_cast<uint32_t>(oldest.timeUs);
  if (elapsed == 0) return 0;
  // Megabits over seconds: 1,250,000 bytes over 1,000,000 microseconds gives 10. Equal times
  // return 0 above, which never holds a send back.
  return (static_cast<double>(t->totalBytes) * 8 / 1000000) / (elapsed * 0.000001);
}

void NfcThrottleBeforeSend(NfcSession *s) {
  NfcThrottle *t = &s->throttle;
  if (!t->enabled) return;
  // The first send plants a zero-byte sample at the current time in slot 0 and starts recording at
  // slot 1, so the first rate has a start point.
  if (!t->started) {
    t->samples[0] = {0, Hostinfo_SystemTimerUS()};
    t->started = 1;
    t->position = 1;
  }
  uint32_t limit = t->rateLimit;
  // The second limit applies only while the session is in the NEW state, so sessions made through
  // the authorization service (AUTHD) use rateLimit alone; otherwise the lower limit wins.
  if (t->secondLimitEnabled && s->state == NFC_SESSION_NEW) limit = std::min(limit, t->secondLimit);
  // A limit of 0 would never be met: the sender would sleep for ever.
  if (limit == 0) return;
  // Each 50 ms sleep adds a zero-byte sample, which moves the newest time forward and pushes an
  // old sample out of the ring, so the measured rate falls until it is under the limit.
  while (NfcThrottleRate(t) >= limit) {
    plat::SleepMs(kNfcThrottleSleepMs);
    NfcThrottleRecord(t, 0);
  }
}

NfcSession *NfcSessionAlloc() {
  // Callers use the result without checking it for null.
  auto *s = static_cast<NfcSession *>(calloc(1, sizeof(NfcSession)));
  if (s == nullptr) Log_Panic("NFC: out of memory for a session\n");
  return s;
}

}  // namespace

// Fills the session's errorText from code's format, with empty strings for a null text or detail;
// a result over 255 characters is cut.
void NfcSetError(NfcSession *s, int32_t code, const char *text, const char *detail) {
  s->errorCode = code;
  const char *t = text != nullptr ? text : "";
  const char *d = detail != nullptr ? detail : "";
  char *out = s->errorText;
  size_t n = sizeof s->errorText;
  // The formats are NfcErrorCodeToString's, spelled out so the compiler
  // checks them.
  switch (code) {
    case NFC_SUCCESS: snprintf(out, n, "Success"); break;
    case NFC_HANDSHAKE_FAILED: snprintf(out, n, "Handshake failed -- %s", t); break;
    case NFC_INVALID_ARGS: snprintf(out, n, "Invalid arguments -- %s", t); break;
    case NFC_NETWORK_ERROR: snprintf(out, n, "Network error -- %s: %s", t, d); break;
    case NFC_FILE_ERROR: snprintf(out, n, "File error -- %s: %s", t, d); break;
    case NFC_NO_MEMORY: snprintf(out, n, "Out of memory -- %s", t); break;
    case NFC_NOT_CONNECTED: snprintf(out, n, "Not connected -- %s", t); break;
    case NFC_SESSION_TERMINATE: snprintf(out, n, "Session termination requested -- %s", t); break;
    case NFC_SESSION_ERROR: snprintf(out, n, "Session error -- %s", t); break;
    case NFC_TIMEOUT: snprintf(out, n, "Timeout -- %s", t); break;
    // An unknown code, such as NFC_DISKLIB_ERROR, gets NfcErrorCodeToString's log line, and text
    // is stored as it is without detail.
    default: NfcErrorCodeToString(code); snprintf(out, n, "%s", t); break;
  }
}

NfcErrorCode NfcNewSession(NfcSession **out, bool doHandshake, bool asServer,
                           plat::SockHandle socket) {
  NfcSession *s = NfcSessionAlloc();
  // The transport handle goes straight into the session; wrapping fails only for lack of memory,
  // which is what this reports.
  NfcErrorCode r = NfcNetTcpWrapSocket(socket, doHandshake, asServer, &s->net);
  if (r != NFC_SUCCESS) {
    free(s);
    *out = nullptr;
    return NFC_NO_MEMORY;
  }
  // magic stays zero here; only NfcNewAuthdConnectionEx sets it, along with the AUTHD state.
  s->connected = 1;
  s->ops = &kNfcNetTcpOps;
  s->errorCode = NFC_SUCCESS;
  s->state = NFC_SESSION_NEW;
  *out = s;
  return NFC_SUCCESS;
}

void NfcSessionClose(NfcSession *s) {
  if (s == nullptr) return;
  // The goodbye goes through NfcNet_Send, so it is throttled and recorded like any send; its
  // failure is only logged and closing goes on.
  if (s->state != NFC_SESSION_NO_GOODBYE) {
    if (s->connected) {
      NfcMessageBytes end = NfcMsg_EncodeBare(NFC_MSG_SESSION_END);
      if (NfcNet_Send(s, end.data(), end.size()) != NFC_SUCCESS) {
        NfcError("NfcSendMessage: send failed: %s", s->errorText);
      }
    }
  }
  // A session with no ops has no transport to free.
  if (s->ops != nullptr) s->ops->free(s->net);
  // Zeroing before free clears the error text and throttle state along with the pointers.
  memset(s, 0, sizeof *s);
  free(s);
}

NfcErrorCode NfcNet_Send(NfcSession *s, const void *buffer, size_t size) {
  // May sleep here until the throttle's measured rate drops under its limit.
  NfcThrottleBeforeSend(s);
  size_t sent = s->ops->write(s->net, buffer, size);
  if (sent != size) {
    NfcError("NfcNet_Send: requested %d, sent only %d bytes", static_cast<int>(size),
             static_cast<int>(sent));
    NfcSetError(s, NFC_NETWORK_ERROR, "Failed to send complete message",
                s->ops->getError(s->net));
    return NFC_NETWORK_ERROR;
  }
  // Only a complete send is recorded, so failed sends do not count toward the rate.
  if (s->throttle.enabled) NfcThrottleRecord(&s->throttle, static_cast<uint32_t>(size));
  return NFC_SUCCESS;
}

NfcErrorCode NfcFssrvrRecv(NfcSession *s, void *buffer, size_t size) {
  size_t count = 0;
  // The read time-out from NfcLib_Init bounds each wait inside the transport, so a slow trickle of
  // data can take longer than it in total.
  NfcErrorCode r = s->ops->read(s->net, buffer, size, &count, NfcLib_ReadTimeoutMs());
  if (r != NFC_SUCCESS) {
    NfcError("NfcFssrvrRecv: failed with code = %d", static_cast<int>(r));
    NfcSetError(s, r, "Receive failed", s->ops->getError(s->net));
    return r;
  }
  // The TCP read succeeds only with every byte, so this guards other transports; it returns
  // without storing an error text in the session.
  if (count < size) {
    NfcError("NfcFssrvrRecv: message was too small!");
    return NFC_NETWORK_ERROR;
  }
  return NFC_SUCCESS;
}

int32_t NfcFssrvr_DiskOpen(NfcSession *s, const char *name, uint32_t flags,
                           NfcMsgDiskOpenReply *reply, uint32_t *diskLibError) {
  NfcDebug("NfcFssrvr_DiskOpen: opening %s, flags = %d", Cred_MaskInText(name).c_str(),
           static_cast<int>(flags));
  // Includes the terminating NUL, which is sent too: "disk.vmdk" gives 10.
  size_t nameBytes = strlen(name) + 1;
  // The message's length field is 32 bits, so a longer name cannot be announced.
  if (nameBytes > UINT32_MAX) return NFC_INVALID_ARGS;
  NfcMessageBytes m = NfcMsg_EncodeDiskOpen({static_cast<uint32_t>(nameBytes), flags});
  // Each step runs only when the one before succeeded, and the first failure code is returned as
  // it is.
  int32_t r = NfcFssrvrSendMessage(s, m, "NfcFssrvr_DiskOpen: failed to send open message");
  if (r == NFC_SUCCESS) {
    r = NfcFssrvrSend(s, name, nameBytes, "NfcFssrvr_DiskOpen: failed to send fileName");
  }
  NfcMessage answer{};
  if (r == NFC_SUCCESS) {
    r = NfcFssrvrRecvMessage(s, &answer, "NfcFssrvr_DiskOpen: failed to receive open reply");
  }
  if (r != NFC_SUCCESS) return r;
  switch (answer.type) {
    case NFC_MSG_ERROR: return NfcFssrvrReadError(s, answer.error, diskLibError);
    // reply is written only on this path; on any failure it is left untouched.
    case NFC_MSG_DISK_OPEN_REPLY:
      NfcDebug("NfcFssrvr_DiskOpen: Geometry: len =  %llu, cly = %d, head = %d, sectors = %d",
               static_cast<unsigned long long>(answer.openReply.capacity),
               static_cast<int>(answer.openReply.cylinders),
               static_cast<int>(answer.openReply.heads),
               static_cast<int>(answer.openReply.sectors));
      *reply = answer.openReply;
      return NFC_SUCCESS;
    // Any other type ends the open as a session error without reading further from the stream.
    default:
      NfcError("NfcFssrvr_DiskOpen: received unexpected message %d from server",
               static_cast<int>(answer.type));
      return NFC_SESSION_ERROR;
  }
}

int32_t NfcFssrvr_DiskIo(NfcSession *s, bool write, uint64_t offset, uint32_t length,
                         void *buffer, uint32_t *diskLibError) {
  NfcDebug("NfcFssrvr_DiskIo: write = %d, offset = %llu, length = %d", write ? 1 : 0,
           static_cast<unsigned long long>(offset), static_cast<int>(length));
  NfcMessageBytes m = NfcMsg_EncodeDiskIo({static_cast<uint8_t>(write ? 1 : 0), offset, length});
  int32_t r = NfcFssrvrSendMessage(s, m, "NfcFssrvr_DiskIo: failed to send io message");
  // Write data follows the IO message directly, length bytes from buffer; a read sends the message
  // alone.
  if (r == NFC_SUCCESS && write) {
    r = NfcFssrvrSend(s, buffer, length, "NfcFssrvr_DiskIo: failed to send write data");
  }
  NfcMessage answer{};
  if (r == NFC_SUCCESS) {
    r = NfcFssrvrRecvMessage(s, &answer, "NfcFssrvr_DiskIo: failed to receive io reply");
  }
  if (r != NFC_SUCCESS) return r;
  switch (answer.type) {
    case NFC_MSG_ERROR: return NfcFssrvrReadError(s, answer.error, diskLibError);
    case NFC_MSG_DISK_IO:
      // A write's reply carries no data after it.
      if (write) return NFC_SUCCESS;
      // The data follows the reply: exactly what was asked for.
      r = NfcFssrvrRecv(s, buffer, length);
      if (r != NFC_SUCCESS) NfcError("NfcFssrvr_DiskIo: failed to receive read data");
      return r;
    default:
      NfcError("NfcFssrvr_DiskOpen: received unexpected message %d from server",
               static_cast<int>(answer.type));
      return NFC_SESSION_ERROR;
  }
}

int32_t NfcFssrvr_Close(NfcSession *s, uint32_t *diskLibError) {
  NfcDebug("NfcFssrvr_Close: Closing file.");
  int32_t r = NfcFssrvrSendMessage(s, NfcMsg_EncodeBare(NFC_MSG_CLOSE),
                                   "NfcFssrvr_Close: failed to send close message");
  NfcMessage answer{};
  if (r == NFC_SUCCESS) {
    r = NfcFssrvrRecvMessage(s, &answer,
                             "NfcFssrvr_Close: failed to receive reply to close message");
  }
  if (r != NFC_SUCCESS) return r;
  switch (answer.type) {
    // The server acknowledges with a close message of its own.
    case NFC_MSG_CLOSE: return NFC_SUCCESS;
    case NFC_MSG_ERROR: return NfcFssrvrReadError(s, answer.error, diskLibError);
    default:
      NfcError("NfcFssrvr_Close: received unexpected message %d from server",
               static_cast<int>(answer.type));
      return NFC_SESSION_ERROR;
  }
}

bool NfcNewAuthdConnectionEx(CnxParams *params, char **errorText, NfcSession **session,
                             CnxConnection **connection) {
  *errorText = nullptr;
  *session = nullptr;
  *connection = nullptr;
  CnxConnection *c = Cnx_NewConnection();
  NfcSession *s = nullptr;
  // A failed connection and a failure to make the session both lead to the same cleanup below.
  bool ok = Cnx_ConnectEx(params, c);
  if (ok) {
    plat::SockHandle fd = Cnx_GetSocket(c, true);
    // No TLS handshake is done on this socket.
    ok = NfcNewSession(&s, false, false, fd) == NFC_SUCCESS;
    // The session did not take the socket, so it is closed here.
    if (!ok) plat::SockClose(fd);
  }
  if (!ok) {
    char *text = nullptr;
    Cnx_GetError(c, &text);
    // The fallback covers a failure for which the connection has no text; either way the caller
    // frees the text.
    if (text == nullptr) text = strdup("Error turning a connection into a session");
    if (text == nullptr) Log_Panic("NFC: out of memory\n");
    // The connection's texts never hold the password.
    NfcError("NfcNewAuthdConnectionEx: Failed to connect to peer. Error: %s", text);
    *errorText = text;
    // The connection is freed on failure, so *connection stays null.
    Cnx_FreeConnection(c);
    return false;
  }
  // On success the caller receives both the session and the connection.
  s->state = NFC_SESSION_AUTHD;
  s->magic = kNfcSessionMagic;
  s->connected = 1;
  *session = s;
  *connection = c;
  return true;
}

bool NfcNewAuthdConnection(const char *host, const char *user, const char *password,
                           int32_t service, int32_t port, NfcSession **session,
                           CnxConnection **connection, char **errorText) {
  CnxParams *p = Cnx_NewParams();
  Cnx_SetCredentials(p, host, port, user, password);
  // Any service value other than NFC_SERVICE_GLOBAL selects the agent service.
  if (service == NFC_SERVICE_GLOBAL) {
    Cnx_SetGlobalService(p, kNfcGlobalService);
  } else {
    Cnx_SetAgentService(p, kNfcAgentService);
  }
  // Called with null arguments before every connection attempt.
  SSL_Init(nullptr, nullptr, nullptr);
  // params are freed whether or not the connection succeeded.
  bool ok = NfcNewAuthdConnectionEx(p, errorText, session, connection);
  Cnx_FreeParams(p);  // wipes the password
  return ok;
}
