// Link check: the library's own crypto must never bind to another crypto
// library in the same process (OpenSSL is loaded for TLS), nor lend its
// symbols to one. Reads the symbol tables of the built archives and of
// OpenSSL's shared libraries with binutils.
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/command.h"

namespace {

struct Symbol {
  std::string object;  // archive member
  std::string name;
  std::string type;    // FUNC, OBJECT, ...
  std::string bind;    // GLOBAL, WEAK
  std::string vis;     // DEFAULT, HIDDEN, PROTECTED
};

std::string Demangle(const std::string &name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> d(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), free);
  return status == 0 && d ? std::string(d.get()) : name;
}

// Defined global and weak symbols of every member of an archive.
std::vector<Symbol> DefinedSymbols(const std::string &archive) {
  auto r = rvxtest::RunCommand({"readelf", "-sW", archive});
  EXPECT_EQ(r.exitCode, 0) << archive;
  std::vector<Symbol> out;
  std::istringstream in(r.out);
  std::string line, object;
  while (std::getline(in, line)) {
    if (line.rfind("File: ", 0) == 0) {
      size_t open = line.rfind('(');
      object = open == std::string::npos ? line : line.substr(open + 1, line.size() - open - 2);
      continue;
    }
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.empty() || num.back() != ':' || ndx == "UND" || ndx == "Ndx") continue;
    if (bind != "GLOBAL" && bind != "WEAK") continue;
    out.push_back({object, name, type, bind, vis});
  }
  return out;
}

// Path of a shared library as the dynamic loader finds it.
std::string LoadedPath(const char *soname) {
  void *h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return "";
  link_map *map = nullptr;
  std::string path;
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  dlclose(h);
  return path;
}

std::set<std::string> ExportedSymbols(const std::string &so) {
  auto r = rvxtest::RunCommand({"nm", "-D", "--defined-only", so});
  EXPECT_EQ(r.exitCode, 0) << so;
  std::set<std::string> names;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    std::string name = line.substr(sp + 1);
    size_t at = name.find('@');
    names.insert(at == std::string::npos ? name : name.substr(0, at));
  }
  return names;
}

class CryptoSymbols : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rvxtest::HaveProgram("readelf") && rvxtest::HaveProgram("nm"));
    const char *bin = getenv("RVX_TEST_BINDIR");
    ASSERT_NE(bin, nullptr) << "run through ctest";
    for (const char *a : {"/lib/misc/librvx_misc.a", "/lib/crypto/librvx_crypto.a"}) {
      std::string path = std::string(bin) + a;
      ASSERT_TRUE(std::ifstream(path).good()) << path;
      auto syms = DefinedSymbols(path);
      ours_.insert(ours_.end(), syms.begin(), syms.end());
    }
    ASSERT_FALSE(ours_.empty());
  }
  std::vector<Symbol> ours_;
};

TEST_F(CryptoSymbols, NoDefinedSymbolCollidesWithOpenssl) {
  std::set<std::string> theirs;
  for (const char *so : {"libcrypto.so.3", "libssl.so.3"}) {
    std::string path = LoadedPath(so);
    ASSERT_FALSE(path.empty()) << so << " not found";
    auto names = ExportedSymbols(path);
    theirs.insert(names.begin(), names.end());
  }
  ASSERT_GT(theirs.count("SHA1_Init") + theirs.count("AES_encrypt"), 0u) << "odd OpenSSL";
  for (const auto &s : ours_) {
    EXPECT_EQ(theirs.count(s.name), 0u) << s.object << ": " << s.name;
  }
}

TEST_F(CryptoSymbols, PrimitivesAreNamespacedAndHidden) {
  // The SHA-1 and AES primitives carry names that other crypto libraries
  // use too; they must be in namespace rvx and never exported.
  const char *families[] = {"SHA1Init", "SHA1Update", "SHA1Final", "SHA1Transform", "AES_"};
  size_t seen = 0;
  for (const auto &s : ours_) {
    std::string plain = Demangle(s.name);
    for (const char *f : families) {
      if (plain.find(f) == std::string::npos) continue;
      seen++;
      EXPECT_EQ(plain.rfind("rvx::", 0), 0u) << s.object << ": " << plain;
      EXPECT_EQ(s.vis, "HIDDEN") << s.object << ": " << plain;
    }
  }
  EXPECT_GE(seen, 10u) << "primitives not found in the archives";
}

TEST_F(CryptoSymbols, NoUnmangledNamesInTheCryptoCode) {
  // C linkage would put bare function names (SHA1Init, PBKDF2) into the
  // process's global namespace; none of the crypto objects may define one.
  // (Global constants are unmangled in C++ anyway; their kCrypto names are
  // checked against OpenSSL above.)
  const std::set<std::string> mine = {"base64.cpp.o", "sha1.cpp.o",       "random.cpp.o",
                                      "aes.cpp.o",    "cryptoHash.cpp.o", "cryptoRandom.cpp.o",
                                      "cryptoPass2Key.cpp.o"};
  size_t checked = 0;
  for (const auto &s : ours_) {
    if (mine.count(s.object) == 0 || s.type != "FUNC") continue;
    checked++;
    EXPECT_EQ(s.name.rfind("_Z", 0), 0u) << s.object << ": " << s.name;
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
