/*
 * Builds registry hive files in two steps. Core_WriteEmptyHive lays out a minimal hive by hand: a
 * base block, then one bin holding the root key cell, its security cell and a free cell for the
 * rest. Core_FillHive opens any hive with hivex for writing and applies text in the registry
 * export style: [key] lines choose or create a key, and name=value lines set values on it. It
 * commits once at the end. The helpers turn quoted strings, dword, multi and hex forms into a type
 * and little-endian bytes. A fill needs a file that hivex accepts, such as one the first step
 * wrote.
 */
#include "platform/engine/core/hiveWriter.h"

#include <fcntl.h>
#include <hivex.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/engine/hiveType.h"
#include "os/byteOrder.h"

namespace engine {

namespace {

// The hive file is a 4096-byte base block followed by bins. This writer makes exactly one bin, and
// kHiveRootCell is the root key's offset counted from the start of that bin.
constexpr size_t kHiveBaseBlock = 4096;
constexpr size_t kHiveBin = 4096;
constexpr uint32_t kHiveRootCell = 0x20;

void HivePut16(std::vector<uint8_t> *b, size_t at, uint16_t v) { Endian_StoreLE16(&(*b)[at], v); }
void HivePut32(std::vector<uint8_t> *b, size_t at, uint32_t v) { Endian_StoreLE32(&(*b)[at], v); }

// A self-relative security descriptor: owner Administrators, group
// SYSTEM, a DACL giving everyone full access to the key.
std::vector<uint8_t> HiveSecurityDescriptor() {
  const uint8_t admins[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  const uint8_t system[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  const uint8_t everyone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // Built in order: a 20-byte header, then the ACL with its one ACE, then the owner and group
  // SIDs. Each offset is filled once the vector has grown to where its part begins. The sizes come
  // to 20 + 8 + 20 + 16 + 12 = 76 bytes.
  std::vector<uint8_t> sd(20, 0);
  sd[0] = 1;
  HivePut16(&sd, 2, 0x8004);  // self-relative, DACL present
  uint32_t aclAt = 20;
  std::vector<uint8_t> acl(8, 0);
  acl[0] = 2;
  std::vector<uint8_t> ace(8, 0);
  ace[0] = 0;  // access allowed
  ace[1] = 2;  // inherited by subkeys
  HivePut32(&ace, 4, 0x000F003F);
  ace.insert(ace.end(), everyone, everyone + sizeof everyone);
  // The ACE's and the ACL's size fields are written after their contents are appended, so each one
  // counts everything inside it, including the SID.
  HivePut16(&ace, 2, static_cast<uint16_t>(ace.size()));
  acl.insert(acl.end(), ace.begin(), ace.end());
  HivePut16(&acl, 2, static_cast<uint16_t>(acl.size()));
  HivePut16(&acl, 4, 1);
  HivePut32(&sd, 16, aclAt);
  sd.insert(sd.end(), acl.begin(), acl.end());
  // The owner offset is the size so far, just past the DACL; the group offset at 8 likewise
  // follows the owner.
  HivePut32(&sd, 4, static_cast<uint32_t>(sd.size()));
  sd.insert(sd.end(), admins, admins + sizeof admins);
  HivePut32(&sd, 8, static_cast<uint32_t>(sd.size()));
  sd.insert(sd.end(), system, system + sizeof system);
  return sd;
}

struct HiveClose {
  void operator()(hive_h *h) const { hivex_close(h); }
};

// A backslash takes the next character literally, while a backslash as the final character is kept
// as it is. On success *pos moves past the closing quote; without a closing quote, *ok stays false
// and *pos is unchanged.
std::string HiveUnquote(std::string_view s, size_t *pos, bool *ok) {
  // s[*pos] is the opening quote.
  std::string out;
  *ok = false;
  size_t i = *pos + 1;
  for (; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      *ok = true;
      *pos = i + 1;
      return out;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Widens each byte to a UTF-16LE unit by adding a zero high byte; callers append any terminator.
std::vector<uint8_t> HiveUtf16(const std::string &s) {
  std::vector<uint8_t> out;
  for (unsigned char ch : s) {
    out.push_back(ch);
    out.push_back(0);
  }
  return out;
}

// Accepts comma-separated two-digit hex bytes, ignoring whitespace and backslashes; empty text
// gives empty data. Example: "01, ff" gives 0x01 0xFF, while "1,ff" fails.
bool HiveParseHex(std::string_view text, std::vector<uint8_t> *out) {
  out->clear();
  std::string clean;
  for (char ch : text) {
    if (ch != ' ' && ch != '\t' && ch != '\\' && ch != '\r' && ch != '\n') clean += ch;
  }
  if (clean.empty()) return true;
  std::stringstream parts(clean);
  std::string byte;
  while (std::getline(parts, byte, ',')) {
    if (byte.size() != 2 || !isxdigit(static_cast<unsigned char>(byte[0])) ||
        !isxdigit(static_cast<unsigned char>(byte[1])))
      return false;
    out->push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return true;
}

// One value line: name, type and data.
bool HiveParseValue(std::string_view line, std::string *name, hive_type *type, std::vector<uint8_t> *data) {
  size_t pos = 0;
  bool ok = true;
  // '@' names the key's default value, stored with an empty name. Core_FillHive never passes an
  // empty line, so line[0] exists.
  if (line[0] == '@') {
    name->clear();
    pos = 1;
  } else {
    *name = HiveUnquote(line, &pos, &ok);
    if (!ok) return false;
  }
  if (pos >= line.size() || line[pos] != '=') return false;
  std::string_view rest = line.substr(pos + 1);
  if (!rest.empty() && rest[0] == '"') {
    size_t p = 0;
    std::string text = HiveUnquote(rest, &p, &ok);
    // The closing quote must end the line, and string data gets a two-byte UTF-16 terminator.
    if (!ok || p != rest.size()) return false;
    *type = hive_t_REG_SZ;
    *data = HiveUtf16(text);
    data->push_back(0);
    data->push_back(0);
    return true;
  }
  if (rest.rfind("dword:", 0) == 0) {
    std::string_view digits = rest.substr(6);
    // Eight hex digits at most, so the value always fits uint32_t.
    if (digits.empty() || digits.size() > 8) return false;
    for (char ch : digits) {
      if (!isxdigit(static_cast<unsigned char>(ch))) return false;
    }
    uint32_t v = static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16));
    *type = hive_t_REG_DWORD;
    data->assign(4, 0);
    Endian_StoreLE32(data->data(), v);
    return true;
  }
  if (rest.rfind("multi:", 0) == 0) {
    std::string_view items = rest.substr(6);
    data->clear();
    size_t p = 0;
    // Each quoted item is stored with its own terminator, and the end of the loop adds one more.
    // So "a","b" yields a\0 b\0 \0 in UTF-16.
    while (p < items.size()) {
      if (items[p] != '"') return false;
      std::string item = HiveUnquote(items, &p, &ok);
      if (!ok) return false;
      std::vector<uint8_t> u = HiveUtf16(item);
      data->insert(data->end(), u.begin(), u.end());
      data->push_back(0);
      data->push_back(0);
      if (p < items.size()) {
        if (items[p] != ',') return false;
        p++;
      }
    }
    data->push_back(0);
    data->push_back(0);
    *type = hive_t_REG_MULTI_SZ;
    return true;
  }
  // Plain "hex:" stays REG_BINARY. "hex(n):" replaces the type with number n, so "hex(2):" carries
  // type number 2 as it is.
  if (rest.rfind("hex", 0) == 0) {
    *type = hive_t_REG_BINARY;
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view head = rest.substr(0, colon);
    if (head != "hex") {
      // The head must be at least "hex(n)", six characters, with one to eight hex digits inside
      // the parentheses.
      if (head.size() < 6 || head.substr(0, 4) != "hex(" || head.back() != ')') return false;
      std::string n(head.substr(4, head.size() - 5));
      if (n.empty() || n.size() > 8 || n.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
      Hive_SetTypeNumber(type, static_cast<uint32_t>(std::stoul(n, nullptr, 16)));
    }
    return HiveParseHex(rest.substr(colon + 1), data);
  }
  return false;
}

}  // namespace

bool Core_WriteEmptyHive(const std::string &path, std::string_view rootName, std::string *error) {
  // The name length goes into a 16-bit field and the name into the single 4096-byte bin, hence the
  // cap.
  if (rootName.empty() || rootName.size() > 255) {
    *error = "the root key's name must have 1 to 255 characters";
    return false;
  }
  std::vector<uint8_t> f(kHiveBaseBlock + kHiveBin, 0);
  // Base block.
  memcpy(&f[0], "regf", 4);
  HivePut32(&f, 0x04, 1);  // sequence numbers match: the hive is consistent
  HivePut32(&f, 0x08, 1);
  HivePut32(&f, 0x14, 1);  // format 1.3
  HivePut32(&f, 0x18, 3);
  HivePut32(&f, 0x1C, 0);  // primary file
  HivePut32(&f, 0x20, 1);  // direct memory load
  HivePut32(&f, 0x24, kHiveRootCell);
  HivePut32(&f, 0x28, kHiveBin);
  HivePut32(&f, 0x2C, 1);
  uint32_t sum = 0;
  // The checksum is taken after every other header field is set, since it covers the first 508
  // bytes.
  for (size_t i = 0; i < 0x1FC; i += 4) sum ^= Endian_LoadLE32(&f[i]);
  if (sum == 0xFFFFFFFF) sum = 0xFFFFFFFE;
  if (sum == 0) sum = 1;
  HivePut32(&f, 0x1FC, sum);
  // The bin.
  size_t bin = kHiveBaseBlock;
  memcpy(&f[bin], "hbin", 4);
  HivePut32(&f, bin + 4, 0);
  HivePut32(&f, bin + 8, kHiveBin);
  // Root key.
  size_t nk = bin + kHiveRootCell;
  // Cell sizes include the 4-byte size field and round up to 8. For rootName "ROOT": 4+0x4C+4=84
  // rounds to 88, so the sk cell starts at 0x20+88=120. The 76-byte descriptor gives
  // 4+0x14+76=100, rounded to 104, so the free cell starts at 224 and spans 4096-224=3872 bytes.
  size_t nkSize = (4 + 0x4C + rootName.size() + 7) & ~size_t{7};
  std::vector<uint8_t> sd = HiveSecurityDescriptor();
  size_t skOffset = kHiveRootCell + nkSize;
  size_t skSize = (4 + 0x14 + sd.size() + 7) & ~size_t{7};
  // A cell in use stores its size negated; the free cell at the end keeps a positive size.
  HivePut32(&f, nk, static_cast<uint32_t>(-static_cast<int32_t>(nkSize)));
  memcpy(&f[nk + 4], "nk", 2);
  HivePut16(&f, nk + 4 + 0x02, 0x2C);  // hive entry, no delete, ASCII name
  HivePut32(&f, nk + 4 + 0x10, 0xFFFFFFFF);  // parent: none
  HivePut32(&f, nk + 4 + 0x1C, 0xFFFFFFFF);  // no subkey list
  HivePut32(&f, nk + 4 + 0x20, 0xFFFFFFFF);
  HivePut32(&f, nk + 4 + 0x28, 0xFFFFFFFF);  // no value list
  HivePut32(&f, nk + 4 + 0x2C, static_cast<uint32_t>(skOffset));
  HivePut32(&f, nk + 4 + 0x30, 0xFFFFFFFF);  // no class
  HivePut16(&f, nk + 4 + 0x48, static_cast<uint16_t>(rootName.size()));
  memcpy(&f[nk + 4 + 0x4C], rootName.data(), rootName.size());
  // Its security cell, a ring of one.
  size_t sk = bin + skOffset;
  HivePut32(&f, sk, static_cast<uint32_t>(-static_cast<int32_t>(skSize)));
  memcpy(&f[sk + 4], "sk", 2);
  // The security cell's previous and next links point to itself, and its reference count of 1 is
  // the root key's.
  HivePut32(&f, sk + 4 + 0x04, static_cast<uint32_t>(skOffset));
  HivePut32(&f, sk + 4 + 0x08, static_cast<uint32_t>(skOffset));
  HivePut32(&f, sk + 4 + 0x0C, 1);
  HivePut32(&f, sk + 4 + 0x10, static_cast<uint32_t>(sd.size()));
  memcpy(&f[sk + 4 + 0x14], sd.data(), sd.size());
  // The rest of the bin is one free cell.
  size_t freeAt = skOffset + skSize;
  HivePut32(&f, bin + freeAt, static_cast<uint32_t>(kHiveBin - freeAt));

  // O_TRUNC replaces any existing file, and a new one gets mode 0600.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  bool ok = write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
  // close runs even after a short write, and a failed close also fails the call.
  ok = close(fd) == 0 && ok;
  if (!ok) *error = path + ": cannot write the hive";
  return ok;
}

bool Core_FillHive(const std::string &path, std::string_view text, std::string *error) {
  // HiveClose frees the handle on every return; nothing reaches the file without hivex_commit.
  std::unique_ptr<hive_h, HiveClose> h(hivex_open(path.c_str(), HIVEX_OPEN_WRITE));
  if (!h) {
    *error = path + ": not a hive (" + strerror(errno) + ")";
    return false;
  }
  // Values that come before any [key] line go to the root key.
  hive_node_h node = hivex_root(h.get());
  std::istringstream lines{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    number++;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line[lead] == ';') continue;
    line = line.substr(lead);
    if (line.rfind("Windows Registry Editor", 0) == 0 || line.rfind("REGEDIT", 0) == 0) continue;
    auto fail = [&](const std::string &why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (line[0] == '[') {
      if (line.back() != ']') return fail("a key line ends in ]");
      std::string keyPath = line.substr(1, line.size() - 2);
      // Each key line starts again from the root, so its path is relative to the root key. Every
      // backslash-separated part is found or added, so [A\B] creates A and B as needed.
      node = hivex_root(h.get());
      std::stringstream parts(keyPath);
      std::string part;
      while (std::getline(parts, part, '\\')) {
        if (part.empty()) continue;
        hive_node_h child = hivex_node_get_child(h.get(), node, part.c_str());
        if (child == 0) child = hivex_node_add_child(h.get(), node, part.c_str());
        if (child == 0) return fail("cannot add the key " + part);
        node = child;
      }
      continue;
    }
    std::string name;
    hive_type type;
    std::vector<uint8_t> data;
    // The first bad line stops the fill and puts its number in *error; nothing applied so far is
    // committed.
    if (!HiveParseValue(line, &name, &type, &data)) return fail("not a value line");
    hive_set_value v;
    v.key = name.data();
    // The type travels as its number, so a number given in hex(n) is kept.
    Hive_SetTypeNumber(&v.t, Hive_TypeNumber(type));
    v.len = data.size();
    v.value = reinterpret_cast<char *>(data.data());
    if (hivex_node_set_value(h.get(), node, &v, 0) != 0) return fail("cannot set the value " + name);
  }
  // A null filename writes the changes back to the file opened at path.
  if (hivex_commit(h.get(), nullptr, 0) != 0) {
    *error = path + ": cannot commit the hive (" + strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace engine
