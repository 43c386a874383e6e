// The registry store: keys and values kept as text in the registry export
// format ("Windows Registry Editor Version 5.00"), one file per root.
// HKEY_LOCAL_MACHINE lives in a system-wide file, HKEY_CURRENT_USER in the
// user's configuration folder; RVX_REGISTRY_DIR puts both files in a folder
// of its own (tests give each case one).
//
// Every change re-reads the file under an exclusive flock, so concurrent
// writers in other processes are serialised and none loses the other's
// change, and replaces it atomically. A file that does not parse is never
// overwritten.
//
// Key paths are relative to the root and use '\' ("SOFTWARE\Ravlen, Inc.").
// Names of keys and values compare without regard to ASCII case. Failures
// set the thread's last error: kErrFileNotFound for a missing key or value,
// kErrInvalidData for a store file that does not parse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class RegRoot { LocalMachine, CurrentUser };

// Value types, in the registry's own numbering.
enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// A value. Text types hold UTF-8 without a terminator (a multi-string its
// strings each followed by '\0'); DWORD and QWORD little-endian bytes;
// anything else its raw bytes.
struct RegValue {
  std::string name;  // "" is the key's default value ("@")
  uint32_t type = kRegNone;
  std::string data;
};

struct RegKey {
  std::string path;  // as first written, without the root
  std::vector<RegValue> values;
};

// One root's keys, parsed from or formatted to the export text.
class RegTree {
 public:
  explicit RegTree(RegRoot root) : root_(root) {}

  RegRoot root() const { return root_; }
  // nullptr when the key is not there.
  const RegKey *FindKey(std::string_view path) const;
  RegKey *FindKey(std::string_view path);
  // Creates the key (and its parents) when missing.
  RegKey &CreateKey(std::string_view path);
  // Removes the key with its subkeys; false when it was not there.
  bool DeleteKey(std::string_view path);
  // True when the key, or a key below it, exists.
  bool KeyExists(std::string_view path) const;
  // Direct subkeys' names (last path element), in path order.
  std::vector<std::string> SubKeys(std::string_view path) const;
  const std::map<std::string, RegKey> &keys() const { return keys_; }

  static const RegValue *FindValue(const RegKey &key, std::string_view name);
  static void SetValue(RegKey &key, RegValue value);
  static bool DeleteValue(RegKey &key, std::string_view name);

 private:
  RegRoot root_;
  std::map<std::string, RegKey> keys_;  // by lower-case path
};

// The root's name as the export text writes it ("HKEY_LOCAL_MACHINE").
const char *RegRootName(RegRoot root);

// Parses export text (UTF-8, UTF-8 with a byte-order mark, or UTF-16LE with
// one). Keys of another root are refused. On failure errorText says what and
// on which line; tree then holds what came before the faulty line.
bool RegParseText(std::string_view text, RegTree *tree, std::string *errorText);
// The export text of tree, in UTF-8.
std::string RegFormatText(const RegTree &tree);

// Where a root's store file lives.
std::string RegStorePath(RegRoot root);

// Reads the whole store of root (an absent file is an empty store).
bool RegLoad(RegRoot root, RegTree *tree);

// Reading.
bool RegGetValue(RegRoot root, std::string_view key, std::string_view name, RegValue *out);
// REG_SZ or REG_EXPAND_SZ; other types fail with kErrUnsupportedType.
bool RegGetString(RegRoot root, std::string_view key, std::string_view name, std::string *out);
bool RegGetDword(RegRoot root, std::string_view key, std::string_view name, uint32_t *out);
// A DWORD value's data: four little-endian bytes. RegDwordOf reads the
// first four bytes of data, which must hold them.
std::string RegDwordBytes(uint32_t value);
uint32_t RegDwordOf(std::string_view data);
bool RegKeyExists(RegRoot root, std::string_view key);
bool RegEnumSubKeys(RegRoot root, std::string_view key, std::vector<std::string> *out);
bool RegEnumValues(RegRoot root, std::string_view key, std::vector<RegValue> *out);

// Changing (each one atomic replacement of the store file).
bool RegSetValue(RegRoot root, std::string_view key, const RegValue &value);
bool RegSetString(RegRoot root, std::string_view key, std::string_view name,
                  std::string_view value, uint32_t type = kRegSz);
bool RegSetDword(RegRoot root, std::string_view key, std::string_view name, uint32_t value);
bool RegCreateKey(RegRoot root, std::string_view key);
bool RegDeleteValue(RegRoot root, std::string_view key, std::string_view name);
bool RegDeleteKey(RegRoot root, std::string_view key);

// Keys kept outside the store (hives the mount service loaded under
// HKEY_LOCAL_MACHINE\<name>): the overlay answers reads of the paths it
// claims. It returns 1 with the key's values and subkey names, 0 when it
// claims the path but the key is missing, -1 when the path is not its own.
using RegOverlayReader =
    std::function<int(std::string_view path, std::vector<RegValue> *values, std::vector<std::string> *subKeys)>;
void RegSetOverlay(RegOverlayReader reader);  // an empty one removes it
int RegOverlayRead(RegRoot root, std::string_view path, std::vector<RegValue> *values,
                   std::vector<std::string> *subKeys);

}  // namespace plat
