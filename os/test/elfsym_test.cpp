/*
 * Checks the ELF symbol lookup against three inputs: a hand-built ELF64 image, corrupted copies of
 * that image, and the running test program itself. Image lays out a header, three section headers
 * (null, symbol table, string table), seven symbols and their names. Its Find wraps
 * plat::Elf_FindSymbol and turns a failed lookup into "-". The lookup test pins which symbols may
 * answer an address, and the hostile test spoils one field of a fresh Image per case. The last
 * test maps a live address to its module and file address before looking it up.
 */
#include "os/elfsym.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/fault.h"

// noinline and C linkage give the function its own address and an unmangled symbol name, which
// OwnProgram compares against.
extern "C" __attribute__((noinline)) int ElfsymKnownFunction(int x) { return x * 3 + 1; }

namespace {

// Writes v as `bytes` little-endian bytes at offset at, growing the vector first when the write
// would run past its end; e.g. Put(b, 0x3C, 3, 2) stores 03 00.
void Put(std::vector<uint8_t> &b, size_t at, uint64_t v, int bytes) {
  if (b.size() < at + bytes) b.resize(at + bytes);
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A small ELF64 image: a symbol table with a string table, nothing else.
struct Image {
  static constexpr size_t kShoff = 64;
  // Symbols start right after the three 64-byte section headers: 64 + 3 * 64 = 256.
  static constexpr size_t kSymOff = kShoff + 3 * 64;
  std::vector<uint8_t> bytes;
  // Offset where the string table begins, known only once every symbol has been written.
  size_t strOff = 0;
  Image() {
    // Name offsets into this table: alpha 1, beta 7, gamma 12, delta 18, eps 24, zeta 28. The
    // explicit final terminator is kept and the implicit one is dropped by the sizeof - 1 below.
    const char strs[] = "\0alpha\0beta\0gamma\0delta\0eps\0zeta\0";
    struct Sym {
      uint32_t name;
      // Stored as the ELF info byte: the low nibble is the symbol type (1 object, 2 function) and
      // the high nibble the binding, so 0x12 is a global function and 2 a local one.
      uint8_t type;
      // Section index 0 marks an undefined symbol.
      uint16_t shndx;
      uint64_t value, size;
    } syms[] = {{0, 0, 0, 0, 0},
                {1, 2, 1, 0x1000, 0x100},   // alpha: function 0x1000..0x10ff
                {7, 2, 1, 0x2000, 0},       // beta: function without size
                {12, 1, 1, 0x1050, 8},      // gamma: an object
                {18, 2, 0, 0x3000, 0x10},   // delta: undefined
                {24, 2, 1, 0x4000, 0x10},   // eps: a local alias of zeta
                {28, 0x12, 1, 0x4000, 0x10}};  // zeta: global function
    bytes.assign(kSymOff, 0);
    // Magic, then class 2 (64-bit), data 1 (little-endian), version 1.
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    memcpy(bytes.data(), ident, sizeof ident);
    // The header fields at 0x28, 0x3A and 0x3C are the section table offset, the section entry
    // size and the section count.
    Put(bytes, 0x28, kShoff, 8);
    Put(bytes, 0x3A, 64, 2);
    Put(bytes, 0x3C, 3, 2);
    for (size_t i = 0; i < std::size(syms); ++i) {
      // Each ELF64 symbol is 24 bytes: name 4, info 1, other 1 (left zero), section index 2, value
      // 8, size 8.
      size_t at = kSymOff + i * 24;
      Put(bytes, at, syms[i].name, 4);
      Put(bytes, at + 4, syms[i].type, 1);
      Put(bytes, at + 6, syms[i].shndx, 2);
      Put(bytes, at + 8, syms[i].value, 8);
      Put(bytes, at + 16, syms[i].size, 8);
    }
    strOff = bytes.size();
    bytes.insert(bytes.end(), strs, strs + sizeof strs - 1);
    // [1] .symtab, [2] .strtab
    Put(bytes, kShoff + 64 + 4, 2, 4);
    Put(bytes, kShoff + 64 + 24, kSymOff, 8);
    Put(bytes, kShoff + 64 + 32, std::size(syms) * 24, 8);
    Put(bytes, kShoff + 64 + 40, 2, 4);
    Put(bytes, kShoff + 64 + 56, 24, 8);
    Put(bytes, kShoff + 128 + 4, 3, 4);
    Put(bytes, kShoff + 128 + 24, strOff, 8);
    Put(bytes, kShoff + 128 + 32, sizeof strs - 1, 8);
  }
  // Returns the name of the symbol covering vaddr, or "-" when the lookup fails; disp receives the
  // distance from the symbol's start only on success.
  std::string Find(uint64_t vaddr, uint64_t *disp = nullptr) const {
    char name[64];
    uint64_t d = 0;
    if (!plat::Elf_FindSymbol(bytes, vaddr, name, sizeof name, &d)) return "-";
    if (disp) *disp = d;
    return name;
  }
};

TEST(ElfSymbols, LookupRules) {
  Image img;
  uint64_t disp = 0;
  EXPECT_EQ(img.Find(0x1000, &disp), "alpha");
  EXPECT_EQ(disp, 0u);
  // gamma, an object at exactly 0x1050, is passed over, so alpha still answers with displacement
  // 0x50.
  EXPECT_EQ(img.Find(0x1050, &disp), "alpha") << "objects don't count";
  EXPECT_EQ(disp, 0x50u);
  EXPECT_EQ(img.Find(0x10ff), "alpha");
  // alpha's size of 0x100 ends it at 0x10ff; a sized symbol does not stretch up to the next one.
  EXPECT_EQ(img.Find(0x1100), "-") << "past alpha, before beta";
  EXPECT_EQ(img.Find(0x2345, &disp), "beta") << "nearest symbol without a size";
  EXPECT_EQ(disp, 0x345u);
  // delta sits at 0x3000 but lies in section 0, so the sizeless beta still covers 0x3005.
  EXPECT_EQ(img.Find(0x3005), "beta") << "undefined symbols don't count";
  // 0x10 lies below every defined symbol.
  EXPECT_EQ(img.Find(0x10), "-");
  // eps and zeta share 0x4000 and size 0x10; the global binding decides.
  EXPECT_EQ(img.Find(0x4008), "zeta") << "the global name over a local alias";
  char small[4];
  // A 4-byte buffer takes three characters and the terminator, and truncation still counts as
  // success.
  ASSERT_TRUE(plat::Elf_FindSymbol(img.bytes, 0x1000, small, sizeof small, nullptr));
  EXPECT_STREQ(small, "alp");
}

// Hostile images: each must be refused or answered within its bounds.
TEST(ElfSymbols, HostileImages) {
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> spoil;
    std::string expect;  // for vaddr 0x1000
  };
  // Offsets of the symbol-table and string-table section headers.
  const size_t sh1 = Image::kShoff + 64, sh2 = Image::kShoff + 128;
  // Each spoil alters one header, section or symbol field so that a size, offset, count or entry
  // size no longer fits the image. Only the unterminated name still yields an answer, cut at the
  // table's end.
  const Case cases[] = {
      {"untouched", [](auto &) {}, "alpha"},
      {"empty", [](auto &b) { b.clear(); }, "-"},
      {"header cut", [](auto &b) { b.resize(63); }, "-"},
      {"bad magic", [](auto &b) { b[1] = 'X'; }, "-"},
      {"32-bit class", [](auto &b) { b[4] = 1; }, "-"},
      {"big-endian", [](auto &b) { b[5] = 2; }, "-"},
      {"section table beyond the file", [](auto &b) { Put(b, 0x28, 1u << 30, 8); }, "-"},
      {"section offset wraps", [](auto &b) { Put(b, 0x28, UINT64_MAX - 10, 8); }, "-"},
      {"odd section entry size", [](auto &b) { Put(b, 0x3A, 40, 2); }, "-"},
      {"no sections", [](auto &b) { Put(b, 0x3C, 0, 2); }, "-"},
      {"many sections", [](auto &b) { Put(b, 0x3C, 0xffff, 2); }, "-"},
      {"string table link out of range", [=](auto &b) { Put(b, sh1 + 40, 99, 4); }, "-"},
      {"symbols beyond the file", [=](auto &b) { Put(b, sh1 + 32, 1u << 20, 8); }, "-"},
      {"symbol size wraps", [=](auto &b) { Put(b, sh1 + 24, UINT64_MAX - 8, 8); }, "-"},
      {"odd symbol entry size", [=](auto &b) { Put(b, sh1 + 56, 16, 8); }, "-"},
      {"strings beyond the file", [=](auto &b) { Put(b, sh2 + 32, 1u << 20, 8); }, "-"},
      {"name offset past the strings",
       [](auto &b) { Put(b, Image::kSymOff + 24, 1000, 4); }, "-"},
      {"name without terminator",
       [=](auto &b) {
         b.resize(b.size() - 18);  // the table ends inside "alpha"'s neighbour
         Put(b, sh2 + 32, 4, 8);   // "\0alp"
       },
       "alp"},
  };
  // A fresh Image per case keeps one spoil from leaking into the next.
  for (const auto &c : cases) {
    Image img;
    c.spoil(img.bytes);
    EXPECT_EQ(img.Find(0x1000), c.expect) << c.name;
  }
}

TEST(ElfSymbols, OwnProgram) {
  plat::ModuleInfo m;
  uint32_t seg = 0;
  uint64_t off = 0;
  // Two bytes into the function, so the expected displacement is 2.
  const auto addr = reinterpret_cast<uint64_t>(&ElfsymKnownFunction) + 2;
  ASSERT_TRUE(plat::Fault_ModuleFromAddress(addr, &m, &seg, &off));
  char name[256];
  uint64_t disp = 0;
  // Subtracting the load bias turns the run-time address into the address recorded in the file's
  // symbol table.
  ASSERT_TRUE(plat::Elf_FindSymbolInFile(m.path, addr - m.bias, name, sizeof name, &disp));
  EXPECT_STREQ(name, "ElfsymKnownFunction");
  EXPECT_EQ(disp, 2u);
  EXPECT_FALSE(plat::Elf_FindSymbolInFile("/nonexistent", 0, name, sizeof name, &disp));
  // A path that is not a readable ELF file must fail like a missing one.
  EXPECT_FALSE(plat::Elf_FindSymbolInFile("/proc/self", 0, name, sizeof name, &disp));
}

}  // namespace
