/*
 * Maps Windows-style guest paths onto host files below a mount folder. The path is split into
 * components, and GuestWalk moves folder by folder on an O_PATH descriptor. At each step
 * GuestFindName picks the volume's spelling, by an exact check first and then by a case-blind
 * directory scan. GuestOpenAt opens that spelling with openat2, kept beneath the descriptor. Both
 * public functions share the walk and differ only in the last component: one opens it with the
 * caller's flags, the other joins the spellings found into a host path. errno carries the reason
 * for every failure.
 */
#include "platform/engine/core/guestPath.h"
#include "platform/engine/core/uniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace engine {

namespace {

// Every openat2 call uses these, so a component that is a symbolic or magic link fails with ELOOP,
// and no lookup may climb above dirfd.
constexpr uint64_t kGuestResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int GuestOpenAt(int dirfd, const std::string &name, uint64_t flags, mode_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // O_TMPFILE holds O_DIRECTORY's bit: only the whole of it asks for a mode.
  const bool makes = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  // openat2 rejects a nonzero mode unless the call creates a file, so the default 0644 has to be
  // dropped for plain opens.
  how.mode = makes ? mode : 0;
  how.resolve = kGuestResolve;
  int fd;
  do {
    // openat2 can fail with EAGAIN under these resolve flags when a rename elsewhere races the
    // lookup; the open is simply retried.
    fd = static_cast<int>(syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}


// Splits on both '/' and '\', dropping empty and "." components. The loop runs until start passes
// size, so the text after the last separator is kept. Example: "\Windows\\System32\." gives
// Windows, System32, and an empty path gives nothing. On failure, parts already pushed stay in
// *parts.
bool GuestSplit(std::string_view path, std::vector<std::string> *parts) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      errno = EXDEV;
      return false;
    }
    if (part.find('\0') != std::string_view::npos) {
      errno = EINVAL;
      return false;
    }
    if (!part.empty() && part != ".") parts->emplace_back(part);
    start = end + 1;
  }
  return true;
}

// The volume's spelling of name in the folder dirfd: itself when it is
// there, else the first entry equal to it without regard to case.
bool GuestFindName(int dirfd, const std::string &name, std::string *found) {
  // An exact hit needs no listing. AT_SYMLINK_NOFOLLOW lets a link count as present, and the later
  // openat2 then refuses it.
  if (faccessat(dirfd, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    *found = name;
    return true;
  }
  // dirfd is an O_PATH descriptor from the walk, which cannot be listed, so the folder is reopened
  // readable. fdopendir takes over listFd, and closedir closes it.
  int listFd = GuestOpenAt(dirfd, ".", O_RDONLY | O_DIRECTORY, 0);
  if (listFd < 0) return false;
  DIR *dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return false;
  }
  bool matched = false;
  std::string best;
  while (dirent *e = readdir(dir)) {
    // Among several names that differ only in case, the bytewise smallest wins, so the choice does
    // not depend on readdir order.
    if (strcasecmp(e->d_name, name.c_str()) == 0 && (!matched || best > e->d_name)) {
      best = e->d_name;
      matched = true;
    }
  }
  closedir(dir);
  if (!matched) {
    errno = ENOENT;
    return false;
  }
  *found = best;
  return true;
}

// Walks to the last component's folder; *names gets the spellings found.
bool GuestWalk(const std::string &mountFolder, std::string_view guestPath, CoreFd *dir,
               std::vector<std::string> *parts, std::vector<std::string> *names) {
  if (!GuestSplit(guestPath, parts)) return false;
  // The mount folder itself is opened as given; only the components below it pass through openat2.
  dir->Reset(open(mountFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir->get() < 0) return false;
  // Stops before the last part, which each caller handles its own way; dir ends on the folder that
  // holds that part.
  for (size_t i = 0; i + 1 < parts->size(); i++) {
    std::string found;
    if (!GuestFindName(dir->get(), (*parts)[i], &found)) return false;
    int next = GuestOpenAt(dir->get(), found, O_PATH | O_DIRECTORY, 0);
    if (next < 0) return false;
    dir->Reset(next);
    names->push_back(found);
  }
  return true;
}

}  // namespace

int Core_OpenGuestPath(const std::string &mountFolder, std::string_view guestPath, int flags, mode_t mode) {
  CoreFd dir;
  std::vector<std::string> parts, names;
  if (!GuestWalk(mountFolder, guestPath, &dir, &parts, &names)) return -1;
  // An empty or all-separator path opens the mount folder itself, with O_CREAT cleared because it
  // cannot apply to a folder.
  if (parts.empty()) return GuestOpenAt(dir.get(), ".", static_cast<uint64_t>(flags) & ~uint64_t{O_CREAT}, 0);
  std::string found;
  if (!GuestFindName(dir.get(), parts.back(), &found)) {
    // Only a missing last part under O_CREAT goes on, and it is then created in the caller's
    // spelling.
    if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
    found = parts.back();
  }
  return GuestOpenAt(dir.get(), found, static_cast<uint64_t>(flags), mode);
}

bool Core_ResolveGuestPath(const std::string &mountFolder, std::string_view guestPath, std::string *hostPath,
                           bool allowMissingLast) {
  CoreFd dir;
  std::vector<std::string> parts, names;
  if (!GuestWalk(mountFolder, guestPath, &dir, &parts, &names)) return false;
  if (!parts.empty()) {
    std::string found;
    if (GuestFindName(dir.get(), parts.back(), &found)) {
      // The last step too may not be a link.
      CoreFd last(GuestOpenAt(dir.get(), found, O_PATH, 0));
      if (last.get() < 0) return false;
    } else if (!(allowMissingLast && errno == ENOENT)) {
      return false;
    } else {
      found = parts.back();
    }
    names.push_back(found);
  }
  std::string out = mountFolder;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (const std::string &n : names) out += "/" + n;
  *hostPath = out;
  return true;
}

}  // namespace engine
