/*
 * Finds the function symbol that covers a file address in a little-endian ELF64 image.
 * Elf_FindSymbol checks the header and checks that the section-header table lies inside the image.
 * It then walks the headers twice, first for SHT_SYMTAB and then for SHT_DYNSYM. Each symbol table
 * is searched together with the string table its link names, and the first table that yields a
 * name ends the search. Elf_FindSymbolInFile maps a file read-only and passes the mapping in.
 */
#include "os/elfsym.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os/byteOrder.h"

namespace plat {

namespace {

// These are the fixed ELF64 sizes of the file header, a section header and a symbol entry.
constexpr size_t kEhdrSize = 64;
constexpr size_t kShdrSize = 64;
constexpr size_t kSymSize = 24;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtDynsym = 11;
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kSttGnuIfunc = 10;

struct Section {
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint64_t entsize;
};

// A section's bytes lie inside the image.
bool InImage(std::span<const uint8_t> image, uint64_t offset, uint64_t size) {
  return offset <= image.size() && size <= image.size() - offset;
}

bool ReadSection(std::span<const uint8_t> image, uint64_t shoff, uint32_t index, Section *s) {
  // The bounds come from the caller, which checked that shnum headers starting at shoff fit in the
  // image and that index is below shnum.
  const uint8_t *p = image.data() + shoff + uint64_t{index} * kShdrSize;
  s->type = static_cast<uint32_t>(Endian_LoadLE32(p + 4));
  s->offset = Endian_LoadLE64(p + 24);
  s->size = Endian_LoadLE64(p + 32);
  s->link = static_cast<uint32_t>(Endian_LoadLE32(p + 40));
  s->entsize = Endian_LoadLE64(p + 56);
  // Only the section's data is checked here; on failure the caller skips the section.
  return InImage(image, s->offset, s->size);
}

bool SearchTable(std::span<const uint8_t> image, const Section &syms, const Section &strs,
                 uint64_t vaddr, char *name, size_t nameSize, uint64_t *displacement) {
  // Any other entry size is rejected, which keeps the fixed field offsets below inside each entry.
  if (syms.entsize != kSymSize) return false;
  const uint64_t count = syms.size / kSymSize;
  uint64_t bestValue = 0;
  uint64_t bestName = UINT64_MAX;
  bool exact = false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *p = image.data() + syms.offset + i * kSymSize;
    uint8_t type = p[4] & 0xf;
    uint16_t shndx = static_cast<uint16_t>(Endian_LoadLE16(p + 6));
    uint64_t value = Endian_LoadLE64(p + 8);
    uint64_t size = Endian_LoadLE64(p + 16);
    // The only candidates are defined symbols (shndx 0 is undefined) of plain or indirect function
    // type whose value is at or below vaddr.
    if ((type != kSttFunc && type != kSttGnuIfunc) || shndx == 0 || value > vaddr) continue;
    uint64_t nameOff = Endian_LoadLE32(p);
    // Requiring nameOff below strs.size keeps the later string read inside the string table.
    if (nameOff >= strs.size) continue;
    // A sized symbol covers value to value+size-1. For example, value 0x1000 with size 0x40 covers
    // vaddr 0x1010, which gives displacement 0x10. A sized symbol that doesn't cover vaddr is
    // dropped entirely.
    if (size != 0 && vaddr - value < size) {
      // Position-independent code gives a global function a local alias
      // ("f.localalias") at the same address; the global name is the one a
      // reader knows, and locals come first in the table.
      const bool local = (p[4] >> 4) == 0;
      // The first covering symbol is kept whatever its binding. A later global one replaces it and
      // ends the scan; a later local one does not replace it.
      if (!exact || !local) {
        bestValue = value;
        bestName = nameOff;
      }
      exact = true;
      if (!local) break;
      continue;
    }
    // A symbol without a size may still be the nearest one below.
    if (size == 0 && !exact && (bestName == UINT64_MAX || value > bestValue)) {
      bestValue = value;
      bestName = nameOff;
    }
  }
  if (bestName == UINT64_MAX) return false;
  const uint8_t *s = image.data() + strs.offset + bestName;
  // The read is bounded by what remains of the string table, so an unterminated string can't run
  // past the section.
  size_t avail = static_cast<size_t>(strs.size - bestName);
  size_t len = strnlen(reinterpret_cast<const char *>(s), avail);
  // An empty name counts as not found, so the caller goes on to the next table.
  if (len == 0) return false;
  // With nameSize 0 no name is written, but success and the displacement are still reported.
  if (nameSize > 0) {
    size_t n = len < nameSize - 1 ? len : nameSize - 1;
    memcpy(name, s, n);
    name[n] = '\0';
  }
  if (displacement) *displacement = vaddr - bestValue;
  return true;
}

}  // namespace

bool Elf_FindSymbol(std::span<const uint8_t> image, uint64_t vaddr, char *name, size_t nameSize,
                    uint64_t *displacement) {
  if (image.size() < kEhdrSize) return false;
  const uint8_t *h = image.data();
  // The bytes must be the ELF magic, then class 2 (64-bit) and data encoding 1 (little-endian);
  // anything else is refused rather than misread.
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[4] != 2 || h[5] != 1) {
    return false;
  }
  // e_shoff, e_shentsize and e_shnum are read at their ELF64 header offsets.
  const uint64_t shoff = Endian_LoadLE64(h + 0x28);
  const uint16_t shentsize = static_cast<uint16_t>(Endian_LoadLE16(h + 0x3A));
  const uint16_t shnum = static_cast<uint16_t>(Endian_LoadLE16(h + 0x3C));
  if (shentsize != kShdrSize || shnum == 0 || !InImage(image, shoff, uint64_t{shnum} * kShdrSize)) {
    return false;
  }
  // The full table first; the dynamic one is what a stripped file keeps.
  for (uint32_t wanted : {kShtSymtab, kShtDynsym}) {
    for (uint32_t i = 0; i < shnum; ++i) {
      Section syms{};
      if (!ReadSection(image, shoff, i, &syms) || syms.type != wanted) continue;
      Section strs{};
      // The string table is the section named by the symbol section's link, which must be the
      // index of an existing header.
      if (syms.link >= shnum || !ReadSection(image, shoff, syms.link, &strs)) continue;
      if (SearchTable(image, syms, strs, vaddr, name, nameSize, displacement)) return true;
    }
  }
  return false;
}

bool Elf_FindSymbolInFile(const char *path, uint64_t vaddr, char *name, size_t nameSize,
                          uint64_t *displacement) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool found = false;
  // Only non-empty regular files are mapped, since mmap rejects a length of 0.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void *m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      found = Elf_FindSymbol({static_cast<const uint8_t *>(m), static_cast<size_t>(st.st_size)},
                             vaddr, name, nameSize, displacement);
      // The name has already been copied into the caller's buffer, so the mapping can go.
      munmap(m, static_cast<size_t>(st.st_size));
    }
  }
  close(fd);
  return found;
}

}  // namespace plat
