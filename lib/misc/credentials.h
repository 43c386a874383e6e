// Keeps the credentials of remote disk names out of what the library logs
// and shows.
//
// A remote disk name with a scheme ("authd://", "tazo-nfc://", "ha-nfc://",
// any case) carries "?user/password" after its port. Everything from that
// '?' up to the end of the name - the next blank, tab, quote, line break or
// NUL - is replaced by "?***". The '?' is the first one after the scheme
// before a quote, line break or NUL: the server path may hold blanks but no
// '?', and the password may hold anything but a blank.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view kCredMask = "?***";

// text with the credential part of every remote disk name in it masked.
std::string Cred_MaskInText(std::string_view text);
