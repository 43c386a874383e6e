/*
 * Formats a target mount folder with format.com and the source volume's file system, answering
 * format's console questions. Output is kept in a rolling buffer that is logged whenever it
 * changes and cleared after each answer, so one question is never answered twice. The program is
 * stopped through KillAndAwait on Cancel or when the time limit is reached, and a non-zero exit
 * code counts as failure. NTFS targets then get the source's root information.
 */
#include "apps/kivapp/wizard/formatVolume.h"

#include <algorithm>
#include <regex>

namespace kiv {
namespace {

// Output kept while no question has been recognised: enough for any
// question, small enough that logging it whole on every change stays cheap.
constexpr size_t kFormatBufferMax = 4096;

std::string FormatCleanLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Drops control bytes and DEL but keeps bytes from 0x80 up, so UTF-8 labels pass through.
    if (u >= 0x20 && u != 0x7F) out += c;
  }
  return out;
}

std::string FormatFailureText(engine::IKseVolume2 &srcVol) {
  return "Format operation failed on volume " + srcVol.Label() + " (File System: " + srcVol.FileSystem() + ")";
}

}  // namespace

bool FormatFileSystemAllowed(std::string_view fileSystem) {
  return fileSystem == "NTFS" || fileSystem == "FAT" || fileSystem == "FAT16" || fileSystem == "FAT32";
}

std::string FormatLabelAnswer(std::string_view label, std::string_view fileSystem) {
  std::string out = FormatCleanLine(label);
  const size_t max = fileSystem == "NTFS" ? 32 : 11;
  if (out.size() > max) {
    size_t cut = max;
    // Back to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

bool FormatFindQuestion(const std::string &text, std::string &answer) {
  // The choices hold neither parentheses nor a slash, and stay on one line.
  static const std::regex kQuestion(R"(\(([^()/\r\n]+)/([^()/\r\n]+)\))", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(text, m, kQuestion)) return false;
  answer = FormatCleanLine(m[1].str());
  return true;
}

bool KillAndAwait(engine::IKse2Locator &locator, engine::IKseProcess2 &process, RunLog *log,
                  const std::string &name) {
  // The kill asks for exit code 1.
  process.Kill(1);
  for (long waited = 0; !process.HasExited(); DoEvents()) {
    if (waited >= kStopWaitSeconds * 1000) {
      LogLine(log, name + " did not end within " + std::to_string(kStopWaitSeconds) +
                       " s of being stopped; it is left to end on its own");
      return false;
    }
    // At least 1 ms is counted per round, so even a Sleep that reports no time lets the bound be
    // reached.
    waited += std::max<long>(locator.Sleep(100), 1);
  }
  return true;
}

// 600 seconds unless the setting says otherwise; 0 or below turns the limit off (see overTime).
long FormatTimeLimitSeconds() { return SettingLong("FormatTimeLimitSeconds", 600); }

bool FormatTargetVolume(FormatStep &step) {
  engine::IKse2Locator &locator = *step.locator;
  engine::IKseVolume2 &srcVol = *step.srcVol;
  const std::string fileSystem = srcVol.FileSystem();
  // Refused with a throw, so no other name can reach the command line.
  if (!FormatFileSystemAllowed(fileSystem)) {
    throw engine::EngineError(engine::kEngineErrInvalidArgument, "kivapp",
                              "The file system of volume " + std::to_string(step.pos) + " cannot be formatted");
  }
  const std::string commandLine = "format " + Quote(step.tgtMnt) + " /q /fs:" + fileSystem;
  if (step.wait) step.wait->SetDescription("Formatting volume " + std::to_string(step.pos));
  DoEvents();
  LogLine(step.log, "Starting format: argstr=" + commandLine);
  std::string buffer;
  auto process = locator.StartProcess(step.systemRoot + "/system32/format.com", commandLine, ".", 0);
  const int64_t limitMs = static_cast<int64_t>(FormatTimeLimitSeconds()) * 1000;
  int64_t waited = 0;
  auto cancelled = [&] { return step.wait && step.wait->Cancelled(); };
  auto overTime = [&] { return limitMs > 0 && waited >= limitMs; };
  auto readOutput = [&] {
    std::string text = buffer + process->ReadOutput(1, 100);
    // Keeps only the last 4096 bytes, dropping the oldest output first.
    if (text.size() > kFormatBufferMax) text.erase(0, text.size() - kFormatBufferMax);
    if (text != buffer) {
      buffer = text;
      LogLine(step.log, "---Output from FORMAT:\r\n<<<" + buffer + ">>>");
    }
    std::string answer;
    if (FormatFindQuestion(buffer, answer)) {
      const std::string label = FormatLabelAnswer(srcVol.Label(), fileSystem);
      // The choice and then the label are written, in that order, as two inputs.
      process->WriteInput(answer);
      process->WriteInput(label);
      // Cleared so the answered question is not found again in the same text.
      buffer.clear();
      LogLine(step.log, "Answered: " + answer);
      LogLine(step.log, "Answered: " + label);
    }
  };
  while (!process->HasExited()) {
    // The outer loop runs in rounds of one second; the time limit counts these and the inner
    // half-second waits.
    waited += std::max<long>(locator.Sleep(1000), 1);
    DoEvents();
    if (cancelled()) {
      KillAndAwait(locator, *process, step.log, "format");
      ReportAndLog(step.wait, step.log, "Format operation was cancelled by user", kMbCritical, true);
      return false;
    }
    if (overTime()) {
      KillAndAwait(locator, *process, step.log, "format");
      ReportAndLog(step.wait, step.log, FormatFailureText(srcVol), kMbCritical, true);
      return false;
    }
    // Cancel, the program's end and the time limit are looked at every
    // round: a question never recognised must not hold the run.
    while (!process->AtEndOfOutput(1) && !cancelled() && !overTime()) {
      WaitWithEvents(locator, 500);
      waited += 500;
      readOutput();
      if (process->HasExited()) break;
    }
  }
  // What arrived just before the end.
  if (!process->AtEndOfOutput(1)) readOutput();
  if (process->ExitCode() != 0) {
    ReportAndLog(step.wait, step.log, FormatFailureText(srcVol), kMbCritical, true);
    return false;
  }
  LogLine(step.log, "Format completed successfully.");
  LogLine(step.log, std::string(30, '-'));
  // Only NTFS targets take the source root's information, read from the source mount folder.
  if (fileSystem == "NTFS") locator.ApplyRootInfo(step.tgtMnt, locator.ReadRootInfo(step.srcMnt));
  return true;
}

}  // namespace kiv
