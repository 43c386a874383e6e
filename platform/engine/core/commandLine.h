// Windows command-line splitting: the wizard builds command lines as one
// text, the way Windows programs receive them, and each mapped program gets
// them back as the argument list a Windows program would have seen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Splits a command line by the C run-time's rules: blanks and tabs separate
// arguments outside quotes; 2n backslashes before a quote give n backslashes
// and the quote opens or closes quoting, 2n+1 give n backslashes and a
// literal quote; "" inside quotes is a literal quote; other backslashes are
// literal. The first argument (the program) ends at the first blank outside
// quotes and takes quotes without backslash escapes.
std::vector<std::string> Core_SplitCommandLine(std::string_view line);

}  // namespace engine
