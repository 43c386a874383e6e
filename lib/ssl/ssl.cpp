#include "lib/ssl/ssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/log/log.h"
#include "lib/public/memwipe.h"
#include "lib/user/util.h"
#include "os/error.h"
#include "os/file.h"
#include "os/sockio.h"

namespace {

constexpr char kSslFile[] = "ssl.cpp";
constexpr char kSslCipherList[] = "AES256-SHA,AES-128-SHA";
constexpr char kSslCertFile[] = "ssl/qon.crt";
constexpr char kSslKeyFile[] = "ssl/qon.key";
constexpr uint32_t kSslHandshakeLimitMs = 120 * 1000;
constexpr int kSslHandshakePauseMs = 100;

SSL_CTX *gSslCtx = nullptr;
int gSslState = 0;  // 0 not set up, 1 client ready
bool gSslServerReady = false;
std::string gSslCertPath, gSslKeyPath;
std::mutex gSslServerMu;  // loading the server credentials changes the context
std::atomic<SslFileOpenService> gSslOpenService{nullptr};
std::atomic<uint32_t> gSslHandshakeLimitMs{kSslHandshakeLimitMs};

// The socket BIO of OpenSSL writes with write(2), which stops the whole
// process with SIGPIPE when the peer has gone; this one sends with
// MSG_NOSIGNAL, so a lost peer is an ordinary failed write.
int SslSockWrite(BIO *b, const char *data, int size) {
  BIO_clear_retry_flags(b);
  long n = plat::SockSend(static_cast<plat::SockHandle>(BIO_get_fd(b, nullptr)), data,
                          static_cast<size_t>(size));
  if (n < 0 && plat::GetLastError() == plat::kErrWsaWouldBlock) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SslSockRead(BIO *b, char *buffer, int size) {
  BIO_clear_retry_flags(b);
  long n = plat::SockRecv(static_cast<plat::SockHandle>(BIO_get_fd(b, nullptr)), buffer,
                          static_cast<size_t>(size));
  if (n < 0 && plat::GetLastError() == plat::kErrWsaWouldBlock) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int SslSockPuts(BIO *b, const char *text) { return SslSockWrite(b, text, static_cast<int>(strlen(text))); }

long SslSockCtrl(BIO *b, int cmd, long num, void *ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(*static_cast<int *>(ptr))));
      BIO_set_init(b, 1);
      (void)num;
      return 1;
    case BIO_C_GET_FD: {
      if (BIO_get_init(b) == 0) return -1;
      int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      if (ptr != nullptr) *static_cast<int *>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

BIO_METHOD *SslSockMethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "rvx socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, SslSockWrite);
      BIO_meth_set_read(m, SslSockRead);
      BIO_meth_set_puts(m, SslSockPuts);
      BIO_meth_set_ctrl(m, SslSockCtrl);
    }
    return m;
  }();
  return method;
}

// Attaches socket fd to session (the socket stays the caller's to close).
bool SslSetSocket(SSL *session, int fd) {
  BIO_METHOD *method = SslSockMethod();
  BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(session, bio, bio);
  return true;
}

// Takes the trusted authorities: the system's, and the installation's own
// certificate file when it exists (the product's servers present it).
void SslLoadTrust(bool first) {
  X509_STORE *store = SSL_CTX_get_cert_store(gSslCtx);
  if (first && SSL_CTX_set_default_verify_paths(gSslCtx) != 1) {
    ERR_clear_error();
    Log_Warning("SSL: the system's certificate authorities could not be loaded\n");
  }
  if (gSslCertPath.empty() || access(gSslCertPath.c_str(), R_OK) != 0) return;
  if (X509_STORE_load_file(store, gSslCertPath.c_str()) != 1) {
    Log_Warning("SSL: could not load trusted certificates from %s\n", gSslCertPath.c_str());
    SSL_LogErrors();
  }
}

uint32_t SslNowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Wipes and frees a buffer that held file data (the private key among them).
struct SslWipedBuffer {
  unsigned char *data = nullptr;
  size_t size = 0;
  ~SslWipedBuffer() {
    Mem_WipeFree(data, size);
  }
};

// Reads one PEM file of the server's credentials into a memory BIO through
// the privileged file-open service.
BIO *SslOpenCredential(const char *path, const char *openError, const char *readError) {
  SslFileOpenService service = gSslOpenService.load();
  int fd = service != nullptr ? service(path) : -1;
  if (fd < 0) {
    Log_Warning("%s\n", openError);
    return nullptr;
  }
  // The service's descriptor is ours from here on. Adopting fails only for
  // a descriptor that is not open, which leaves nothing to close.
  plat::FileOpenSpec spec;
  spec.access = plat::kFileAccessRead | plat::kFileAccessWrite;
  plat::File *file = plat::FileAdopt(fd, path, spec);
  BIO *bio = file != nullptr ? SSL_LoadFileBIO(file) : nullptr;
  if (file != nullptr) plat::FileClose(file);
  if (bio == nullptr) Log_Warning("%s\n", readError);
  return bio;
}

bool SslLoadServerCredentials() {
  BIO *bio = SslOpenCredential(gSslCertPath.c_str(), "Error opening server certificate",
                               "Error reading server certificate data");
  if (bio == nullptr) return false;
  X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    Log_Warning("Error reading server certificate from BIO\n");
    SSL_LogErrors();
    return false;
  }
  int ok = SSL_CTX_use_certificate(gSslCtx, cert);
  X509_free(cert);
  if (ok != 1) {
    Log_Warning("Error loading server certificate\n");
    SSL_LogErrors();
    return false;
  }
  bio = SslOpenCredential(gSslKeyPath.c_str(), "Error opening server private key",
                          "Error reading server private key data");
  if (bio == nullptr) return false;
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    Log_Warning("Error reading server private key from BIO\n");
    SSL_LogErrors();
    return false;
  }
  ok = SSL_CTX_use_PrivateKey(gSslCtx, key);
  EVP_PKEY_free(key);
  if (ok != 1) {
    Log_Warning("Error loading server private key\n");
    SSL_LogErrors();
    return false;
  }
  return true;
}

// A handshake failed for good: nothing more goes through this object.
void SslFailConnection(SslSocket *s) {
  if (s->sslCnx != nullptr) {
    SSL_free(s->sslCnx);
    s->sslCnx = nullptr;
  }
  s->encrypted = 0;
  s->connectionFailed = 1;
}

// Logs why a handshake could not be made, with the TLS error queue, and
// closes the object; false for the caller to return.
bool SslFail(SslSocket *s, const char *why) {
  Log_Warning("%s\n", why);
  SSL_LogErrors();
  SslFailConnection(s);
  plat::SetLastError(plat::kErrWsaConnAborted);
  return false;
}

// A new session on the context for the client or server side, attached to
// the object's socket.
bool SslStartSession(SslSocket *s, bool client) {
  s->sslCnx = SSL_new(gSslCtx);
  if (s->sslCnx == nullptr) {
    return SslFail(s, client ? "Error creating sslCnx from ssl_ctx" : "Error Creating SSL connection structure");
  }
  if (client) {
    SSL_set_connect_state(s->sslCnx);
  } else {
    // The context asks servers' certificates of the client side; a server
    // here does not ask its clients for one.
    SSL_set_verify(s->sslCnx, SSL_VERIFY_NONE, nullptr);
    SSL_set_accept_state(s->sslCnx);
  }
  if (!SslSetSocket(s->sslCnx, s->fd)) return SslFail(s, "Error setting fd for SSL connection");
  return true;
}

// Handshakes need the context, and an object that has made none yet.
bool SslReadyForHandshake(SslSocket *s) {
  RVX_ASSERT_BUG(kSslFile, gSslState == 1 && gSslCtx != nullptr, 0);
  if (s->connectionFailed || s->encrypted) {
    plat::SetLastError(plat::kErrWsaAccess);
    return false;
  }
  return true;
}

}  // namespace

bool SSL_BindFunctions(const char *libraryPath) {
  (void)libraryPath;
  return true;
}

void SSL_Init(SslPathFunction pathFunction, const char *path, void *userData) {
  bool first = gSslState == 0;
  if (first) {
    char *libPath = pathFunction != nullptr ? pathFunction(path, userData)
                                            : (path != nullptr ? strdup(path) : nullptr);
    SSL_BindFunctions(libPath);
    free(libPath);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    gSslCtx = SSL_CTX_new(TLS_method());
    if (gSslCtx == nullptr) Log_Panic("Error Starting Up SSL context\n");
    // TLS 1.2 and later: the older versions are broken and no peer of the
    // product needs them.
    SSL_CTX_set_min_proto_version(gSslCtx, TLS1_2_VERSION);
    SSL_CTX_set_mode(gSslCtx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_session_cache_mode(gSslCtx, SSL_SESS_CACHE_OFF);
    // A client checks the server's certificate during the handshake.
    SSL_CTX_set_verify(gSslCtx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_cipher_list(gSslCtx, kSslCipherList) != 1) {
      ERR_clear_error();
      Log_Warning("SSL: cipher list \"%s\" not available\n", kSslCipherList);
    }
    gSslState = 1;
  }
  // The files live in the installation folder; without one there are none
  // (a bare relative name would be looked up in whatever folder is current).
  char *dir = W32UtilGetInstallPathValue();
  bool haveDir = dir != nullptr && dir[0] != '\0';
  free(dir);
  char *cert = haveDir ? W32Util_GetInstallDir(kSslCertFile) : nullptr;
  char *key = haveDir ? W32Util_GetInstallDir(kSslKeyFile) : nullptr;
  gSslCertPath = cert != nullptr ? cert : "";
  gSslKeyPath = key != nullptr ? key : "";
  free(cert);
  free(key);
  SslLoadTrust(first);
}

SslSocket *SSL_New(plat::SockHandle fd, bool ownsSocket) {
  auto *s = static_cast<SslSocket *>(calloc(1, sizeof(SslSocket)));
  if (s == nullptr) RVX_PANIC_MEM(kSslFile);
  s->sslCnx = nullptr;
  s->fd = fd;
  s->encrypted = 0;
  s->closeFdOnShutdown = ownsSocket ? 1 : 0;
  s->connectionFailed = 0;
  return s;
}

bool SSL_Connect(SslSocket *s, const char *hostName) {
  if (!SslReadyForHandshake(s) || !SslStartSession(s, true)) return false;
  if (hostName != nullptr && hostName[0] != '\0') {
    // Sent as the server name, and the certificate must be issued for it.
    SSL_set_tlsext_host_name(s->sslCnx, hostName);
    SSL_set_hostflags(s->sslCnx, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(s->sslCnx, hostName) != 1) return SslFail(s, "Error setting host name for SSL connection");
  }

  // The handshake runs on a non-blocking socket even when the caller's is
  // blocking, so that a peer that never answers can't hold it past the limit.
  bool wasNonBlocking = true;
  bool switched = plat::SockSetNonBlocking(s->fd, true, &wasNonBlocking) && !wasNonBlocking;
  uint32_t start = SslNowMs();
  uint32_t limit = gSslHandshakeLimitMs.load();
  int rc;
  for (;;) {
    rc = SSL_do_handshake(s->sslCnx);
    if (rc == 1) break;
    int kind = SSL_get_error(s->sslCnx, rc);
    if ((kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) || SslNowMs() - start >= limit) {
      if (rc < 0) SSL_HandleError(rc, s->sslCnx);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        plat::SetLastError(plat::kErrWsaTimedOut);
      }
      break;
    }
    plat::SockWait(s->fd, kind == SSL_ERROR_WANT_READ, kSslHandshakePauseMs);
  }
  if (switched) plat::SockSetNonBlocking(s->fd, false);

  bool ok = rc == 1;
  if (ok) {
    // The handshake checked the chain; a session without a verified server
    // certificate (an anonymous suite, say) is refused all the same.
    X509 *peer = SSL_get1_peer_certificate(s->sslCnx);
    ok = peer != nullptr && SSL_get_verify_result(s->sslCnx) == X509_V_OK;
    if (peer == nullptr) {
      Log_Warning("SSL: server presented no certificate\n");
    } else if (!ok) {
      Log_Warning("SSL Error: %s\n", X509_verify_cert_error_string(SSL_get_verify_result(s->sslCnx)));
    }
    X509_free(peer);
  } else if (SSL_get_verify_result(s->sslCnx) != X509_V_OK) {
    Log_Warning("SSL Error: %s\n", X509_verify_cert_error_string(SSL_get_verify_result(s->sslCnx)));
  }
  if (!ok) {
    SSL_LogErrors();
    Log_Warning("SSL: connect failed\n");
    uint32_t err = plat::GetLastError();
    SslFailConnection(s);
    if (err == 0 || err == plat::kErrWsaWouldBlock) err = plat::kErrWsaConnAborted;
    plat::SetLastError(err);
    return false;
  }
  s->encrypted = 1;
  return true;
}

bool SSL_Accept(SslSocket *s) {
  if (!SslReadyForHandshake(s)) return false;
  {
    std::lock_guard<std::mutex> g(gSslServerMu);
    if (!gSslServerReady) gSslServerReady = SslLoadServerCredentials();
    if (!gSslServerReady) {
      SslFailConnection(s);
      plat::SetLastError(plat::kErrWsaAccess);
      return false;
    }
  }
  if (!SslStartSession(s, false)) return false;
  int rc = SSL_do_handshake(s->sslCnx);
  if (rc != 1) {
    int kind = SSL_get_error(s->sslCnx, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      SSL_HandleError(rc, s->sslCnx);
      uint32_t err = plat::GetLastError();
      SslFailConnection(s);
      plat::SetLastError(err);
      return false;
    }
  }
  s->encrypted = 1;
  return true;
}

// A read or write may go ahead: the object is open and the buffer sound.
bool SslCallAllowed(const SslSocket *s, const void *buffer, int size) {
  if (s->connectionFailed) {
    plat::SetLastError(plat::kErrWsaAccess);
    return false;
  }
  if (size < 0 || (buffer == nullptr && size > 0)) {
    plat::SetLastError(plat::kErrWsaInval);
    return false;
  }
  return true;
}

int SSL_Read(SslSocket *s, void *buffer, int size) {
  if (!SslCallAllowed(s, buffer, size)) return -1;
  if (!s->encrypted) return static_cast<int>(plat::SockRecv(s->fd, buffer, static_cast<size_t>(size)));
  if (size == 0) return 0;
  ERR_clear_error();
  int n = SSL_read(s->sslCnx, buffer, size);
  if (n > 0) return n;
  if (SSL_get_error(s->sslCnx, n) == SSL_ERROR_ZERO_RETURN) return 0;  // close notification
  SSL_HandleError(n, s->sslCnx);
  return -1;
}

int SSL_Write(SslSocket *s, const void *data, int size) {
  if (!SslCallAllowed(s, data, size)) return -1;
  if (!s->encrypted) return static_cast<int>(plat::SockSend(s->fd, data, static_cast<size_t>(size)));
  if (size == 0) return 0;
  ERR_clear_error();
  int n = SSL_write(s->sslCnx, data, size);
  if (n > 0) return n;
  SSL_HandleError(n, s->sslCnx);
  return -1;
}

int SSL_Pending(const SslSocket *s) {
  if (!s->encrypted || s->sslCnx == nullptr) return 0;
  return SSL_pending(s->sslCnx);
}

void SSL_Shutdown(SslSocket *s) {
  if (s == nullptr) return;
  if (s->encrypted && s->sslCnx != nullptr) {
    SSL_shutdown(s->sslCnx);
    ERR_clear_error();
  }
  if (s->sslCnx != nullptr) SSL_free(s->sslCnx);
  if (s->closeFdOnShutdown && s->fd != plat::kInvalidSock) plat::SockClose(s->fd);
  free(s);
}

void SSL_HandleError(int result, SSL *session) {
  int savedErrno = errno;
  int kind = SSL_get_error(session, result);
  switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      plat::SetLastError(plat::kErrWsaWouldBlock);
      break;
    case SSL_ERROR_SYSCALL:
      // The socket's own failure; a peer gone without a word reads as reset.
      plat::SetLastError(savedErrno != 0 ? plat::SockErrorFromErrno(savedErrno) : plat::kErrWsaConnReset);
      break;
    case SSL_ERROR_SSL:
      Log_Warning("SSL: Unknown SSL Error\n");
      plat::SetLastError(plat::kErrWsaConnAborted);
      break;
    default:
      plat::SetLastError(plat::kErrWsaConnAborted);
      break;
  }
  SSL_LogErrors();
}

void SSL_LogErrors() {
  unsigned long code;
  char text[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, text, sizeof text);
    Log_Warning("SSL Error: %s\n", text);
  }
}

BIO *SSL_LoadFileBIO(plat::File *file) {
  // Cleared when freed: the private key passes through here.
  BIO *bio = BIO_new(BIO_s_secmem());
  if (bio == nullptr) {
    Log_Warning("Create BIO failed.\n");
    return nullptr;
  }
  uint64_t size = 0;
  if (file == nullptr || !plat::FileGetSize(file, &size) || size > (16 << 20)) {
    Log_Warning("Unable to read file.\n");
    BIO_free(bio);
    return nullptr;
  }
  SslWipedBuffer buf;
  buf.size = static_cast<size_t>(size);
  buf.data = static_cast<unsigned char *>(malloc(buf.size + 1));
  if (buf.data == nullptr) {
    Log_Warning("Unable to allocate buffer.\n");
    BIO_free(bio);
    return nullptr;
  }
  size_t got = 0;
  while (got < buf.size) {
    struct iovec piece = {buf.data + got, buf.size - got};
    size_t n = 0;
    if (!plat::FileReadAt(file, &piece, 1, got, &n) || n == 0) break;
    got += n;
  }
  if (got != buf.size) {
    Log_Warning("Unable to read file.\n");
    BIO_free(bio);
    return nullptr;
  }
  if (got > 0 && BIO_write(bio, buf.data, static_cast<int>(got)) != static_cast<int>(got)) {
    Log_Warning("Unable to write to BIO.\n");
    BIO_free(bio);
    return nullptr;
  }
  Log_Info("Create Memory BIO succeeded.\n");
  return bio;
}

SslFileOpenService SSL_SetFileOpenService(SslFileOpenService service) {
  return gSslOpenService.exchange(service);
}

const char *SSL_GetCertificatePath() { return gSslCertPath.c_str(); }
const char *SSL_GetPrivateKeyPath() { return gSslKeyPath.c_str(); }

void SSL_SetHandshakeTimeoutForTest(uint32_t ms) {
  gSslHandshakeLimitMs.store(ms != 0 ? ms : kSslHandshakeLimitMs);
}

void SSL_ForgetServerCredentialsForTest() {
  std::lock_guard<std::mutex> g(gSslServerMu);
  gSslServerReady = false;
}
