// LD_PRELOAD shim: with RVX_KILL_AT_RENAME=n the process dies by SIGKILL
// right after its n-th successful rename().
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static int gRenames;

int rename(const char *from, const char *to) {
  int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  int rc = real(from, to);
  const char *at = getenv("RVX_KILL_AT_RENAME");
  if (rc == 0 && at != NULL && ++gRenames == atoi(at)) raise(SIGKILL);
  return rc;
}
