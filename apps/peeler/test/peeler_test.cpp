/*
 * Tests peeler, which scans an input for the first header that describes a cabinet, copies that
 * cabinet to an output, and reports each outcome through an exit code and a message. FindCabinet
 * and CopyCabinet are tested against SyntheticInput and StringOutput. SyntheticInput makes its
 * bytes on demand, so inputs of several gigabytes cost no memory, and its reads can be shortened
 * or made to fail. StringOutput collects what is written and can fail or shorten writes. Cabinet
 * builds the headers that both sides read. The PeelerRun fixture runs Peeler_Run end to end on
 * real files in a temporary directory, capturing its report stream and checking what becomes of
 * the output path.
 */
#include "apps/peeler/peeler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "test/support/fifoReader.h"
#include "test/support/tempdir.h"

namespace peeler {
namespace {

// Both are 64-bit so that sums such as 4 * kGiB + 4096 + 7 don't wrap as 32-bit arithmetic would.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A cabinet header of the given total size followed by filler up to that
// size (the scan and the copy read only the header fields): one folder, one
// file, the file entries right after the header.
std::string Cabinet(uint32_t size, uint16_t version = kCabVersion, char fill = 'c',
                    uint32_t firstFile = kHeaderSize, uint16_t folders = 1, uint16_t files = 1) {
  // When size is below kHeaderSize, the string still gets kHeaderSize bytes so every field fits,
  // while the size field states the smaller value. Cabinet(0) and Cabinet(20) depend on this.
  std::string cab(std::max<uint32_t>(size, kHeaderSize), fill);
  // Fields are stored lowest byte first, so put32 of 0x01020304 writes the bytes 04 03 02 01.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) cab[at + i] = static_cast<char>(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    cab[at] = static_cast<char>(v & 0xff);
    cab[at + 1] = static_cast<char>(v >> 8);
  };
  put32(kOffSignature, kCabSignature);
  // The four bytes after the signature are zeroed rather than left as filler.
  put32(4, 0);
  put32(kOffCabinetSize, size);
  put32(kOffFirstFile, firstFile);
  put16(kOffVersion, version);
  put16(kOffFolderCount, folders);
  put16(kOffFileCount, files);
  if (size >= kHeaderSize) cab.resize(size);
  return cab;
}

// An input of any size made of zeros with pieces laid over them; reads can be
// made short or failing.
class SyntheticInput final : public Input {
 public:
  // No buffer of size bytes is ever allocated. Each read produces zeros and lays over them the
  // parts of the pieces it overlaps, which lets the tests beyond 4 GiB hold only the bytes they
  // place.
  explicit SyntheticInput(uint64_t size) : size_(size) {}
  // A second Put at the same offset replaces the first. Overlapping pieces at different offsets
  // are laid in ascending order, so the higher offset wins where they overlap.
  void Put(uint64_t at, const std::string &bytes) { pieces_[at] = bytes; }
  // Only a read's starting offset is compared with at, so a read that starts before at and runs
  // past it still succeeds.
  void FailFrom(uint64_t at) { failFrom_ = at; }
  // Caps the byte count of every read, so callers must loop to fill a buffer.
  void MaxPerRead(size_t n) { maxPerRead_ = n; }
  int reads = 0;

  uint64_t Size() const override { return size_; }
  int64_t ReadAt(uint64_t offset, void *buffer, size_t count) override {
    ++reads;
    if (offset >= failFrom_) return -1;
    // At or past the end a read returns 0, not -1.
    if (offset >= size_) return 0;
    // The count is clipped first to the bytes left and then to the cap. With size 1000, a read of
    // 200 at offset 900 returns 100.
    count = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
    count = std::min(count, maxPerRead_);
    auto *out = static_cast<uint8_t *>(buffer);
    memset(out, 0, count);
    // Example: a piece of 36 bytes at 964, read at offset 900 with count 200, gives lo 964 and hi
    // 1000, so 36 bytes land at out + 64.
    for (const auto &[at, bytes] : pieces_) {
      uint64_t lo = std::max(at, offset);
      uint64_t hi = std::min(at + bytes.size(), offset + count);
      if (lo < hi) memcpy(out + (lo - offset), bytes.data() + (lo - at), hi - lo);
    }
    return static_cast<int64_t>(count);
  }

 private:
  uint64_t size_;
  std::map<uint64_t, std::string> pieces_;
  // UINT64_MAX and SIZE_MAX leave failing and capping off.
  uint64_t failFrom_ = UINT64_MAX;
  size_t maxPerRead_ = SIZE_MAX;
};

class StringOutput final : public Output {
 public:
  std::string data;
  int64_t failAfter = -1;  // bytes accepted before writes fail
  bool shortWrites = false;
  int64_t Write(const void *p, size_t count) override {
    // The check comes before the append, so a write that starts below failAfter is taken whole
    // even if it runs past it.
    if (failAfter >= 0 && static_cast<int64_t>(data.size()) >= failAfter) return -1;
    // Takes only half and reports that count. The copy cases expect this to end the copy with
    // kExitShortWrite after 2500 of 5000 bytes.
    if (shortWrites && count > 1) count /= 2;
    data.append(static_cast<const char *>(p), count);
    return static_cast<int64_t>(count);
  }
};

// Pieces are laid over an all-zero input of size bytes. Offset is checked only when found is true.
struct ScanCase {
  const char *name;
  uint64_t size;
  std::vector<std::pair<uint64_t, std::string>> pieces;
  bool found;
  uint64_t offset;
};

// Hostile and boundary inputs for the header scan.
TEST(PeelerScan, FindsTheFirstValidHeaderOrNone) {
  const std::string cab = Cabinet(100);
  const std::string badVersion = Cabinet(100, 0x0104);
  const std::string sigOnly = "MSCF";
  // Read together, the cases show that a header is tested only where at least 37 input bytes
  // remain from its start. At 964 of 1000 only 36 remain and the header is missed; at 963 it is
  // found. The rows named after a 1 MiB boundary put headers on or across offset kMiB.
  const ScanCase cases[] = {
      {"empty file", 0, {}, false, 0},
      {"36 bytes are never scanned", 36, {{0, cab.substr(0, 36)}}, false, 0},
      {"37 bytes: header at 0 is tested", 37, {{0, cab.substr(0, 37)}}, true, 0},
      {"header in the last 36 bytes", 1000, {{964, cab.substr(0, 36)}}, false, 0},
      {"header just before the last 36", 1000, {{963, cab.substr(0, 37)}}, true, 963},
      {"wrong version is skipped", 4096, {{10, badVersion}, {500, cab}}, true, 500},
      {"version 0x0003 is skipped", 4096, {{10, Cabinet(100, 0x0003)}}, false, 0},
      {"signature alone", 4096, {{100, sigOnly}}, false, 0},
      {"signature cut by the end", 40, {{38, sigOnly.substr(0, 2)}}, false, 0},
      {"many M bytes", 4096, {{0, std::string(4000, 'M')}}, false, 0},
      {"many MSCF with bad versions",
       8192,
       {{0, badVersion}, {100, badVersion}, {200, badVersion}, {7000, cab}},
       true,
       7000},
      {"two cabinets: the first wins", 8192, {{300, cab}, {5000, Cabinet(200)}}, true, 300},
      {"10 bytes before a 1 MiB boundary", 3 * kMiB, {{kMiB - 10, cab}}, true, kMiB - 10},
      {"1 byte before a 1 MiB boundary", 3 * kMiB, {{kMiB - 1, cab}}, true, kMiB - 1},
      {"36 bytes before a 1 MiB boundary", 3 * kMiB, {{kMiB - 36, cab}}, true, kMiB - 36},
      {"at the 1 MiB boundary", 3 * kMiB, {{kMiB, cab}}, true, kMiB},
      {"in the third window", 3 * kMiB, {{2 * kMiB + 12345, cab}}, true, 2 * kMiB + 12345},
      {"header straddles the last window's end", kMiB + 40, {{kMiB + 3, cab.substr(0, 37)}},
       true, kMiB + 3},
      // headers whose fields describe no cabinet are passed over
      {"size 0", 4096, {{10, Cabinet(0)}, {500, cab}}, true, 500},
      {"size 20", 4096, {{10, Cabinet(20)}}, false, 0},
      {"size 35", 4096, {{10, Cabinet(35)}}, false, 0},
      {"size 36, files at 36", 4096, {{10, Cabinet(36)}}, false, 0},
      {"files before the header's end", 4096, {{10, Cabinet(100, kCabVersion, 'c', 35)}}, false, 0},
      {"files at the cabinet's end", 4096, {{10, Cabinet(100, kCabVersion, 'c', 100)}}, false, 0},
      {"no folder", 4096, {{10, Cabinet(100, kCabVersion, 'c', 44, 0, 1)}}, false, 0},
      {"no file", 4096, {{10, Cabinet(100, kCabVersion, 'c', 44, 1, 0)}}, false, 0},
      {"smallest that can be one", 4096, {{10, Cabinet(37)}}, true, 10},
  };
  // One window of kBufferSize bytes is passed in and reused for every case.
  std::vector<uint8_t> window(kBufferSize);
  for (const auto &c : cases) {
    SyntheticInput in(c.size);
    for (const auto &[at, bytes] : c.pieces) in.Put(at, bytes);
    uint64_t offset = 0;
    ScanResult r = FindCabinet(in, window, &offset);
    EXPECT_EQ(r, c.found ? ScanResult::kFound : ScanResult::kNone) << c.name;
    // The offset is compared only when a header was both expected and found, so a wrong result
    // gives one failure, not two.
    if (c.found && r == ScanResult::kFound) {
      EXPECT_EQ(offset, c.offset) << c.name;
    }
  }
}

TEST(PeelerScan, ShortReadsStillFillTheWindow) {
  SyntheticInput in(3 * kMiB);
  // With every read capped at 4000 bytes, the header across kMiB is found only if the scan keeps
  // reading until its window is full.
  in.MaxPerRead(4000);
  in.Put(kMiB - 10, Cabinet(100));
  std::vector<uint8_t> window(kBufferSize);
  uint64_t offset = 0;
  ASSERT_EQ(FindCabinet(in, window, &offset), ScanResult::kFound);
  EXPECT_EQ(offset, kMiB - 10);
}

TEST(PeelerScan, FailedWindowReadIsReported) {
  SyntheticInput in(3 * kMiB);
  in.FailFrom(kMiB);  // the second window can't be read
  in.Put(2 * kMiB, Cabinet(100));
  std::vector<uint8_t> window(kBufferSize);
  uint64_t offset = 0;
  // The failure ends the scan as kReadFailed, not kNone, even though a cabinet lies beyond the
  // failing range.
  EXPECT_EQ(FindCabinet(in, window, &offset), ScanResult::kReadFailed);
}

// Sizes and offsets are 64-bit: a cabinet beyond 4 GiB is found and copied.
TEST(PeelerScan, CabinetBeyondFourGiB) {
  // The offset is odd and past 4 GiB, so it lines up with no power-of-two window.
  const uint64_t at = 4 * kGiB + 4096 + 7;
  SyntheticInput in(at + 1000);
  const std::string cab = Cabinet(900, kCabVersion, 'x');
  in.Put(at, cab);
  // The expected offset holds only if the scan passes over this earlier header with version
  // 0x0200.
  in.Put(100, Cabinet(50, 0x0200));  // decoy early on
  std::vector<uint8_t> window(kBufferSize);
  uint64_t offset = 0;
  ASSERT_EQ(FindCabinet(in, window, &offset), ScanResult::kFound);
  EXPECT_EQ(offset, at);
  StringOutput out;
  // The copy starts at the 64-bit offset and must yield exactly the 900 bytes of the cabinet.
  EXPECT_EQ(CopyCabinet(in, offset, out, window, stdout), kExitCopied);
  EXPECT_EQ(out.data, cab);
}

// A size whose low 32 bits are small must not end the scan early.
TEST(PeelerScan, SizeJustOverFourGiBIsScannedWhole) {
  // The low 32 bits of this size are 10 MiB. A scan that kept only those bits would stop long
  // before the cabinet at size - 200.
  const uint64_t size = 4 * kGiB + 10 * kMiB;
  SyntheticInput in(size);
  in.Put(size - 200, Cabinet(150));
  std::vector<uint8_t> window(kBufferSize);
  uint64_t offset = 0;
  ASSERT_EQ(FindCabinet(in, window, &offset), ScanResult::kFound);
  EXPECT_EQ(offset, size - 200);
}

// Each row puts a cabinet at offset 777 of an input that holds available bytes from there on. The
// last three fields are the expected exit code, output length and report text.
struct CopyCase {
  const char *name;
  uint32_t cabSize;
  uint64_t available;  // bytes of the input from the header on
  uint64_t failFrom;   // relative to the header; UINT64_MAX: no failure
  int64_t outFailAfter;
  bool shortWrites;
  int exitCode;
  uint64_t bytesOut;
  const char *message;
};

TEST(PeelerCopy, ExitCodesAndBytes) {
  // A size field of 0xFFFFFFFF with 5000 bytes present is reported as truncated, using the full
  // stated size. A read failure writes nothing to the report, while a write failure writes a
  // message.
  const CopyCase cases[] = {
      {"whole cabinet", 3 * kMiB + 5, 3 * kMiB + 5, UINT64_MAX, -1, false, kExitCopied,
       3 * kMiB + 5, ""},
      {"cabinet shorter than the file", 5000, 9000, UINT64_MAX, -1, false, kExitCopied, 5000,
       ""},
      {"cabinet cut by the end of file", 2 * kMiB, kMiB + 100, UINT64_MAX, -1, false,
       kExitTruncated, kMiB + 100, "Cabinet truncated: 1048676 of 2097152 bytes present\n"},
      {"size field of 4 GiB - 1", 0xFFFFFFFFu, 5000, UINT64_MAX, -1, false, kExitTruncated,
       5000, "Cabinet truncated: 5000 of 4294967295 bytes present\n"},
      {"read fails in the middle", 3 * kMiB, 3 * kMiB, 2 * kMiB, -1, false, kExitReadFailed,
       2 * kMiB, ""},
      {"write fails", 3 * kMiB, 3 * kMiB, UINT64_MAX, kMiB, false, kExitWriteFailed, kMiB,
       "write failed\n"},
      {"short write", 5000, 5000, UINT64_MAX, -1, true, kExitShortWrite, 2500,
       "write failed (2)\n"},
  };
  std::vector<uint8_t> buffer(kBufferSize);
  const uint64_t at = 777;
  for (const auto &c : cases) {
    SyntheticInput in(at + c.available);
    // The string holds only the bytes that are present. For the cut row that is kMiB + 100 bytes,
    // which the message reports as 1048676 of 2097152.
    std::string cab = Cabinet(static_cast<uint32_t>(std::min<uint64_t>(c.cabSize, c.available)));
    // Keep the stated size even when the bytes are fewer.
    for (int i = 0; i < 4; ++i) cab[kOffCabinetSize + i] = static_cast<char>(c.cabSize >> (8 * i));
    // A pattern that changes with position, so shifted or reordered output bytes fail the prefix
    // comparison.
    for (size_t i = kHeaderSize; i < cab.size(); ++i) cab[i] = static_cast<char>(i * 7);
    in.Put(at, cab);
    // failFrom is relative to the header, so it is moved to an absolute offset.
    if (c.failFrom != UINT64_MAX) in.FailFrom(at + c.failFrom);
    StringOutput out;
    out.failAfter = c.outFailAfter;
    out.shortWrites = c.shortWrites;
    char *msg = nullptr;
    size_t msgLen = 0;
    // open_memstream collects the report text. msg and msgLen are valid only after the fclose on
    // the next lines.
    FILE *report = open_memstream(&msg, &msgLen);
    int rc = CopyCabinet(in, at, out, buffer, report);
    fclose(report);
    EXPECT_EQ(rc, c.exitCode) << c.name;
    EXPECT_EQ(out.data.size(), c.bytesOut) << c.name;
    // Whatever was written must be an exact prefix of the cabinet, even when the copy stops early.
    EXPECT_EQ(out.data, cab.substr(0, out.data.size())) << c.name;
    EXPECT_EQ(std::string(msg), c.message) << c.name;
    free(msg);
  }
}

// The program end to end on real files.
class PeelerRun : public ::testing::Test {
 protected:
  struct Result {
    int code;
    std::string message;
  };
  // argv[0] is fixed as "peeler" and args follow it. The report is captured in memory and returned
  // with the exit code.
  Result Peel(std::vector<std::string> args, BufferAllocator alloc = nullptr) {
    std::vector<const char *> argv{"peeler"};
    for (const auto &a : args) argv.push_back(a.c_str());
    char *msg = nullptr;
    size_t len = 0;
    FILE *report = open_memstream(&msg, &len);
    int code = Peeler_Run(static_cast<int>(argv.size()), argv.data(), report, alloc);
    fclose(report);
    // The text is copied into the string before the memstream buffer is freed.
    Result r{code, msg};
    free(msg);
    return r;
  }
  // stat follows links, so a link counts as existing only if its target does.
  static bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  rvxtest::TempDir dir_;
};

TEST_F(PeelerRun, ExitCodesAndMessages) {
  const std::string cab = Cabinet(3000, kCabVersion, 'q');
  // The 'z' filler and the trailer contain no signature, so only the cabinet at offset 5000 can be
  // found, and the copy must stop at its stated size.
  const std::string exe = dir_.Write("setup.exe", std::string(5000, 'z') + cab + "trailer");
  // Every byte is 'M', so any scan that merely matches first letters would go wrong.
  const std::string plain = dir_.Write("plain.bin", std::string(4096, 'M'));
  const std::string missing = dir_.File("missing.exe");
  // The directories don't exist, so the output can't be opened.
  const std::string noDir = dir_.File("no/such/dir/out.cab");
  const std::string out = dir_.File("out.cab");

  Result r = Peel({exe, out});
  EXPECT_EQ(r.code, kExitCopied);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(rvxtest::TempDir::Read(out), cab);

  r = Peel({exe, out, "extra", "args"});
  EXPECT_EQ(r.code, kExitCopied) << "further arguments are ignored";

  r = Peel({exe});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Usage: peeler exefile outputfile\n");

  // An allocator that returns null makes the run fail with code 1 and an empty report.
  r = Peel({exe, out}, [](size_t) -> uint8_t * { return nullptr; });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "");

  r = Peel({missing, out});
  EXPECT_EQ(r.code, kExitOpenInput);
  EXPECT_EQ(r.message, "Could not open '" + missing + "' for reading\n");

  r = Peel({exe, noDir});
  EXPECT_EQ(r.code, kExitOpenOutput);
  EXPECT_EQ(r.message, "Could not open '" + noDir + "' for writing, err = 00000003\n");

  r = Peel({plain, out});
  EXPECT_EQ(r.code, kExitNoCabinet);
  EXPECT_EQ(r.message, "No .cab file found in this archive.\n");
  EXPECT_EQ(rvxtest::TempDir::Read(out), cab) << "a failed run leaves an earlier output alone";
  const std::string fresh = dir_.File("fresh.cab");
  r = Peel({plain, fresh});
  EXPECT_EQ(r.code, kExitNoCabinet);
  EXPECT_FALSE(Exists(fresh)) << "nothing is created when nothing was found";
}

// Only a regular file is scanned: a FIFO would hold the open until a writer
// came, a folder can't be read. Neither touches the output.
TEST_F(PeelerRun, InputsThatAreNotFilesAreRefused) {
  const std::string fifo = dir_.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string out = dir_.Write("out.cab", "earlier output");
  // A FIFO, a directory and a character device must each be refused with the same message, leaving
  // the output untouched.
  for (const std::string &in : {fifo, folder, std::string("/dev/zero")}) {
    Result r = Peel({in, out});
    EXPECT_EQ(r.code, kExitOpenInput) << in;
    EXPECT_EQ(r.message, "Could not open '" + in + "' for reading: not a regular file\n");
    EXPECT_EQ(rvxtest::TempDir::Read(out), "earlier output");
  }
}

// A FIFO as the output: nobody reading it is refused at once (not held in
// the open for ever); with a reader, it gets the cabinet and stays a FIFO.
// A run that waits fails the test, and a reader then lets it go.
TEST_F(PeelerRun, AFifoOutputIsWrittenOnlyWhenSomeoneReadsIt) {
  const std::string cab = Cabinet(3000, kCabVersion, 'q');
  const std::string exe = dir_.Write("setup.exe", std::string(100, 'z') + cab);
  const std::string fifo = dir_.File("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The run goes on another thread because an open that blocks would otherwise hang the test
  // itself.
  auto run = std::async(std::launch::async, [&] { return Peel({exe, fifo}); });
  int rescue = -1;
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "peeler waits for a reader of the FIFO";
    // Opening the read end lets a blocked run finish, so run.get() below can't hang.
    rescue = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  }
  Result r = run.get();
  if (rescue >= 0) close(rescue);
  EXPECT_EQ(r.code, kExitOpenOutput);
  EXPECT_EQ(r.message, "Could not open '" + fifo + "' for writing, err = 00000015\n");

  rvxtest::FifoReader reader(fifo);
  // Until the reader is in its open, the FIFO has nobody reading it.
  do {
    // Attempts before the reader's open completes fail with kExitOpenOutput, so the run is
    // repeated until it succeeds or the reader finishes.
    r = Peel({exe, fifo});
  } while (r.code == kExitOpenOutput && !reader.Done());
  EXPECT_EQ(r.code, kExitCopied) << r.message;
  EXPECT_EQ(reader.Take(), cab);
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  // The path is still a FIFO afterwards, so the cabinet was written into it rather than replacing
  // it with a new file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The output is replaced whole or not at all, through a temporary file that
// never stays behind; a link is followed, the file keeps its mode.
TEST_F(PeelerRun, OutputIsReplacedOnlyWhenTheCabinetIsWhole) {
  const std::string cab = Cabinet(3000, kCabVersion, 'q');
  const std::string cut = dir_.Write("cut.exe", std::string(100, 'z') + cab.substr(0, 2000));
  const std::string exe = dir_.Write("setup.exe", std::string(100, 'z') + cab);
  const std::string out = dir_.Write("out.cab", "earlier output");
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  // The input holds 2000 of the cabinet's 3000 bytes, so the copy is truncated and the earlier
  // output must survive.
  Result r = Peel({cut, out});
  EXPECT_EQ(r.code, kExitTruncated);
  EXPECT_EQ(rvxtest::TempDir::Read(out), "earlier output");
  const std::string link = dir_.File("link.cab");
  ASSERT_EQ(symlink(out.c_str(), link.c_str()), 0);
  r = Peel({exe, link});
  EXPECT_EQ(r.code, kExitCopied);
  EXPECT_EQ(rvxtest::TempDir::Read(out), cab);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  size_t entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++entries;
  // Exactly four entries remain: cut.exe, setup.exe, out.cab and link.cab.
  EXPECT_EQ(entries, 4u) << "no temporary file is left";
}

// Writing the cabinet over its own input would destroy the input before it
// is read; it is refused like a sharing violation, and the input survives.
TEST_F(PeelerRun, OutputThatIsTheInputIsRefused) {
  // The cabinet lies at offset 100, with bytes on both sides, so a partial overwrite would show in
  // the comparison.
  const std::string contents = std::string(100, 'a') + Cabinet(200) + "tail";
  const std::string exe = dir_.Write("setup.exe", contents);
  Result r = Peel({exe, exe});
  EXPECT_EQ(r.code, kExitOpenOutput);
  EXPECT_EQ(r.message, "Could not open '" + exe + "' for writing, err = 00000020\n");
  EXPECT_EQ(rvxtest::TempDir::Read(exe), contents);
}

TEST_F(PeelerRun, TruncatedCabinetFails) {
  std::string cab = Cabinet(5000);
  // Only 1000 of the 5000 bytes stated in the header follow it, which is exactly what the message
  // reports.
  const std::string exe = dir_.Write("setup.exe", std::string(64, 'p') + cab.substr(0, 1000));
  Result r = Peel({exe, dir_.File("out.cab")});
  EXPECT_EQ(r.code, kExitTruncated);
  EXPECT_EQ(r.message, "Cabinet truncated: 1000 of 5000 bytes present\n");
}

}  // namespace
}  // namespace peeler
