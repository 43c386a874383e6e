/*
 * Makes fatal stops throw FatalStopError; null text becomes empty.
 */
#include "test/support/fatal.h"

namespace rvxtest {

namespace {
[[noreturn]] void ThrowHook(const char *text) { throw FatalStopError(text ? text : ""); }
}  // namespace

ThrowOnFatal::ThrowOnFatal() : hook_(&ThrowHook) {}

}  // namespace rvxtest
