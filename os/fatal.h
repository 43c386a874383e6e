// How a fatal stop ends the process. The default raises a breakpoint trap
// (a debugger takes over) and aborts when the trap is ignored; tests install
// a hook of their own. A hook must not return.
#pragma once

namespace plat {

using FatalHook = void (*)(const char *text);

// Installs hook (nullptr restores the default); returns the previous one.
FatalHook SetFatalHookForTest(FatalHook hook);

// Ends the process through the installed hook. text is what the stop said
// (already logged by the caller), for hooks that want it.
[[noreturn]] void FatalStop(const char *text);

}  // namespace plat
