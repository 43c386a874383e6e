// Throw-away certificates and a loopback TLS server thread for the socket
// object's tests: a certificate authority, leaves it signs (valid, expired,
// for another name) and a self-signed leaf nobody trusts, all made in memory
// with OpenSSL; and a server on 127.0.0.1 that presents one of them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "lib/ssl/ssl.h"
#include "lib/user/util.h"
#include "os/registry.h"
#include "test/support/productsandbox.h"

namespace ssltest {

struct Credential {
  X509 *cert = nullptr;
  EVP_PKEY *key = nullptr;
  Credential() = default;
  Credential(const Credential &) = delete;
  Credential &operator=(const Credential &) = delete;
  ~Credential() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string CertPem() const {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char *p;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
  std::string KeyPem() const {
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *p;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

inline void AddExt(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for commonName (also its DNS name unless ca), signed by
// issuer (self-signed when null), valid from notBeforeDays to notAfterDays
// from now.
inline std::unique_ptr<Credential> MakeCredential(const char *commonName, const Credential *issuer,
                                                  bool ca, long notBeforeDays = -1,
                                                  long notAfterDays = 30) {
  static long serial = 1;
  auto c = std::make_unique<Credential>();
  c->key = EVP_EC_gen("P-256");
  c->cert = X509_new();
  X509_set_version(c->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c->cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c->cert), notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), notAfterDays * 86400L);
  X509_set_pubkey(c->cert, c->key);
  X509_NAME *name = X509_get_subject_name(c->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
  X509 *issuerCert = issuer != nullptr ? issuer->cert : c->cert;
  X509_set_issuer_name(c->cert, X509_get_subject_name(issuerCert));
  if (ca) {
    AddExt(c->cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c->cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c->cert, issuerCert, NID_basic_constraints, "CA:FALSE");
    std::string san = std::string("DNS:") + commonName;
    AddExt(c->cert, issuerCert, NID_subject_alt_name, san.c_str());
  }
  AddExt(c->cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExt(c->cert, issuerCert, NID_authority_key_identifier, "keyid");
  X509_sign(c->cert, issuer != nullptr ? issuer->key : c->key, EVP_sha256());
  return c;
}

struct Pki {
  std::unique_ptr<Credential> ca = MakeCredential("Test Root", nullptr, true, -1, 365);
  std::unique_ptr<Credential> good = MakeCredential("localhost", ca.get(), false);
  std::unique_ptr<Credential> expired = MakeCredential("localhost", ca.get(), false, -30, -1);
  std::unique_ptr<Credential> otherName = MakeCredential("other.example", ca.get(), false);
  std::unique_ptr<Credential> selfSigned = MakeCredential("localhost", nullptr, false);
};

// A listening TCP socket on 127.0.0.1 (port chosen by the system).
inline int Listen(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A connected TCP socket to 127.0.0.1:port, or -1.
inline int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the server does with the one connection it takes.
enum class Behaviour {
  Echo,        // TLS, then echoes what it reads until the client closes
  Silent,      // takes the connection and says nothing until told to stop
  Junk,        // answers the client's hello with plain text and closes
  BadRecord,   // answers with a handshake record whose body is noise
  HugeRecord,  // answers with a record header announcing 65535 bytes, then stops
  Hangup,      // closes at once
  TlsThenIdle  // TLS, then waits without sending until told to stop
};

class TlsServer {
 public:
  TlsServer(const Credential *cred, Behaviour how) : cred_(cred), how_(how) {
    listenFd_ = Listen(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  bool handshakeDone() const { return handshakeDone_; }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Run() {
    // The server's OpenSSL writes with write(2): a client that gave up would
    // stop the test with SIGPIPE. Held back in this thread only, so the
    // client side is still tested with the signal live.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (!WaitReadable(listenFd_)) return;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    switch (how_) {
      case Behaviour::Silent:
        WaitReadable(-1);
        break;
      case Behaviour::Hangup:
        break;
      case Behaviour::Junk:
      case Behaviour::BadRecord:
      case Behaviour::HugeRecord: {
        char buf[512];
        if (WaitReadable(fd) && read(fd, buf, sizeof buf) > 0) {
          std::string reply;
          if (how_ == Behaviour::Junk) {
            reply = "HTTP/1.0 400 Bad Request\r\n\r\nnot TLS\r\n";
          } else if (how_ == Behaviour::BadRecord) {
            reply = std::string("\x16\x03\x03\x01\x00", 5) + std::string(256, '\xAA');
          } else {
            reply = std::string("\x16\x03\x03\xff\xff", 5) + std::string(100, '\x02');
          }
          (void)!write(fd, reply.data(), reply.size());
          if (how_ == Behaviour::HugeRecord) WaitReadable(-1);
        }
        break;
      }
      case Behaviour::Echo:
      case Behaviour::TlsThenIdle:
        ServeTls(fd);
        break;
    }
    close(fd);
  }

  void ServeTls(int fd) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cred_->cert);
    SSL_CTX_use_PrivateKey(ctx, cred_->key);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Blocking accept with a receive time-out so a client that gives up
    // can't hold the thread.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      handshakeDone_ = true;
      if (how_ == Behaviour::Echo) {
        char buf[4096];
        for (;;) {
          if (!SSL_has_pending(ssl) && !WaitReadable(fd)) break;
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          if (SSL_write(ssl, buf, n) != n) break;
        }
      } else {
        WaitReadable(-1);
      }
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  const Credential *cred_;
  Behaviour how_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handshakeDone_{false};
  std::thread thread_;
};

// Records an installation folder in the sandbox's registry whose
// certificate (and key) files hold these texts, and sets up the library's
// context, which takes the certificate file as trusted.
inline bool InitWithInstallation(const rvxtest::ProductSandbox &sandbox, const std::string &certPem,
                                 const std::string &keyPem) {
  std::string install = sandbox.dir().File("install");
  mkdir(install.c_str(), 0755);
  mkdir((install + "/ssl").c_str(), 0755);
  sandbox.dir().Write("install/ssl/qon.crt", certPem);
  if (!keyPem.empty()) sandbox.dir().Write("install/ssl/qon.key", keyPem);
  if (!plat::RegSetString(plat::RegRoot::LocalMachine, kUtilProductKey, kUtilInstallPathValue, install)) {
    return false;
  }
  SSL_Init(nullptr, nullptr, nullptr);
  return true;
}

}  // namespace ssltest
