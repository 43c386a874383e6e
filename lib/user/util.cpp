/*
 * Builds the product's file paths from registry values and the platform's application-data
 * folders, creating folders along the way. Also offers $NAME expansion from the environment, pipe
 * read and write wrappers, and XOR checksums. Each path function returns a heap copy from
 * Util_SafeStrdup for the caller to free, or null when the folder cannot be found or made. Folder
 * and name are joined by UtilJoin, and UtilFolderFilePath appends a file name to the result of
 * either data-folder function.
 */
#include "lib/user/util.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "lib/user/msg.h"
#include "os/error.h"
#include "os/file.h"
#include "os/folders.h"
#include "os/byteOrder.h"
#include "os/pipe.h"
#include "os/registry.h"
#include "lib/public/safeAlloc.h"

namespace {

constexpr char kUtilFile[] = "lib/user/util";
// Longest values the product's key may hold, as read by the installer's
// counterpart.
constexpr size_t kUtilInstallPathMax = 1024;
// The most chunks Util_ExpandString accepts; a 101st chunk is refused.
constexpr size_t kUtilChunksMax = 100;

// Appends name to folder with one '/' between them.
std::string UtilJoin(const std::string &folder, const char *name) {
  if (name == nullptr) return folder;
  std::string out = folder;
  // A '/' is added only when neither side supplies one: "/opt/kiv" + "ssl/x" gives
  // "/opt/kiv/ssl/x", "/opt/kiv/" + "x" gives "/opt/kiv/x", and an empty folder with "x" gives
  // "/x".
  if ((out.empty() || out.back() != '/') && name[0] != '/') out.push_back('/');
  return out + name;
}

// Creates folder when missing; true when it is a folder afterwards.
bool UtilEnsureFolder(const std::string &folder) {
  // If another maker wins the race, the already-exists error is not treated as failure. The final
  // kind check then rejects a file standing at the path.
  if (plat::FsKindOf(folder.c_str()) == plat::FsKind::kMissing &&
      !plat::FsMakeFolder(folder.c_str(), 0755) &&
      plat::GetLastError() != plat::kErrAlreadyExists) {
    return false;
  }
  return plat::FsKindOf(folder.c_str()) == plat::FsKind::kDirectory;
}

bool UtilIsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

char *W32UtilGetInstallPathValue() {
  std::string value;
  // A missing value, and a value of kUtilInstallPathMax characters or more, both give an empty
  // string rather than null.
  if (!plat::RegGetString(plat::RegRoot::LocalMachine, kUtilProductKey, kUtilInstallPathValue, &value) ||
      value.size() >= kUtilInstallPathMax) {
    value.clear();
  }
  return Util_SafeStrdup(value);
}

char *W32Util_GetInstallDir(const char *fileName) {
  char *dir = W32UtilGetInstallPathValue();
  // With no file name, the stored folder is returned as it is, with no separator added.
  if (fileName == nullptr) return dir;
  std::string joined = UtilJoin(dir, fileName);
  free(dir);
  return Util_SafeStrdup(joined);
}

char *W32UtilGetUserAppDataFolder() {
  std::string folder;
  if (!plat::GetAppFolder(plat::AppFolder::UserAppData, true, &folder)) return nullptr;
  folder = UtilJoin(folder, kUtilCompanyFolder);
  // Private to the user, as a user's application data is on Windows; whether
  // it worked shows when the folder is used.
  plat::FsMakeFolder(folder.c_str(), 0700);
  return Util_SafeStrdup(folder);
}

char *W32UtilGetProductDataFolder() {
  std::string base;
  if (!plat::RegGetString(plat::RegRoot::LocalMachine, kUtilProductKey, kUtilAppDataPathValue, &base)) {
    base.clear();
  }
  // A missing or empty AppDataPath falls back to the all-users application-data folder.
  if (base.empty() && !plat::GetAppFolder(plat::AppFolder::CommonAppData, true, &base)) {
    return nullptr;
  }
  std::string company = UtilJoin(base, kUtilCompanyFolder);
  std::string product = UtilJoin(company, kUtilProductFolder);
  // A value too long for a path means the folder is not found.
  if (product.size() >= PATH_MAX) {
    Log_Write(2, kLogMaskAll, __LINE__, kUtilFile, "W32UtilGetProductDataFolder: path too long\n");
    return nullptr;
  }
  // The company folder is ensured before the product folder inside it; if either fails, the result
  // is null.
  if (!UtilEnsureFolder(company) || !UtilEnsureFolder(product)) return nullptr;
  return Util_SafeStrdup(product);
}

namespace {

// A folder function's result, alone or joined with name.
char *UtilFolderFilePath(char *(*folderOf)(), const char *name) {
  char *folder = folderOf();
  // A null folder is passed on as null. With no name, the folder string itself is handed back
  // without a second copy.
  if (folder == nullptr || name == nullptr) return folder;
  std::string joined = UtilJoin(folder, name);
  free(folder);
  return Util_SafeStrdup(joined);
}

}  // namespace

char *W32Util_GetUserAppDataFilePath(const char *name) {
  return UtilFolderFilePath(W32UtilGetUserAppDataFolder, name);
}

char *W32Util_GetProductDataFilePath(const char *name) {
  return UtilFolderFilePath(W32UtilGetProductDataFolder, name);
}

char *Util_ExpandString(const char *text) {
  if (text == nullptr) return nullptr;
  // Text with no '$' and no leading '~' is copied unchanged.
  if (text[0] != '~' && strchr(text, '$') == nullptr) return Util_SafeStrdup(text);

  std::vector<std::string> chunks;
  // Splits the text into chunks: a '$' with the name characters after it, or a run up to the next
  // '$'. "a$TEMP$TEMP" gives "a", "$TEMP", "$TEMP", and "cost $ 5" gives "cost ", "$", " 5".
  for (const char *p = text; *p != '\0';) {
    const char *start = p;
    if (*p == '$') {
      ++p;
      while (UtilIsNameChar(*p)) ++p;
    } else {
      while (*p != '\0' && *p != '$') ++p;
    }
    // The count is checked before appending, so 100 chunks pass and the 101st is refused with a
    // message.
    if (chunks.size() == kUtilChunksMax) {
      Msg_Append("@&!*@*@(msg.util.expandStringTooManyChunks)Filename \"%s\" has too many chunks.\n",
                 text);
      return nullptr;
    }
    chunks.emplace_back(start, p);
  }

  std::string out;
  for (const std::string &chunk : chunks) {
    // A chunk that is not a reference, including a lone "$", is copied as it is.
    if (chunk.size() < 2 || chunk[0] != '$') {
      out += chunk;
      continue;
    }
    std::string name = chunk.substr(1);
    // The environment is checked first. PID and USER are fallbacks matched without case, and an
    // unknown name is kept as written with a warning.
    if (const char *value = getenv(name.c_str())) {
      out += value;
    } else if (strcasecmp(name.c_str(), "PID") == 0) {
      out += std::to_string(getpid());
    } else if (strcasecmp(name.c_str(), "USER") == 0) {
      std::string user;
      out += plat::GetUserName(&user) ? user : "unknown";
    } else {
      Log_Warning("Environment variable '%s' not defined in '%s'.\n", name.c_str(), text);
      out += chunk;
    }
  }
  return Util_SafeStrdup(out);
}

bool IsWindows2000OrAbove() {
  // The host's system always offers what Windows 2000 added.
  return true;
}

bool W32Util_ReadPipe(int handle, void *buffer, uint32_t length, uint32_t *transferred,
                      uint32_t timeoutMs) {
  // A read that does not finish within timeoutMs fails with the wait-timeout error.
  return plat::PipeRead(handle, buffer, length, transferred, timeoutMs);
}

bool W32Util_WritePipe(int handle, const void *buffer, uint32_t length, uint32_t *transferred,
                       uint32_t timeoutMs) {
  return plat::PipeWrite(handle, buffer, length, transferred, timeoutMs);
}

uint32_t Util_Checksum32(const void *buffer, size_t length) {
  const auto *p = static_cast<const uint8_t *>(buffer);
  uint32_t sum = 0;
  // Only whole 4-byte words are counted; up to 3 trailing bytes are skipped here and folded in by
  // Util_Checksum.
  for (size_t i = 0; i + 4 <= length; i += 4) {
    sum ^= Endian_LoadLE32(p + i);
  }
  return sum;
}

uint32_t Util_Checksum(const void *buffer, size_t length) {
  const auto *p = static_cast<const uint8_t *>(buffer);
  // Rounds down to a multiple of 4: a length of 7 gives 4 whole bytes and 3 left over.
  size_t whole = length & ~static_cast<size_t>(3);
  uint32_t sum = Util_Checksum32(buffer, whole);
  const uint8_t *rest = p + whole;
  // Leftover bytes go into the high bytes. One byte goes to bits 24-31, two bytes form a
  // little-endian half at bits 16-31, and three bytes put rest[0] at 24, rest[2] at 16 and rest[1]
  // at 8. For example, 0x10 0x20 0x30 gives 0x10302000.
  switch (length - whole) {
    case 1:
      sum ^= static_cast<uint32_t>(rest[0]) << 24;
      break;
    case 2:
      sum ^= (static_cast<uint32_t>(rest[0]) | static_cast<uint32_t>(rest[1]) << 8) << 16;
      break;
    case 3:
      sum ^= static_cast<uint32_t>(rest[0]) << 24 | static_cast<uint32_t>(rest[2]) << 16 |
             static_cast<uint32_t>(rest[1]) << 8;
      break;
    default:
      break;
  }
  return sum;
}
