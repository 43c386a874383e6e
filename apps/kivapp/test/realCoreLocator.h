// The engine's own processes and encryption behind the locator double, so
// what the wizard starts (format, ferry, tar) really runs and support files
// are real; notepad is only recorded (unless asked), and tests may make tar or the
// encryption fail.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "test/support/fakeEngine.h"

namespace kivtest {

struct RealCoreLocator : rvxtest::FakeLocator {
  long tarExitCode = -1;        // >= 0: tar "ends" with it, nothing run
  bool realNotepad = false;     // notepad started by the engine as well
  std::string encryptError;     // EncryptFile raises it
  bool encryptGarbage = false;  // EncryptFile writes what does not open
  std::vector<std::string> passPhrases;
  std::vector<std::string> rootCalls;

  long Sleep(long ms) override {
    usleep(static_cast<useconds_t>(std::min<long>(ms, 10)) * 1000);
    return FakeLocator::Sleep(ms);
  }
  // Processes queued in the double stand in for the programs they are
  // handed out to (tar aside); without any, the real program runs.
  std::shared_ptr<engine::IKseProcess2> StartProcessEx(const std::string &program, const std::string &line,
                                                       const std::string &folder, const std::string &in,
                                                       const std::string &out, const std::string &err,
                                                       long show) override {
    const bool tar = program.find("tar-1.12") != std::string::npos;
    const bool notepad = program.find("notepad") != std::string::npos && !realNotepad;
    if (notepad || (tar && tarExitCode >= 0)) {
      starts.push_back({program, line, folder, in, out, err});
      auto p = std::make_shared<rvxtest::FakeProcess>();
      p->exitCode = tar ? tarExitCode : 0;
      return p;
    }
    if (!tar && !processes.empty()) return FakeLocator::StartProcessEx(program, line, folder, in, out, err, show);
    starts.push_back({program, line, folder, in, out, err});
    return engine::Core_StartProcess(program, line, folder, "", "", "", show);
  }
  void EncryptFile(const std::string &pass, const std::string &input, const std::string &output) override {
    passPhrases.push_back(pass);
    if (!encryptError.empty()) throw rvxtest::FakeError(encryptError);
    if (encryptGarbage) {
      FILE *f = fopen(output.c_str(), "wb");
      if (f) {
        fputs("KIVSUP not really", f);
        fclose(f);
      }
      return;
    }
    engine::Core_EncryptFile(pass, input, output);
  }
  // The root information is the disk side's; here it is only passed on.
  std::string ReadRootInfo(const std::string &folder) override {
    rootCalls.push_back("Read(" + folder + ")");
    return "root-of-" + folder;
  }
  void ApplyRootInfo(const std::string &folder, const std::string &value) override {
    rootCalls.push_back("Apply(" + folder + "," + value + ")");
  }
};

}  // namespace kivtest
