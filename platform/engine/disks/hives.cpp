// Hive files loaded under HKLM\<name>: read through the platform registry's
// overlay, keys restored from saved key files (themselves hive files),
// drive letters kept in MountedDevices, and changes committed on unload
// through a temporary file and a rename.
#include <fcntl.h>
#include <hivex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/engine/disks/disks.h"
#include "platform/engine/hiveType.h"
#include "os/byteOrder.h"
#include "os/registry.h"

namespace engine {

namespace {

// Service name that HiveThrow passes to EngineError; the MountedDevices functions report under
// "Kse2Locator" instead.
constexpr char kService[] = "Kelvoy2Service";

// One loaded hive: the hivex handle, opened for writing, and the path it was opened from, which
// Disks_HiveUnload later replaces with the committed copy.
struct LoadedHive {
  hive_h *h = nullptr;
  std::string file;
};

// Guards gHives and every hivex call on a loaded handle. The overlay callback, load, unload,
// restore and both drive-letter functions take it; HiveOf and HiveMountedDevices expect the caller
// to hold it already.
std::mutex gHiveMutex;
std::map<std::string, LoadedHive> gHives;  // by lower-case name

// Lower-cases byte by byte, casting to unsigned char first so bytes above 0x7F are valid arguments
// to tolower.
std::string HiveLower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on backslashes and drops empty parts, so "fz\\Restored" and "\\fz\\\\Restored\\" both
// give {"fz", "Restored"}, and an empty path gives no parts. The loop runs while pos <= size so
// that the text after the last backslash is taken; pos then moves past the end.
std::vector<std::string> HiveSplit(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Copies a malloc'd string returned by hivex, then frees it. A null pointer becomes an empty
// string.
std::string HiveTake(char *s) {
  std::string out = s != nullptr ? s : "";
  free(s);
  return out;
}

// UTF-16LE text of a hive value as UTF-8 (a multi-string keeps its NULs).
std::string HiveUtf8(const char *data, size_t len, bool multi) {
  std::string out;
  // Reads whole 16-bit units; an odd trailing byte is ignored.
  for (size_t i = 0; i + 1 < len; i += 2) {
    const auto *units = reinterpret_cast<const uint8_t *>(data);
    uint32_t c = Endian_LoadLE16(units + i);
    // A high surrogate followed by a low one forms a single code point. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is encoded as a 3-byte
    // sequence unchanged.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < len) {
      uint32_t d = Endian_LoadLE16(units + i + 2);
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        i += 2;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // A multi-string keeps exactly one trailing NUL, so "a\0b\0\0" becomes "a\0b\0". Other strings
  // lose every trailing NUL, so "abc\0" becomes "abc".
  if (multi) {
    while (out.size() >= 2 && out[out.size() - 1] == '\0' && out[out.size() - 2] == '\0') out.pop_back();
  } else {
    while (!out.empty() && out.back() == '\0') out.pop_back();
  }
  return out;
}

// The node at parts[1..] below the hive's root (parts[0] names the hive);
// 0 when missing.
hive_node_h HiveFind(hive_h *h, const std::vector<std::string> &parts) {
  // Walks one child per part and stops at the first missing one. A path with only the hive name
  // yields the root.
  hive_node_h node = hivex_root(h);
  for (size_t i = 1; i < parts.size() && node != 0; ++i) node = hivex_node_get_child(h, node, parts[i].c_str());
  return node;
}

// Lookups lower-case the name, so "SYS" and "sys" find the same entry. The pointer refers into
// gHives and stays valid only until that entry is erased.
LoadedHive *HiveOf(const std::string &name) {
  auto it = gHives.find(HiveLower(name));
  return it == gHives.end() ? nullptr : &it->second;
}

// Registered as the platform registry's overlay. It returns -1 when the path's first part is not a
// loaded hive, 0 when the hive is loaded but the key is missing (outputs untouched), and 1 with
// values and/or subKeys filled. A null output pointer skips that half.
int HiveOverlay(std::string_view path, std::vector<plat::RegValue> *values, std::vector<std::string> *subKeys) {
  auto parts = HiveSplit(path);
  if (parts.empty()) return -1;
  std::lock_guard lock(gHiveMutex);
  LoadedHive *hive = HiveOf(parts[0]);
  if (hive == nullptr) return -1;
  hive_node_h node = HiveFind(hive->h, parts);
  if (node == 0) return 0;
  if (values != nullptr) {
    values->clear();
    hive_value_h *vals = hivex_node_values(hive->h, node);
    // hivex returns zero-terminated handle arrays; a null array means the read failed, and the
    // loop is then skipped.
    for (size_t i = 0; vals != nullptr && vals[i] != 0; ++i) {
      plat::RegValue v;
      v.name = HiveTake(hivex_value_key(hive->h, vals[i]));
      hive_type t{};
      size_t len = 0;
      char *raw = hivex_value_value(hive->h, vals[i], &t, &len);
      // A value whose data cannot be read is left out entirely, name included.
      if (raw == nullptr) continue;
      v.type = Hive_TypeNumber(t);
      // The three string types are handed over as UTF-8. Every other type passes through as raw
      // bytes.
      if (v.type == hive_t_REG_SZ || v.type == hive_t_REG_EXPAND_SZ || v.type == hive_t_REG_MULTI_SZ) {
        v.data = HiveUtf8(raw, len, v.type == hive_t_REG_MULTI_SZ);
      } else {
        v.data.assign(raw, len);
      }
      free(raw);
      values->push_back(std::move(v));
    }
    free(vals);
  }
  if (subKeys != nullptr) {
    subKeys->clear();
    hive_node_h *children = hivex_node_children(hive->h, node);
    for (size_t i = 0; children != nullptr && children[i] != 0; ++i)
      subKeys->push_back(HiveTake(hivex_node_name(hive->h, children[i])));
    free(children);
  }
  return 1;
}

// Copies src's values and subkeys (from another hive) into dst.
bool HiveCopyTree(hive_h *from, hive_node_h src, hive_h *to, hive_node_h dst) {
  // All of src's values are gathered first and written with one hivex_node_set_values call, which
  // replaces dst's value list as a whole.
  hive_value_h *vals = hivex_node_values(from, src);
  if (vals == nullptr) return false;
  std::vector<hive_set_value> set;
  // hive_set_value only points at the key and data buffers, so they must stay alive until the set
  // call; keep frees them when the function returns.
  std::vector<std::unique_ptr<char, decltype(&free)>> keep;
  bool ok = true;
  for (size_t i = 0; vals[i] != 0; ++i) {
    hive_type t{};
    size_t len = 0;
    char *key = hivex_value_key(from, vals[i]);
    char *raw = hivex_value_value(from, vals[i], &t, &len);
    // One unreadable value stops the copy before anything is written to dst.
    if (key == nullptr || raw == nullptr) {
      free(key);
      free(raw);
      ok = false;
      break;
    }
    keep.emplace_back(key, &free);
    keep.emplace_back(raw, &free);
    set.push_back(hive_set_value{key, hive_t_REG_NONE, len, raw});
    // The type travels through Hive_TypeNumber and Hive_SetTypeNumber rather than being assigned
    // directly into the hive_type field.
    Hive_SetTypeNumber(&set.back().t, Hive_TypeNumber(t));
  }
  free(vals);
  if (!ok || hivex_node_set_values(to, dst, set.size(), set.data(), 0) != 0) return false;
  hive_node_h *children = hivex_node_children(from, src);
  if (children == nullptr) return false;
  // Recurses once per child, as deep as the source tree goes. The first failure ends the loop;
  // children already added stay in dst.
  for (size_t i = 0; ok && children[i] != 0; ++i) {
    std::string name = HiveTake(hivex_node_name(from, children[i]));
    hive_node_h child = hivex_node_add_child(to, dst, name.c_str());
    ok = child != 0 && HiveCopyTree(from, children[i], to, child);
  }
  free(children);
  return ok;
}

[[noreturn]] void HiveThrow(long number, const std::string &what) { throw EngineError(number, kService, what); }

// The 12-byte MountedDevices value of a basic-disk partition.
std::string HiveDeviceValue(uint32_t signature, uint64_t startSector) {
  std::string v(12, '\0');
  uint64_t offset = startSector * 512;
  auto *bytes = reinterpret_cast<uint8_t *>(v.data());
  Endian_StoreLE32(bytes, signature);
  Endian_StoreLE64(bytes + 4, offset);
  return v;
}

// Resolves <hiveKey>\MountedDevices in a loaded hive, so hiveKey may be a bare hive name or a key
// inside one. Major version 4 is refused before any lookup.
hive_node_h HiveMountedDevices(const std::string &hiveKey, hive_h **h, long major) {
  if (major == 4)
    throw EngineError(kEngineErrInvalidArgument, "Kse2Locator",
                      "Drive letters of Windows NT 4.0 are kept in the DISK key, which is not supported");
  auto parts = HiveSplit(hiveKey);
  LoadedHive *hive = parts.empty() ? nullptr : HiveOf(parts[0]);
  if (hive == nullptr) throw EngineError(kEngineErrNotFound, "Kse2Locator", "No hive is loaded as " + hiveKey);
  parts.push_back("MountedDevices");
  hive_node_h node = HiveFind(hive->h, parts);
  if (node == 0) throw EngineError(kEngineErrNotFound, "Kse2Locator", "The hive " + hiveKey + " has no MountedDevices key");
  *h = hive->h;
  return node;
}

}  // namespace

bool Disks_HiveIsLoaded(const std::string &name) {
  std::lock_guard lock(gHiveMutex);
  return HiveOf(name) != nullptr;
}

void Disks_HiveLoad(const std::string &name, const std::string &file) {
  // The name becomes the first part of every overlay path, so it must be a single non-empty part.
  if (name.empty() || name.find('\\') != std::string::npos) HiveThrow(kEngineErrInvalidArgument, "LoadHive: invalid key name " + name);
  std::lock_guard lock(gHiveMutex);
  // Duplicates are caught case-insensitively, because HiveOf lower-cases the name.
  if (HiveOf(name) != nullptr) HiveThrow(kEngineErrAlreadyExists, "LoadHive: a hive is already loaded as " + name);
  // Opened for writing so that Disks_HiveUnload can commit changes later.
  hive_h *h = hivex_open(file.c_str(), HIVEX_OPEN_WRITE);
  if (h == nullptr) HiveThrow(errno == ENOENT ? kEngineErrNotFound : kEngineErrFailed, "LoadHive: " + file + ": " + strerror(errno));
  gHives[HiveLower(name)] = LoadedHive{h, file};
  // The same overlay function is installed on every load.
  plat::RegSetOverlay(HiveOverlay);
}

void Disks_HiveUnload(const std::string &name) {
  std::lock_guard lock(gHiveMutex);
  LoadedHive *hive = HiveOf(name);
  if (hive == nullptr) HiveThrow(kEngineErrNotFound, "UnloadHive: no hive is loaded as " + name);
  // The committed copy takes the file's place only once it is complete on disk.
  std::string dir = hive->file.substr(0, hive->file.find_last_of('/') + 1);
  // The temporary file is created in the hive file's own directory so that the rename stays within
  // a single file system.
  std::string tmp = (dir.empty() ? "./" : dir) + ".hive-XXXXXX";
  int fd = mkstemp(tmp.data());
  // When no temporary file can be made, the hive is closed and forgotten without committing, and
  // its changes are lost.
  if (fd < 0) {
    const int err = errno;
    hivex_close(hive->h);
    gHives.erase(HiveLower(name));
    HiveThrow(kEngineErrFailed, "UnloadHive: cannot create a temporary file: " + std::string(strerror(err)));
  }
  // Only the name is needed from here, since hivex_commit writes to a path.
  close(fd);
  bool ok = hivex_commit(hive->h, tmp.c_str(), 0) == 0;
  // errno is saved right after each step, because close and later calls may overwrite it.
  int err = errno;
  if (ok) {
    // Reopening and fsyncing puts the committed data on disk before the rename makes it the hive
    // file.
    fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && fsync(fd) == 0;
    err = errno;
    if (fd >= 0) close(fd);
  }
  if (ok) {
    ok = rename(tmp.c_str(), hive->file.c_str()) == 0;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    // The file keeps its old contents; the name is free for the next load,
    // which reads those.
    std::string file = hive->file;
    // The path is copied first, because erasing the entry destroys the string the error message
    // still needs.
    hivex_close(hive->h);
    gHives.erase(HiveLower(name));
    HiveThrow(kEngineErrFailed, "UnloadHive: the hive " + file + " cannot be written: " + strerror(err));
  }
  // Fsyncing the directory makes the rename itself durable; a failure here is ignored, because the
  // file is already replaced.
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  hivex_close(hive->h);
  gHives.erase(HiveLower(name));
}

void Disks_HiveRestoreKey(const std::string &keyPath, const std::string &file) {
  auto parts = HiveSplit(keyPath);
  std::lock_guard lock(gHiveMutex);
  LoadedHive *hive = parts.empty() ? nullptr : HiveOf(parts[0]);
  if (hive == nullptr) HiveThrow(kEngineErrNotFound, "RestoreKey: " + keyPath + " is not in a loaded hive");
  // The key file is only read, so it is opened without write access. closeFrom then closes it on
  // every exit, thrown errors included.
  hive_h *from = hivex_open(file.c_str(), 0);
  if (from == nullptr) HiveThrow(errno == ENOENT ? kEngineErrNotFound : kEngineErrInvalidArgument, "RestoreKey: " + file + ": " + strerror(errno));
  std::unique_ptr<hive_h, decltype(&hivex_close)> closeFrom(from, &hivex_close);
  hive_node_h node = hivex_root(hive->h);
  // Creates any missing intermediate keys (parts[1] through the second-to-last part) below the
  // hive root.
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    hive_node_h child = hivex_node_get_child(hive->h, node, parts[i].c_str());
    if (child == 0) child = hivex_node_add_child(hive->h, node, parts[i].c_str());
    if (child == 0) HiveThrow(kEngineErrFailed, "RestoreKey: cannot create " + keyPath + ": " + strerror(errno));
    node = child;
  }
  hive_node_h target = node;
  // A named last key is deleted together with its subtree and then recreated empty. The recreated
  // key takes the spelling stored in the hive, so an existing "RESTORED" stays "RESTORED".
  if (parts.size() > 1) {
    std::string name = parts.back();
    hive_node_h old = hivex_node_get_child(hive->h, node, name.c_str());
    if (old != 0) {
      name = HiveTake(hivex_node_name(hive->h, old));
      if (hivex_node_delete_child(hive->h, old) != 0) HiveThrow(kEngineErrFailed, "RestoreKey: cannot replace " + keyPath);
    }
    target = hivex_node_add_child(hive->h, node, name.c_str());
  } else {
    hive_node_h *children = hivex_node_children(hive->h, target);
    for (size_t i = 0; children != nullptr && children[i] != 0; ++i) hivex_node_delete_child(hive->h, children[i]);
    free(children);
  }
  // target is 0 when hivex_node_add_child failed.
  if (target == 0 || !HiveCopyTree(from, hivex_root(from), hive->h, target))
    HiveThrow(kEngineErrFailed, "RestoreKey: cannot restore " + keyPath + " from " + file);
}

// Moves drive letters from a partition's old start to its new start. Every 12-byte REG_BINARY
// value equal to the old signature and offset is rewritten; value names are not changed.
void Disks_PreserveDriveLetter(long majorVersion, const std::string &hiveKey, uint32_t signature, uint64_t oldStart,
                               uint64_t /*oldLen*/, uint64_t newStart, uint64_t /*newLen*/) {
  std::lock_guard lock(gHiveMutex);
  hive_h *h = nullptr;
  hive_node_h node = HiveMountedDevices(hiveKey, &h, majorVersion);
  std::string oldValue = HiveDeviceValue(signature, oldStart);
  std::string newValue = HiveDeviceValue(signature, newStart);
  hive_value_h *vals = hivex_node_values(h, node);
  if (vals == nullptr) throw EngineError(kEngineErrFailed, "Kse2Locator", "MountedDevices cannot be read");
  // Names are collected first, and writes happen only after the value array has been read and
  // freed.
  std::vector<std::string> keys;
  for (size_t i = 0; vals[i] != 0; ++i) {
    hive_type t{};
    size_t len = 0;
    char *raw = hivex_value_value(h, vals[i], &t, &len);
    if (raw != nullptr && Hive_TypeNumber(t) == hive_t_REG_BINARY && len == 12 &&
        std::memcmp(raw, oldValue.data(), 12) == 0)
      keys.push_back(HiveTake(hivex_value_key(h, vals[i])));
    free(raw);
  }
  free(vals);
  for (const auto &key : keys) {
    // hivex_node_set_value replaces the value of that name, keeping all other values.
    hive_set_value v{const_cast<char *>(key.c_str()), hive_t_REG_BINARY, 12, newValue.data()};
    if (hivex_node_set_value(h, node, &v, 0) != 0)
      throw EngineError(kEngineErrFailed, "Kse2Locator", "MountedDevices\\" + key + " cannot be written");
  }
}

void Disks_PreserveSystemDriveLetter(long majorVersion, const std::string &hiveKey, const std::string &driveLetter,
                                     uint32_t signature, uint64_t start, uint64_t /*len*/) {
  // Accepts "d" or "d:" in either case; both become the value name "\\DosDevices\\D:".
  if (driveLetter.empty() || !isalpha(static_cast<unsigned char>(driveLetter[0])) ||
      (driveLetter.size() > 1 && driveLetter.substr(1) != ":"))
    throw EngineError(kEngineErrInvalidArgument, "Kse2Locator", "Invalid drive letter " + driveLetter);
  std::lock_guard lock(gHiveMutex);
  hive_h *h = nullptr;
  hive_node_h node = HiveMountedDevices(hiveKey, &h, majorVersion);
  std::string value = HiveDeviceValue(signature, start);
  std::string name = std::string("\\DosDevices\\") + static_cast<char>(toupper(static_cast<unsigned char>(driveLetter[0]))) + ":";
  // The partition keeps one letter: other letters naming it are dropped.
  std::vector<hive_set_value> keep;
  std::vector<std::string> keys, datas;
  std::vector<uint32_t> types;
  hive_value_h *vals = hivex_node_values(h, node);
  if (vals == nullptr) throw EngineError(kEngineErrFailed, "Kse2Locator", "MountedDevices cannot be read");
  for (size_t i = 0; vals[i] != 0; ++i) {
    hive_type t{};
    size_t len = 0;
    std::string key = HiveTake(hivex_value_key(h, vals[i]));
    char *raw = hivex_value_value(h, vals[i], &t, &len);
    std::string data = raw != nullptr ? std::string(raw, len) : std::string();
    free(raw);
    // The letter's existing entry is dropped under any spelling of its name.
    if (strcasecmp(key.c_str(), name.c_str()) == 0) continue;
    if (key.rfind("\\DosDevices\\", 0) == 0 && data == value) continue;
    keys.push_back(key);
    datas.push_back(data);
    types.push_back(Hive_TypeNumber(t));
  }
  free(vals);
  keys.push_back(name);
  datas.push_back(value);
  types.push_back(hive_t_REG_BINARY);
  // keep is built only after keys and datas stop growing, because growth can move the strings and
  // invalidate the data() pointers stored in it.
  for (size_t i = 0; i < keys.size(); ++i) {
    keep.push_back(hive_set_value{keys[i].data(), hive_t_REG_NONE, datas[i].size(), datas[i].data()});
    Hive_SetTypeNumber(&keep.back().t, types[i]);
  }
  // The whole value list of MountedDevices is replaced in a single call.
  if (hivex_node_set_values(h, node, keep.size(), keep.data(), 0) != 0)
    throw EngineError(kEngineErrFailed, "Kse2Locator", "MountedDevices cannot be written");
}

}  // namespace engine
