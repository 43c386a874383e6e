// Wiping of buffers that held key bytes, passwords or plain text.
//
// A plain memset before free is a dead store the optimiser may drop;
// explicit_bzero is guaranteed to happen.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string.h>

// Overwrites size bytes at p with zeros. p may be nullptr when size is 0.
inline void Mem_Wipe(void *p, size_t size) {
  if (p != nullptr && size != 0) {
    explicit_bzero(p, size);
  }
}

// Wipes the characters of a string (a password, a pass phrase), then
// empties it.
inline void Mem_WipeString(std::string &s) {
  Mem_Wipe(s.data(), s.size());
  s.clear();
}

// Wipes size bytes at p, then frees p (malloc'ed). nullptr is ignored.
inline void Mem_WipeFree(void *p, size_t size) {
  if (p != nullptr) {
    Mem_Wipe(p, size);
    std::free(p);
  }
}

// Wipes a local object (a digest, a key schedule, a scratch block) when the
// scope ends, on every return path.
template <typename T>
class MemWipeGuard {
 public:
  explicit MemWipeGuard(T &obj) : obj_(obj) {}
  ~MemWipeGuard() { Mem_Wipe(&obj_, sizeof obj_); }
  MemWipeGuard(const MemWipeGuard &) = delete;
  MemWipeGuard &operator=(const MemWipeGuard &) = delete;

 private:
  T &obj_;
};
