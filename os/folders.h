// Where the system keeps application data and temporary files, mapped onto
// Linux folders. The all-users folder is RVX_COMMON_APPDATA, else /var/lib;
// the user's is RVX_USER_APPDATA, else $XDG_DATA_HOME, else
// ~/.local/share.
#pragma once

#include <string>

namespace plat {

enum class AppFolder { UserAppData, CommonAppData };

// The folder of kind, created (with its parents) when create is set.
// False with the thread's last error when it can't be found or made.
bool GetAppFolder(AppFolder kind, bool create, std::string *out);

// The name of the user the process runs as. False when it has none.
bool GetUserName(std::string *out);

// Creates path and any missing parents with mode (existing folders are
// left as they are). False with the last error when a level is not a folder
// or can't be made.
bool CreateFolderChain(const std::string &path, unsigned mode);

// A private folder belongs to the process's user, is a real folder (not a
// link) and nobody else may write to it. The reason for a refusal is in
// *why when given.
bool IsFolderPrivate(const std::string &path, std::string *why = nullptr);
// Creates path as a private folder (mode 0700). False with the last error;
// an existing entry is left alone (kErrAlreadyExists).
bool MakePrivateFolder(const std::string &path);

}  // namespace plat
