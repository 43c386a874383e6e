// File helpers of the custom actions: copying, deleting, line-wise editing
// and removing trees, all without following links planted on the way.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <linux/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "install/InstUtil/instutil.h"
#include "os/error.h"
#include "os/registry.h"

namespace {

// Owns one descriptor and closes it when the object goes out of scope, so every early return in
// the callers below releases it. Copying is deleted so that a descriptor is never closed twice; a
// value below 0 means nothing is owned.
class FileFd {
 public:
  explicit FileFd(int fd = -1) : fd_(fd) {}
  ~FileFd() {
    if (fd_ >= 0) close(fd_);
  }
  FileFd(const FileFd &) = delete;
  FileFd &operator=(const FileFd &) = delete;
  int get() const { return fd_; }
  // Hands the descriptor back to the caller and leaves -1 behind, so the destructor no longer
  // closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Loops because one write may store fewer bytes than asked, and retries when a signal interrupts
// it. Any other negative result, or a zero-byte write, returns false. For a negative result errno
// is left as write set it, and the callers turn that into the last error.
bool FileWriteAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Folder and last name of a full path.
bool FileSplit(const std::string &path, std::string *dir, std::string *name) {
  // Example: "/opt/app/a.conf" gives "/opt/app" and "a.conf", and "/x" gives "/" and "x". A name
  // with no slash or with a trailing slash fails. So does a last name of "." or "..", so the
  // folder plus the name always points at an entry directly inside that folder.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return false;
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return *name != "." && *name != "..";
}

// Only the folder part is resolved by path here, and links in it are followed. Callers then open
// the last name relative to the returned descriptor with no-follow flags. On failure it returns -1
// with the last error set; on success the caller owns the descriptor.
int FileOpenParent(const std::string &path, std::string *name) {
  std::string dir;
  if (!FileSplit(path, &dir, name)) {
    plat::SetLastError(plat::kErrInvalidName);
    return -1;
  }
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) plat::SetLastErrorFromErrno();
  return fd;
}

// The mount an entry belongs to: a bind mount shares the device number of
// what it shows, so only the mount id tells it apart.
uint64_t FileMountId(int dirFd, const char *name) {
  // With an empty name and AT_EMPTY_PATH, statx describes dirFd itself. The function returns 0
  // when the call fails or the kernel does not report a mount id. If every lookup gives 0, all ids
  // compare equal and only the device checks below decide.
  struct statx sx;
  if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return 0;
  }
  return sx.stx_mnt_id;
}

// Children first; links are removed as entries, folders on another file
// system or mount are left standing.
void FileRemoveContents(int dirFd, dev_t dev) {
  // This is the mount of the folder being emptied; a subfolder is entered only when it reports the
  // same one.
  uint64_t mount = FileMountId(dirFd, "");
  // fdopendir takes over the descriptor it is given and closedir closes it. Listing through a
  // fresh descriptor of "." keeps the caller's dirFd open.
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR *d = fdopendir(listFd);
  if (d == nullptr) {
    close(listFd);
    return;
  }
  // All names are collected and the stream is closed before anything is removed, so unlinking
  // never disturbs readdir.
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const std::string &n : names) {
    struct stat st;
    // The entry is examined without following a link. An entry that vanished since the listing is
    // skipped.
    if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A folder on another device or mount is kept, with its contents. The parent's own removal
      // then fails because the parent is not empty.
      if (st.st_dev != dev || FileMountId(dirFd, n.c_str()) != mount) continue;
      // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the fstatat
      // above.
      FileFd sub(openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat again;
      // The device, inode and mount are checked again on the opened descriptor. A folder swapped
      // in between the check and the open is therefore never descended into.
      if (sub.get() < 0 || fstat(sub.get(), &again) != 0 || again.st_dev != dev || again.st_ino != st.st_ino ||
          FileMountId(sub.get(), "") != mount) {
        continue;
      }
      // Recursion goes as deep as the tree. Failures are not reported, and the AT_REMOVEDIR unlink
      // simply fails when anything is left inside.
      FileRemoveContents(sub.get(), dev);
      unlinkat(dirFd, n.c_str(), AT_REMOVEDIR);
    } else {
      // Files, links and other non-folders are unlinked as entries; the target of a link is
      // untouched.
      unlinkat(dirFd, n.c_str(), 0);
    }
  }
}

// Example: "/opt/app//" becomes "/opt/app". Because the loop stops at size 1, "///" becomes "/"
// and never an empty string.
std::string FileTrimSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Reads the file through its parent descriptor, edits it in memory and writes it back through
// InstFile_Replace, passing the stat of the read so the mode and owner are kept. For Search it
// returns whether the token was found and writes nothing. For the other modes it returns true only
// when something changed and was stored.
bool FileEditFile(const std::string &file, InstEditMode mode, const std::string &token,
                  const std::string &replacement) {
  std::string name;
  FileFd dir(FileOpenParent(file, &name));
  std::string text, out;
  struct stat st;
  if (dir.get() < 0 || !InstFile_Read(dir.get(), name, &text, &st)) {
    InstLog_Printf("Cannot open %s: %u", file.c_str(), plat::GetLastError());
    return false;
  }
  bool changed = InstEdit_Text(text, mode, token, replacement, &out);
  if (changed && mode != InstEditMode::Search && !InstFile_Replace(dir.get(), name, out, &st)) {
    InstLog_Printf("Failed to write %s: %u", file.c_str(), plat::GetLastError());
    return false;
  }
  return changed;
}

}  // namespace

// The stat follows links and only checks that the source exists. The read itself opens the last
// name without following links, so a link as the source fails there. The copy is created fresh
// with no stat to keep, as mode 0644 minus the umask.
int Util_CopyFile(const std::string &from, const std::string &to) {
  struct stat st;
  if (stat(from.c_str(), &st) != 0) {
    InstLog_Printf("Cannot copy non-existent file: %s", from.c_str());
    return 0;
  }
  std::string fromName, toName;
  FileFd fromDir(FileOpenParent(from, &fromName));
  FileFd toDir(FileOpenParent(to, &toName));
  std::string data;
  if (fromDir.get() < 0 || toDir.get() < 0 || !InstFile_Read(fromDir.get(), fromName, &data, &st) ||
      !InstFile_Replace(toDir.get(), toName, data, nullptr)) {
    InstLog_Printf("Failed to copy %s to %s: %u", from.c_str(), to.c_str(), plat::GetLastError());
    return 0;
  }
  return 1;
}

// lstat is used so that a link is deleted itself rather than its target. A folder is refused with
// access denied, because unlink cannot remove it.
int Util_DeleteFile(const std::string &path) {
  InstLog_Printf("Deleting %s", path.c_str());
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    InstLog_Printf("Cannot delete non-existent file: %s", path.c_str());
    return 0;
  }
  if (S_ISDIR(st.st_mode) || unlink(path.c_str()) != 0) {
    if (S_ISDIR(st.st_mode)) {
      plat::SetLastError(plat::kErrAccessDenied);
    } else {
      plat::SetLastErrorFromErrno();
    }
    InstLog_Printf("Failed to delete %s:  %u", path.c_str(), plat::GetLastError());
    return 0;
  }
  return 1;
}

// An empty token returns 0 at once, because find of an empty token matches at every position and
// pos would never advance. Matching resumes after each token in the original text, so "aa" with
// token "a" and replacement "aa" becomes "aaaa" and does not loop. When nothing matched, text is
// left untouched.
int Util_ReplaceAll(std::string *text, std::string_view token, std::string_view replacement) {
  if (token.empty()) return 0;
  std::string out;
  size_t pos = 0;
  bool replaced = false;
  while (true) {
    size_t hit = text->find(token, pos);
    if (hit == std::string::npos) break;
    out.append(*text, pos, hit - pos);
    out += replacement;
    pos = hit + token.size();
    replaced = true;
  }
  if (!replaced) return 0;
  out.append(*text, pos);
  *text = std::move(out);
  return 1;
}

// Splits the text after every CR and after every LF, keeping each terminator. "a\r\nb" gives the
// pieces "a\r", "\n" and "b", so a token never matches across a line end. Search returns at the
// first hit and leaves out empty. Remove drops each matching piece with its terminator. An empty
// token matches every piece, so Remove would drop them all; the file callers refuse it first.
bool InstEdit_Text(std::string_view text, InstEditMode mode, std::string_view token, std::string_view replacement,
                   std::string *out) {
  out->clear();
  bool changed = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    // The +1 keeps the single CR or LF with the line before it.
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string line(text.substr(pos, end - pos));
    pos = end;
    bool holds = line.find(token) != std::string::npos;
    switch (mode) {
      case InstEditMode::Search:
        if (holds) return true;
        break;
      case InstEditMode::Remove:
        if (holds) {
          changed = true;
          // This continue moves the enclosing while loop to the next line, skipping the append
          // below.
          continue;
        }
        *out += line;
        break;
      case InstEditMode::Replace:
        if (Util_ReplaceAll(&line, token, replacement)) changed = true;
        *out += line;
        break;
    }
  }
  return changed;
}

// Returns 1 only when at least one token was replaced and the file was rewritten. It returns 0 for
// no match, a missing file, an empty token or a failed read or write.
int Util_ReplaceInFile(const std::string &file, const std::string &token, const std::string &replacement) {
  if (!Util_DoesFileExist(file)) {
    InstLog_Printf("Cannot modify non-existent file: %s", file.c_str());
    return 0;
  }
  if (token.empty()) return 0;
  InstLog_Printf("Replacing \"%s\" with \"%s\" in file \"%s\"", token.c_str(), replacement.c_str(), file.c_str());
  return FileEditFile(file, InstEditMode::Replace, token, replacement) ? 1 : 0;
}

// Returns 1 when some single line contains the text. The file is never rewritten.
int Util_SearchFile(const std::string &file, const std::string &text) {
  if (!Util_DoesFileExist(file)) {
    InstLog_Printf("Search file file doesn't exist: %s", file.c_str());
    return 0;
  }
  if (text.empty()) return 0;
  InstLog_Printf("Searching for \"%s\" in file \"%s\"", text.c_str(), file.c_str());
  return FileEditFile(file, InstEditMode::Search, text, "") ? 1 : 0;
}

// Returns 1 when at least one line was dropped and the file was rewritten.
int Util_RemoveLinesFromFile(const std::string &file, const std::string &text) {
  if (!Util_DoesFileExist(file)) {
    InstLog_Printf("Cannot remove line from non-existent file: %s", file.c_str());
    return 0;
  }
  if (text.empty()) return 0;
  InstLog_Printf("Removing lines with \"%s\" in file \"%s\"", text.c_str(), file.c_str());
  return FileEditFile(file, InstEditMode::Remove, text, "") ? 1 : 0;
}

// Returns an empty string when the path may be removed, and otherwise the reason. Trailing slashes
// are trimmed first, so "/usr/" counts as "/usr". A name such as "/opt/a/../b" is refused
// outright. Only exact matches are refused: "/usr/share" passes.
std::string Inst_CheckRemovable(const std::string &path) {
  if (path.empty()) return "empty name";
  if (path[0] != '/') return "relative name";
  std::string p = FileTrimSlashes(path);
  if (p.find("//") != std::string::npos || p.find("/./") != std::string::npos ||
      p.find("/../") != std::string::npos || p.ends_with("/..") || p.ends_with("/.")) {
    return "name not in plain form";
  }
  static constexpr const char *kSystem[] = {"/",     "/bin",  "/boot", "/dev",  "/etc",  "/home",
                                            "/lib",  "/lib32", "/lib64", "/media", "/mnt", "/opt",
                                            "/proc", "/root", "/run",  "/sbin", "/srv",  "/sys",
                                            "/tmp",  "/usr",  "/var",  "/usr/local", "/var/lib", "/var/tmp"};
  for (const char *s : kSystem) {
    if (p == s) return "system folder";
  }
  std::string system;
  if (Inst_SystemFolder(&system) && p == FileTrimSlashes(system)) return "system folder";
  if (p == FileTrimSlashes(Inst_TempFolder())) return "system folder";
  if (const char *home = getenv("HOME"); home != nullptr && p == FileTrimSlashes(home)) return "home folder";
  // Rewinds the user database and reads every entry without stopping early, then closes it with
  // endpwent. Entries with a missing or relative home are skipped.
  setpwent();
  bool homeFolder = false;
  while (passwd *pw = getpwent()) {
    if (pw->pw_dir != nullptr && pw->pw_dir[0] == '/' && p == FileTrimSlashes(pw->pw_dir)) homeFolder = true;
  }
  endpwent();
  return homeFolder ? "home folder" : "";
}

// Opens the parent folder, then the folder itself with O_NOFOLLOW, so a link as the last name is
// refused. The device of the opened folder bounds the removal. It returns 1 only when the folder
// itself is gone; anything left on another mount makes the final unlink fail.
int Util_RemoveTree(const std::string &folder) {
  if (folder.empty()) return 0;
  std::string why = Inst_CheckRemovable(folder);
  if (!why.empty()) {
    InstLog_Printf("Refusing to remove %s: %s", folder.c_str(), why.c_str());
    return 0;
  }
  std::string name;
  FileFd parent(FileOpenParent(FileTrimSlashes(folder), &name));
  FileFd top(parent.get() < 0 ? -1 : openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (top.get() < 0 || fstat(top.get(), &st) != 0) {
    plat::SetLastErrorFromErrno();
    InstLog_Printf("Failed to find any child files or directories for %s, (%u)", folder.c_str(),
                   plat::GetLastError());
    return 0;
  }
  FileRemoveContents(top.get(), st.st_dev);
  if (unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    plat::SetLastErrorFromErrno();
    InstLog_Printf("Failed to remove directory, error %u", plat::GetLastError());
    return 0;
  }
  return 1;
}

// Walks relative one part at a time from base. Every part must be a folder and is opened with
// O_NOFOLLOW, while base itself is resolved following links. Empty parts, from "a//b" or a leading
// or trailing slash, are skipped. "." and ".." are refused, so the result stays beneath base. An
// empty relative returns base's own descriptor, which the caller must close.
int InstFile_OpenBeneath(const std::string &base, const std::string &relative) {
  int fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return plat::SetLastErrorFromErrno(), -1;
  size_t pos = 0;
  while (pos < relative.size()) {
    size_t slash = relative.find('/', pos);
    std::string part = relative.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? relative.size() : slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      close(fd);
      plat::SetLastError(plat::kErrInvalidName);
      return -1;
    }
    int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) plat::SetLastErrorFromErrno();
    // The previous descriptor is closed before the failure check, so nothing leaks on either path.
    close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}

// O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then refuses. st is
// filled for the caller, and data is cleared only once those checks pass.
bool InstFile_Read(int dir, const std::string &name, std::string *data, struct stat *st) {
  FileFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return plat::SetLastErrorFromErrno(), false;
  if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) {
    plat::SetLastError(plat::kErrAccessDenied);
    return false;
  }
  data->clear();
  char buf[65536];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plat::SetLastErrorFromErrno(), false;
    if (n == 0) return true;
    data->append(buf, static_cast<size_t>(n));
  }
}

// Writes a temporary file in the same folder, syncs it and renames it over name. Readers therefore
// see either the old content or the new. A missing target is created. When keep is given, its mode
// and owner are applied to the new file.
bool InstFile_Replace(int dir, const std::string &name, const std::string &data, const struct stat *keep) {
  // The target itself must be an ordinary file when it is there: a link or
  // a device in its place is refused rather than replaced.
  struct stat cur;
  if (fstatat(dir, name.c_str(), &cur, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(cur.st_mode)) {
    plat::SetLastError(plat::kErrAccessDenied);
    return false;
  }
  std::string tmp;
  int fd = -1;
  // The temporary name is ".<name>.rvtmp<pid>.<rand>". O_EXCL never reuses an existing entry, a
  // name clash tries again up to 100 times, and any other error stops the loop.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = "." + name + ".rvtmp" + std::to_string(getpid()) + "." + std::to_string(rand());
    fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return plat::SetLastErrorFromErrno(), false;
  bool ok = FileWriteAll(fd, data);
  if (ok && keep != nullptr) {
    // The permission bits, including setuid, setgid and sticky, are copied. After a chown the mode
    // is set again, because changing the owner can clear the setuid and setgid bits.
    ok = fchmod(fd, keep->st_mode & 07777) == 0;
    if (ok && (keep->st_uid != geteuid() || keep->st_gid != getegid())) {
      ok = fchown(fd, keep->st_uid, keep->st_gid) == 0 && fchmod(fd, keep->st_mode & 07777) == 0;
    }
  }
  // The data reaches the disk before the rename makes it visible under the real name.
  ok = ok && fsync(fd) == 0;
  if (!ok) plat::SetLastErrorFromErrno();
  close(fd);
  if (ok && renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    plat::SetLastErrorFromErrno();
    ok = false;
  }
  // On any failure the temporary file is removed and the target keeps its old content.
  if (!ok) unlinkat(dir, tmp.c_str(), 0);
  // Syncs the folder so the rename itself persists; a failure here is ignored.
  if (ok) fsync(dir);
  return ok;
}

// O_EXCL with O_NOFOLLOW creates the marker only when nothing is at the path; a link there is not
// followed.
bool Inst_CreateMarker(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  // One left from an earlier run is fine when it is a plain file of ours.
  struct stat st;
  if (errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return true;
  plat::SetLastErrorFromErrno();
  return false;
}

// The prefix test includes the trailing "/", so a run folder of "/run/x" does not match
// "/run/xy/f". Other paths are appended one per line to a 0600 list in the run folder.
bool Inst_MarkDeleteAtRestart(const std::string &path) {
  std::string run;
  if (!Inst_RunFolder(&run)) return false;
  // The run-time folder itself is emptied at boot.
  if (path.rfind(run + "/", 0) == 0) return true;
  std::string list = run + "/delete-at-restart";
  int fd = open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return plat::SetLastErrorFromErrno(), false;
  bool ok = FileWriteAll(fd, path + "\n");
  close(fd);
  return ok;
}

// Each value name under the private UninstallFiles key is a path. Only full paths are deleted,
// through Util_DeleteFile, which removes links themselves and refuses folders. The key is deleted
// afterwards even when some deletions failed, so those paths are not tried again.
void DeleteMarkedFiles() {
  InstLog_Printf("Deleting marked files.");
  std::string key = Util_PrivateKeyPath("UninstallFiles");
  std::vector<plat::RegValue> values;
  plat::RegEnumValues(plat::RegRoot::LocalMachine, key, &values);
  for (const plat::RegValue &v : values) {
    // The path exactly as the installation made and recorded it: expanding
    // a '%' form of the folder's name here would name another file.
    const std::string &path = v.name;
    if (path.empty() || path[0] != '/') {
      InstLog_Printf("Refusing to delete %s: not a full path", path.c_str());
      continue;
    }
    InstLog_Printf("Deleting file: %s", path.c_str());
    if (!Util_DeleteFile(path)) InstLog_Printf("File delete failed, return code: %u", plat::GetLastError());
  }
  DeleteKey(InstRoot::LocalMachine, key);
}

// An empty keyName means "UninstallFolders". A value that is a DWORD with the bytes 1,0,0,0 asks
// for the whole tree. Any other value only removes a folder that is already empty, after the same
// removability check.
void DeletePaths(const std::string &keyName) {
  std::string key = Util_PrivateKeyPath(keyName.empty() ? "UninstallFolders" : keyName);
  std::vector<plat::RegValue> values;
  if (!plat::RegEnumValues(plat::RegRoot::LocalMachine, key, &values)) {
    InstLog_Printf("DeletePaths, could not open key %s", key.c_str());
    return;
  }
  for (const plat::RegValue &v : values) {
    const std::string &path = v.name;  // as recorded, like the files' list
    bool withContents = v.type == plat::kRegDword && v.data == std::string("\1\0\0\0", 4);
    if (withContents) {
      Util_RemoveTree(path);
      continue;
    }
    std::string why = Inst_CheckRemovable(path);
    if (!why.empty()) {
      InstLog_Printf("Refusing to remove %s: %s", path.c_str(), why.c_str());
    } else if (rmdir(path.c_str()) != 0) {
      InstLog_Printf("Failed to remove directory (%u)", plat::SetLastErrorFromErrno());
    }
  }
  DeleteKey(InstRoot::LocalMachine, key);
}
