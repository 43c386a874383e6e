// The source computer as the engine sees it: its address is checked before
// anything is sent, and its disk list before anything of it is used, since
// the names end up in disk names ("<device>@<host>:<port>").
#pragma once

#include <string>
#include <string_view>

namespace engine {

// A DNS name (letters, digits and '-' in dot-separated labels of 1-63
// characters, at most 253 in all) or a dotted IPv4 address.
bool Core_IsValidRemoteHost(std::string_view host);
// 1 to 65535.
bool Core_IsValidRemotePort(long port);
// Whether the source computer's server at host:port answers now: a
// connection and the reply to a disk-list request, each within timeoutMs.
// Never throws; *why (when given) says what failed.
bool Core_SourceAnswers(const std::string &host, long port, int timeoutMs, std::string *why = nullptr);

// An absolute path of [A-Za-z0-9/._+-] with no empty, "." or ".." part, as
// the source computer's server lists its disks.
bool Core_IsValidRemoteDevice(std::string_view device);

}  // namespace engine
