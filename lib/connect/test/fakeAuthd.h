// An in-process stand-in for the authorization service (or an HTTP proxy in
// front of it): a thread on a loopback port that takes one connection per
// script and plays the script on it, in plain text or, after StartTls, over
// TLS with the certificate it was given.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/ssl/test/tlsTestPeer.h"

namespace authdtest {

inline const std::string kGreeting = "220 Ravlen Authentication Daemon Version 1.10 ready\r\n";
inline const std::string kTlsGreeting =
    "220 Ravlen Authentication Daemon Version 1.10 , SSL Required\r\n";

// The server's end of one connection.
class Peer {
 public:
  Peer(int fd, const ssltest::Credential *cred, std::vector<std::string> *lines, std::mutex *mu)
      : fd_(fd), cred_(cred), lines_(lines), mu_(mu) {}
  ~Peer() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      SSL_CTX_free(ctx_);
    }
    ERR_clear_error();
  }

  void Send(const std::string &text) {
    if (ssl_ != nullptr) {
      SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    } else {
      (void)!send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
  }

  // One line without its CR LF; "<eof>" when the client closed or nothing
  // came within 5 s. Every line is recorded.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      char ch;
      int n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, &ch, 1);
      } else {
        pollfd p{fd_, POLLIN, 0};
        n = poll(&p, 1, 5000) > 0 ? static_cast<int>(recv(fd_, &ch, 1, 0)) : -1;
      }
      if (n <= 0) return "<eof>";
      line += ch;
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
    }
    line.resize(line.size() - 2);
    std::lock_guard<std::mutex> lock(*mu_);
    lines_->push_back(line);
    return line;
  }

  // A proxy's side: reads an HTTP request up to its empty line.
  void ReadRequest() {
    for (std::string line = ReadLine(); !line.empty() && line != "<eof>"; line = ReadLine()) {
    }
  }

  bool StartTls() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cred_->cert);
    SSL_CTX_use_PrivateKey(ctx_, cred_->key);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }

  // Waits until the client closes (or 5 s pass).
  void WaitClose() {
    pollfd p{fd_, POLLIN, 0};
    char buf[256];
    while (poll(&p, 1, 5000) > 0 && recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

  int fd() const { return fd_; }

  // Exactly n bytes from the client on the plain socket (a connection the
  // service handed over); fewer when it stops sending or is silent for 5 s.
  std::string Receive(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
  const ssltest::Credential *cred_;
  std::vector<std::string> *lines_;
  std::mutex *mu_;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
};

using Script = std::function<void(Peer &)>;

class Service {
 public:
  explicit Service(std::vector<Script> scripts, const ssltest::Credential *cred = nullptr)
      : scripts_(std::move(scripts)), cred_(cred) {
    listenFd_ = ssltest::Listen(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Service() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int accepted() const { return accepted_; }

 private:
  void Run() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (auto &script : scripts_) {
      int fd = -1;
      while (!stop_ && fd < 0) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) fd = accept(listenFd_, nullptr, nullptr);
      }
      if (fd < 0) return;
      accepted_++;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      {
        Peer peer(fd, cred_, &lines_, &mu_);
        script(peer);
      }
      close(fd);
    }
  }

  std::vector<Script> scripts_;
  const ssltest::Credential *cred_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace authdtest
