// The main of every test program. A program may build many test files, so a
// failing test is named with the file that defines it.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class FileOfFailure : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo &info) override {
    if (info.result() != nullptr && info.result()->Failed()) {
      std::printf("[  FAILED  ] %s.%s is defined in %s:%d\n", info.test_suite_name(), info.name(),
                  info.file(), info.line());
      std::fflush(stdout);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FileOfFailure);
  return RUN_ALL_TESTS();
}
