#include "test/support/fatal.h"

namespace rvxtest {

namespace {
[[noreturn]] void ThrowHook(const char *text) { throw FatalStopError(text ? text : ""); }
}  // namespace

ThrowOnFatal::ThrowOnFatal() : previous_(plat::SetFatalHook(&ThrowHook)) {}
ThrowOnFatal::~ThrowOnFatal() { plat::SetFatalHook(previous_); }

}  // namespace rvxtest
