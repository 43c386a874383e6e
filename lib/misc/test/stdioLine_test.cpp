#include "lib/misc/stdioLine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "test/support/tempdir.h"

namespace {

// A stream over the given bytes (a real file, so NULs and sizes are exact).
class LineReader : public ::testing::Test {
 protected:
  FILE *Open(const std::string &contents) {
    Close();
    stream_ = fopen(dir_.Write("input.txt", contents).c_str(), "rb");
    return stream_;
  }
  void Close() {
    if (stream_ != nullptr) fclose(stream_);
    stream_ = nullptr;
  }
  void TearDown() override { Close(); }

  // Reads one line; result, and the text when one was read.
  int Read(size_t maxLen, std::string *text) {
    char *line = nullptr;
    size_t length = 12345;
    int rc = StdIO_ReadNextLine(stream_, &line, maxLen, &length);
    if (rc == StdIO_Success) {
      EXPECT_EQ(line[length], '\0');
      text->assign(line, length);
      free(line);
    }
    return rc;
  }

  rvxtest::TempDir dir_;
  FILE *stream_ = nullptr;
};

TEST_F(LineReader, LinesThenEndOfFile) {
  Open("first\nsecond\r\n\nlast without feed");
  std::string t;
  EXPECT_EQ(Read(0, &t), StdIO_Success);
  EXPECT_EQ(t, "first");
  EXPECT_EQ(Read(0, &t), StdIO_Success);
  EXPECT_EQ(t, "second\r");
  EXPECT_EQ(Read(0, &t), StdIO_Success);
  EXPECT_EQ(t, "");
  EXPECT_EQ(Read(0, &t), StdIO_Success);
  EXPECT_EQ(t, "last without feed");
  EXPECT_EQ(Read(0, &t), StdIO_EOF);
  EXPECT_EQ(Read(0, &t), StdIO_EOF);
}

TEST_F(LineReader, EmptyStreamIsEndOfFile) {
  Open("");
  std::string t;
  EXPECT_EQ(Read(0, &t), StdIO_EOF);
}

TEST_F(LineReader, NulBytesAndHighBytesComeBackWhole) {
  // 0xFF bytes next to NULs must not confuse finding where the read ended.
  const std::string line("a\0b\xFF\0\xFF", 6);
  Open(line + "\n" + std::string(1, '\0'));
  std::string t;
  EXPECT_EQ(Read(0, &t), StdIO_Success);
  EXPECT_EQ(t, line);
  EXPECT_EQ(Read(0, &t), StdIO_Success);
  EXPECT_EQ(t, std::string(1, '\0'));
  EXPECT_EQ(Read(0, &t), StdIO_EOF);
}

TEST_F(LineReader, LongLinesSpanManyPasses) {
  std::string longLine(3000, 'x');
  for (size_t i = 0; i < longLine.size(); i += 97) longLine[i] = static_cast<char>('a' + i % 26);
  const std::string huge(100000, 'y');
  Open(longLine + "\n" + huge + "\nz");
  std::string t;
  EXPECT_EQ(Read(0, &t), StdIO_Success);
  EXPECT_EQ(t, longLine);
  EXPECT_EQ(Read(0, &t), StdIO_Success);
  EXPECT_EQ(t, huge);
  EXPECT_EQ(Read(0, &t), StdIO_Success);
  EXPECT_EQ(t, "z");
}

// The maximum holds for the whole line, wherever the passes of 1024, 2048,
// ... bytes happen to fall.
TEST_F(LineReader, MaximumHoldsForTheWholeLine) {
  for (size_t maxLen : {1u, 100u, 1022u, 1023u, 1024u, 1025u, 1100u, 2047u, 3000u, 3071u}) {
    for (const char *tail : {"\n", ""}) {
      SCOPED_TRACE("max " + std::to_string(maxLen) + (*tail ? " with feed" : " at end"));
      std::string t;
      Open(std::string(maxLen, 'm') + tail);
      EXPECT_EQ(Read(maxLen, &t), StdIO_Success);
      EXPECT_EQ(t.size(), maxLen);

      Open(std::string(maxLen + 1, 'm') + tail);
      errno = 0;
      EXPECT_EQ(Read(maxLen, &t), StdIO_Error);
      EXPECT_EQ(errno, E2BIG);
    }
  }
  std::string t;
  Open(std::string(3000, 'q') + "\n");
  errno = 0;
  EXPECT_EQ(Read(100, &t), StdIO_Error);
  EXPECT_EQ(errno, E2BIG);
}

TEST_F(LineReader, LengthMayBeOmitted) {
  Open("abc\n");
  char *line = nullptr;
  ASSERT_EQ(StdIO_ReadNextLine(stream_, &line, 0, nullptr), StdIO_Success);
  EXPECT_STREQ(line, "abc");
  free(line);
}

TEST_F(LineReader, StreamErrorFailsWithItsErrno) {
  // Reading a folder fails in the read itself (EISDIR), not at end of file.
  stream_ = fopen(dir_.path().c_str(), "r");
  ASSERT_NE(stream_, nullptr);
  std::string t;
  errno = 0;
  EXPECT_EQ(Read(0, &t), StdIO_Error);
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace
