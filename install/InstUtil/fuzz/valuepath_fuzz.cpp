// The saved value-path splitter: any text splits into parts that rebuild it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "install/InstUtil/instutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path(reinterpret_cast<const char *>(data), size);
  InstRoot root;
  std::string key, name;
  if (InstReg_SplitValuePath(path, &root, &key, &name)) {
    if (std::string(Util_RootKeyName(root)) + "\\" + key + "\\" + name != path) abort();
    if (key.empty() || name.empty() || name.find('\\') != std::string::npos) abort();
  }
  return 0;
}
