// Names of remote disks, "[scheme]device@host:port[?user/password]", read
// and written in one place. The parts split at the first '@' and at the
// first ':' after it (no IPv6 address); a scheme is matched in any case.
// What each reader accepts on top (a port range, characters, credentials
// required) stays with the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A scheme a remote disk name may start with, and the connection type the
// NBD client uses for it.
struct DiskNameScheme {
  std::string_view prefix;
  int32_t nbdType;
};

inline constexpr std::string_view kDiskNameAuthd = "authd://";
inline constexpr DiskNameScheme kDiskNameRemoteSchemes[] = {
    {kDiskNameAuthd, 1}, {"tazo-nfc://", 2}, {"ha-nfc://", 3}};
// A block list's name ("blklst://path@server[?user/password]") has
// credentials too but names no device on a host:port.
inline constexpr std::string_view kDiskNameBlockList = "blklst://";

// Whether text starts with prefix, letters in any case (ASCII).
bool DiskName_StartsWith(std::string_view text, std::string_view prefix);
// The remote scheme name starts with; nullptr when none.
const DiskNameScheme *DiskName_RemoteSchemeOf(std::string_view name);
// Length of the scheme that starts at pos of text (a remote one, or with
// blockList also "blklst://"), 0 when none does. Allocates nothing.
size_t DiskName_SchemeAt(std::string_view text, size_t pos, bool blockList);

enum class DiskNameSplit {
  kOk,
  kNoAt,     // no '@' (after the scheme)
  kNoColon,  // no ':' after the '@'
};

struct DiskNameParts {
  const DiskNameScheme *scheme = nullptr;  // the remote scheme stripped, or none
  std::string_view device;                 // before the '@' ("" possible)
  std::string_view address;                // all after the '@'
  std::string_view host;                   // to the first ':' after the '@' ("" possible)
  std::string_view port;                   // after that ':' to the first '?' or the end
  bool hasCredentials = false;             // a '?' follows the ':'
  std::string_view credentials;            // after that '?': "user/password"
};

// Splits name into its parts; device and address are set for kNoColon too.
// Nothing is checked beyond the separators.
DiskNameSplit DiskName_Split(std::string_view name, DiskNameParts *parts);

// A remote disk name by its separators alone: an '@', then a ':'.
bool DiskName_IsRemote(std::string_view name);

// A port text: a whole number in the base its prefix names (0x hexadecimal,
// leading 0 octal) from 1 to 65535, starting with a digit.
bool DiskName_ParsePort(std::string_view text, uint32_t *port);

// "device@host:port".
std::string DiskName_Make(std::string_view device, std::string_view host, uint32_t port);
