// Cryptographically strong random bytes for keys, IVs, salts and the safe
// temporary folder.
#pragma once

#include <cstddef>

// True when all size bytes of buffer were filled from the system's
// cryptographic generator. On failure the content is undefined and the
// thread's last error says why.
bool Random_Crypto(size_t size, void *buffer);
