// The socket object through which every network conversation of the
// remote-disk code runs (authorization service, NBD, NFC): bytes pass straight
// to the socket, or through a TLS session once a handshake has been made.
// Failures keep the socket's conventions: -1 with a Winsock error number as
// the thread's last error, WSAEWOULDBLOCK when a TLS call must wait, so the
// callers' select loops work the same with and without TLS.
//
// The process-wide TLS context is set up by SSL_Init before any connection
// and is then only read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/file.h"
#include "os/sockio.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

struct SslSocket {
  SSL *sslCnx;                 // present only while TLS is on
  plat::SockHandle fd;
  uint8_t encrypted;           // TLS on
  uint8_t closeFdOnShutdown;   // releasing the object closes the socket
  uint8_t connectionFailed;    // a handshake failed: every later call fails
};

// Computes a library path from path and userData (a malloc'd text or NULL).
using SslPathFunction = char *(*)(const char *path, void *userData);

// The first call sets up the context (a fatal stop when that fails); every
// call sets the certificate and key paths (the installation folder followed
// by "ssl/qon.crt" and "ssl/qon.key") and takes the certificate file, when
// there is one, as trusted besides the system's certificate authorities.
void SSL_Init(SslPathFunction pathFunction, const char *path, void *userData);

// Binds the TLS library's entry points. OpenSSL is linked in here, so there
// is nothing to look up; kept for the callers' order of setup.
bool SSL_BindFunctions(const char *libraryPath);

// A new object over socket fd, TLS off. ownsSocket: SSL_Shutdown closes fd.
SslSocket *SSL_New(plat::SockHandle fd, bool ownsSocket);

// Client handshake (at most 120 s). The server's certificate must verify
// against the trusted authorities; with hostName given it is also sent as
// the server name and the certificate must be issued for it. False (object
// closed) on any failure.
bool SSL_Connect(SslSocket *s, const char *hostName = nullptr);

// Server handshake, started: on a non-blocking socket it completes in later
// reads and writes. The server credentials are loaded on first use through
// the privileged file-open service (see SSL_SetFileOpenService).
bool SSL_Accept(SslSocket *s);

// Bytes read or written, 0 at the peer's orderly close (read), or -1 with
// the Winsock error as the last error: WSAEACCES for a closed object,
// WSAEWOULDBLOCK when the call must wait.
int SSL_Read(SslSocket *s, void *buffer, int size);
int SSL_Write(SslSocket *s, const void *data, int size);

// Bytes already decrypted and waiting in the TLS session (0 with TLS off).
int SSL_Pending(const SslSocket *s);

// Sends the TLS close notification (TLS on), frees the session, closes the
// socket when the object owns it, and frees the object. NULL is ignored.
void SSL_Shutdown(SslSocket *s);

// Classifies a failed TLS call: want-read/want-write give WSAEWOULDBLOCK;
// other kinds give the socket's error or WSAECONNABORTED; the TLS error
// queue is logged.
void SSL_HandleError(int result, SSL *session);

// Logs and clears the TLS error queue, "SSL Error: %s" per entry.
void SSL_LogErrors();

// Reads the whole of file (at most 16 MiB) into a new memory BIO (cleared
// when freed); NULL with the reason logged. The file stays open.
BIO *SSL_LoadFileBIO(plat::File *file);

// The platform's privileged file-open service (read and write access, open
// existing): a descriptor or -1. The product's platform supplies it; without
// one the server credentials cannot be loaded and SSL_Accept fails.
using SslFileOpenService = int (*)(const char *path);
SslFileOpenService SSL_SetFileOpenService(SslFileOpenService service);

// The certificate and private-key paths set by SSL_Init ("" before).
const char *SSL_GetCertificatePath();
const char *SSL_GetPrivateKeyPath();

// Test seam: the handshake's time limit in milliseconds (0 restores 120 s).
void SSL_SetHandshakeTimeoutForTest(uint32_t ms);
// Test seam: the next accept loads the server credentials again, as the
// first accept of a process does.
void SSL_ForgetServerCredentialsForTest();
