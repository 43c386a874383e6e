/*
 * Reads and writes remote disk names by their separators. DiskName_Split strips a remote scheme,
 * found through DiskName_RemoteSchemeOf and DiskName_StartsWith, then cuts at the first '@', the
 * next ':' and the next '?'. The parts it gives are views into the caller's text, which must
 * outlive them.
 */
#include "lib/cred/diskName.h"

#include <cerrno>
#include <cstdlib>

namespace {

// ASCII only: any byte outside A to Z, UTF-8 included, passes through unchanged.
char DiskNameLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool DiskName_StartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (DiskNameLower(text[i]) != DiskNameLower(prefix[i])) return false;
  }
  return true;
}

const DiskNameScheme *DiskName_RemoteSchemeOf(std::string_view name) {
  for (const DiskNameScheme &scheme : kDiskNameRemoteSchemes) {
    if (DiskName_StartsWith(name, scheme.prefix)) return &scheme;
  }
  return nullptr;
}

size_t DiskName_SchemeAt(std::string_view text, size_t pos, bool blockList) {
  // A pos equal to the size leaves an empty rest that matches nothing, so only a pos past the end
  // must be kept from substr, which throws.
  if (pos > text.size()) return 0;
  const std::string_view rest = text.substr(pos);
  if (const DiskNameScheme *scheme = DiskName_RemoteSchemeOf(rest)) return scheme->prefix.size();
  if (blockList && DiskName_StartsWith(rest, kDiskNameBlockList)) return kDiskNameBlockList.size();
  return 0;
}

DiskNameSplit DiskName_Split(std::string_view name, DiskNameParts *parts) {
  *parts = DiskNameParts{};
  parts->scheme = DiskName_RemoteSchemeOf(name);
  // A block list's scheme is no remote scheme, so it is not stripped and stays in the device.
  if (parts->scheme != nullptr) name.remove_prefix(parts->scheme->prefix.size());
  const size_t at = name.find('@');
  if (at == std::string_view::npos) return DiskNameSplit::kNoAt;
  parts->device = name.substr(0, at);
  parts->address = name.substr(at + 1);
  const size_t colon = parts->address.find(':');
  if (colon == std::string_view::npos) return DiskNameSplit::kNoColon;
  parts->host = parts->address.substr(0, colon);
  parts->port = parts->address.substr(colon + 1);
  // Only the first '?' splits, so "1?u/p?q" gives port "1" and credentials "u/p?q".
  const size_t question = parts->port.find('?');
  if (question != std::string_view::npos) {
    parts->hasCredentials = true;
    parts->credentials = parts->port.substr(question + 1);
    parts->port = parts->port.substr(0, question);
  }
  return DiskNameSplit::kOk;
}

bool DiskName_IsRemote(std::string_view name) {
  DiskNameParts parts;
  return DiskName_Split(name, &parts) == DiskNameSplit::kOk;
}

bool DiskName_ParsePort(std::string_view text, uint32_t *port) {
  // strtoul would skip blanks and take a sign; requiring a leading digit rejects " 902", "+902"
  // and "-1".
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
  const std::string copy(text);
  errno = 0;
  char *end = nullptr;
  const unsigned long value = strtoul(copy.c_str(), &end, 0);
  // With base 0, "09" stops at the '9' and "0x" at the 'x', so the end check rejects both; errno
  // catches overflow.
  if (errno != 0 || *end != '\0' || value == 0 || value > 65535) return false;
  *port = static_cast<uint32_t>(value);
  return true;
}

std::string DiskName_Make(std::string_view device, std::string_view host, uint32_t port) {
  std::string name;
  // Seven covers the '@', the ':' and a port of up to five digits.
  name.reserve(device.size() + host.size() + 7);
  name.append(device).append(1, '@').append(host).append(1, ':').append(std::to_string(port));
  return name;
}
