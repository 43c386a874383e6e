// A socket handed from one process to another over a local pipe. On the
// system the service was written for, the sender describes the socket in a
// protocol record that the receiver maps into itself; here the pipe is a
// Unix-domain socket, so the descriptor itself travels alongside the bytes.
#pragma once

#include <cstdint>

namespace plat {

// One read of up to length bytes from pipe fd, like PipeRead; a descriptor
// sent along with them lands in *handle (else -1; the caller owns it).
// False with kErrWaitTimeout, kErrBrokenPipe or the system's error.
bool PipeReadWithHandle(int fd, void *buffer, uint32_t length, uint32_t *transferred,
                        int *handle, uint32_t timeoutMs);

// Writes all length bytes (at least one), sending handle with the first of
// them. False with the last error set.
bool PipeWriteWithHandle(int fd, const void *buffer, uint32_t length, int handle,
                         uint32_t timeoutMs);

}  // namespace plat
