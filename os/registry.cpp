/*
 * Keeps each registry root as a regedit-format text file, read into a RegTree whose keys are
 * mapped by lowercase-folded path and whose values keep their file order. A read loads the whole
 * file (at most 64 MiB) and parses it, unless RegOverlayRead answers first. A write goes through
 * RegModify, which holds an exclusive flock on a ".lock" file beside the store, reloads the store,
 * applies a change callback and rewrites the file with WriteFileAtomically from RegFormatText's
 * output. Names compare case-insensitively for ASCII letters only.
 */
#include "os/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/atomicfile.h"
#include "os/byteOrder.h"
#include "os/error.h"
#include "os/utf16.h"

namespace plat {

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
// A store is a handful of keys; anything this large is not one of ours.
constexpr size_t kMaxStoreBytes = 64u << 20;

// Only ASCII letters fold; the bytes of multibyte UTF-8 characters pass unchanged, so "É" and "é"
// are different names.
char RegLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The folded form is the key of keys_, which makes lookups case-insensitive, while RegKey::path
// keeps the spelling first used.
std::string RegFold(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = RegLower(c);
  return out;
}

bool RegEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (RegLower(a[i]) != RegLower(b[i])) return false;
  }
  return true;
}

// Names of keys and values are written one per line of the store file: a
// line end inside one would leave a file that no longer reads, and with it
// every value stored there. A NUL would make a name that callers handing
// C strings can never reach again, and that ends another name early in
// their eyes.
bool RegStorableName(std::string_view name) {
  // The set is built with an explicit length of 3, so it includes the NUL; a plain literal would
  // stop at it.
  return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Key paths: no leading or trailing '\', no empty elements.
bool RegValidPath(std::string_view path) {
  if (!RegStorableName(path)) return false;
  // An empty path names the root key itself.
  if (path.empty()) return true;
  if (path.front() == '\\' || path.back() == '\\') return false;
  // Two backslashes in a row would make an empty element.
  return path.find("\\\\") == std::string_view::npos;
}

// Registry text travels as UTF-16LE; what does not decode becomes U+FFFD.
std::string RegUtf16ToUtf8(std::string_view bytes) {
  std::string out;
  Utf16_LeToUtf8(bytes, Utf16BadInput::kReplace, &out);
  return out;
}

std::string RegUtf8ToUtf16(std::string_view s) {
  std::string out;
  Utf16_Utf8ToLe(s, Utf16BadInput::kReplace, &out);
  return out;
}

// Returns -1 for any other character; every caller treats that as a malformed line.
int RegHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Trims spaces and tabs only; SplitLines has already dropped a trailing '\r'.
std::string_view RegTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a quoted text at the start of s ('\' escapes '\' and '"'); s is left
// after the closing quote.
bool RegReadQuoted(std::string_view *s, std::string *out) {
  if (s->empty() || s->front() != '"') return false;
  out->clear();
  size_t i = 1;
  while (i < s->size()) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    // A backslash before any other character is kept literally, so "C:\Dir" reads as C:\Dir.
    // Without a closing quote the function fails and leaves *s untouched.
    if (c == '\\' && i + 1 < s->size() && ((*s)[i + 1] == '\\' || (*s)[i + 1] == '"')) {
      out->push_back((*s)[i + 1]);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// Escapes every backslash and quote, so a\b is written as "a\\b" and RegReadQuoted reads it back
// as a\b.
void RegWriteQuoted(std::string *out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// Text types read from hex lists are UTF-16LE with terminators.
std::string RegTextFromUtf16(uint32_t type, std::string_view bytes) {
  std::string text = RegUtf16ToUtf8(bytes);
  if (type == kRegMultiSz) {
    // Strings each end in NUL; the list ends with one more.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, std::string_view("\0\0", 2)) == 0) {
      text.pop_back();
    }
    return text;
  }
  // One terminator belongs to the format; NULs before it are data.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool RegIsText(uint32_t type) { return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz; }

// Parses one store text into tree. lines_ holds views into the caller's text, so that text must
// outlive Run. key_ and haveKey_ carry the current key section from one line to the next.
class RegParser {
 public:
  RegParser(std::string_view text, RegTree *tree, std::string *error)
      : tree_(tree), error_(error) {
    SplitLines(text);
  }

  bool Run() {
    size_t first = 0;
    while (first < lines_.size() && RegTrim(lines_[first]).empty()) ++first;
    // A file that is empty or only blank is an empty store, and the tree is left unchanged.
    if (first == lines_.size()) return true;  // an empty store
    std::string_view header = RegTrim(lines_[first]);
    // Blank lines may come before the header, which is compared after trimming and with exact
    // case.
    if (header != kHeader5 && header != kHeader4) return Fail(first, "not a registry export");
    for (size_t i = first + 1; i < lines_.size(); ++i) {
      // Line may advance i past the continuation lines of a hex value.
      if (!Line(&i)) return false;
    }
    return true;
  }

 private:
  void SplitLines(std::string_view text) {
    lastLineEnded_ = !text.empty() && text.back() == '\n';
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      // Text that ends in '\n' produces no extra empty line, because the loop stops once text is
      // empty.
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }

  // The file's last line lacks its line end: the writer stopped there. The
  // store's own files always end with one.
  bool CutShort(size_t line) const { return line + 1 == lines_.size() && !lastLineEnded_; }

  bool Fail(size_t line, const char *what) {
    // Line numbers in the message count from 1.
    if (error_ != nullptr) *error_ = "line " + std::to_string(line + 1) + ": " + what;
    return false;
  }

  bool Line(size_t *i) {
    std::string_view s = RegTrim(lines_[*i]);
    // Lines starting with ';' are comments.
    if (s.empty() || s.front() == ';') return true;
    if (s.front() == '[') return KeyLine(*i, s);
    if (s.front() == '"' || s.front() == '@') return ValueLine(i, s);
    return Fail(*i, "unexpected text");
  }

  bool KeyLine(size_t i, std::string_view s) {
    if (s.back() != ']' || s.size() < 2) return Fail(i, "unterminated key name");
    s = s.substr(1, s.size() - 2);
    // A key line such as "[-HKEY_CURRENT_USER\Foo]" deletes Foo and everything below it.
    bool remove = !s.empty() && s.front() == '-';
    if (remove) s.remove_prefix(1);
    std::string_view root = RegRootName(tree_->root());
    // The root prefix is matched case-insensitively and must be followed by '\' or by nothing.
    // "[HKEY_CURRENT_USERX]" is refused, and "[HKEY_CURRENT_USER\Software\X]" leaves "Software\X".
    if (s.size() < root.size() || !RegEqualNoCase(s.substr(0, root.size()), root) ||
        (s.size() > root.size() && s[root.size()] != '\\')) {
      return Fail(i, "key of another root");
    }
    // A bare root leaves an empty path, which CreateKey stores as the root key.
    s.remove_prefix(s.size() > root.size() ? root.size() + 1 : root.size());
    if (!RegValidPath(s)) return Fail(i, "bad key name");
    if (remove) {
      // An empty path removes every key, because DeleteKey matches all keys for it.
      tree_->DeleteKey(s);
      // Values that follow are still parsed and checked, but they are dropped.
      key_ = nullptr;
    } else {
      key_ = &tree_->CreateKey(s);
    }
    // Set after removal lines too, so their values do not count as "outside a key".
    haveKey_ = true;
    return true;
  }

  bool ValueLine(size_t *i, std::string_view s) {
    if (!haveKey_) return Fail(*i, "value outside a key");
    RegValue v;
    if (s.front() == '@') {
      // '@' is the unnamed default value; its name stays empty.
      s.remove_prefix(1);
    } else if (!RegReadQuoted(&s, &v.name)) {
      return Fail(*i, "unterminated value name");
    } else if (!RegStorableName(v.name)) {
      return Fail(*i, "bad value name");
    }
    s = RegTrim(s);
    if (s.empty() || s.front() != '=') return Fail(*i, "'=' missing");
    s = RegTrim(s.substr(1));
    // "name"=- deletes the value.
    if (s == "-") {
      if (key_ != nullptr) RegTree::DeleteValue(*key_, v.name);
      return true;
    }
    if (!s.empty() && s.front() == '"') {
      v.type = kRegSz;
      if (!RegReadQuoted(&s, &v.data)) return Fail(*i, "unterminated string");
      if (!RegTrim(s).empty()) return Fail(*i, "text after the string");
    } else if (s.size() >= 6 && RegEqualNoCase(s.substr(0, 6), "dword:")) {
      s.remove_prefix(6);
      // Accepts one to eight hex digits. For example, "dword:1f" gives 0x1f, stored as the bytes
      // 1f 00 00 00.
      if (s.empty() || s.size() > 8) return Fail(*i, "bad dword");
      uint32_t n = 0;
      for (char c : s) {
        int d = RegHexDigit(c);
        if (d < 0) return Fail(*i, "bad dword");
        n = n << 4 | static_cast<uint32_t>(d);
      }
      v.type = kRegDword;
      v.data = RegDwordBytes(n);
      // A file cut off after "dword:000" would still parse, so a last line with no line end is
      // refused.
      if (CutShort(*i)) return Fail(*i, "value cut short");
    } else if (s.size() >= 3 && RegEqualNoCase(s.substr(0, 3), "hex")) {
      if (!HexValue(i, s.substr(3), &v)) return false;
    } else {
      return Fail(*i, "unknown value form");
    }
    if (key_ != nullptr) RegTree::SetValue(*key_, std::move(v));
    return true;
  }

  // After "hex": "(N):" or ":", then bytes "aa,bb,..." with '\' continuing
  // the list on the next line.
  bool HexValue(size_t *i, std::string_view s, RegValue *v) {
    // Plain "hex:" means binary data; "hex(N):" carries the type N.
    v->type = kRegBinary;
    if (!s.empty() && s.front() == '(') {
      size_t close = s.find(')');
      // close == 1 is an empty "hex()"; close > 9 would be more than eight digits, which does not
      // fit 32 bits.
      if (close == std::string_view::npos || close == 1 || close > 9) return Fail(*i, "bad type");
      uint32_t t = 0;
      for (char c : s.substr(1, close - 1)) {
        int d = RegHexDigit(c);
        if (d < 0) return Fail(*i, "bad type");
        t = t << 4 | static_cast<uint32_t>(d);
      }
      v->type = t;
      s.remove_prefix(close + 1);
    }
    if (s.empty() || s.front() != ':') return Fail(*i, "':' missing");
    s.remove_prefix(1);
    std::string bytes;
    bool expectByte = true;  // a byte may start here
    for (;;) {
      s = RegTrim(s);
      if (s.empty()) break;
      // A lone backslash continues the list on the next line, which the top of the loop trims.
      if (s == "\\") {
        if (*i + 1 >= lines_.size()) return Fail(*i, "continuation at the end");
        ++*i;
        s = lines_[*i];
        continue;
      }
      if (s.front() == ',') {
        // Refuses a leading comma and ",,".
        if (expectByte) return Fail(*i, "empty byte");
        expectByte = true;
        s.remove_prefix(1);
        continue;
      }
      if (!expectByte) return Fail(*i, "',' missing");
      // Every byte is two digits: a lone digit is a list cut short (or
      // damaged), and reading it as a byte would change the value.
      int hi = RegHexDigit(s.front());
      int lo = s.size() >= 2 ? RegHexDigit(s[1]) : -1;
      if (hi < 0 || lo < 0) return Fail(*i, "bad byte");
      s.remove_prefix(2);
      // For example, "de,ad" gives the bytes 0xde and 0xad.
      bytes.push_back(static_cast<char>(hi << 4 | lo));
      expectByte = false;
    }
    // A list ends on a byte and on a whole line; a comma last or a last
    // line without its line end is a file cut inside the value.
    if (expectByte && !bytes.empty()) return Fail(*i, "value cut short");
    if (CutShort(*i)) return Fail(*i, "value cut short");
    // Text types are decoded from UTF-16LE, so hex(N) lines round-trip strings that a quoted line
    // cannot hold.
    v->data = RegIsText(v->type) ? RegTextFromUtf16(v->type, bytes) : std::move(bytes);
    return true;
  }

  RegTree *tree_;
  std::string *error_;
  // Views into the text passed to the constructor.
  std::vector<std::string_view> lines_;
  RegKey *key_ = nullptr;  // nullptr after a removal line: its values are dropped
  bool haveKey_ = false;
  bool lastLineEnded_ = false;
};

// Writes bytes as comma-separated hex after prefix. After a comma, once the line passes 76
// characters, it breaks with "\" and a two-space indent. lineStart is placed before that indent so
// the indent counts toward the next line's width. An empty byte string writes only the prefix.
void RegWriteHex(std::string *out, std::string_view prefix, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t lineStart = out->size();
  *out += prefix;
  for (size_t k = 0; k < bytes.size(); ++k) {
    uint8_t b = static_cast<uint8_t>(bytes[k]);
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 15]);
    if (k + 1 < bytes.size()) {
      out->push_back(',');
      if (out->size() - lineStart > 76) {
        *out += "\\\n  ";
        lineStart = out->size() - 2;
      }
    }
  }
}

// Chooses the quoted, dword or hex form so that RegParser reads back the same type and data.
void RegWriteValue(std::string *out, const RegValue &v) {
  if (v.name.empty()) {
    out->push_back('@');
  } else {
    RegWriteQuoted(out, v.name);
  }
  out->push_back('=');
  char prefix[24];
  // A REG_SZ containing CR, LF or NUL cannot sit on one quoted line, so it falls through to the
  // hex(N) text form.
  if (v.type == kRegSz && v.data.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
    RegWriteQuoted(out, v.data);
  } else if (v.type == kRegDword && v.data.size() == 4) {
    snprintf(prefix, sizeof prefix, "dword:%08x", RegDwordOf(v.data));
    *out += prefix;
  } else if (RegIsText(v.type)) {
    std::string text = v.data;
    // Each string of a list ends in NUL, and the list with one more.
    if (v.type == kRegMultiSz && (text.empty() || text.back() != '\0')) text.push_back('\0');
    std::string wide = RegUtf8ToUtf16(text);
    // Two zero bytes are the UTF-16 terminator that RegTextFromUtf16 strips on read; "ab" becomes
    // 61,00,62,00,00,00.
    wide.append(2, '\0');
    snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
    RegWriteHex(out, prefix, wide);
  } else if (v.type == kRegBinary) {
    RegWriteHex(out, "hex:", v.data);
  } else {
    snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
    RegWriteHex(out, prefix, v.data);
  }
  out->push_back('\n');
}

// Every change runs under the store's lock file, re-reading the file so a
// change made meanwhile by another process is kept.
template <typename Change>
bool RegModify(RegRoot root, Change change) {
  std::string path = RegStorePath(root);
  // The current-user store and its lock stay private to their owner.
  mode_t fileMode = root == RegRoot::CurrentUser ? 0600 : 0644;
  size_t slash = path.rfind('/');
  std::string folder = path.substr(0, slash == std::string::npos ? 0 : slash);
  // Create the folder chain (each level may already be there).
  for (size_t pos = 1; !folder.empty(); ++pos) {
    pos = folder.find('/', pos);
    std::string part = folder.substr(0, pos);
    if (mkdir(part.c_str(), root == RegRoot::CurrentUser ? 0700 : 0755) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno();
      return false;
    }
    if (pos == std::string::npos) break;
  }
  std::string lockPath = path + ".lock";
  // The lock is taken on a separate file rather than on the store that WriteFileAtomically writes.
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, fileMode);
  if (lockFd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  int rc;
  do {
    // Blocks until any other writer releases the lock.
    rc = flock(lockFd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  bool ok = false;
  if (rc != 0) {
    SetLastErrorFromErrno();
  } else {
    // Nobody writes without this lock: a temporary file beside the store
    // now belongs to a writer that died.
    RemoveStaleAtomicTemporaries(path.c_str());
    RegTree tree(root);
    // If the store fails to load, no write happens, so a file that does not parse is never
    // overwritten. A change that returns false also leaves the file as it was and keeps the error
    // it set.
    if (RegLoad(root, &tree) && change(tree)) {
      ok = WriteFileAtomically(path.c_str(), RegFormatText(tree), fileMode);
    }
  }
  close(lockFd);  // releases the lock
  return ok;
}

std::string RegEnv(const char *name) {
  const char *v = getenv(name);
  // An unset variable counts as empty.
  return v != nullptr ? v : "";
}

}  // namespace

const char *RegRootName(RegRoot root) {
  // Any root other than LocalMachine is spelled as the current user.
  return root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

const RegKey *RegTree::FindKey(std::string_view path) const {
  auto it = keys_.find(RegFold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

RegKey *RegTree::FindKey(std::string_view path) {
  auto it = keys_.find(RegFold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

// Returns the key for path, adding it and any missing parents. For example, "A\B\C" ensures "a",
// "a\b" and "a\b\c". Keys that already exist keep their first spelling.
RegKey &RegTree::CreateKey(std::string_view path) {
  // Parents exist whenever a child does, as the registry has it.
  for (size_t pos = path.find('\\'); pos != std::string_view::npos; pos = path.find('\\', pos + 1)) {
    std::string_view parent = path.substr(0, pos);
    auto [it, added] = keys_.try_emplace(RegFold(parent));
    if (added) it->second.path = std::string(parent);
  }
  auto [it, added] = keys_.try_emplace(RegFold(path));
  if (added) it->second.path = std::string(path);
  return it->second;
}

// Removes the key and every key below it, and reports whether any was found. The '\' boundary
// check keeps "A\BC" when "A\B" is deleted, and an empty path removes everything.
bool RegTree::DeleteKey(std::string_view path) {
  std::string folded = RegFold(path);
  bool found = false;
  for (auto it = keys_.begin(); it != keys_.end();) {
    const std::string &k = it->first;
    bool below = folded.empty() ||
                 k == folded || (k.size() > folded.size() && k.compare(0, folded.size(), folded) == 0 &&
                                 k[folded.size()] == '\\');
    if (below) {
      it = keys_.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found;
}

// The root always exists. Any other path exists when it is stored, or when the first key sorting
// at or after it lies below it.
bool RegTree::KeyExists(std::string_view path) const {
  std::string folded = RegFold(path);
  if (folded.empty()) return true;
  auto it = keys_.lower_bound(folded);
  return it != keys_.end() && (it->first == folded || (it->first.compare(0, folded.size(), folded) == 0 &&
                                                       it->first.size() > folded.size() &&
                                                       it->first[folded.size()] == '\\'));
}

// Lists direct children only, in their stored spelling. With keys "a\b", "a\b\c" and "a\d", path
// "a" gives "b" and "d". An empty path lists the top-level keys, and the root entry is skipped
// because its rest is empty.
std::vector<std::string> RegTree::SubKeys(std::string_view path) const {
  std::string prefix = RegFold(path);
  if (!prefix.empty()) prefix.push_back('\\');
  std::vector<std::string> out;
  for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    std::string_view rest = std::string_view(it->second.path).substr(prefix.size());
    if (!rest.empty() && rest.find('\\') == std::string_view::npos) out.emplace_back(rest);
  }
  return out;
}

const RegValue *RegTree::FindValue(const RegKey &key, std::string_view name) {
  for (const RegValue &v : key.values) {
    if (RegEqualNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

void RegTree::SetValue(RegKey &key, RegValue value) {
  for (RegValue &v : key.values) {
    if (RegEqualNoCase(v.name, value.name)) {
      // Replacing a value keeps the stored spelling of its name. Setting "Path" over "PATH" keeps
      // "PATH" and takes the new type and data.
      std::string keepName = std::move(v.name);
      v = std::move(value);
      v.name = std::move(keepName);
      return;
    }
  }
  // New values are appended, so they are written in the order they were added.
  key.values.push_back(std::move(value));
}

bool RegTree::DeleteValue(RegKey &key, std::string_view name) {
  for (auto it = key.values.begin(); it != key.values.end(); ++it) {
    if (RegEqualNoCase(it->name, name)) {
      key.values.erase(it);
      return true;
    }
  }
  return false;
}

bool RegParseText(std::string_view text, RegTree *tree, std::string *errorText) {
  std::string decoded;
  // An FF FE mark means UTF-16LE, which is decoded first; decoded must outlive the parser, whose
  // lines point into it. A UTF-8 mark is simply skipped.
  if (text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF && static_cast<uint8_t>(text[1]) == 0xFE) {
    decoded = RegUtf16ToUtf8(text.substr(2));
    text = decoded;
  } else if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
  }
  return RegParser(text, tree, errorText).Run();
}

std::string RegFormatText(const RegTree &tree) {
  // Writes the header, then each key in folded-path order with its root spelled in; the root key
  // itself is written as "[HKEY_...]".
  std::string out(kHeader5);
  out += "\n\n";
  for (const auto &[folded, key] : tree.keys()) {
    out.push_back('[');
    out += RegRootName(tree.root());
    if (!key.path.empty()) {
      out.push_back('\\');
      out += key.path;
    }
    out += "]\n";
    for (const RegValue &v : key.values) RegWriteValue(&out, v);
    // A blank line separates key sections.
    out.push_back('\n');
  }
  return out;
}

std::string RegStorePath(RegRoot root) {
  const char *file = root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE.reg" : "HKEY_CURRENT_USER.reg";
  // RVX_REGISTRY_DIR, when set, places both roots' files in that directory.
  std::string dir = RegEnv("RVX_REGISTRY_DIR");
  if (!dir.empty()) return dir + "/" + file;
  if (root == RegRoot::LocalMachine) return std::string("/var/lib/ravlen/registry/") + file;
  std::string config = RegEnv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored. If HOME is unset as well, the path starts at
  // "/.config".
  if (config.empty() || config.front() != '/') config = RegEnv("HOME") + "/.config";
  return config + "/ravlen/" + file;
}

bool RegLoad(RegRoot root, RegTree *tree) {
  *tree = RegTree(root);
  std::string path = RegStorePath(root);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty store.
    if (errno == ENOENT) return true;  // nothing stored yet
    SetLastErrorFromErrno();
    return false;
  }
  std::string text;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno();
      ok = false;
      break;
    }
    if (n == 0) break;
    // The check runs before appending, so a file over 64 MiB fails with kErrInvalidData and is not
    // read any further.
    if (text.size() + static_cast<size_t>(n) > kMaxStoreBytes) {
      SetLastError(kErrInvalidData);
      ok = false;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return false;
  // The parser's message is dropped; callers only see kErrInvalidData.
  if (!RegParseText(text, tree, nullptr)) {
    SetLastError(kErrInvalidData);
    return false;
  }
  return true;
}

bool RegGetValue(RegRoot root, std::string_view key, std::string_view name, RegValue *out) {
  // A non-negative result from RegOverlayRead settles the lookup, and the store file is not read;
  // the name is matched case-insensitively among the values it returned.
  if (std::vector<RegValue> values; RegOverlayRead(root, key, &values, nullptr) >= 0) {
    for (auto &v : values)
      if (RegEqualNoCase(v.name, name)) {
        *out = std::move(v);
        return true;
      }
    SetLastError(kErrFileNotFound);
    return false;
  }
  RegTree tree(root);
  if (!RegLoad(root, &tree)) return false;
  const RegKey *k = tree.FindKey(key);
  const RegValue *v = k != nullptr ? RegTree::FindValue(*k, name) : nullptr;
  if (v == nullptr) {
    SetLastError(kErrFileNotFound);
    return false;
  }
  *out = *v;
  return true;
}

bool RegGetString(RegRoot root, std::string_view key, std::string_view name, std::string *out) {
  RegValue v;
  if (!RegGetValue(root, key, name, &v)) return false;
  // Only REG_SZ and REG_EXPAND_SZ are accepted, and an expand string comes back as stored.
  if (v.type != kRegSz && v.type != kRegExpandSz) {
    SetLastError(kErrUnsupportedType);
    return false;
  }
  *out = std::move(v.data);
  return true;
}

bool RegGetDword(RegRoot root, std::string_view key, std::string_view name, uint32_t *out) {
  RegValue v;
  if (!RegGetValue(root, key, name, &v)) return false;
  // Requires exactly four bytes, which RegDwordOf reads.
  if (v.type != kRegDword || v.data.size() != 4) {
    SetLastError(kErrUnsupportedType);
    return false;
  }
  *out = RegDwordOf(v.data);
  return true;
}

bool RegKeyExists(RegRoot root, std::string_view key) {
  std::vector<std::string> subKeys;
  // Existence is tested by enumerating the subkeys; the list itself is thrown away.
  return RegEnumSubKeys(root, key, &subKeys);
}

bool RegEnumSubKeys(RegRoot root, std::string_view key, std::vector<std::string> *out) {
  if (int o = RegOverlayRead(root, key, nullptr, out); o >= 0) {
    // From the overlay, 1 means the key was found and 0 means it is missing.
    if (o == 0) SetLastError(kErrFileNotFound);
    return o == 1;
  }
  RegTree tree(root);
  if (!RegLoad(root, &tree)) return false;
  if (!tree.KeyExists(key)) {
    SetLastError(kErrFileNotFound);
    return false;
  }
  *out = tree.SubKeys(key);
  return true;
}

bool RegEnumValues(RegRoot root, std::string_view key, std::vector<RegValue> *out) {
  if (int o = RegOverlayRead(root, key, out, nullptr); o >= 0) {
    if (o == 0) SetLastError(kErrFileNotFound);
    return o == 1;
  }
  RegTree tree(root);
  if (!RegLoad(root, &tree)) return false;
  const RegKey *k = tree.FindKey(key);
  if (k == nullptr) {
    SetLastError(kErrFileNotFound);
    return false;
  }
  *out = k->values;
  return true;
}

bool RegSetValue(RegRoot root, std::string_view key, const RegValue &value) {
  // Names are checked before the lock is taken, because one holding a line break or a NUL would
  // leave a store that no longer parses.
  if (!RegValidPath(key) || !RegStorableName(value.name)) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  return RegModify(root, [&](RegTree &tree) {
    // Missing parent keys are created along with the key.
    RegTree::SetValue(tree.CreateKey(key), value);
    return true;
  });
}

bool RegSetString(RegRoot root, std::string_view key, std::string_view name, std::string_view value,
                  uint32_t type) {
  if (!RegIsText(type)) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  return RegSetValue(root, key, RegValue{std::string(name), type, std::string(value)});
}

bool RegSetDword(RegRoot root, std::string_view key, std::string_view name, uint32_t value) {
  return RegSetValue(root, key, RegValue{std::string(name), kRegDword, RegDwordBytes(value)});
}

bool RegCreateKey(RegRoot root, std::string_view key) {
  if (!RegValidPath(key)) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  return RegModify(root, [&](RegTree &tree) {
    tree.CreateKey(key);
    return true;
  });
}

// A missing key or value fails with kErrFileNotFound, and the file is not rewritten.
bool RegDeleteValue(RegRoot root, std::string_view key, std::string_view name) {
  return RegModify(root, [&](RegTree &tree) {
    RegKey *k = tree.FindKey(key);
    if (k == nullptr || !RegTree::DeleteValue(*k, name)) {
      SetLastError(kErrFileNotFound);
      return false;
    }
    return true;
  });
}

bool RegDeleteKey(RegRoot root, std::string_view key) {
  if (key.empty()) {
    SetLastError(kErrAccessDenied);  // the root itself stays
    return false;
  }
  return RegModify(root, [&](RegTree &tree) {
    if (!tree.DeleteKey(key)) {
      SetLastError(kErrFileNotFound);
      return false;
    }
    return true;
  });
}

// Always little-endian, whatever the host: 0x12345678 is stored as 78 56 34 12.
std::string RegDwordBytes(uint32_t value) {
  std::string data(4, '\0');
  Endian_StoreLE32(reinterpret_cast<uint8_t *>(data.data()), value);
  return data;
}

// data must hold at least four bytes; RegGetDword and RegWriteValue check for exactly four before
// calling.
uint32_t RegDwordOf(std::string_view data) {
  return Endian_LoadLE32(reinterpret_cast<const uint8_t *>(data.data()));
}

}  // namespace plat
