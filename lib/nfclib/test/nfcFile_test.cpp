// The NFC file types used directly: the text type's line ends, the raw
// type's refusal to write over a file, the disk stream's chunks and runs,
// renamed destination disks, and hostile disk-stream chunks.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibNfc.h"
#include "lib/nfclib/nfcDiskLib.h"
#include "lib/nfclib/nfcFile.h"
#include "lib/nfclib/nfcFileXfer.h"
#include "lib/public/endian.h"
#include "lib/user/hostinfo.h"
#include "os/clock.h"
#include "test/support/logcapture.h"
#include "test/support/faultyio.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

// Closes the file through the same ops table that opened it and frees the path the open reported.
// ops is read only when file was set.
struct OpenedFile {
  const NfcFileOps *ops;
  NfcFile *file = nullptr;
  char *used = nullptr;
  ~OpenedFile() {
    if (file != nullptr) ops->close(file);
    free(used);
  }
};

// source selects the reading or the writing side. totalSize is the size announced to a
// destination, as a receiver would be told it.
int32_t Open(OpenedFile &f, const NfcFileOps *ops, const std::string &name, bool source,
             uint8_t flags = 0, uint64_t totalSize = 0) {
  f.ops = ops;
  NfcFileXferInfo info{};
  info.source = source ? 1 : 0;
  info.flags = flags;
  info.totalSize = totalSize;
  return ops->open(name.c_str(), &info, &f.file, &f.used);
}

TEST(NfcFileTxt, ReadKeepsCrAndWriteUsesTheModesLineEnd) {
  rvxtest::TempDir dir;
  std::string src = dir.Write("in.txt", "abc\nx\r\nlast");
  OpenedFile in;
  ASSERT_EQ(Open(in, &kNfcFileTxtOps, src, true), NFC_SUCCESS);
  char buf[64];
  std::vector<std::string> lines;
  // Each read returns one whole line, and a last line without an end gets "\n" added. After the
  // last line, errString reports end of file.
  for (int64_t n; (n = in.ops->read(in.file, buf, sizeof buf)) > 0;) lines.emplace_back(buf, n);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc\n", "x\r\n", "last\n"}));
  EXPECT_STREQ(in.ops->errString(in.file), "End of file");

  struct Case {
    uint8_t flags;
    const char *stored;
  };
  // Each destination is closed at the end of its inner scope, before its contents are read back.
  for (const Case &c : {Case{kNfcFileFlagWindowsEol, "abc\r\n"}, Case{0, "abc\n"}}) {
    std::string dst = dir.File(std::string("out") + std::to_string(c.flags));
    {
      OpenedFile out;
      ASSERT_EQ(Open(out, &kNfcFileTxtOps, dst, false, c.flags), NFC_SUCCESS);
      EXPECT_EQ(out.ops->write(out.file, "abc\n", 4), 4);
    }
    EXPECT_EQ(rvxtest::TempDir::Read(dst), c.stored);
  }
}

// Text larger than one block of the file layer: every line arrives whole,
// the size counts lines not yet written, and a write the volume refuses
// fails the transfer instead of vanishing.
TEST(NfcFileTxt, LinesAcrossBlocksAndWriteFailures) {
  rvxtest::TempDir dir;
  std::string text;
  for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i) + "\n";
  ASSERT_GT(text.size(), 2u * 65536);
  OpenedFile in;
  ASSERT_EQ(Open(in, &kNfcFileTxtOps, dir.Write("in.txt", text), true), NFC_SUCCESS);
  NfcFileXferInfo info{};
  in.ops->info(in.file, &info);
  // For text the reported total is the file's byte count, here more than 2 × 65536.
  EXPECT_EQ(info.totalSize, text.size());
  std::string dst = dir.File("out.txt");
  {
    OpenedFile out;
    ASSERT_EQ(Open(out, &kNfcFileTxtOps, dst, false), NFC_SUCCESS);
    char buf[64];
    std::string got;
    for (int64_t n; (n = in.ops->read(in.file, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      ASSERT_EQ(out.ops->write(out.file, buf, static_cast<size_t>(n)), n);
    }
    EXPECT_EQ(got, text);
    uint64_t size = 0;
    ASSERT_EQ(out.ops->stat(out.file, &size, nullptr), NFC_SUCCESS);
    EXPECT_EQ(size, text.size());
  }
  EXPECT_EQ(rvxtest::TempDir::Read(dst), text);

  OpenedFile full;
  ASSERT_EQ(Open(full, &kNfcFileTxtOps, dir.File("full.txt"), false), NFC_SUCCESS);
  // Faults are limited to paths matching full.txt, so only that destination's writes fail, each
  // with ENOSPC.
  rvxtest::FaultyIO io;
  io.OnlyPaths("full.txt");
  io.FailAll(plat::IoOp::kWrite, ENOSPC);
  std::string line(1000, 'x');
  line += '\n';
  int64_t last = 0;
  // Writes may be buffered, so early calls can succeed. 200 lines of 1001 bytes is 200200 bytes,
  // more than a buffer can hold, so a refused flush must show up as -1 before the loop ends.
  for (int i = 0; i < 200 && last >= 0; i++) last = full.ops->write(full.file, line.data(), line.size());
  EXPECT_EQ(last, -1);
  EXPECT_STREQ(full.ops->errString(full.file), "Generic file IO error");
  uint64_t size = 0;
  // Once a write has failed, stat on the same file also reports failure.
  EXPECT_EQ(full.ops->stat(full.file, &size, nullptr), NFC_FILE_ERROR);
}

TEST(NfcFileTxt, LineLongerThanTheBufferFails) {
  rvxtest::TempDir dir;
  OpenedFile in;
  ASSERT_EQ(Open(in, &kNfcFileTxtOps, dir.Write("in.txt", "abcdefgh\n"), true), NFC_SUCCESS);
  char buf[8];
  // The line is 9 bytes with its "\n", one more than the 8-byte buffer, so read fails rather than
  // splitting the line.
  EXPECT_EQ(in.ops->read(in.file, buf, sizeof buf), -1);
  EXPECT_STREQ(in.ops->errString(in.file), "Generic file IO error");
}

TEST(NfcFileTxt, DestinationRefusesASymbolicLinkInItsPlace) {
  rvxtest::TempDir dir;
  std::string target = dir.Write("target", "keep");
  // The destination name is a symbolic link to an existing file. Opening it for writing must fail
  // and leave the target's contents alone.
  ASSERT_EQ(symlink(target.c_str(), dir.File("link").c_str()), 0);
  OpenedFile out;
  EXPECT_EQ(Open(out, &kNfcFileTxtOps, dir.File("link"), false), NFC_FILE_ERROR);
  EXPECT_EQ(rvxtest::TempDir::Read(target), "keep");
}

TEST(NfcFileRaw, CopiesBytesAndNeverWritesOverAFile) {
  rvxtest::TempDir dir;
  std::string src = dir.Write("in.bin", std::string("a\0b\r\n", 5));
  OpenedFile in;
  ASSERT_EQ(Open(in, &kNfcFileRawOps, src, true), NFC_SUCCESS);
  NfcFileXferInfo info{};
  in.ops->info(in.file, &info);
  EXPECT_EQ(info.totalSize, 5u);
  char buf[16];
  EXPECT_EQ(in.ops->read(in.file, buf, sizeof buf), 5);
  // Progress is 100 once all 5 bytes are read.
  EXPECT_EQ(in.ops->progress(in.file), 100);

  OpenedFile again;
  // Opening the existing source again as a destination is refused, and its bytes are unchanged.
  EXPECT_EQ(Open(again, &kNfcFileRawOps, src, false, 0, 5), NFC_FILE_ERROR);
  EXPECT_EQ(rvxtest::TempDir::Read(src), std::string("a\0b\r\n", 5));
  OpenedFile missing;
  EXPECT_EQ(Open(missing, &kNfcFileRawOps, dir.File("none"), true), NFC_FILE_ERROR);
  // Deleting a name that does not exist reports an error.
  EXPECT_EQ(kNfcFileRawOps.del(dir.File("none").c_str()), NFC_FILE_ERROR);
}

TEST(NfcFileProgress, NothingToDoIsDoneWithoutDividingByZero) {
  // Zero of zero counts as done rather than dividing by zero.
  EXPECT_EQ(NfcFileProgressOf(0, 0), 100);
  EXPECT_EQ(NfcFileProgressOf(1, 4), 25);
  // The exact ratio is just under one half, so 49 checks both that the result truncates and that
  // values this large do not overflow into a wrong percentage.
  EXPECT_EQ(NfcFileProgressOf(UINT64_MAX / 2, UINT64_MAX), 49);
}

TEST(NfcFilePath, PeerNamesStayInTheFolder) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Only a single plain component is accepted. Parent and current-folder names, separators of
  // either kind, drive forms, embedded NULs and names over 255 bytes are refused; 255 bytes is the
  // longest accepted.
  const Case cases[] = {
      {"disk.vmdk", true},          {"a b.txt", true},         {"..", false},
      {".", false},                 {"", false},               {"../x", false},
      {"/etc/passwd", false},       {"sub/x", false},          {"..\\x", false},
      {"c:\\x", false},             {std::string("a\0b", 3), false},
      {std::string(256, 'a'), false}, {std::string(255, 'a'), true},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(NfcFile_PathInFolder("/dst", c.name, &out), c.ok) << c.name;
    if (c.ok) {
      // An accepted name is joined to the folder with one "/".
      EXPECT_EQ(out, "/dst/" + c.name);
    }
  }
}

// ------------------------------------------------------------------ disks

constexpr uint64_t kDst = 2048 * 512;

class NfcFileDskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DiskLibNfc_HandDown();  // the host, above both, joins them
    NfcLib_Init(3, -1, -1, -1, -1, nullptr, true);
    // Disk tests below need the table that the hand-down provides.
    ASSERT_NE(NfcDiskLib_Table(), nullptr);
  }
  static void TearDownTestSuite() {
    NfcLib_ResetSettingsForTest();
    NfcDiskLib_SetOps(nullptr);
  }

  // A sparse disk of sectors sectors whose first dataSectors hold data.
  std::string MakeSource(uint64_t sectors, uint64_t dataSectors) {
    std::string path = dir_.File("src.vmdk");
    DiskLibCreateParams p{};
    p.adapterType = 2;
    p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    p.fileName = path.c_str();
    p.capacity = sectors;
    p.grainSize = 128;
    // The creation log is captured so that a failure can print it next to the error.
    rvxtest::LogCapture log;
    DiskLibError e = DiskLib_Create(&p, nullptr, nullptr);
    EXPECT_TRUE(DiskLib_IsSuccess(e)) << e << " " << DiskLib_Err2Text(e) << ::testing::PrintToString(log.Texts());
    DiskLibHandle *h = nullptr;
    EXPECT_TRUE(DiskLib_IsSuccess(DiskLib_Open(path.c_str(), 0, nullptr, &h)));
    std::vector<uint8_t> data(dataSectors * 512);
    // Byte i gets i * 7 + 1, so the first byte of the disk is 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    // A disk with no data sectors is left entirely unwritten.
    if (dataSectors > 0) {
      EXPECT_TRUE(DiskLib_IsSuccess(DiskLib_Write(h, 0, dataSectors, data.data(), nullptr, nullptr)));
    }
    DiskLib_Close(h);
    return path;
  }

  rvxtest::TempDir dir_;
};

TEST_F(NfcFileDskTest, StreamHasMetadataThenRunsThatStopAt512) {
  // The smallest disk of the destinations' adapter has 2048 sectors.
  std::string src = MakeSource(2048, 10);
  OpenedFile in;
  ASSERT_EQ(Open(in, &kNfcFileDskOps, src, true), NFC_SUCCESS);
  std::vector<uint8_t> chunk(1 << 20);

  // The first read gives the metadata chunk. Its 8-byte header holds the magic and kind 1. Each
  // entry follows with a 12-byte header: key length at +4, value length at +8, then key and value,
  // each with its NUL.
  int64_t n = in.ops->read(in.file, chunk.data(), chunk.size());
  ASSERT_GT(n, 8 + 12);
  EXPECT_EQ(Endian_LoadLE32(chunk.data()), kNfcDiskStreamMagic);
  EXPECT_EQ(Endian_LoadLE32(chunk.data() + 4), 1u);
  // Find "adapterType" = "buslogic": lengths 12 and 9, 33 bytes in all.
  bool found = false;
  // Entries are walked by advancing 12 plus both lengths. An entry whose key length is 0 ends the
  // list and must also end the chunk.
  for (size_t pos = 8; pos + 12 <= size_t(n);) {
    uint32_t kl = Endian_LoadLE32(chunk.data() + pos + 4);
    uint32_t vl = Endian_LoadLE32(chunk.data() + pos + 8);
    if (kl == 0) {
      EXPECT_EQ(pos + 12, size_t(n));
      break;
    }
    const char *key = reinterpret_cast<const char *>(chunk.data() + pos + 12);
    if (strcmp(key, "adapterType") == 0) {
      found = true;
      EXPECT_EQ(kl, 12u);
      EXPECT_EQ(vl, 9u);
      EXPECT_STREQ(key + kl, "buslogic");
    }
    pos += 12 + kl + vl;
  }
  EXPECT_TRUE(found);

  n = in.ops->read(in.file, chunk.data(), chunk.size());
  // The second read holds the 8-byte chunk header and one 8-byte run header with 10 data sectors,
  // then four 8-byte zero runs. Those runs are 502 sectors (up to 512) and three of 512, so 10 +
  // 502 + 3 × 512 = 2048 sectors with no run crossing a multiple of 512.
  ASSERT_EQ(n, 8 + 8 + 10 * 512 + 8 * 4);
  EXPECT_EQ(Endian_LoadLE32(chunk.data() + 4), 0u);
  const uint8_t *r = chunk.data() + 8;
  // A data run has the data flag in its count word and its sectors follow. A zero run carries only
  // the count.
  EXPECT_EQ(Endian_LoadLE32(r + 4), 10u | kNfcDiskStreamRunData);
  EXPECT_EQ(r[8], 1);
  r += 8 + 10 * 512;
  EXPECT_EQ(Endian_LoadLE32(r + 4), 502u);
  EXPECT_EQ(Endian_LoadLE32(r + 12), 512u);
  EXPECT_EQ(Endian_LoadLE32(r + 20), 512u);
  EXPECT_EQ(Endian_LoadLE32(r + 28), 512u);
  // After the last run progress is 100, and the next read returns 0 for end of stream.
  EXPECT_EQ(in.ops->progress(in.file), 100);
  EXPECT_EQ(in.ops->read(in.file, chunk.data(), chunk.size()), 0);
  NfcFileXferInfo info{};
  in.ops->info(in.file, &info);
  EXPECT_EQ(info.totalSize, 2048u * 512);
  EXPECT_EQ(info.diskBytes, 2048u * 512);
  EXPECT_STREQ(in.ops->errString(in.file), "The operation completed successfully");
}

TEST_F(NfcFileDskTest, BufferTooSmallForOneSectorFailsRatherThanEndingTheDisk) {
  std::string src = MakeSource(2048, 1);
  OpenedFile in;
  ASSERT_EQ(Open(in, &kNfcFileDskOps, src, true), NFC_SUCCESS);
  std::vector<uint8_t> chunk(527);
  // 528 bytes is the 8-byte chunk header, an 8-byte run header and one 512-byte sector. At 527 no
  // sector fits, and read must fail with -1 instead of returning 0, which would look like the end
  // of the disk.
  EXPECT_EQ(in.ops->read(in.file, chunk.data(), chunk.size()), -1);
  chunk.resize(528);
  EXPECT_GT(in.ops->read(in.file, chunk.data(), chunk.size()), 0);  // metadata
  // With exactly 528 bytes, the single data sector fills the chunk.
  EXPECT_EQ(in.ops->read(in.file, chunk.data(), chunk.size()), 528);
}

TEST_F(NfcFileDskTest, ExistingDestinationIsRenamedWhenAllowed) {
  rvxtest::TempDir dst;
  std::string name = dst.File("d.vmdk");
  const uint64_t size = kDst;
  std::vector<std::string> used;
  for (int i = 0; i < 3; ++i) {
    OpenedFile out;
    // With the rename flag, a taken name gets _0, then _1, inserted before the extension, and used
    // reports the name actually created.
    ASSERT_EQ(Open(out, &kNfcFileDskOps, name, false, kNfcFileFlagMayRename, size), NFC_SUCCESS);
    used.emplace_back(out.used);
  }
  EXPECT_EQ(used, (std::vector<std::string>{name, dst.File("d_0.vmdk"), dst.File("d_1.vmdk")}));
  OpenedFile refused;
  // Without the flag, an existing destination is refused.
  EXPECT_EQ(Open(refused, &kNfcFileDskOps, name, false, 0, size), NFC_FILE_ERROR);

  // Only the name's own extension moves: a dot in a folder stays put.
  std::string folder = dst.File("a.b");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::vector<std::string> plain;
  for (int i = 0; i < 2; ++i) {
    OpenedFile out;
    ASSERT_EQ(Open(out, &kNfcFileDskOps, folder + "/d", false, kNfcFileFlagMayRename, size),
              NFC_SUCCESS);
    plain.emplace_back(out.used);
  }
  EXPECT_EQ(plain, (std::vector<std::string>{folder + "/d", folder + "/d_0"}));
}

TEST_F(NfcFileDskTest, DestinationSizeMustBeADiskTheSparseFormatHolds) {
  rvxtest::TempDir dst;
  // The sizes are 0, a partial sector, 2^32 sectors (one more than a 32-bit sector count holds)
  // and the largest 64-bit value. Every one must be refused at open.
  for (uint64_t size : {uint64_t{0}, uint64_t{511}, uint64_t{0xFFFFFFFF} * 512 + 512, UINT64_MAX}) {
    OpenedFile out;
    EXPECT_EQ(Open(out, &kNfcFileDskOps, dst.File("big.vmdk"), false, 0, size), NFC_FILE_ERROR)
        << size;
  }
  // None of the refused opens may leave content under the name.
  EXPECT_TRUE(rvxtest::TempDir::Read(dst.File("big.vmdk")).empty());
}

TEST_F(NfcFileDskTest, HostileChunksFailAndNeverWritePastTheDisk) {
  rvxtest::TempDir dst;
  // A chunk is built from an 8-byte header of magic and kind, then the given little-endian words,
  // then extra zero bytes.
  auto chunk = [](uint32_t kind, std::vector<uint32_t> words, size_t extra = 0) {
    std::string c(8 + words.size() * 4 + extra, '\0');
    Endian_StoreLE32(reinterpret_cast<uint8_t *>(c.data()), kNfcDiskStreamMagic);
    Endian_StoreLE32(reinterpret_cast<uint8_t *>(c.data()) + 4, kind);
    for (size_t i = 0; i < words.size(); ++i) {
      Endian_StoreLE32(reinterpret_cast<uint8_t *>(c.data()) + 8 + 4 * i, words[i]);
    }
    return c;
  };
  std::string badKey = chunk(1, {0, 4, 2, 0x00636261, 0x0041});  // "abc\0" "A\0"
  badKey[8 + 12 + 1] = '\0';                                       // key shorter than said
  struct Case {
    const char *what;
    std::string bytes;
  };
  // Every destination is opened as 2048 sectors. 0x7FFF sectors goes past that. The data run
  // claims a full sector but only 511 bytes follow. The zero runs of 2048 and then 1 overrun by
  // one sector.
  const Case cases[] = {
      {"short header", std::string(7, '\0')},
      {"unknown kind", chunk(2, {})},
      {"metadata without end", chunk(1, {})},
      {"metadata entry past the chunk", chunk(1, {0, 0xFFFFFFF0, 0x20, 0, 0})},
      {"metadata value length 0", chunk(1, {0, 2, 0, 0x41})},
      {"metadata key shorter than said", badKey},
      {"run header cut", chunk(0, {0})},
      {"run of 0 sectors", chunk(0, {0, 0})},
      {"run past the disk", chunk(0, {0, 0x7FFF})},
      {"data run past the chunk", chunk(0, {0, 1 | kNfcDiskStreamRunData}, 511)},
      {"zero runs past the disk", chunk(0, {0, 2048, 0, 1})},
  };
  for (const Case &c : cases) {
    OpenedFile out;
    // The case's index in the array gives each case its own destination name.
    std::string name = dst.File(std::string("h") + std::to_string(&c - cases) + ".vmdk");
    ASSERT_EQ(Open(out, &kNfcFileDskOps, name, false, 0, kDst), NFC_SUCCESS) << c.what;
    EXPECT_EQ(out.ops->write(out.file, c.bytes.data(), c.bytes.size()), -1) << c.what;
  }
}

TEST_F(NfcFileDskTest, ZeroRunToTheEndWritesTheWholeDisk) {
  rvxtest::TempDir dst;
  OpenedFile out;
  ASSERT_EQ(Open(out, &kNfcFileDskOps, dst.File("p.vmdk"), false, 0, kDst), NFC_SUCCESS);
  std::string c(16, '\0');
  // The 16 bytes are a chunk header of kind 0 and one run of 2048 zero sectors, which covers the
  // whole disk, so progress reaches 100.
  Endian_StoreLE32(reinterpret_cast<uint8_t *>(c.data()) + 12, 2048);
  EXPECT_EQ(out.ops->write(out.file, c.data(), c.size()), 16);
  EXPECT_EQ(out.ops->progress(out.file), 100);
}

// A clock that moves 16 seconds every time it is read: every time limit of
// the stream has passed at each look.
uint64_t gSlowNowUs = 0;

class NfcFileDskSlowClockTest : public NfcFileDskTest {
 protected:
  void SetUp() override {
    // The first hook reports 1000000 ticks per second and the second advances 16000000 ticks per
    // read, so each read of the clock moves it 16 seconds.
    clock_.emplace(plat::CounterHooks{[](uint64_t *f) {
                                        *f = 1000000;
                                        return true;
                                      },
                                      [](uint64_t *t) {
                                        gSlowNowUs += 16000000;
                                        *t = gSlowNowUs;
                                        return true;
                                      }});
    Hostinfo_ResetTimerForTest();
  }
  void TearDown() override {
    clock_.reset();
    Hostinfo_ResetTimerForTest();
  }
  std::optional<rvxtest::ScopedClock> clock_;
};

TEST_F(NfcFileDskSlowClockTest, EveryChunkCarriesSectorsUntilTheEnd) {
  std::string src = MakeSource(2048, 2048);
  OpenedFile in;
  ASSERT_EQ(Open(in, &kNfcFileDskOps, src, true), NFC_SUCCESS);
  std::vector<uint8_t> chunk(1 << 20);
  ASSERT_GT(in.ops->read(in.file, chunk.data(), chunk.size()), 0);  // metadata
  int chunks = 0;
  while (in.ops->progress(in.file) < 100) {
    // Even with every time limit already passed, each chunk must carry at least one run beyond its
    // 8-byte header, so the stream keeps moving forward.
    ASSERT_GT(in.ops->read(in.file, chunk.data(), chunk.size()), 8) << chunks;
    ++chunks;
  }
  // 2048 sectors cut at every 512 gives exactly four chunks.
  EXPECT_EQ(chunks, 4);  // one 512-sector slice each
  EXPECT_EQ(in.ops->read(in.file, chunk.data(), chunk.size()), 0);
}

TEST_F(NfcFileDskSlowClockTest, ProgressAnswerFalseEndsTheWrite) {
  struct Seen {
    std::vector<int32_t> percents;
    bool answer;
  };
  for (bool answer : {true, false}) {
    rvxtest::TempDir dst;
    Seen seen{{}, answer};
    NfcFileXferInfo info{};
    info.totalSize = kDst;
    // The lambda captures nothing, so its state reaches it through progressData.
    info.progress = [](void *data, int32_t percent) {
      auto *s = static_cast<Seen *>(data);
      s->percents.push_back(percent);
      return s->answer;
    };
    info.progressData = &seen;
    OpenedFile out;
    out.ops = &kNfcFileDskOps;
    ASSERT_EQ(out.ops->open(dst.File("p.vmdk").c_str(), &info, &out.file, &out.used),
              NFC_SUCCESS);
    std::string c(16, '\0');
    // A zero run of 1024 sectors is half of the 2048-sector disk, so the callback sees 50. When
    // the callback answers false, the write fails with -1.
    Endian_StoreLE32(reinterpret_cast<uint8_t *>(c.data()) + 12, 1024);
    EXPECT_EQ(out.ops->write(out.file, c.data(), c.size()), answer ? 16 : -1);
    EXPECT_EQ(seen.percents, std::vector<int32_t>{50});
  }
}

}  // namespace
