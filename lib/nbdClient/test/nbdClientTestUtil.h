// Helpers of the client's tests: a recognisable disk pattern and one client
// context on a server, closed at the end unless the test closed it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/nbdClient/nbdClient.h"
#include "lib/nbdClient/nbdClientInt.h"
#include "test/support/nbdserver.h"

namespace nbdtest {

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
  return v;
}

class Client {
 public:
  Client() = default;
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  ~Client() { Close(); }

  NbdError Open(const std::string &name, uint32_t overlayFlags = 0) {
    DiskLibError dle = 0;
    return NBD_ClientOpen(name.c_str(), overlayFlags, 0, &c, &info, &dle);
  }
  NbdError Read(uint64_t sector, void *buffer, uint32_t length) {
    IOVEntry e{buffer, length};
    DiskLibError dle = 0;
    return NBD_ReadV(c, sector, &e, 1, &dle);
  }
  NbdError Write(uint64_t sector, const void *data, uint32_t length) {
    IOVEntry e{const_cast<void *>(data), length};
    DiskLibError dle = 0;
    return NBD_WriteV(c, sector, &e, 1, &dle);
  }
  NbdError Close() {
    if (c == nullptr) return NBD_ERR_SUCCESS;
    DiskLibError dle = 0;
    NbdError r = NBD_Close(c, &dle);
    c = nullptr;
    return r;
  }

  NBD_Context *c = nullptr;
  NbdDiskInfo info{};
};

// A test (Base: ::testing::Test or a parameterised one) with a server whose
// disk holds Pattern(diskBytes, 9) and a client for it.
template <typename Base>
class ClientFixture : public Base {
 protected:
  explicit ClientFixture(uint64_t diskBytes) : server_(diskBytes) {
    server_.SetDisk(0, Pattern(diskBytes, 9));
  }
  NbdError Open(uint32_t overlayFlags = 0) { return client_.Open(server_.Name(), overlayFlags); }
  NbdError Read(uint64_t sector, void *buffer, uint32_t length) {
    return client_.Read(sector, buffer, length);
  }
  NbdError Write(uint64_t sector, const void *data, uint32_t length) {
    return client_.Write(sector, data, length);
  }
  NbdError Close() { return client_.Close(); }

  rvxtest::NbdServer server_;
  Client client_;  // closed before the server goes
};

}  // namespace nbdtest
