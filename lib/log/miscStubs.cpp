/*
 * Ignores every argument and stops with the NOT_IMPLEMENTED text.
 */
#include "lib/log/miscStubs.h"

void *MiscStubs_NotImplementedC(const char *, uint32_t, uint32_t, uint32_t, uint32_t) {
  Log_Panic("NOT_IMPLEMENTED %s:%d\n", kMiscStubsFile, 642);
}
