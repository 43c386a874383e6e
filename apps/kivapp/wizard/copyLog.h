// The copy tool's per-volume logs: their names, and the problem counts read
// from the summary block a finished log ends with.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/engine.h"

namespace kiv {

// Keeps only [A-Za-z0-9_-] of a text that becomes part of a file name;
// every other byte becomes '_', so a volume label can never name another
// folder or file.
std::string CopyLogNamePart(std::string_view text);

// <folder>/volume<pos>-<label|NoLabel>-<fs>-<MB>MB-<m>.<d>.<yyyy>-<h>.<min>.log
std::string CopyLogName(engine::IKseVolume2 &volume, const std::string &folder);
std::string CopyLogNameAt(engine::IKseVolume2 &volume, const std::string &folder, const std::tm &local);

// The run's totals over all copy logs. Counts saturate instead of wrapping.
struct CopyLogCounters {
  int64_t filesSkipped = 0;
  int64_t dirsSkipped = 0;
  int64_t attributesChanged = 0;
  int64_t shortNamesUnresolved = 0;
};

// Adds the counts of the log's last summary block to counters; true when
// at least one of them is above 0. A missing log or one without a summary
// is shown in an exclamation box and gives false.
bool ParseCopyLog(const std::string &path, CopyLogCounters &counters);

// The same reading without a word to the operator: whether the log is
// there and has a summary block, whose counts are added to counters.
enum class CopyLogSummary { kMissing, kNoSummary, kRead };
CopyLogSummary ReadCopyLogSummary(const std::string &path, CopyLogCounters &counters);

// The closing warning over the logs that reported problems ("" when none
// did); the names are the logs' file names.
std::string CopyLogWarningText(const CopyLogCounters &counters, const std::vector<std::string> &logNames,
                               const std::string &tempRoot);

// The title of that warning's box.
inline constexpr const char *kCopyLogWarningTitle = "Kiv Divevuvod Warning";

}  // namespace kiv
