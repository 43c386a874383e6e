// rvxreg: sets a text value in the platform registry, for the installation
// script (the store's own locking and atomic replacement apply).
//
//   rvxreg set HKLM|HKCU KEY NAME VALUE
#include <cstdio>
#include <cstring>

#include "os/error.h"
#include "os/registry.h"

int main(int argc, char **argv) {
  if (argc != 6 || strcmp(argv[1], "set") != 0 || (strcmp(argv[2], "HKLM") != 0 && strcmp(argv[2], "HKCU") != 0)) {
    fprintf(stderr, "usage: rvxreg set HKLM|HKCU KEY NAME VALUE\n");
    return 2;
  }
  plat::RegRoot root = strcmp(argv[2], "HKLM") == 0 ? plat::RegRoot::LocalMachine : plat::RegRoot::CurrentUser;
  if (!plat::RegSetString(root, argv[3], argv[4], argv[5])) {
    fprintf(stderr, "rvxreg: cannot set %s\\%s (error %u)\n", argv[3], argv[4], plat::GetLastError());
    return 1;
  }
  return 0;
}
