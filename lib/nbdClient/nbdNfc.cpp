// Remote disks over NFC (connection types 2 and 3): the authorization
// service opens an NFC session to the host's NFC service, and the disk is
// opened, read, written and closed with the NFC file-server messages.

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "lib/connect/cnx.h"
#include "lib/nbdClient/nbdClientInt.h"
#include "lib/nfclib/nfcLib.h"
#include "lib/log/log.h"

namespace {

// An NFC result in the client's terms; the server's disk library error
// goes out beside NBD_ERR_DISKLIB.
NbdError NbdNfcResult(int32_t nfc, uint32_t serverError, DiskLibError *diskLibError) {
  switch (nfc) {
    case NFC_SUCCESS: return NBD_ERR_SUCCESS;
    case NFC_NETWORK_ERROR: return NBD_ERR_NETWORK_CONNECT;
    case NFC_DISKLIB_ERROR:
      if (diskLibError != nullptr) *diskLibError = serverError;
      return NBD_ERR_DISKLIB;
    default: return NBD_ERR_GENERIC;
  }
}

// A failed exchange whose reply the server did not finish cleanly may leave
// bytes of it on the stream, which the next exchange would take for its own
// reply (stale data read as success): after such a failure the session is
// not used again.
void NbdNfcNoteFailure(NBD_Context *c, int32_t nfc) {
  if (nfc == NFC_NETWORK_ERROR || nfc == NFC_SESSION_ERROR || nfc == NFC_TIMEOUT) {
    c->desynchronised = true;
  }
}

NbdError NbdNfcConnect(NBD_Context *c, const NbdConnectionString &name, int32_t service,
                       std::string *errorText) {
  c->winsockStarted = true;
  char *text = nullptr;
  if (!NfcNewAuthdConnection(name.host.c_str(), name.user.c_str(), name.password.text.c_str(),
                             service, name.port, &c->nfc, &c->cnx, &text)) {
    *errorText = text != nullptr ? text : "";
    free(text);
    return NBD_ERR_NETWORK_CONNECT;
  }
  return NBD_ERR_SUCCESS;
}

NbdError NBD_NfcConnectAgent(NBD_Context *c, const NbdConnectionString &name,
                             std::string *errorText) {
  return NbdNfcConnect(c, name, NFC_SERVICE_AGENT, errorText);
}

NbdError NBD_NfcConnectHa(NBD_Context *c, const NbdConnectionString &name,
                          std::string *errorText) {
  return NbdNfcConnect(c, name, NFC_SERVICE_GLOBAL, errorText);
}

NbdError NBD_NfcOpenFile(NBD_Context *c, const char *path, uint32_t openFlags, NbdDiskInfo *info,
                         DiskLibError *diskLibError) {
  NfcMsgDiskOpenReply reply{};
  uint32_t serverError = 0;
  int32_t r = NfcFssrvr_DiskOpen(c->nfc, path, openFlags, &reply, &serverError);
  if (r != NFC_SUCCESS) {
    NbdNfcNoteFailure(c, r);
    return NbdNfcResult(r, serverError, diskLibError);
  }
  // The capacity is counted in the server's sectors: a reply without a
  // sector size gives no disk.
  if (reply.sectorSize == 0) {
    Log_Info("NBD_NfcOpenFile: open reply without a sector size\n");
    return NBD_ERR_GENERIC;
  }
  info->size = reply.capacity;
  info->sectorSize = reply.sectorSize;
  info->capacity = reply.capacity / reply.sectorSize;
  info->cylinders = reply.cylinders;
  info->heads = reply.heads;
  info->sectors = reply.sectors;
  return NBD_ERR_SUCCESS;
}

NbdError NbdNfcIo(NBD_Context *c, bool write, uint64_t sector, const IOVEntry *entry,
                  DiskLibError *diskLibError) {
  if (c->desynchronised) return NBD_ERR_LOST_CONNECTION;
  uint32_t serverError = 0;
  int32_t r = NfcFssrvr_DiskIo(c->nfc, write, sector * 512, entry->length, entry->base,
                               &serverError);
  NbdNfcNoteFailure(c, r);
  return NbdNfcResult(r, serverError, diskLibError);
}

NbdError NBD_NfcRead(NBD_Context *c, uint64_t sector, const IOVEntry *entry,
                     DiskLibError *diskLibError) {
  return NbdNfcIo(c, false, sector, entry, diskLibError);
}

NbdError NBD_NfcWrite(NBD_Context *c, uint64_t sector, const IOVEntry *entry,
                      DiskLibError *diskLibError) {
  return NbdNfcIo(c, true, sector, entry, diskLibError);
}

NbdError NBD_NfcCloseFile(NBD_Context *c, DiskLibError *diskLibError) {
  // The overlay is the client's own, whatever the transport: freeing it
  // here removes an overlay file instead of leaving it behind.
  if (c->overlayFlags & NBD_OVERLAY_ON) NBD_FreeOverlay(c);
  if (c->nfc == nullptr || c->desynchronised) return NBD_ERR_SUCCESS;
  uint32_t serverError = 0;
  int32_t r = NfcFssrvr_Close(c->nfc, &serverError);
  NbdNfcNoteFailure(c, r);
  return NbdNfcResult(r, serverError, diskLibError);
}

NbdError NBD_NfcDisconnect(NBD_Context *c) {
  if (c->nfc != nullptr) {
    // A broken stream gets no goodbye: the server could not read it.
    if (c->desynchronised) c->nfc->state = NFC_SESSION_NO_GOODBYE;
    NfcSessionClose(c->nfc);
    c->nfc = nullptr;
  }
  Cnx_FreeConnection(c->cnx);
  c->cnx = nullptr;
  c->winsockStarted = false;
  return NBD_ERR_SUCCESS;
}

}  // namespace

constexpr NbdTransport kNbdNfcAgentTransport = {
    &NBD_NfcConnectAgent, &NBD_NfcOpenFile, &NBD_NfcRead,
    &NBD_NfcWrite,        &NBD_NfcCloseFile, &NBD_NfcDisconnect,
};

constexpr NbdTransport kNbdNfcHaTransport = {
    &NBD_NfcConnectHa, &NBD_NfcOpenFile,  &NBD_NfcRead,
    &NBD_NfcWrite,     &NBD_NfcCloseFile, &NBD_NfcDisconnect,
};
