// Fuzz target: arbitrary helper output read as a block list. Whatever the
// peer says, the client either builds a list whose ranges cover the disk or
// refuses it cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <string>

#include "lib/blockList/blockList.h"
#include "os/helperProcess.h"

namespace {
std::string gAnswer;
// The helper's GetBlockList prints the fuzz input; Release succeeds.
bool Runner(const std::vector<std::string> &argv, size_t, std::string *output) {
  *output = argv.size() > 2 && argv[2] == "GetBlockList" ? gAnswer : "*RESULT* 0\n";
  return true;
}
int32_t LunOpen(BlockList *, int32_t, const char *, void **handle) {
  *handle = nullptr;
  return 0;
}
int32_t LunClose(BlockList *, int32_t, const char *, void *) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  plat::SetHelperRunnerForTest(&Runner);
  gAnswer.assign(reinterpret_cast<const char *>(data), size);
  BlockListClient *client = nullptr;
  if (BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "h", "", "", &client) != 0) return 0;
  BlockList *list = nullptr;
  if (BlockList_Get(client, "d", BLOCKLIST_MAP_VIRTDISK, nullptr, &LunOpen, &LunClose, &list) == 0) {
    uint64_t total = BlockList_GetSize(list), offset = 0;
    while (offset < total) {
      void *handle;
      uint64_t lunOffset = 0, left = 0;
      if (BlockList_MapOffset(list, offset, &handle, &lunOffset, &left) != 0 || left == 0) __builtin_trap();
      offset += left;
    }
    char **names = BlockList_GetPropertyNames(list);
    for (char **n = names; *n != nullptr; n++) free(*n);
    free(names);
    BlockList_Done(client, list);
  }
  BlockList_Call(client);
  return 0;
}
