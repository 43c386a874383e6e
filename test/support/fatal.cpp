#include "test/support/fatal.h"

namespace rvxtest {

namespace {
[[noreturn]] void ThrowHook(const char *text) { throw FatalStopError(text ? text : ""); }
}  // namespace

ThrowOnFatal::ThrowOnFatal() : previous_(plat::SetFatalHookForTest(&ThrowHook)) {}
ThrowOnFatal::~ThrowOnFatal() { plat::SetFatalHookForTest(previous_); }

}  // namespace rvxtest
