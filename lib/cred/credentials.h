// Keeps the credentials of remote disk names out of what the library logs
// and shows.
//
// A remote disk name with a scheme (a remote one or the block list's, any
// case: lib/cred/diskName.h) carries "?user/password" after its host. A password
// may hold anything, blanks, quotes and line ends included, so nothing
// inside a text tells where it ends: the credential part runs from the first
// '?' after the scheme to the end of the text (a line end that closes the
// text stays), and is replaced by "?***". A name in quotes (the scheme right
// after a ' or ") ends instead at the last such quote in the text, so the
// quote and what follows it stay. Masking may hide text that follows a
// name; it never shows a password's tail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view kCredMask = "?***";

// text with the credential part of every remote disk name in it masked.
std::string Cred_MaskInText(std::string_view text);

// The same masked text written into out (size bytes, terminated), cut when it
// does not fit; a cut never shows more of a name than the whole text would.
// Allocates nothing, so the log writer and fatal stops can use it. Returns
// the length written.
size_t Cred_MaskInto(std::string_view text, char *out, size_t size);
