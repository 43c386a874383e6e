/*
 * Builds a throwaway root for each test and points the installer library at it through environment
 * variables, then runs custom actions either through the host program or in this process and turns
 * what they report into a HostRun. The constructor's folders and the ScopedEnv entries held in
 * env_ stay in force for the sandbox's whole life, so every later Run and Call sees the sandbox's
 * paths. Run and Call both fill result, props and boxes, with boxes in one
 * "caption|style|reply|text" form, so tests can compare either the same way. The log, journal and
 * registry readers parse files that the actions and doubles leave under the root, and SplitLines,
 * Contains and Find are the line helpers the tests apply to them.
 */
#include "install/InstUtil/test/instsandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/installer/session.h"
#include "test/support/command.h"

namespace rvxtest {

namespace fs = std::filesystem;

namespace {

// Appends to any ASAN_OPTIONS already set instead of replacing them: unset or empty gives just
// "verify_asan_link_order=0", while "a=1" gives "a=1:verify_asan_link_order=0".
std::string AsanOptions() {
  const char *old = getenv("ASAN_OPTIONS");
  return std::string(old != nullptr && *old != '\0' ? std::string(old) + ":" : "") + "verify_asan_link_order=0";
}

}  // namespace

// Only tmp, reg, sys and inst are created here; run, journal and accounts are just paths until
// something else makes them.
InstSandbox::InstSandbox() {
  root = dir_.path();
  // Mode 0755 lets other users enter and list the root, which the tests acting as another user
  // need to reach its folders.
  chmod(root.c_str(), 0755);
  tmp = root + "/tmp";
  reg = root + "/reg";
  run = root + "/run";
  sys = root + "/sys";
  // inst keeps a trailing '/', so file names are appended directly, as in inst + "knetlib.dll".
  inst = root + "/inst/";
  journal = root + "/journal";
  accounts = root + "/accounts";
  for (const std::string &d : {tmp, reg, sys, inst}) fs::create_directories(d);
  // 01777 lets every user create files here, while the sticky bit lets only a file's owner remove
  // or rename it.
  chmod(tmp.c_str(), 01777);  // shared, as the system's temporary folder
  // The empty locale entries leave LANG=C to decide, so the log text the tests match stays in one
  // language.
  for (const auto &[k, v] : std::vector<std::pair<const char *, std::string>>{
           {"TMPDIR", tmp},
           {"RVX_REGISTRY_DIR", reg},
           {"RVX_INST_RUNDIR", run},
           {"RVX_SYSTEM_DIR", sys},
           {"RVX_DOUBLE_JOURNAL", journal},
           {"RVX_TESSEL_ACCOUNTS", accounts},
           {"LANG", "C"},
           {"LC_ALL", ""},
           {"LC_MESSAGES", ""},
           // The kill shim is preloaded ahead of the sanitizer's runtime.
           {"ASAN_OPTIONS", AsanOptions()}}) {
    // Each ScopedEnv is held in env_ and so lasts exactly as long as the sandbox; env_ is declared
    // after dir_ and is therefore destroyed before the folder goes.
    env_.push_back(std::make_unique<ScopedEnv>(k, v.c_str()));
  }
}

InstSandbox::~InstSandbox() = default;

// Libraries come from the lacking subfolder when asked, but the programs always come from the main
// doubles folder; overwrite_existing lets a test install twice or over files already in place.
void InstSandbox::InstallDoubles(bool lacking) const {
  std::string from = RVX_DOUBLES_DIR;
  std::string libs = lacking ? from + "/lacking" : from;
  for (const char *lib : {"knetlib.dll", "tessel.dll", "rvunzip.dll"}) {
    fs::copy_file(libs + "/" + lib, inst + lib, fs::copy_options::overwrite_existing);
  }
  for (const char *prog : {"rvserverdWin32.exe", "moltra.exe"}) {
    fs::copy_file(from + "/" + prog, inst + prog, fs::copy_options::overwrite_existing);
  }
  // regsvr32.exe goes to the folder named by RVX_SYSTEM_DIR rather than inst, where the actions
  // look for it.
  fs::copy_file(from + "/regsvr32.exe", sys + "/regsvr32.exe", fs::copy_options::overwrite_existing);
}

namespace {

// Lines with none of the three prefixes are ignored; a later "property: " line with the same name
// overwrites the earlier value.
void ParseHostOutput(const std::string &out, HostRun *r) {
  for (const std::string &line : SplitLines(out)) {
    if (line.rfind("result: ", 0) == 0) {
      r->result = static_cast<unsigned>(std::stoul(line.substr(8)));
    } else if (line.rfind("property: ", 0) == 0) {
      // The name runs from just after the 10-byte "property: " up to the first '=', and the value
      // is everything after it, so a value may itself hold '='.
      size_t eq = line.find('=');
      r->props[line.substr(10, eq - 10)] = line.substr(eq + 1);
    } else if (line.rfind("box: ", 0) == 0) {
      // "owner=O caption=C style=S reply=R[ unscripted] text=T" -> "C|S|R|T"
      size_t c = line.find(" caption="), s = line.find(" style="), rp = line.find(" reply="),
             t = line.find(" text=");
      // A box line missing any one of the four markers is skipped rather than recorded
      // half-parsed.
      if (c == std::string::npos || s == std::string::npos || rp == std::string::npos || t == std::string::npos) {
        continue;
      }
      // The reply sits between " reply=" (7 bytes) and " text="; cutting at the first blank drops
      // a trailing " unscripted", so "reply=1 unscripted text=Hi" gives "1".
      std::string reply = line.substr(rp + 7, t - rp - 7);
      reply = reply.substr(0, reply.find(' '));
      // 9, 7 and 6 are the lengths of " caption=", " style=" and " text="; the text runs to the
      // end of the line and may contain '|'. Example: "owner=W caption=C style=0x30 reply=1
      // text=Bye" becomes "C|0x30|1|Bye".
      r->boxes.push_back(line.substr(c + 9, s - c - 9) + "|" + line.substr(s + 7, rp - s - 7) + "|" + reply +
                         "|" + line.substr(t + 6));
    }
  }
}

}  // namespace

HostRun InstSandbox::Run(const std::string &action, const Props &props, const std::string &answers,
                         const Env &env, bool window) const {
  // The knobs are set in this process before RunCommand, so the host inherits them, and they go
  // away when Run returns.
  std::vector<std::unique_ptr<ScopedEnv>> knobs;
  for (const auto &[k, v] : env) knobs.push_back(std::make_unique<ScopedEnv>(k.c_str(), v.c_str()));
  std::vector<std::string> argv = {RVX_INSTHOST, "--lib", RVX_INSTUTIL_LIB, "--action", action};
  // Each property becomes its own "--prop name=value" pair, in the order given.
  for (const auto &[k, v] : props) {
    argv.push_back("--prop");
    argv.push_back(k + "=" + v);
  }
  // Empty answers pass no --answers flag at all.
  if (!answers.empty()) {
    argv.push_back("--answers");
    argv.push_back(answers);
  }
  // With window false no window is named, which the no-window network test relies on.
  if (window) {
    argv.push_back("--window");
    argv.push_back("MsiDialogCloseClass:Ravlen Benlow");
  }
  CommandResult c = RunCommand(argv);
  HostRun r;
  // The exit code is copied as RunCommand reports it; a killed host shows -1.
  r.exitCode = c.exitCode;
  r.out = c.out;
  ParseHostOutput(c.out, &r);
  return r;
}

// The session handle is what the action receives as its uint32_t argument, the same way the host
// would pass it.
HostRun InstSandbox::Call(unsigned (*action)(uint32_t), const Props &props, const std::string &answers) const {
  plat::MsiHandle s = plat::MsiOpenSession();
  for (const auto &[k, v] : props) plat::MsiSetProperty(s, k, v);
  std::vector<int> codes;
  size_t pos = 0;
  // Answers are split at commas, so "yes,no" scripts two replies, empty answers script none, and a
  // trailing comma adds nothing because the loop stops at the end.
  while (pos < answers.size()) {
    size_t comma = answers.find(',', pos);
    int code = 0;
    plat::MsiParseAnswer(answers.substr(pos, comma - pos), &code);
    codes.push_back(code);
    // With no further comma, the last piece runs to the end and the loop finishes.
    pos = comma == std::string::npos ? answers.size() : comma + 1;
  }
  // Replies are scripted and the transcript cleared before the action runs, so boxes holds only
  // this call's dialogs.
  plat::MsiScriptAnswers(codes);
  plat::MsiClearTranscript();
  HostRun r;
  // No process is started, so the exit code is always 0 here.
  r.exitCode = 0;
  r.result = action(s);
  for (const auto &[k, v] : plat::MsiProperties(s)) r.props[k] = v;
  for (const plat::MsiBoxRecord &b : plat::MsiTranscript()) {
    char style[16];
    // Formats the style in hex, for example 0x30, to match the host's box lines.
    snprintf(style, sizeof style, "0x%x", b.style);
    std::string text;
    // Newlines in the text are written as the two characters "\n", so each box stays on one line
    // as it does in host output.
    for (char ch : b.text) text += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    r.boxes.push_back(b.caption + "|" + style + "|" + std::to_string(b.reply) + "|" + text);
  }
  // Closed only after the properties and transcript have been read from it.
  plat::MsiCloseSession(s);
  return r;
}

// The log lives in tmp because that is what TMPDIR points to for the actions.
std::string InstSandbox::LogText() const { return TempDir::Read(tmp + "/rvinst.log"); }

std::vector<std::string> InstSandbox::LogLines() const {
  std::vector<std::string> out;
  // Lines shorter than 30 bytes or without the prefix are kept whole.
  for (std::string line : SplitLines(LogText())) {
    // "RVInstUtil: mm/dd/yy HH:MM:SS " is 30 bytes.
    out.push_back(line.size() >= 30 && line.rfind("RVInstUtil: ", 0) == 0 ? line.substr(30) : line);
  }
  return out;
}

std::vector<std::string> InstSandbox::JournalLines() const {
  std::vector<std::string> out;
  for (std::string line : SplitLines(TempDir::Read(journal))) {
    // Everything from the last " cwd=" on is dropped, so "x [a] cwd=/r uid=0" becomes "x [a]";
    // lines without it are kept as they are.
    size_t cwd = line.rfind(" cwd=");
    out.push_back(cwd == std::string::npos ? line : line.substr(0, cwd));
  }
  return out;
}

std::string InstSandbox::Hklm() const { return TempDir::Read(reg + "/HKEY_LOCAL_MACHINE.reg"); }
std::string InstSandbox::Hkcu() const { return TempDir::Read(reg + "/HKEY_CURRENT_USER.reg"); }

// Truncates the whole store file and writes the header line first, so body holds only the key
// sections.
void InstSandbox::SetHklm(const std::string &body) const {
  std::ofstream(reg + "/HKEY_LOCAL_MACHINE.reg", std::ios::trunc)
      << "Windows Registry Editor Version 5.00\n\n" << body;
}

void InstSandbox::SetHkcu(const std::string &body) const {
  std::ofstream(reg + "/HKEY_CURRENT_USER.reg", std::ios::trunc)
      << "Windows Registry Editor Version 5.00\n\n" << body;
}

// A trailing newline adds no empty last line, empty lines in the middle are kept, and empty text
// gives no lines: "a\r\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Whole-line equality; for partial matches use Find.
bool Contains(const std::vector<std::string> &lines, const std::string &line) {
  for (const std::string &l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Matches substrings and returns the first hit.
int Find(const std::vector<std::string> &lines, const std::string &part) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace rvxtest
