// Fuzzes the symbol lookup on arbitrary images: it must stay inside them.
#include <cstdint>
#include <cstring>

#include "os/elfsym.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  uint64_t vaddr = 0;
  memcpy(&vaddr, data, 8);
  char name[32];
  uint64_t disp = 0;
  if (plat::Elf_FindSymbol({data + 8, size - 8}, vaddr, name, sizeof name, &disp)) {
    if (strlen(name) >= sizeof name || disp > vaddr) __builtin_trap();
  }
  return 0;
}
