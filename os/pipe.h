// Named pipes as Unix-domain stream sockets. A pipe name "\\.\pipe\NAME"
// (or just "NAME") is the socket NAME in the pipe folder: RVX_PIPE_DIR, else
// $XDG_RUNTIME_DIR, else the temporary folder. Reads and writes wait with
// poll up to a time-out; handles are file descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

constexpr uint32_t kPipeWaitForever = 0xFFFFFFFF;

// The socket path of a pipe name; false (kErrInvalidName) for a name that
// is empty, has a '/' or is "." or "..", or is too long for a socket.
bool PipePath(std::string_view name, std::string *path);

// A listening end (an old socket file of the same name is replaced).
// -1 with the last error on failure.
int PipeCreateServer(std::string_view name);
// Waits up to timeoutMs for a client; -1 with kErrWaitTimeout or the error.
int PipeAccept(int server, uint32_t timeoutMs);
// Connects to a pipe: -1 with kErrFileNotFound when nobody serves it,
// kErrPipeBusy when the server has no room for another client.
int PipeConnect(std::string_view name);

// One read of up to length bytes: true once some bytes arrived. False with
// kErrWaitTimeout when none came in time, kErrBrokenPipe when the other end
// closed, or the system's error.
bool PipeRead(int fd, void *buffer, uint32_t length, uint32_t *transferred, uint32_t timeoutMs);
// Writes all length bytes: false with kErrWaitTimeout when they could not
// all go in time (transferred says how many did), kErrBrokenPipe when the
// other end closed.
bool PipeWrite(int fd, const void *buffer, uint32_t length, uint32_t *transferred,
               uint32_t timeoutMs);

void PipeClose(int fd);

}  // namespace plat
