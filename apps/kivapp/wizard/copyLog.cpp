/*
 * Names each volume's copy log and reads the problem counts from the log's last summary block.
 * ReadCopyLogSummary reads without a word to the operator; ParseCopyLog wraps it, shows a box for
 * a missing or summary-less log and adds that log's counts to the run's totals. CopyLogWarningText
 * then turns the totals and the names of the logs that reported problems into the closing message.
 * Every addition to a counter saturates at the largest int64_t instead of wrapping.
 */
#include "apps/kivapp/wizard/copyLog.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <limits>

#include "apps/kivapp/kivUtils/kivUtils.h"

namespace kiv {
namespace {

constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();

// Where it is used, b is never negative, so only overflow upward is checked: a at the largest
// value less 1 plus b = 5 gives the largest value.
int64_t CopyLogSaturatingAdd(int64_t a, int64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }

// The leading number of a text (blanks skipped), rounded half to even; a
// text without one reads as 0; a number too large for a counter reads as
// its largest value.
int64_t CopyLogLeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // The sign is only remembered; rounding below works on the magnitude, so "-2.6" gives -3.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t whole = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = true;
    int d = text[i] - '0';
    // Clamped before multiplying: once whole is above (max - d) / 10, whole * 10 + d would
    // overflow, so it stays at the largest value.
    whole = whole > (kMaxCount - d) / 10 ? kMaxCount : whole * 10 + d;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Only the first fraction digit and whether any later digit is non-zero decide the rounding.
    int first = -1;
    bool restNonZero = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits = true;
      if (first < 0) {
        first = text[i] - '0';
      } else if (text[i] != '0') {
        restNonZero = true;
      }
    }
    // Half to even: "2.5" gives 2, "3.5" gives 4, "2.51" gives 3 and "2.4" gives 2.
    if (first > 5 || (first == 5 && (restNonZero || (whole & 1) != 0))) whole = CopyLogSaturatingAdd(whole, 1);
  }
  // A lone sign or "." with no digit reads as 0.
  if (!digits) return 0;
  return negative ? -whole : whole;
}

// Lines end at CR, at CR LF or at LF.
bool CopyLogReadLine(std::istream &in, std::string &line) {
  line.clear();
  int ch;
  bool any = false;
  while ((ch = in.get()) != EOF) {
    any = true;
    if (ch == '\r') {
      if (in.peek() == '\n') in.get();
      return true;
    }
    if (ch == '\n') return true;
    line += static_cast<char>(ch);
  }
  // False only when nothing at all was read, so a last line without a terminator is still
  // returned, while an empty line between two terminators gives true with an empty line.
  return any;
}

bool CopyLogIsSummaryLine(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line == "---- Summary ----";
}

}  // namespace

std::string CopyLogNamePart(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    // Works byte by byte, so each byte of a multi-byte UTF-8 character becomes its own '_'.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::string CopyLogNameAt(engine::IKseVolume2 &volume, const std::string &folder, const std::tm &local) {
  const long position = volume.Position();
  std::string label = volume.Label();
  const std::string fileSystem = volume.FileSystem();
  const long sizeMB = volume.SizeMB();
  if (label.empty() || label == "None") label = "NoLabel";
  // Date and time fields are not zero-padded.
  return folder + "/volume" + std::to_string(position) + "-" + CopyLogNamePart(label) + "-" +
         CopyLogNamePart(fileSystem) + "-" + std::to_string(sizeMB) + "MB-" + std::to_string(local.tm_mon + 1) +
         "." + std::to_string(local.tm_mday) + "." + std::to_string(local.tm_year + 1900) + "-" +
         std::to_string(local.tm_hour) + "." + std::to_string(local.tm_min) + ".log";
}

std::string CopyLogName(engine::IKseVolume2 &volume, const std::string &folder) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return CopyLogNameAt(volume, folder, local);
}

bool ParseCopyLog(const std::string &path, CopyLogCounters &counters) {
  // A fresh, zeroed struct, so read holds this log's counts alone before they are added to
  // counters.
  CopyLogCounters read;
  switch (ReadCopyLogSummary(path, read)) {
    case CopyLogSummary::kMissing:
      MsgBox("Cannot find ferry log file: " + Quote(path), kMbExclamation);
      return false;
    case CopyLogSummary::kNoSummary:
      MsgBox("Ferry log file " + Quote(path) + " has no 'Summary'!", kMbExclamation);
      return false;
    case CopyLogSummary::kRead:
      break;
  }
  const std::pair<int64_t *, int64_t> sums[] = {{&counters.filesSkipped, read.filesSkipped},
                                                {&counters.dirsSkipped, read.dirsSkipped},
                                                {&counters.attributesChanged, read.attributesChanged},
                                                {&counters.shortNamesUnresolved, read.shortNamesUnresolved}};
  bool any = false;
  for (const auto &[into, n] : sums) {
    // Only positive counts are added, and only they make the result true.
    if (n <= 0) continue;
    *into = CopyLogSaturatingAdd(*into, n);
    any = true;
  }
  return any;
}

CopyLogSummary ReadCopyLogSummary(const std::string &path, CopyLogCounters &counters) {
  struct stat st;
  // Checked first, so a missing log is told apart from one that opens but holds no summary.
  if (stat(path.c_str(), &st) != 0) return CopyLogSummary::kMissing;
  std::ifstream in(path, std::ios::binary);
  // Only the last summary block counts: a copied file's name in an error
  // line may hold the same words.
  std::vector<std::string> block;
  bool found = false;
  std::string line;
  // Each marker line empties the block, so after the last line the block holds only what follows
  // the last marker.
  while (in && CopyLogReadLine(in, line)) {
    if (CopyLogIsSummaryLine(line)) {
      found = true;
      block.clear();
    } else if (found) {
      block.push_back(line);
    }
  }
  if (!found) return CopyLogSummary::kNoSummary;
  // Each text leaves out its word's first letter, so it matches whatever that letter is.
  static constexpr std::array<const char *, 4> kTexts = {
      "iles skipped due to errors: ", "ries skipped due to errors: ", "changed attributes: ",
      "unresolved SFN processing: "};
  std::array<int64_t *, 4> targets = {&counters.filesSkipped, &counters.dirsSkipped, &counters.attributesChanged,
                                      &counters.shortNamesUnresolved};
  std::array<bool, 4> seen{};
  for (const std::string &l : block) {
    for (size_t k = 0; k < kTexts.size(); ++k) {
      // The first line with a positive count for a text wins; a line reading 0 does not mark it
      // seen, so a later line can still count.
      if (seen[k]) continue;
      size_t at = l.find(kTexts[k]);
      if (at == std::string::npos) continue;
      int64_t n = CopyLogLeadingNumber(std::string_view(l).substr(at + std::char_traits<char>::length(kTexts[k])));
      if (n > 0) {
        *targets[k] = CopyLogSaturatingAdd(*targets[k], n);
        seen[k] = true;
      }
    }
  }
  return CopyLogSummary::kRead;
}

std::string CopyLogWarningText(const CopyLogCounters &counters, const std::vector<std::string> &logNames,
                               const std::string &tempRoot) {
  if (logNames.empty()) return "";
  // The heading says errors when files or directories were skipped, and minor issues otherwise.
  std::string text = "Kiv Divevuvod";
  text += counters.filesSkipped > 0 || counters.dirsSkipped > 0 ? " encountered errors while copying some files:"
                                                                 : " encountered minor issues while copying some files:";
  const std::pair<int64_t, const char *> lines[] = {
      {counters.filesSkipped, " files could not be copied"},
      {counters.dirsSkipped, " directories could not be copied"},
      {counters.attributesChanged, " files have changed file attributes"},
      {counters.shortNamesUnresolved, " files have changed short file names (8.3 DOS names)"},
  };
  for (const auto &[count, what] : lines) {
    // Only positive counts get a line; lines end in CR LF.
    if (count > 0) text += "\r\n   - " + std::to_string(count) + what;
  }
  text += "\r\n\r\nSome of those issues might not be serious. For more\r\n"
          "information, please inspect the following logs: \r\n";
  for (const std::string &name : logNames) text += "   - " + name + "\r\n";
  text += "\r\nThose logs are in the following directory:\r\n   " + tempRoot + "/";
  return text;
}

}  // namespace kiv
