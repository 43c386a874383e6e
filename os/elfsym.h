// Function names from a module's own symbol table, for backtraces of
// programs that don't export their symbols. Reads the file's section
// headers and .symtab (or .dynsym when the file was stripped); every field
// is checked against the file's size, since the file may be anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace plat {

// Finds the function covering vaddr (an address as the file states it, i.e.
// the run-time address less the module's load bias) in an ELF64
// little-endian image. Writes its name (cut to nameSize - 1) and vaddr's
// distance from its start. False when the image has no such symbol or is
// not a readable ELF image.
bool Elf_FindSymbol(std::span<const uint8_t> image, uint64_t vaddr, char *name, size_t nameSize,
                    uint64_t *displacement);

// The same for a file; it is mapped, not read into the heap, so a fault
// filter may call it.
bool Elf_FindSymbolInFile(const char *path, uint64_t vaddr, char *name, size_t nameSize,
                          uint64_t *displacement);

}  // namespace plat
