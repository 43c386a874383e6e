// The Windows backup stream of one file: a sequence of records, each a
// 20-byte header (stream id, attributes, 64-bit size, name length in bytes),
// a UTF-16LE name and the data, all little-endian.
//
// BackupReader produces it from what the host keeps (file data, holes,
// extended attributes, the ntfs-3g descriptor); BackupWriter consumes it into
// a newly created file. Both fill and take any amount per call, across
// record boundaries, so a copy loop can move whole chunks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum BackupStreamId : uint32_t {
  kBackupInvalid = 0,
  kBackupData = 1,
  kBackupEaData = 2,
  kBackupSecurityData = 3,
  kBackupAlternateData = 4,
  kBackupLink = 5,
  kBackupPropertyData = 6,
  kBackupObjectId = 7,
  kBackupReparseData = 8,
  kBackupSparseBlock = 9,
  kBackupTxfsData = 10,
};

enum : uint32_t {
  kStreamModifiedWhenRead = 0x1,
  kStreamContainsSecurity = 0x2,
  kStreamContainsProperties = 0x4,
  kStreamSparseAttribute = 0x8,
};

constexpr size_t kBackupHeaderSize = 20;

struct BackupStreamHeader {
  uint32_t id = 0;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint32_t nameBytes = 0;
};

void EncodeBackupHeader(const BackupStreamHeader &h, uint8_t out[kBackupHeaderSize]);
BackupStreamHeader DecodeBackupHeader(const uint8_t in[kBackupHeaderSize]);

// UTF-8 bytes to UTF-16LE bytes and back. Bytes that are not valid UTF-8
// travel as the lone surrogates U+DC80..U+DCFF, so any byte string survives
// the round trip.
std::string Utf8ToUtf16Le(std::string_view utf8);
// False when the input has an odd length.
bool Utf16LeToUtf8(std::string_view utf16, std::string *utf8);

// Alternate stream names: "user.<X>" attribute <-> ":<X>:$DATA".
std::string StreamNameForXattr(std::string_view xattrName);
// The attribute name for a stream name; false for a name that is not one.
bool XattrForStreamName(std::string_view utf16Name, std::string *xattrName);

// Windows extended-attribute lists (FILE_FULL_EA_INFORMATION records).
struct EaEntry {
  uint8_t flags = 0;
  std::string name;
  std::vector<uint8_t> value;
};
// False when an entry can't be represented (name over 255 bytes or value
// over 65535 bytes).
bool EncodeEaList(const std::vector<EaEntry> &entries, std::vector<uint8_t> *out);
// False on any malformed list.
bool DecodeEaList(std::span<const uint8_t> raw, std::vector<EaEntry> *entries);

// Reads the backup stream of an open file.
class BackupReader {
 public:
  // ntfs: fd lives on NTFS. security: include the security record.
  // sparse: emit the data as sparse blocks that leave the holes out.
  BackupReader(int fd, bool ntfs, bool security, bool sparse);
  BackupReader(const BackupReader &) = delete;
  BackupReader &operator=(const BackupReader &) = delete;

  // Fills out as far as the stream goes; *got is 0 at the end. False with
  // the thread's last error set when the file can't be read.
  bool Read(std::span<uint8_t> out, size_t *got);
  // Skips up to bytes of the current record's data. Returns false, with the
  // last error 0, when fewer bytes than asked were left in it.
  bool Seek(uint64_t bytes, uint64_t *moved);

 private:
  struct Record {
    BackupStreamHeader header;
    std::string name;           // UTF-16LE
    std::vector<uint8_t> data;  // for records held in memory
    bool fromFile = false;
    uint64_t fileOffset = 0;    // where the record's file data starts
    bool sparsePrefix = false;  // data starts with the 8-byte offset
  };
  bool Prepare();
  bool NextRecord();
  bool NextSparseBlock();

  int fd_;
  bool ntfs_;
  bool security_;
  bool sparse_;
  bool prepared_ = false;
  bool failed_ = false;
  uint64_t fileSize_ = 0;
  std::vector<Record> pending_;  // records after the data, in order
  size_t pendingNext_ = 0;
  bool dataDone_ = false;
  uint64_t sparseScan_ = 0;  // where the next hole search starts
  bool sparseTailEmitted_ = false;

  Record cur_;
  bool haveCur_ = false;
  uint8_t head_[kBackupHeaderSize + 8]{};  // header, then a sparse block's offset
  uint64_t pos_ = 0;                       // position inside the current record
  uint64_t headLen_ = 0;                   // header bytes + name bytes
};

// Writes a backup stream into a newly created file.
class BackupWriter {
 public:
  // ntfs: fd lives on NTFS. security: apply a security record (otherwise it
  // is skipped, as when the descriptor was given at creation).
  // path names the file for the I/O fault seam (os/iofault.h).
  BackupWriter(int fd, bool ntfs, bool security, const char *path = "");
  BackupWriter(const BackupWriter &) = delete;
  BackupWriter &operator=(const BackupWriter &) = delete;

  // Takes the next bytes of the stream. False with the last error set on a
  // failed write or a malformed stream.
  bool Write(std::span<const uint8_t> in);
  // Ends the stream: false (kErrInvalidData) when it stopped inside a record;
  // sets the size that sparse blocks described.
  bool Finish();

 private:
  enum class Phase { kHeader, kName, kSparseOffset, kData };
  bool StartData();
  bool TakeData(std::span<const uint8_t> in);
  bool EndRecord();
  bool WriteAt(const uint8_t *p, size_t n, uint64_t offset);
  bool SetAttribute(const char *name, std::span<const uint8_t> value);

  int fd_;
  bool ntfs_;
  bool security_;
  const char *path_;
  bool failed_ = false;
  Phase phase_ = Phase::kHeader;
  uint8_t head_[kBackupHeaderSize]{};
  size_t headGot_ = 0;
  BackupStreamHeader header_;
  std::string name_;
  uint8_t offsetBuf_[8]{};
  size_t offsetGot_ = 0;
  uint64_t dataGot_ = 0;
  uint64_t dataBase_ = 0;      // file offset of the record's data
  std::vector<uint8_t> held_;  // data of records applied at their end
  uint64_t written_ = 0;       // highest byte written so far
  uint64_t logicalEnd_ = 0;    // size the sparse blocks describe
};

}  // namespace plat
