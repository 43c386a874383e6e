/*
 * Answers helper-process calls from scripted text. The constructor points a file-level pointer at
 * the object and installs the static Run as the helper runner, and the destructor removes both, so
 * only one instance can be active. Run picks its answer from the verb in argv[2], and for
 * GetBlockList from the path in argv[3], using answers_ that SetMap and SetRawAnswer fill. An
 * unscripted path gets "*RESULT* 4", and any other verb gets "*RESULT* 8".
 */
#include "test/support/fakeFetchling.h"

#include <cinttypes>
#include <cstdio>

#include "os/helperProcess.h"

namespace rvxtest {
namespace {
FakeFetchling *gFake = nullptr;
}

FakeFetchling::FakeFetchling() {
  gFake = this;
  plat::SetHelperRunnerForTest(&FakeFetchling::Run);
}

FakeFetchling::~FakeFetchling() {
  plat::SetHelperRunnerForTest(nullptr);
  gFake = nullptr;
}

void FakeFetchling::SetMap(const std::string &path, const std::string &text, uint64_t handle) {
  char line[64];
  // With the default handle 0x5eed, the first line is "Handle: 0x1 0x5eed\n".
  snprintf(line, sizeof line, "Handle: 0x1 0x%" PRIx64 "\n", handle);
  answers_[path] = line + text;
}

void FakeFetchling::SetRawAnswer(const std::string &path, const std::string &output) {
  answers_[path] = output;
}

int FakeFetchling::CountCalls(const std::string &verb) const {
  int n = 0;
  // Counts only command lines of at least three words whose third word is the verb.
  for (const auto &c : calls_) n += c.size() > 2 && c[2] == verb;
  return n;
}

bool FakeFetchling::Run(const std::vector<std::string> &argv, size_t maxOutput,
                        std::string *output) {
  FakeFetchling *f = gFake;
  f->calls_.push_back(argv);
  output->clear();
  // The call is recorded before this check, so Calls and CountCalls also see command lines that
  // are too short.
  if (argv.size() < 3) return false;
  const std::string &verb = argv[2];
  if (verb == "GetBlockList" && argv.size() > 3) {
    auto it = f->answers_.find(argv[3]);
    *output = it != f->answers_.end() ? it->second : "*RESULT* 4\n";
  } else if (verb == "Renew") {
    *output = "*RESULT* " + std::to_string(f->renewResult_) + "\n";
  } else if (verb == "Release") {
    *output = "*RESULT* " + std::to_string(f->releaseResult_) + "\n";
  } else {
    *output = "*RESULT* 8\n";
  }
  // When the answer exceeds maxOutput, output stays filled and only the return value reports the
  // overflow.
  if (output->size() > maxOutput) return false;
  return true;
}

std::string FakeMapText(const std::string &path, uint64_t size,
                        const std::vector<FakeMapRange> &ranges,
                        const std::vector<std::pair<std::string, std::string>> &properties) {
  std::string text = "Mapping for file " + path + " (" + std::to_string(size) + " bytes in Size):\n";
  char line[512];
  for (const FakeMapRange &r : ranges) {
    // Example: offset 0, length 4096, lun id "L", lun number 2 and lun offset 8192 give "[0:4096]
    // --> [L/2:(8192 --> 12288)]".
    snprintf(line, sizeof line, "[%" PRIu64 ":%" PRIu64 "] --> [%s/%d:(%" PRIu64 " --> %" PRIu64 ")]\n",
             r.offset, r.length, r.lunId.c_str(), r.lunNumber, r.lunOffset, r.lunOffset + r.length);
    text += line;
  }
  text += "NUM_PROPERTIES: " + std::to_string(properties.size()) + "\n";
  for (const auto &p : properties) text += "PROPERTY: " + p.first + " --- " + p.second + "\n";
  return text;
}

}  // namespace rvxtest
