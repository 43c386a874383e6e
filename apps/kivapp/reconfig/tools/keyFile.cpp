// Builds one key file of the installation: a hive whose root is the saved
// key, filled from registry export text. Used by the build only.
//   kivkeyfile <output> <source.reg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/engine/core/hiveWriter.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kivkeyfile <output> <source.reg>\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kivkeyfile: cannot read %s\n", argv[2]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out = argv[1];
  std::string tmp = out + ".tmp";
  std::string root = out.substr(out.find_last_of('/') + 1);
  std::string error;
  if (!engine::Core_WriteEmptyHive(tmp, root, &error) || !engine::Core_FillHive(tmp, text, &error) ||
      std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "kivkeyfile: %s: %s\n", argv[2], error.empty() ? "cannot rename" : error.c_str());
    return 1;
  }
  return 0;
}
