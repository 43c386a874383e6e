/*
 * Checks the backup stream reader and writer against real files with user extended attributes.
 * Files are read into a stream and written back through chunks of many sizes. The stream's exact
 * record bytes and the handling of sparse files and of Seek are checked. The tests also cover the
 * conversions between UTF-16LE stream names and attribute names, and the extended attribute list
 * encoding. Hostile or cut streams and injected write failures must produce the right errors.
 * Record builds raw records by hand so a test can feed the writer streams that no reader makes.
 */
#include "os/backupStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/iofault.h"
#include "os/xattrs.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

using plat::BackupReader;
using plat::BackupStreamHeader;
using plat::BackupWriter;

// Closes its descriptor on scope exit, so files are closed even when an ASSERT returns early.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// got starts at 0 on each pass, so a Read that ends the stream, or fails without setting it, ends
// the loop. Each nonzero size is kept so the caller can check how full each chunk was.
std::vector<uint8_t> ReadAll(BackupReader &r, size_t chunk, std::vector<size_t> *sizes) {
  std::vector<uint8_t> out, buf(chunk);
  for (;;) {
    size_t got = 0;
    EXPECT_TRUE(r.Read(buf, &got));
    if (got == 0) break;
    sizes->push_back(got);
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  return out;
}

// Builds one record as the header, then the name bytes, then the data. size is written as given
// and not taken from data, so a record can claim more than it holds. nameBytes is the byte length
// of name16, which must already be UTF-16LE.
std::string Record(uint32_t id, uint64_t size, const std::string &name16, const std::string &data,
                   uint32_t attrs = 0) {
  BackupStreamHeader h;
  h.id = id;
  h.attributes = attrs;
  h.size = size;
  h.nameBytes = uint32_t(name16.size());
  uint8_t head[plat::kBackupHeaderSize];
  plat::EncodeBackupHeader(h, head);
  return std::string(reinterpret_cast<char *>(head), sizeof head) + name16 + data;
}

class BackupStreamTest : public ::testing::Test {
 protected:
  std::string MakeSource() {
    // A 300000-byte repeating pattern, larger than every chunk but the 1 MiB one, so records cross
    // chunk boundaries.
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7 + 3);
    std::string p = dir_.Write("src", content);
    // One attribute with a value and one with an empty value, which ExpectSameCopy then checks on
    // the copy.
    EXPECT_EQ(0, setxattr(p.c_str(), "user.stream.one", "alpha", 5, 0));
    EXPECT_EQ(0, setxattr(p.c_str(), "user.two", "", 0, 0));
    return p;
  }
  void ExpectSameCopy(const std::string &a, const std::string &b) {
    EXPECT_EQ(rvxtest::TempDir::Read(a), rvxtest::TempDir::Read(b));
    char v[64];
    ssize_t n = getxattr(b.c_str(), "user.stream.one", v, sizeof v);
    ASSERT_EQ(5, n);
    EXPECT_EQ(0, memcmp(v, "alpha", 5));
    EXPECT_EQ(0, getxattr(b.c_str(), "user.two", v, sizeof v));
  }
  rvxtest::TempDir dir_;
};

// Every chunk but the last is filled to the brim, whatever its size and
// wherever the record boundaries fall; the writer takes the pieces as they
// come.
TEST_F(BackupStreamTest, RoundTripFillsEveryChunkAcrossRecords) {
  std::string src = MakeSource();
  // Sizes from a single byte to 1 MiB split headers, names and data at many different places.
  for (size_t chunk : {size_t(1), size_t(7), size_t(20), size_t(4096), size_t(65536),
                       size_t(1) << 20}) {
    SCOPED_TRACE(chunk);
    Fd in(open(src.c_str(), O_RDONLY));
    BackupReader r(in.fd, false, true, false);
    std::vector<size_t> sizes;
    std::vector<uint8_t> stream = ReadAll(r, chunk, &sizes);
    ASSERT_FALSE(sizes.empty());
    // Every chunk but the last must be exactly full.
    for (size_t i = 0; i + 1 < sizes.size(); i++) ASSERT_EQ(chunk, sizes[i]);

    std::string dst = dir_.File("dst" + std::to_string(chunk));
    Fd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    BackupWriter w(out.fd, false, false);
    // The writer gets the same chunk sizes, so it must join records split across calls.
    for (size_t off = 0; off < stream.size(); off += chunk) {
      size_t n = std::min(chunk, stream.size() - off);
      ASSERT_TRUE(w.Write({stream.data() + off, n}));
    }
    ASSERT_TRUE(w.Finish());
    ExpectSameCopy(src, dst);
  }
}

TEST_F(BackupStreamTest, RecordsAreTheWindowsLayout) {
  std::string p = dir_.Write("small", "hello");
  ASSERT_EQ(0, setxattr(p.c_str(), "user.s", "xy", 2, 0));
  Fd in(open(p.c_str(), O_RDONLY));
  BackupReader r(in.fd, false, true, false);
  std::vector<size_t> sizes;
  std::vector<uint8_t> s = ReadAll(r, 4096, &sizes);
  // A 5-byte file with the attribute user.s set to xy gives exactly two records: a nameless data
  // record of 5 bytes, then an alternate data record named :s:$DATA in UTF-16LE that holds xy.
  std::string name = plat::Utf8ToUtf16Le(":s:$DATA");
  std::string want = Record(plat::kBackupData, 5, "", "hello") +
                     Record(plat::kBackupAlternateData, 2, name, "xy");
  EXPECT_EQ(want, std::string(s.begin(), s.end()));
}

TEST_F(BackupStreamTest, SparseSourceStaysSparseWithItsSize) {
  std::string p = dir_.File("sparse");
  {
    Fd f(open(p.c_str(), O_WRONLY | O_CREAT, 0600));
    // A 64 MiB file with 4 bytes of data at 8 MiB and holes everywhere else.
    ASSERT_EQ(0, ftruncate(f.fd, 64 << 20));
    ASSERT_EQ(4, pwrite(f.fd, "data", 4, 8 << 20));
  }
  Fd in(open(p.c_str(), O_RDONLY));
  BackupReader r(in.fd, false, false, true);
  std::vector<size_t> sizes;
  std::vector<uint8_t> stream = ReadAll(r, 65536, &sizes);
  // one block of data and the empty block that carries the trailing hole
  EXPECT_LT(stream.size(), size_t(1) << 20);
  std::string dst = dir_.File("sparse.copy");
  Fd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  BackupWriter w(out.fd, false, false);
  ASSERT_TRUE(w.Write(stream));
  ASSERT_TRUE(w.Finish());
  struct stat st {};
  ASSERT_EQ(0, fstat(out.fd, &st));
  EXPECT_EQ(64 << 20, st.st_size);
  // st_blocks counts 512-byte units, so the copy keeps its 64 MiB length while under 1 MiB is
  // allocated.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  EXPECT_EQ(rvxtest::TempDir::Read(p), rvxtest::TempDir::Read(dst));
}

// Zeros inside a sparse block are left as holes, and below what was already
// written they are punched.
TEST_F(BackupStreamTest, ZerosInSparseBlocksBecomeHoles) {
  std::string dst = dir_.File("z");
  Fd out(open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  std::string block(1 << 20, '\0');
  block[0] = 'a';
  std::string off(8, '\0');
  // A sparse block record with a zero 8-byte offset and a 1 MiB block that is all zeros but its
  // first byte; size counts both the offset and the block.
  std::string rec = Record(plat::kBackupSparseBlock, 8 + block.size(), "", off + block);
  BackupWriter w(out.fd, false, false);
  // The first write ends 4096 bytes into the block (20-byte header, 8-byte offset, then 4096
  // bytes), so the block's zeros arrive in two separate writes.
  ASSERT_TRUE(w.Write({reinterpret_cast<const uint8_t *>(rec.data()), 20 + 8 + 4096}));
  ASSERT_TRUE(w.Write({reinterpret_cast<const uint8_t *>(rec.data()) + 20 + 8 + 4096,
                       rec.size() - 20 - 8 - 4096}));
  ASSERT_TRUE(w.Finish());
  struct stat st {};
  ASSERT_EQ(0, fstat(out.fd, &st));
  // The file length reaches the block's end even though its tail is all zeros.
  EXPECT_EQ(off_t(block.size()), st.st_size);
  EXPECT_LE(st.st_blocks * 512, 64 * 1024);
}

TEST_F(BackupStreamTest, SeekSkipsOnlyInsideTheCurrentRecord) {
  std::string p = dir_.Write("seek", "0123456789");
  Fd in(open(p.c_str(), O_RDONLY));
  BackupReader r(in.fd, false, false, false);
  uint8_t head[20];
  size_t got = 0;
  // The first 20 bytes are the data record's header, which leaves its 10 data bytes.
  ASSERT_TRUE(r.Read(head, &got));
  ASSERT_EQ(20u, got);
  uint64_t moved = 0;
  EXPECT_TRUE(r.Seek(4, &moved));
  EXPECT_EQ(4u, moved);
  plat::SetLastError(99);
  // A seek of 100 moves the 6 bytes left and returns false, and the test expects the last error to
  // be set to 0 rather than left at 99.
  EXPECT_FALSE(r.Seek(100, &moved));  // only 6 bytes were left
  EXPECT_EQ(6u, moved);
  EXPECT_EQ(0u, plat::GetLastError());
  // Both seeks used up the record, and the next Read gives 0 bytes.
  ASSERT_TRUE(r.Read(head, &got));
  EXPECT_EQ(0u, got);
}

TEST(BackupNames, ByteStringsSurviveUtf16) {
  const std::string cases[] = {"plain", "caf\xc3\xa9", "\xff\xfe bad", "\xed\xa0\x80",
                               "\xf0\x9f\x98\x80 emoji", std::string("a\0b", 3), ""};
  // Each case, whatever its bytes, must come back unchanged, including the one with an embedded
  // NUL and the empty string.
  for (const std::string &s : cases) {
    std::string back;
    ASSERT_TRUE(plat::Utf16LeToUtf8(plat::Utf8ToUtf16Le(s), &back));
    EXPECT_EQ(s, back);
  }
  std::string odd("abc", 3), out;
  // Three bytes cannot be whole 2-byte units, so the conversion fails.
  EXPECT_FALSE(plat::Utf16LeToUtf8(odd, &out));
}

TEST(BackupNames, StreamNamesMapToUserAttributes) {
  struct Case {
    std::string stream;
    bool ok;
    std::string attr;
  } cases[] = {
      {":s:$DATA", true, "user.s"},   {":s", true, "user.s"},
      {":a.b:$DATA", true, "user.a.b"}, {"::$DATA", false, ""},
      {":", false, ""},               {"s:$DATA", false, ""},
      {":s:$INDEX", false, ""},       {std::string(":a\0b", 4), false, ""},
      {"", false, ""},
  };
  // Only a colon, a name and an optional :$DATA map, and the attribute gets the user. prefix. An
  // empty name, a missing leading colon, another type or a NUL inside the name is refused.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stream);
    std::string attr;
    EXPECT_EQ(c.ok, plat::XattrForStreamName(plat::Utf8ToUtf16Le(c.stream), &attr));
    if (c.ok) {
      EXPECT_EQ(c.attr, attr);
    }
  }
  std::string back;
  // StreamNameForXattr and XattrForStreamName must round trip a name that holds a byte outside
  // plain text.
  ASSERT_TRUE(plat::XattrForStreamName(plat::StreamNameForXattr("user.\xff"), &back));
  EXPECT_EQ("user.\xff", back);
}

TEST(EaList, RoundTripAndHostileLists) {
  // Entries with flags, an empty value and a 70-byte value; decoding must give back the names,
  // flags and values.
  std::vector<plat::EaEntry> in = {{0, "security.x", {1, 2, 3}}, {0x80, "trusted.y", {}},
                                   {0, "z", std::vector<uint8_t>(70, 9)}};
  std::vector<uint8_t> raw;
  ASSERT_TRUE(plat::EncodeEaList(in, &raw));
  std::vector<plat::EaEntry> out;
  ASSERT_TRUE(plat::DecodeEaList(raw, &out));
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ("trusted.y", out[1].name);
  EXPECT_EQ(0x80, out[1].flags);
  EXPECT_EQ(in[2].value, out[2].value);

  std::vector<plat::EaEntry> tooLong = {{0, std::string(256, 'n'), {}}};
  // A 256-byte name does not fit the one-byte name length that the raw layout below uses.
  EXPECT_FALSE(plat::EncodeEaList(tooLong, &raw));
  std::vector<plat::EaEntry> tooBig = {{0, "n", std::vector<uint8_t>(65536)}};
  // A 65536-byte value does not fit the two-byte value length.
  EXPECT_FALSE(plat::EncodeEaList(tooBig, &raw));

  // Builds a raw entry: a 4-byte next offset, byte 4 left zero, the name length at byte 5, the
  // value length at bytes 6 and 7, then the body. Lengths are copied in host byte order.
  auto entry = [](uint32_t next, uint8_t nameLen, uint16_t valueLen, std::string body) {
    std::string s(8, '\0');
    memcpy(&s[0], &next, 4);
    s[5] = char(nameLen);
    memcpy(&s[6], &valueLen, 2);
    return s + body;
  };
  const std::string hostile[] = {
      std::string("\0\0\0", 3),                       // shorter than a header
      entry(0, 4, 0, "ab"),                           // name runs past the end
      entry(0, 2, 0, "ab?"),                          // name not terminated
      entry(0, 0, 0, std::string(1, '\0')),           // empty name
      entry(0, 2, 10, std::string("ab\0", 3)),        // value runs past the end
      entry(4, 1, 0, std::string("a\0", 2)),          // next inside the entry
      entry(14, 1, 0, std::string("a\0\0\0\0\0", 6)),  // next not 4-aligned
      entry(1u << 31, 1, 0, std::string("a\0", 2)),   // next past the end
      entry(12, 1, 0, std::string("a\0\0\0", 4)),     // next leads to a truncated entry
      entry(0, 3, 0, std::string("a\0b\0", 4)),       // zero inside the name
  };
  for (const std::string &h : hostile) {
    SCOPED_TRACE(::testing::PrintToString(h));
    // Every hostile list must be refused.
    EXPECT_FALSE(plat::DecodeEaList({reinterpret_cast<const uint8_t *>(h.data()), h.size()}, &out));
  }
}

// Streams no reader of ours makes: the writer refuses them instead of
// writing something else, and a stream cut inside a record is an error.
TEST_F(BackupStreamTest, WriterRefusesHostileStreams) {
  // There is nothing between the colons, which XattrForStreamName refuses.
  std::string badName = plat::Utf8ToUtf16Le("::$DATA");
  struct Case {
    const char *what;
    std::string stream;
    bool writeOk;
  } cases[] = {
      {"stream id 0", Record(0, 0, "", ""), false},
      {"odd name length", Record(plat::kBackupAlternateData, 0, "abc", ""), false},
      {"huge name", Record(plat::kBackupAlternateData, 0, std::string(4096, 'a'), ""), false},
      {"sparse block without offset", Record(plat::kBackupSparseBlock, 4, "", "abcd"), false},
      {"sparse offset past any file",
       Record(plat::kBackupSparseBlock, 9, "", std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + "x"),
       false},
      {"stream too large to keep", Record(plat::kBackupAlternateData, uint64_t(1) << 40,
                                          plat::Utf8ToUtf16Le(":s:$DATA"), "x"),
       false},
      {"stream that names no attribute", Record(plat::kBackupAlternateData, 1, badName, "x"), false},
      {"broken attribute list", Record(plat::kBackupEaData, 3, "", "abc"), false},
      {"cut inside a header", std::string(10, '\x01'), true},
      {"cut inside data", Record(plat::kBackupData, 100, "", "short"), true},
  };
  int n = 0;
  // A bad record makes Write fail at once. The two cut streams pass Write, since a later Write
  // could complete them, and fail only at Finish with kErrInvalidData.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = dir_.File("h" + std::to_string(n++));
    Fd out(open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    BackupWriter w(out.fd, false, false);
    bool ok = w.Write({reinterpret_cast<const uint8_t *>(c.stream.data()), c.stream.size()});
    EXPECT_EQ(c.writeOk, ok);
    if (ok) {
      EXPECT_FALSE(w.Finish());
      EXPECT_EQ(plat::kErrInvalidData, plat::GetLastError());
    }
  }
}

TEST_F(BackupStreamTest, UnknownRecordsArePassedOver) {
  // The 16-byte object id record is skipped, and only the data record's abc reaches the file.
  std::string s = Record(plat::kBackupObjectId, 16, "", std::string(16, 'o')) +
                  Record(plat::kBackupData, 3, "", "abc");
  std::string p = dir_.File("u");
  Fd out(open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  BackupWriter w(out.fd, false, false);
  ASSERT_TRUE(w.Write({reinterpret_cast<const uint8_t *>(s.data()), s.size()}));
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ("abc", rvxtest::TempDir::Read(p));
}

// Writes to the file named watched get a 10-byte limit; every other operation gets the default
// verdict.
plat::IoVerdict FullAfterTenBytes(void *, const plat::IoEvent &e) {
  plat::IoVerdict v;
  if (e.op == plat::IoOp::kWrite && std::string(e.path) == "watched") v.limit = 10;
  return v;
}

TEST_F(BackupStreamTest, AFullVolumeFailsTheWrite) {
  std::string s = Record(plat::kBackupData, 100, "", std::string(100, 'd'));
  std::string p = dir_.File("full");
  Fd out(open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  bool ok;
  {
    rvxtest::ScopedIoFault fault(FullAfterTenBytes);
    // The last argument is the name the fault hook sees, so the 100-byte data record runs into the
    // 10-byte limit.
    BackupWriter w(out.fd, false, false, "watched");
    ok = w.Write({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(plat::kErrDiskFull, plat::GetLastError());
}

// Off NTFS a stream or an extended attribute is kept as an attribute, whose
// room is far smaller than the volume's: one that doesn't fit fails the file
// with a code of its own, never as a full volume (which ends a whole copy).
int gAttributeError = 0;
// Writes reported at offset UINT64_MAX, which the cases expect for attributes, fail with
// gAttributeError; writes of file data go through.
plat::IoVerdict AttributesDontFit(void *, const plat::IoEvent &e) {
  plat::IoVerdict v;
  if (e.op == plat::IoOp::kWrite && e.offset == UINT64_MAX) {
    v.fail = true;
    v.err = gAttributeError;
  }
  return v;
}

TEST_F(BackupStreamTest, AnAttributeThatDoesNotFitIsNotAFullVolume) {
  const std::string stream = Record(plat::kBackupAlternateData, 5,
                                    plat::Utf8ToUtf16Le(":thumb:$DATA"), "value");
  std::vector<uint8_t> ea;
  ASSERT_TRUE(plat::EncodeEaList({{0, "user.note", {'x', 'y'}}}, &ea));
  const std::string eaRecord =
      Record(plat::kBackupEaData, ea.size(), "", std::string(ea.begin(), ea.end()));
  struct Case {
    const char *name;
    std::string record;
    int err;
    bool ntfs;
    uint32_t code;
  } cases[] = {
      {"stream, no room", stream, ENOSPC, false, plat::kErrEasDidntFit},
      {"stream, over the attribute size limit", stream, E2BIG, false, plat::kErrEasDidntFit},
      {"extended attribute, no room", eaRecord, ENOSPC, false, plat::kErrEasDidntFit},
      // on NTFS a stream is data: no room there is a full volume
      {"stream on NTFS", stream, ENOSPC, true, plat::kErrDiskFull},
      {"stream, other failure", stream, EIO, false, plat::kErrIoDevice},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A 3-byte data record comes first, so the file data is written before the attribute record
    // fails.
    std::string data = Record(plat::kBackupData, 3, "", "abc") + c.record;
    Fd out(open(dir_.File("a" + std::to_string(n++)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    gAttributeError = c.err;
    bool ok;
    uint32_t code;
    {
      rvxtest::ScopedIoFault fault(AttributesDontFit);
      // With the second argument set, ENOSPC is kErrDiskFull. Otherwise ENOSPC and E2BIG give
      // kErrEasDidntFit, and EIO gives kErrIoDevice.
      BackupWriter w(out.fd, c.ntfs, false, "attrs");
      ok = w.Write({reinterpret_cast<const uint8_t *>(data.data()), data.size()});
      // Taken right after the failing Write, while the writer and the fault hook still exist.
      code = plat::GetLastError();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.code, code);
  }
}

}  // namespace
