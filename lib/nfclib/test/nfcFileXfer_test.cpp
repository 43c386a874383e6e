// Whole-file transfers between two NFC sessions on the ends of a socket
// pair: each file type goes across and arrives the same, a sparse disk
// arrives as a new disk that reads back the same, and a hostile peer
// (bad lengths, types, names, an early end) fails the receiver cleanly
// without leaving a file behind or writing outside its folder.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibNfc.h"
#include "lib/nfclib/nfcDiskLib.h"
#include "lib/nfclib/nfcFileXfer.h"
#include "lib/public/endian.h"
#include "os/sockio.h"
#include "test/support/tempdir.h"

namespace {

std::string Bytes(const NfcMessageBytes &m) { return std::string(m.begin(), m.end()); }

// If the folder cannot be opened, the loop condition yields nullptr at once and the list comes
// back empty; "." and ".." are dropped, so an empty result means nothing was left behind.
std::vector<std::string> Entries(const std::string &folder) {
  std::vector<std::string> names;
  DIR *d = opendir(folder.c_str());
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (d != nullptr) closedir(d);
  return names;
}

class NfcFileXferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DiskLibNfc_HandDown();  // the host, above both, joins them
    NfcLib_Init(0, -1, -1, 2000, -1, nullptr, true);
  }
  static void TearDownTestSuite() {
    NfcLib_ResetSettingsForTest();
    // This undoes the hand-down from SetUpTestSuite, so later suites start without the disk
    // library.
    NfcDiskLib_SetOps(nullptr);
  }

  void SetUp() override {
    int fds[2];
    // Both ends are non-blocking. fds[0] belongs to the receiver; fds[1] is used by the sender
    // session and is also kept as peerFd_, so hostile cases can write raw bytes into it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(plat::SockSetNonBlocking(fds[0], true));
    ASSERT_TRUE(plat::SockSetNonBlocking(fds[1], true));
    peerFd_ = fds[1];
    ASSERT_EQ(NfcNewSession(&receiver_, false, false, fds[0]), NFC_SUCCESS);
    ASSERT_EQ(NfcNewSession(&sender_, false, false, fds[1]), NFC_SUCCESS);
    // Only the sessions' own messages travel here.
    receiver_->connected = 0;
    sender_->connected = 0;
  }
  void TearDown() override {
    NfcSessionClose(sender_);
    NfcSessionClose(receiver_);
  }

  // Sends path with the sender session in a thread while the receiver
  // takes it into in_.
  void Transfer(uint32_t type, const std::string &path, const char *name, uint8_t flags,
                int32_t *sent, int32_t *received, std::string *arrived) {
    // The sender runs in its own thread while this thread receives, so the sender's writes are
    // drained as they go instead of having to fit in the socket buffer. The join comes before sent
    // is read.
    std::thread t([&] { *sent = NfcFile_Send(sender_, type, path.c_str(), name, flags); });
    char *out = nullptr;
    *received = NfcFile_Receive(receiver_, in_.path().c_str(), &out, nullptr, nullptr);
    t.join();
    *arrived = out != nullptr ? out : "";
    free(out);
  }

  // The receiver against raw bytes from a hostile peer that then goes away.
  int32_t ReceiveFrom(const std::string &bytes) {
    // All hostile bytes are written in one call before anything reads them, so each case must fit
    // in the socket buffer.
    EXPECT_EQ(write(peerFd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Shutting down the write side gives the receiver end-of-stream right after the bytes, so
    // truncated input fails instead of waiting for more.
    shutdown(peerFd_, SHUT_WR);
    return NfcFile_Receive(receiver_, in_.path().c_str(), nullptr, nullptr, nullptr);
  }

  rvxtest::TempDir out_;  // the sender's files
  rvxtest::TempDir in_;   // the folder the receiver chose
  NfcSession *sender_ = nullptr;
  NfcSession *receiver_ = nullptr;
  int peerFd_ = -1;
};

TEST_F(NfcFileXferTest, RawAndTextFilesArrive) {
  // Three full chunks plus 17 bytes, so the last chunk is partial. The i * 13 pattern makes bytes
  // differ by position, so a misplaced or repeated chunk would not compare equal.
  std::string big(3 * kNfcFileChunkSize + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  struct Case {
    uint32_t type;
    uint8_t flags;
    std::string contents;
    const char *name;
    std::string expected;
  };
  // With the Windows line-end flag, "\n" arrives as "\r\n". Without it, text arrives unchanged,
  // including a "\r" it already had. The empty file checks that a transfer of zero bytes still
  // succeeds.
  const Case cases[] = {
      {NFC_FILE_RAW, 0, big, "big.bin", big},
      {NFC_FILE_RAW, 0, "", "empty.bin", ""},
      {NFC_FILE_TEXT, kNfcFileFlagWindowsEol, "a\nbc\n", "w.txt", "a\r\nbc\r\n"},
      {NFC_FILE_TEXT, 0, "a\r\nbc\n", "u.txt", "a\r\nbc\n"},
  };
  for (const Case &c : cases) {
    std::string src = out_.Write(std::string("src-") + c.name, c.contents);
    int32_t sent = -1, received = -1;
    std::string arrived;
    Transfer(c.type, src, c.name, c.flags, &sent, &received, &arrived);
    EXPECT_EQ(sent, NFC_SUCCESS) << c.name;
    EXPECT_EQ(received, NFC_SUCCESS) << c.name;
    EXPECT_EQ(arrived, in_.File(c.name));
    EXPECT_TRUE(rvxtest::TempDir::Read(in_.File(c.name)) == c.expected) << c.name;
  }
}

TEST_F(NfcFileXferTest, SparseDiskArrivesAsANewDiskThatReadsTheSame) {
  // 4096 sectors of 512 bytes make a 2 MiB disk.
  const uint64_t sectors = 4096;
  std::string src = out_.File("src.vmdk");
  DiskLibCreateParams p{};
  p.adapterType = 2;
  p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
  p.fileName = src.c_str();
  p.capacity = sectors;
  p.grainSize = 128;
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Create(&p, nullptr, nullptr)));
  std::vector<uint8_t> data(sectors * 512, 0);
  // Data at the start, across a 512-sector boundary, alone, and at the end.
  for (uint64_t s : {0ull, 1ull, 510ull, 511ull, 512ull, 513ull, 2000ull, 4095ull}) {
    for (size_t i = 0; i < 512; ++i) data[s * 512 + i] = static_cast<uint8_t>(s + i + 1);
  }
  DiskLibHandle *h = nullptr;
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Open(src.c_str(), 0, nullptr, &h)));
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Write(h, 0, sectors, data.data(), nullptr, nullptr)));
  // A descriptor entry is set so the test can check that metadata travels with the disk as well as
  // the sectors.
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_DBSet(h, "toolsVersion", "1234")));
  DiskLib_Close(h);

  int32_t sent = -1, received = -1;
  std::string arrived;
  Transfer(NFC_FILE_DISK, src, "copy.vmdk", 0, &sent, &received, &arrived);
  ASSERT_EQ(sent, NFC_SUCCESS);
  ASSERT_EQ(received, NFC_SUCCESS);
  EXPECT_EQ(arrived, in_.File("copy.vmdk"));

  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Open(arrived.c_str(), 4, nullptr, &h)));
  // The buffer is prefilled with 0xEE, so any sector the read leaves untouched cannot match the
  // zeros in data.
  std::vector<uint8_t> back(data.size(), 0xEE);
  ASSERT_TRUE(DiskLib_IsSuccess(DiskLib_Read(h, 0, sectors, back.data(), nullptr, nullptr)));
  char *value = nullptr;
  EXPECT_TRUE(DiskLib_IsSuccess(DiskLib_DBGet(h, "toolsVersion", &value)));
  EXPECT_STREQ(value, "1234");
  free(value);
  DiskLib_Close(h);
  EXPECT_TRUE(back == data);
}

TEST_F(NfcFileXferTest, ReceiverFailureComesBackToTheSender) {
  in_.Write("taken.bin", "old");
  std::string src = out_.Write("src.bin", "new");
  int32_t sent = -1, received = -1;
  std::string arrived;
  // taken.bin already exists in the receiver's folder, so the raw type refuses it. The receiver's
  // failure must reach the sender, and the old contents must survive.
  Transfer(NFC_FILE_RAW, src, "taken.bin", 0, &sent, &received, &arrived);
  EXPECT_EQ(received, NFC_FILE_ERROR);
  EXPECT_EQ(sent, NFC_FILE_ERROR);
  EXPECT_EQ(rvxtest::TempDir::Read(in_.File("taken.bin")), "old");
}

// An explicit nameLength lets a case announce a length that differs from the name bytes actually
// sent.
std::string Put(uint32_t type, uint64_t size, const std::string &name, uint32_t nameLength) {
  return Bytes(NfcFileXfer_EncodePut({type, 0, size, nameLength})) + name;
}
std::string Put(uint32_t type, uint64_t size, const std::string &name) {
  // The NUL is appended and counted, so "a" goes out as two bytes with a length of 2.
  return Put(type, size, name + '\0', static_cast<uint32_t>(name.size() + 1));
}
std::string Data(const std::string &bytes) {
  return Bytes(NfcFileXfer_EncodeData(static_cast<uint32_t>(bytes.size()))) + bytes;
}
std::string End() { return Bytes(NfcMsg_EncodeBare(NfcMessageType(NFC_MSG_FILE_END))); }

TEST_F(NfcFileXferTest, HostilePeerFailsCleanly) {
  // This is a data header announcing one byte more than the largest chunk, with no payload after
  // it.
  std::string wrongData = Bytes(NfcFileXfer_EncodeData(kNfcFileMaxChunk + 1));
  struct Case {
    const char *what;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"half a message", Put(NFC_FILE_RAW, 3, "a").substr(0, 100)},
      {"not a put", Bytes(NfcMsg_EncodeBare(NFC_MSG_CLOSE))},
      {"unknown file type", Put(7, 3, "a") + Data("abc") + End()},
      {"name length 0", Put(NFC_FILE_RAW, 3, "", 0)},
      {"name length huge", Put(NFC_FILE_RAW, 3, "a", 0xFFFFFFFF)},
      {"name without NUL", Put(NFC_FILE_RAW, 3, "ab", 2) + Data("abc") + End()},
      {"name with NUL inside", Put(NFC_FILE_RAW, 3, std::string("a\0b\0", 4), 4)},
      {"name leaves the folder", Put(NFC_FILE_RAW, 3, "../escape") + Data("abc") + End()},
      {"absolute name", Put(NFC_FILE_RAW, 3, in_.File("../abs")) + Data("abc") + End()},
      {"name is the parent", Put(NFC_FILE_TEXT, 3, "..") + Data("ab\n") + End()},
      {"name cut short", Put(NFC_FILE_RAW, 3, "abcdef").substr(0, kNfcMessageSize + 2)},
      {"chunk too large", Put(NFC_FILE_RAW, 3, "a") + wrongData},
      {"more than announced", Put(NFC_FILE_RAW, 3, "a") + Data("abcd") + End()},
      {"less than announced", Put(NFC_FILE_RAW, 5, "a") + Data("abc") + End()},
      {"data cut short", Put(NFC_FILE_RAW, 5, "a") + Data("abcde").substr(0, kNfcMessageSize + 2)},
      {"no end", Put(NFC_FILE_RAW, 3, "a") + Data("abc")},
      {"unexpected message", Put(NFC_FILE_RAW, 3, "a") + Bytes(NfcMsg_EncodeBare(NFC_MSG_CLOSE))},
      {"disk stream ends early", Put(NFC_FILE_DISK, 2048 * 512, "d.vmdk") + End()},
      {"disk chunk malformed", Put(NFC_FILE_DISK, 2048 * 512, "d.vmdk") + Data("12345678") + End()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh socket pair and fresh sessions for each case, because the previous case shut down
    // the write side and may have left unread bytes. in_ itself is the same folder for every case,
    // so it must still be empty each time.
    TearDown();
    SetUp();
    rvxtest::TempDir parent;
    EXPECT_NE(ReceiveFrom(c.bytes), NFC_SUCCESS);
    EXPECT_TRUE(Entries(in_.path()).empty()) << ::testing::PrintToString(Entries(in_.path()));
  }
  // The "../escape" case must not have written its data next to the receiver's folder.
  EXPECT_FALSE(rvxtest::TempDir::Read(in_.path() + "/../escape") == "abc");
}

}  // namespace
