// A child disk whose parentFileNameHint is the input, opened with its
// parents. The hint reaches the chain the way the descriptor reader hands
// it on (no quote, CR or LF). Absolute hints are kept inside the fuzzer's
// own folder so that the run never opens the host's devices or pipes.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskChain.h"
#include "lib/log/log.h"

namespace {

std::string gFolder;

int32_t QuietLog(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

void WriteText(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

std::string Descriptor(const std::string &cid, const std::string &parentCID,
                       const std::string &hint, const std::string &extent) {
  return "# Disk DescriptorFile\nversion=1\nCID=" + cid + "\nparentCID=" + parentCID +
         "\ncreateType=\"monolithicFlat\"\nparentFileNameHint=\"" + hint +
         "\"\n# Extent description\nRW 8 FLAT \"" + extent + "\" 0\n";
}

void Setup() {
  char pattern[] = "/tmp/chainhint.XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  gFolder = pattern;
  if (freopen("/dev/null", "r", stdin) == nullptr) abort();
  Log_SetCallback(&QuietLog, 0, 0);
  DiskLib_InitOptions();
  AIOMgr_Init();
  std::string zeros(8 * 512, '\0');
  WriteText(gFolder + "/x-flat.vmdk", zeros);
  // A parent that points back at the child, and one that is a root.
  WriteText(gFolder + "/loop.vmdk", Descriptor("00000001", "00000001", "c.vmdk", "x-flat.vmdk"));
  WriteText(gFolder + "/root.vmdk",
            "# Disk DescriptorFile\nversion=1\nCID=00000001\nparentCID=ffffffff\n"
            "createType=\"monolithicFlat\"\n# Extent description\nRW 8 FLAT \"x-flat.vmdk\" 0\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (gFolder.empty()) Setup();
  std::string hint;
  for (size_t i = 0; i < size && i < 4096; i++) {
    char c = static_cast<char>(data[i]);
    if (c == '"' || c == '\r' || c == '\n' || c == '\0') continue;
    hint += c;
  }
  if (!hint.empty() && (hint[0] == '/' || hint[0] == '\\')) hint = gFolder + hint;
  const std::string child = gFolder + "/c.vmdk";
  WriteText(child, Descriptor("00000001", "00000001", hint, "x-flat.vmdk"));
  DiskChain *chain = nullptr;
  DiskLibError err = kDiskChainOps.open(child.c_str(), DISKLIB_OPEN_PARENTS, 16, nullptr, &chain);
  if (DiskLib_IsSuccess(err)) {
    if (chain == nullptr || chain->top == nullptr) abort();
    kDiskChainOps.close(chain);
  } else if (chain != nullptr) {
    abort();  // a failed open leaves nothing
  }
  return 0;
}
