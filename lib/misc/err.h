// Texts of Windows error numbers.
#pragma once

#include <cstdint>

// The system's text for code without trailing line breaks and one trailing
// '.', or "Unknown error <code> (0x<code>)". The text lives in a buffer of
// the calling thread, valid until that thread's next call.
const char *Err_Errno2String(uint32_t code);
// Err_Errno2String of the thread's last error.
const char *Err_ErrString();
