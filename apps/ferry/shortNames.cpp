// Short-name reproduction by order: entries are created in the order of
// their source short names, with empty placeholder files where the source's
// numbering has gaps, so that a volume that makes its own short names arrives
// at the same ones.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "apps/ferry/ferry.h"
#include "os/backupStream.h"
#include "os/byteOrder.h"

namespace ferry {

namespace {

std::atomic<int64_t> gSfnOrderNanos{0};

// Adds the time it lived to the short-name ordering total.
class ScopedTimer {
 public:
  ScopedTimer() : start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() {
    auto d = std::chrono::steady_clock::now() - start_;
    gSfnOrderNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpperHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }

// The long name as the volume made its short name from it: upper case,
// without blanks, without every '.' but the last.
std::string ShortNameSource(const std::string &longName) {
  std::string up = FoldName(longName);
  size_t lastDot = up.rfind('.');
  std::string out;
  for (size_t i = 0; i < up.size(); i++) {
    if (up[i] == ' ') continue;
    if (up[i] == '.' && i != lastDot) continue;
    out.push_back(up[i]);
  }
  return out;
}

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// Long names in a directory as NTFS compares them (without regard to case).
class NameSet {
 public:
  void Add(std::string_view name) { set_.insert(FoldName(name)); }
  bool Contains(std::string_view name) const { return set_.count(FoldName(name)) != 0; }

 private:
  std::unordered_set<std::string> set_;
};

void CollectExistingNames(int destDirFd, NameSet *names) {
  names->Add(".");
  names->Add("..");
  if (destDirFd < 0) return;
  std::vector<std::string> listed;
  ListNamesAt(destDirFd, &listed);
  for (const std::string &name : listed) names->Add(name);
}

// For each stem and extension, the highest n such that the numbers 1..n are
// known to be taken. Names are only ever added to a folder's set, so what is
// known stays true, and a run of placeholders for one stem costs no more
// than its length (the plain search is quadratic in a large folder).
using TakenRuns = std::unordered_map<std::string, int>;

uint32_t UnitAt(const std::string &u16, size_t i) {
  return Endian_LoadLE16(reinterpret_cast<const uint8_t *>(u16.data()) + 2 * i);
}

// The text of count UTF-16 units of u16 from unit from, one fewer when the
// last would split a surrogate pair. Positions in a name count UTF-16 units,
// as Windows counts its characters; a cut by bytes could split a character
// and make a name the volume refuses.
std::string UnitsText(const std::string &u16, size_t from, size_t count) {
  const size_t n = u16.size() / 2;
  size_t end = std::min(n, from + count);
  if (end > from && end < n && UnitAt(u16, end - 1) >= 0xD800 && UnitAt(u16, end - 1) <= 0xDBFF) {
    end--;
  }
  std::string out;
  plat::Utf16LeToUtf8(std::string_view(u16).substr(2 * from, 2 * (end - from)), &out);
  return out;
}

// A placeholder that takes the next number of the entry's stem.
bool MakeUniqueDummyEntry(NameSet &names, TakenRuns &runs, int &counter,
                          const std::string &longName, DirEntry *dummy) {
  const std::string u16 = plat::Utf8ToUtf16Le(longName);
  size_t dot = std::string::npos;
  for (size_t i = u16.size() / 2; i-- > 0;) {
    if (UnitAt(u16, i) == '.') {
      dot = i;
      break;
    }
  }
  std::string stem, ext;
  bool extFirst = false;
  if (dot == std::string::npos) {
    stem = UnitsText(u16, 0, 8);
  } else {
    stem = UnitsText(u16, 0, dot <= 8 ? dot : 8);
    ext = UnitsText(u16, dot, 4);
    extFirst = dot <= 8;
  }
  int &known = runs[FoldName(stem) + (extFirst ? "\x01" : "\x02") + FoldName(ext)];
  auto candidateFor = [&](int n) {
    char num[16];
    snprintf(num, sizeof num, "%03d", n);
    return extFirst ? stem + ext + num : stem + num + ext;
  };
  std::string candidate;
  for (;;) {
    ++counter;
    if (counter <= known) {
      // every number up to known clashes: the search would run through them
      if (known > 999) {
        counter = std::max(counter, 1000);
        LogPrintf("Couldn't generate unique dummy name for %s", longName.c_str());
        return false;
      }
      counter = known + 1;
    }
    candidate = candidateFor(counter);
    if (!names.Contains(candidate)) break;
    if (counter == known + 1) known = counter;
    if (counter > 999) {
      LogPrintf("Couldn't generate unique dummy name for %s", longName.c_str());
      return false;
    }
  }
  if (counter == known + 1) known = counter;
  names.Add(candidate);
  *dummy = DirEntry{};
  dummy->name = candidate;
  dummy->isDummy = true;
  dummy->facts.attributes = plat::kAttrTemporary;
  dummy->facts.kind = plat::EntryKind::kFile;
  return true;
}

}  // namespace

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  locale_t loc = Utf8Locale();
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(char(c >= 'a' && c <= 'z' ? c - 32 : c));
      i++;
      continue;
    }
    // Decode one UTF-8 character; bytes that are not UTF-8 compare as they are.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= name.size();
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < len; k++) {
      unsigned char cc = static_cast<unsigned char>(name[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (!ok || loc == locale_t(0) || cp > 0xFFFF) {
      // NTFS folds only the basic plane; the rest compares as it is
      size_t take = ok ? len : 1;
      out.append(name.substr(i, take));
      i += take;
      continue;
    }
    uint32_t up = uint32_t(towupper_l(wint_t(cp), loc));
    if (up > 0xFFFF || (up >= 0xD800 && up <= 0xDFFF)) up = cp;
    char buf[4];
    if (up < 0x80) {
      out.push_back(char(up));
    } else if (up < 0x800) {
      buf[0] = char(0xC0 | up >> 6);
      buf[1] = char(0x80 | (up & 0x3F));
      out.append(buf, 2);
    } else {
      buf[0] = char(0xE0 | up >> 12);
      buf[1] = char(0x80 | ((up >> 6) & 0x3F));
      buf[2] = char(0x80 | (up & 0x3F));
      out.append(buf, 3);
    }
    i += len;
  }
  return out;
}

bool IsHashedShortName(const DirEntry &e) {
  const std::string &s = e.facts.shortName;
  if (s.size() < 8) return false;
  for (int i = 2; i <= 5; i++) {
    if (!IsUpperHex(s[i])) return false;
  }
  if (s[6] != '~' || !IsDigit(s[7])) return false;
  std::string src = ShortNameSource(e.name);
  // 'ABCDEF~1' of 'abcdefgh.txt' is the name's own letters, not a hash
  return src.size() < 6 || src.compare(2, 4, s, 2, 4) != 0;
}

std::string MakeSfnSortKey(std::string_view s) {
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(s);
  size_t tilde = s.rfind('~', dot - 1);
  if (tilde == std::string_view::npos) return std::string(s);
  std::string key(s.substr(0, tilde));
  key.append(s.substr(dot));
  key.append(s.substr(tilde, dot - tilde));
  return key;
}

bool SameShortNameBase(const DirEntry &a, const DirEntry &b) {
  const std::string &sa = a.facts.shortName, &sb = b.facts.shortName;
  size_t t = sa.find('~');
  if (t == std::string::npos || t + 1 >= sa.size() || t + 1 >= sb.size()) return false;
  if (sa.size() != sb.size()) return false;
  std::string ca = sa, cb = sb;
  ca[t + 1] = '0';
  cb[t + 1] = '0';
  if (ca != cb) return false;
  return IsDigit(sa[t + 1]) && IsDigit(sb[t + 1]) && sa[t + 1] < sb[t + 1];
}

int CountMissingTildeNumbers(const DirEntry &previous, const DirEntry &current) {
  const std::string &s = current.facts.shortName;
  size_t t = s.find('~');
  if (s.empty() || t == std::string::npos || t + 1 >= s.size()) return 0;
  if (SameShortNameBase(previous, current)) {
    const std::string &p = previous.facts.shortName;
    return s[t + 1] - p[t + 1] - 1;
  }
  if (IsHashedShortName(current)) return 4;
  if (!IsDigit(s[t + 1])) return 0;
  return s[t + 1] - '1';
}

bool CompareShortNameOrder(const DirEntry &a, const DirEntry &b) {
  bool ha = IsHashedShortName(a), hb = IsHashedShortName(b);
  if (ha != hb) return !ha;
  if (ha) return a.facts.shortName < b.facts.shortName;
  return MakeSfnSortKey(a.facts.shortName) < MakeSfnSortKey(b.facts.shortName);
}

void DetermineSfnOrder(int destDirFd, std::vector<DirEntry> &entries) {
  ScopedTimer timer;
  // Without short names the order stays as listed and no placeholder is
  // needed (a volume that keeps none, or names that are all valid 8.3).
  if (std::all_of(entries.begin(), entries.end(),
                  [](const DirEntry &e) { return e.facts.shortName.empty(); })) {
    return;
  }
  NameSet names;
  CollectExistingNames(destDirFd, &names);
  // The directory's own entries are not created yet; a placeholder must not
  // take one of their names.
  for (const DirEntry &e : entries) names.Add(e.name);
  int counter = 0;
  TakenRuns runs;

  // Keys once per entry, so the sort stays O(n log n) in short-name work.
  struct Keyed {
    bool hashed;
    std::string key;
    size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    bool h = IsHashedShortName(entries[i]);
    keyed.push_back({h, h ? entries[i].facts.shortName : MakeSfnSortKey(entries[i].facts.shortName),
                     i});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
    if (a.hashed != b.hashed) return !a.hashed;
    return a.key < b.key;
  });

  std::vector<DirEntry> result;
  result.reserve(entries.size());
  const DirEntry *previous = nullptr;
  for (const Keyed &k : keyed) {
    DirEntry &e = entries[k.index];
    int missing = CountMissingTildeNumbers(previous ? *previous : e, e);
    for (int i = 0; i < missing; i++) {
      DirEntry dummy;
      if (MakeUniqueDummyEntry(names, runs, counter, e.name, &dummy)) result.push_back(std::move(dummy));
    }
    if (IsHashedShortName(e)) counter = 0;
    previous = &e;
    result.push_back(e);
  }
  // A placeholder never stands in for a name already used; real entries are
  // always kept (a case-sensitive source may hold names that differ only in
  // case, and each of them is data).
  std::unordered_set<std::string> seen;
  seen.reserve(result.size());
  for (const DirEntry &e : result) {
    if (!e.isDummy) seen.insert(FoldName(e.name));
  }
  std::vector<DirEntry> unique;
  unique.reserve(result.size());
  for (DirEntry &e : result) {
    if (!e.isDummy || seen.insert(FoldName(e.name)).second) unique.push_back(std::move(e));
  }
  entries = std::move(unique);
}

double GetSfnOrderSeconds() { return double(gSfnOrderNanos.load()) / 1e9; }
void ResetSfnOrderTimer() { gSfnOrderNanos = 0; }

}  // namespace ferry
