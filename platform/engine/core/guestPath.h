// Guest files below a mount folder. A guest's paths are Windows paths:
// '\' separates (so does '/'), and names match without regard to case,
// while the host's NTFS driver compares them exactly. Every step opens one
// component with openat2 below the folder reached so far, refusing symbolic
// links and "..": a guest disk decides what its names are, never where they
// lead on the host.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace engine {

// Opens guestPath below mountFolder with flags (O_RDONLY, O_WRONLY|O_CREAT
// ..., O_CLOEXEC is added). Each existing component is taken in the
// spelling the volume has (an exact match first, else the first match
// without regard to ASCII case); with O_CREAT a missing last component is
// made as spelled. Returns the descriptor, or -1 with errno (ENOENT, ELOOP
// for a symbolic link, EXDEV or EINVAL for "..").
int Core_OpenGuestPath(const std::string &mountFolder, std::string_view guestPath, int flags, mode_t mode = 0644);

// The host path of guestPath below mountFolder, each component in the
// spelling found on the volume; false with errno as above. With
// allowMissingLast, a missing last component keeps the caller's spelling.
bool Core_ResolveGuestPath(const std::string &mountFolder, std::string_view guestPath, std::string *hostPath,
                           bool allowMissingLast = false);

}  // namespace engine
