// What the sparse fuzz targets share: a hosted sparse file written from the
// fuzz input, its first four bytes forced to the magic so every run reaches
// the header's fields, and a hole after it so large directories can lie
// inside the file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "lib/disklib/sparseFormat.h"
#include "lib/public/endian.h"

// Writes path from bytes (magic forced) followed by holeSectors sectors of
// hole; returns the header as the file holds it.
inline SparseExtentHeader SparseFuzz_WriteFile(const std::string &path, const uint8_t *bytes,
                                               size_t size, uint64_t holeSectors) {
  std::vector<uint8_t> file(bytes, bytes + size);
  Endian_StoreLE32(file.data(), kSparseMagic);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
  if (ftruncate(fd, static_cast<off_t>(file.size() + holeSectors * kSparseSectorSize)) != 0) {
    abort();
  }
  close(fd);
  SparseExtentHeader h;
  SparseHeader_Decode(std::span<const uint8_t, kSparseHeaderSize>(file.data(), kSparseHeaderSize),
                      &h);
  return h;
}
