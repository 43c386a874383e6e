/*
 * Converts between a file on this host and a Windows-style backup stream: records that each have a
 * little-endian header (id, attributes, size, name length), an optional UTF-16LE name, and data.
 * On its first Read, BackupReader gathers the attribute-based records, then streams the file
 * contents (one data record, or sparse blocks taken from the hole map) followed by those records,
 * across any number of calls. BackupWriter parses the same layout incrementally in the phases
 * header, name, sparse offset and data. It writes file data at its offsets and holds attribute
 * records in memory until each ends. Finish sets the final size.
 */
#include "os/backupStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/byteOrder.h"
#include "os/error.h"
#include "os/utf16.h"
#include "os/iofault.h"
#include "os/xattrs.h"

namespace plat {

namespace {

// Records whose data is held in memory can't be larger than an attribute.
constexpr uint64_t kMaxHeldRecord = 1u << 20;
// A header naming more bytes than this is refused before any name byte is read.
constexpr uint32_t kMaxNameBytes = 2048;
constexpr char kStreamSuffix[] = ":$DATA";
constexpr char kSecurityPrefix[] = "security.";
constexpr char kTrustedPrefix[] = "trusted.";

// Both the thread's last error and errno are set, so callers may read either one.
bool FailErrno(int err) {
  SetLastErrorFromErrno(err);
  errno = err;
  return false;
}

bool FailCode(uint32_t code) {
  SetLastError(code);
  return false;
}


bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool AllZero(const uint8_t *p, size_t n) {
  // Compares in 4 KiB pieces against a static zero block, so any length works without an
  // allocation.
  static constexpr uint8_t kZeros[4096] = {};
  while (n > 0) {
    size_t k = std::min(n, sizeof kZeros);
    if (memcmp(p, kZeros, k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

}  // namespace

// Fields sit at byte offsets 0, 4, 8 (64-bit) and 16; DecodeBackupHeader reads the same layout.
void EncodeBackupHeader(const BackupStreamHeader &h, uint8_t out[kBackupHeaderSize]) {
  Endian_StoreLE32(out, h.id);
  Endian_StoreLE32(out + 4, h.attributes);
  Endian_StoreLE64(out + 8, h.size);
  Endian_StoreLE32(out + 16, h.nameBytes);
}

BackupStreamHeader DecodeBackupHeader(const uint8_t in[kBackupHeaderSize]) {
  BackupStreamHeader h;
  h.id = Endian_LoadLE32(in);
  h.attributes = Endian_LoadLE32(in + 4);
  h.size = Endian_LoadLE64(in + 8);
  h.nameBytes = Endian_LoadLE32(in + 16);
  return h;
}

std::string Utf8ToUtf16Le(std::string_view s) {
  std::string out;
  Utf16_Utf8ToLe(s, Utf16BadInput::kEscape, &out);
  return out;
}

bool Utf16LeToUtf8(std::string_view u, std::string *out) {
  return Utf16_LeToUtf8(u, Utf16BadInput::kEscape, out);
}

std::string StreamNameForXattr(std::string_view xattrName) {
  // Drops the user prefix (leaving nothing when the name is shorter) and wraps the rest, so that
  // an attribute named by that prefix plus x becomes the stream name ":x:$DATA" in UTF-16LE.
  std::string_view stream = xattrName.substr(std::min(xattrName.size(), sizeof kXattrUserPrefix - 1));
  std::string name = ":";
  name.append(stream);
  name += kStreamSuffix;
  return Utf8ToUtf16Le(name);
}

bool XattrForStreamName(std::string_view utf16Name, std::string *xattrName) {
  std::string name;
  if (!Utf16LeToUtf8(utf16Name, &name)) return false;
  // Accepts ":x" or ":x:$DATA". Any other type after the second colon is refused, and so are an
  // empty name and one containing a NUL, which no attribute name can hold.
  if (name.size() < 2 || name[0] != ':') return false;
  std::string_view rest(name);
  rest.remove_prefix(1);
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    // only the data stream type can be restored as an attribute
    if (rest.substr(colon) != kStreamSuffix) return false;
    rest = rest.substr(0, colon);
  }
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return false;
  *xattrName = kXattrUserPrefix;
  xattrName->append(rest);
  return true;
}

bool EncodeEaList(const std::vector<EaEntry> &entries, std::vector<uint8_t> *out) {
  out->clear();
  size_t prevStart = 0;
  for (size_t i = 0; i < entries.size(); i++) {
    const EaEntry &e = entries[i];
    // The one-byte and two-byte length fields limit names to 255 bytes and values to 65535.
    if (e.name.empty() || e.name.size() > 255 || e.value.size() > 65535) return false;
    size_t start = out->size();
    // Each entry's next-offset field is filled in once the following entry's start is known. The
    // last entry keeps 0, which ends the list.
    if (i > 0) Endian_StoreLE32(out->data() + prevStart, uint32_t(start - prevStart));
    size_t len = 8 + e.name.size() + 1 + e.value.size();
    out->resize(start + len);
    uint8_t *p = out->data() + start;
    Endian_StoreLE32(p, 0);
    p[4] = e.flags;
    p[5] = uint8_t(e.name.size());
    Endian_StoreLE16(p + 6, uint16_t(e.value.size()));
    memcpy(p + 8, e.name.data(), e.name.size());
    p[8 + e.name.size()] = 0;
    if (!e.value.empty()) memcpy(p + 9 + e.name.size(), e.value.data(), e.value.size());
    // Padding to a multiple of 4 is added only between entries. Example: name "ab" with a 3-byte
    // value takes 8+2+1+3 = 14 bytes, padded to 16, so the first entry's next offset is 16.
    if (i + 1 < entries.size()) out->resize((out->size() + 3) & ~size_t(3));
    prevStart = start;
  }
  return true;
}

bool DecodeEaList(std::span<const uint8_t> raw, std::vector<EaEntry> *entries) {
  entries->clear();
  size_t pos = 0;
  if (raw.empty()) return true;
  for (;;) {
    // size - pos cannot underflow, because pos only grows by a next that was checked to be at most
    // size - pos.
    if (raw.size() - pos < 8) return false;
    const uint8_t *p = raw.data() + pos;
    uint32_t next = Endian_LoadLE32(p);
    size_t nameLen = p[5];
    size_t valueLen = Endian_LoadLE16(p + 6);
    size_t need = 8 + nameLen + 1 + valueLen;
    // The name must be non-empty and must end with a NUL inside the buffer.
    if (raw.size() - pos < need || nameLen == 0 || p[8 + nameLen] != 0) return false;
    EaEntry e;
    e.flags = p[4];
    e.name.assign(reinterpret_cast<const char *>(p + 8), nameLen);
    if (e.name.find('\0') != std::string::npos) return false;
    e.value.assign(p + 9 + nameLen, p + 9 + nameLen + valueLen);
    entries->push_back(std::move(e));
    if (next == 0) return true;
    // each entry starts 4-aligned, after the one before it
    if (next < need || next % 4 != 0 || next > raw.size() - pos) return false;
    pos += next;
  }
}

// ---- reader ----

BackupReader::BackupReader(int fd, bool ntfs, bool security, bool sparse)
    : fd_(fd), ntfs_(ntfs), security_(security), sparse_(sparse) {}

bool BackupReader::Prepare() {
  // prepared_ is set first, so a failed preparation is never retried; Read then marks the reader
  // failed.
  prepared_ = true;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return FailErrno(errno);
  // Only a regular file has contents to copy; anything else yields no data record.
  fileSize_ = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;

  std::vector<std::string> names;
  if (!XattrList(fd_, &names)) return false;
  // Sorting makes the record order independent of the order in which attributes were listed.
  std::sort(names.begin(), names.end());

  // Extended attributes: NTFS keeps the Windows list whole; elsewhere it is
  // made of the attributes that are neither streams nor system-owned.
  std::vector<uint8_t> eaRaw;
  if (ntfs_) {
    // A file without the attribute, or a volume without extended attributes, yields no list rather
    // than a failure.
    if (!XattrGet(fd_, kXattrNtfsEa, &eaRaw) && errno != ENODATA && errno != ENOTSUP) {
      return false;
    }
  } else {
    std::vector<EaEntry> eas;
    for (const std::string &n : names) {
      if (!StartsWith(n, kSecurityPrefix) && !StartsWith(n, kTrustedPrefix)) continue;
      EaEntry e;
      if (!XattrGet(fd_, n.c_str(), &e.value)) {
        if (errno == ENODATA) continue;  // removed meanwhile
        return false;
      }
      e.name = n;
      eas.push_back(std::move(e));
    }
    // EncodeEaList refuses names over 255 bytes and values over 65535, which the list format can't
    // carry.
    if (!EncodeEaList(eas, &eaRaw)) return FailCode(kErrNotSupported);
  }
  if (!eaRaw.empty()) {
    Record r;
    r.header.id = kBackupEaData;
    r.data = std::move(eaRaw);
    pending_.push_back(std::move(r));
  }
  if (security_ && ntfs_) {
    Record r;
    if (XattrGet(fd_, kXattrNtfsAcl, &r.data)) {
      r.header.id = kBackupSecurityData;
      r.header.attributes = kStreamContainsSecurity;
      pending_.push_back(std::move(r));
    } else if (errno != ENODATA) {
      return false;
    }
  }
  for (const std::string &n : names) {
    if (!StartsWith(n, kXattrUserPrefix)) continue;
    Record r;
    if (!XattrGet(fd_, n.c_str(), &r.data)) {
      if (errno == ENODATA) continue;
      return false;
    }
    r.header.id = kBackupAlternateData;
    r.name = StreamNameForXattr(n);
    pending_.push_back(std::move(r));
  }
  // Sizes are filled in last, once each record's data and name are final.
  for (Record &r : pending_) {
    r.header.size = r.data.size();
    r.header.nameBytes = uint32_t(r.name.size());
  }
  return true;
}

bool BackupReader::NextSparseBlock() {
  // Data ranges come from the hole map; a volume without one reports the
  // whole file as data.
  while (sparseScan_ < fileSize_) {
    // SEEK_DATA from the scan point finds the next data range; ENXIO means only a hole remains.
    off_t data = lseek(fd_, off_t(sparseScan_), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;
      return FailErrno(errno);
    }
    off_t hole = lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) return FailErrno(errno);
    // The hole's end is clipped to the size read at preparation, so a file that has grown since
    // does not lengthen the stream.
    uint64_t start = uint64_t(data), end = std::min<uint64_t>(uint64_t(hole), fileSize_);
    if (start >= fileSize_) break;
    sparseScan_ = end;
    if (end == start) continue;
    cur_ = Record{};
    cur_.header.id = kBackupSparseBlock;
    cur_.header.attributes = kStreamSparseAttribute;
    // The size also counts the 8-byte offset prefix: data from 4096 to 8192 gives a size of 4104.
    cur_.header.size = 8 + (end - start);
    cur_.fromFile = true;
    cur_.fileOffset = start;
    cur_.sparsePrefix = true;
    // A block that reaches the end makes the trailing empty block unneeded.
    if (end == fileSize_) sparseTailEmitted_ = true;
    return true;
  }
  sparseScan_ = fileSize_;
  // Example: a 10000-byte file whose data ends at 4096 gets a block for 0 to 4096, then an empty
  // block at offset 10000 so the writer can restore the size.
  if (!sparseTailEmitted_ && fileSize_ > 0) {
    // an empty block at the end carries a trailing hole's size
    sparseTailEmitted_ = true;
    cur_ = Record{};
    cur_.header.id = kBackupSparseBlock;
    cur_.header.attributes = kStreamSparseAttribute;
    cur_.header.size = 8;
    cur_.fromFile = true;
    cur_.fileOffset = fileSize_;
    cur_.sparsePrefix = true;
    return true;
  }
  dataDone_ = true;
  return false;
}

// Returns false only on failure; at the end of the stream it returns true with haveCur_ false.
// File data comes first, then the pending records in order.
bool BackupReader::NextRecord() {
  haveCur_ = false;
  if (!dataDone_) {
    if (sparse_) {
      if (NextSparseBlock()) {
        haveCur_ = true;
      } else if (!dataDone_) {
        return false;  // failed
      }
    } else {
      dataDone_ = true;
      if (fileSize_ > 0) {
        cur_ = Record{};
        cur_.header.id = kBackupData;
        cur_.header.size = fileSize_;
        cur_.fromFile = true;
        haveCur_ = true;
      }
    }
  }
  if (!haveCur_ && pendingNext_ < pending_.size()) {
    cur_ = std::move(pending_[pendingNext_++]);
    haveCur_ = true;
  }
  if (haveCur_) {
    EncodeBackupHeader(cur_.header, head_);
    // The sparse offset is kept in head_ right after the header bytes, and Read copies it from
    // there.
    if (cur_.sparsePrefix) Endian_StoreLE64(head_ + kBackupHeaderSize, cur_.fileOffset);
    // headLen_ covers the header and the name; the sparse prefix is counted in header.size
    // instead.
    headLen_ = kBackupHeaderSize + cur_.name.size();
    pos_ = 0;
  }
  return true;
}

bool BackupReader::Read(std::span<uint8_t> out, size_t *got) {
  *got = 0;
  // After any failure the reader refuses more reads, since its position no longer matches the
  // stream.
  if (failed_) return FailCode(kErrInvalidFunction);
  if (!prepared_ && !Prepare()) {
    failed_ = true;
    return false;
  }
  size_t filled = 0;
  while (filled < out.size()) {
    if (!haveCur_) {
      if (!NextRecord()) {
        failed_ = true;
        return false;
      }
      if (!haveCur_) break;  // end of the stream
    }
    // pos_ runs over the header, the name, the optional 8-byte offset and the data. Each step
    // below copies only the part that pos_ is in, so a record can span any number of calls.
    uint64_t total = headLen_ + cur_.header.size;
    if (pos_ >= total) {
      haveCur_ = false;
      continue;
    }
    uint8_t *dst = out.data() + filled;
    size_t room = out.size() - filled;
    if (pos_ < kBackupHeaderSize) {
      size_t k = std::min<uint64_t>(room, kBackupHeaderSize - pos_);
      memcpy(dst, head_ + pos_, k);
      pos_ += k;
      filled += k;
      continue;
    }
    if (pos_ < headLen_) {
      size_t off = size_t(pos_ - kBackupHeaderSize);
      size_t k = std::min<uint64_t>(room, headLen_ - pos_);
      memcpy(dst, cur_.name.data() + off, k);
      pos_ += k;
      filled += k;
      continue;
    }
    uint64_t dataPos = pos_ - headLen_;
    if (cur_.sparsePrefix && dataPos < 8) {
      size_t k = std::min<uint64_t>(room, 8 - dataPos);
      memcpy(dst, head_ + kBackupHeaderSize + dataPos, k);
      pos_ += k;
      filled += k;
      continue;
    }
    size_t k = std::min<uint64_t>(room, total - pos_);
    if (cur_.fromFile) {
      uint64_t fileOff = cur_.fileOffset + dataPos - (cur_.sparsePrefix ? 8 : 0);
      // A short read is accepted, and the loop asks for the rest on its next pass.
      ssize_t n = pread(fd_, dst, k, off_t(fileOff));
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return FailErrno(errno);
      }
      if (n == 0) {
        // the file shrank under us; what was promised can't be delivered
        failed_ = true;
        return FailCode(kErrHandleEof);
      }
      k = size_t(n);
    } else {
      memcpy(dst, cur_.data.data() + dataPos, k);
    }
    pos_ += k;
    filled += k;
  }
  *got = filled;
  return true;
}

bool BackupReader::Seek(uint64_t bytes, uint64_t *moved) {
  *moved = 0;
  // Skips only within the current record's data. Before a record, or inside its header or name,
  // nothing moves.
  if (!haveCur_ || pos_ < headLen_) {
    if (bytes == 0) return true;
    return FailCode(kErrSuccess);
  }
  uint64_t total = headLen_ + cur_.header.size;
  uint64_t k = std::min(bytes, total - pos_);
  pos_ += k;
  *moved = k;
  // A skip past the record's end stops at that end, *moved says how far it got, and the call
  // returns false.
  if (k < bytes) return FailCode(kErrSuccess);
  return true;
}

// ---- writer ----

BackupWriter::BackupWriter(int fd, bool ntfs, bool security, const char *path)
    : fd_(fd), ntfs_(ntfs), security_(security), path_(path) {}

bool BackupWriter::WriteAt(const uint8_t *p, size_t n, uint64_t offset) {
  // The fault seam may fail the write or limit how many bytes go through.
  IoVerdict verdict = IoFaultCheck({IoOp::kWrite, path_, "", offset, n, 0});
  if (verdict.fail) return FailErrno(verdict.err != 0 ? verdict.err : EIO);
  // a short transfer: what fits goes out, the rest finds the volume full
  size_t allowed = size_t(std::min<uint64_t>(n, verdict.limit));
  while (allowed > 0) {
    ssize_t w = pwrite(fd_, p, allowed, off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    if (w == 0) break;
    p += w;
    allowed -= size_t(w);
    n -= size_t(w);
    offset += uint64_t(w);
  }
  // Bytes left over by that limit, or by a write that took nothing, are reported as a full volume.
  if (n > 0) return FailErrno(ENOSPC);
  return true;
}

// Streams, extended attributes and the descriptor are attributes here (the
// fault seam sees them as writes at no offset). Off NTFS an attribute has a
// size limit of its own, far below the volume's room (ext4 answers ENOSPC at
// about a block): a value that doesn't fit is this file's failure, not a
// full volume.
bool BackupWriter::SetAttribute(const char *name, std::span<const uint8_t> value) {
  IoVerdict verdict = IoFaultCheck({IoOp::kWrite, path_, "", UINT64_MAX, value.size(), 0});
  if (verdict.fail) {
    errno = verdict.err != 0 ? verdict.err : EIO;
  } else if (XattrSet(fd_, name, value)) {
    return true;
  }
  // E2BIG, or ENOSPC off NTFS, becomes the error saying the extended attributes did not fit.
  if (errno == E2BIG || (!ntfs_ && errno == ENOSPC)) return FailCode(kErrEasDidntFit);
  return FailErrno(errno);
}

bool BackupWriter::StartData() {
  dataGot_ = 0;
  held_.clear();
  switch (header_.id) {
    case kBackupData:
      dataBase_ = 0;
      break;
    case kBackupEaData:
    case kBackupSecurityData:
    case kBackupAlternateData:
      // Attribute records are held whole until EndRecord, so their size is capped; data records
      // stream straight to the file.
      if (header_.size > kMaxHeldRecord) return FailCode(kErrInvalidData);
      held_.reserve(size_t(header_.size));
      break;
    case kBackupSparseBlock:
      break;
    default:
      break;  // kinds this host can't keep are passed over
  }
  return true;
}

bool BackupWriter::TakeData(std::span<const uint8_t> in) {
  switch (header_.id) {
    case kBackupData:
      if (!WriteAt(in.data(), in.size(), dataBase_ + dataGot_)) return false;
      // written_ is the end of the highest byte written so far; sparse zeros below it must be
      // turned into holes.
      written_ = std::max(written_, dataBase_ + dataGot_ + in.size());
      break;
    case kBackupSparseBlock: {
      uint64_t at = dataBase_ + dataGot_;
      if (AllZero(in.data(), in.size())) {
        // zeros past what was written stay a hole; below it, punch one
        if (at < written_) {
          uint64_t len = std::min<uint64_t>(in.size(), written_ - at);
          // When punching a hole fails the zeros are written instead, so the range reads as zero
          // either way.
          if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at), off_t(len)) !=
                  0 &&
              !WriteAt(in.data(), size_t(len), at)) {
            return false;
          }
        }
      } else {
        if (!WriteAt(in.data(), in.size(), at)) return false;
        written_ = std::max(written_, at + in.size());
      }
      break;
    }
    case kBackupEaData:
    case kBackupSecurityData:
    case kBackupAlternateData:
      held_.insert(held_.end(), in.begin(), in.end());
      break;
    default:
      break;
  }
  dataGot_ += in.size();
  return true;
}

bool BackupWriter::EndRecord() {
  switch (header_.id) {
    case kBackupData:
      // logicalEnd_ is the size Finish gives the file. An empty trailing sparse block at offset
      // 10000 sets it to 10000 even though nothing was written there.
      logicalEnd_ = std::max(logicalEnd_, header_.size);
      break;
    case kBackupSparseBlock:
      logicalEnd_ = std::max(logicalEnd_, dataBase_ + dataGot_);
      break;
    case kBackupEaData: {
      if (ntfs_) {
        if (!SetAttribute(kXattrNtfsEa, held_)) return false;
        break;
      }
      std::vector<EaEntry> eas;
      // Off NTFS the list is unpacked, and each entry with a known prefix becomes an attribute of
      // its own.
      if (!DecodeEaList(held_, &eas)) return FailCode(kErrInvalidData);
      for (const EaEntry &e : eas) {
        // a name without a namespace this host knows has no place here
        if (!StartsWith(e.name, kSecurityPrefix) && !StartsWith(e.name, kTrustedPrefix) &&
            !StartsWith(e.name, kXattrUserPrefix)) {
          continue;
        }
        if (!SetAttribute(e.name.c_str(), e.value)) return false;
      }
      break;
    }
    case kBackupSecurityData:
      // A descriptor record is passed over unless security was asked for on NTFS.
      if (security_ && ntfs_ && !SetAttribute(kXattrNtfsAcl, held_)) return false;
      break;
    case kBackupAlternateData: {
      std::string attr;
      if (!XattrForStreamName(name_, &attr)) return FailCode(kErrInvalidData);
      if (!SetAttribute(attr.c_str(), held_)) return false;
      break;
    }
    default:
      break;
  }
  held_.clear();
  // Back to the header phase for the next record.
  phase_ = Phase::kHeader;
  headGot_ = 0;
  return true;
}

bool BackupWriter::Write(std::span<const uint8_t> in) {
  // After any failure the writer refuses more input, since its phase no longer matches the stream.
  if (failed_) return FailCode(kErrInvalidFunction);
  auto fail = [&] {
    failed_ = true;
    return false;
  };
  size_t i = 0;
  while (i < in.size()) {
    switch (phase_) {
      case Phase::kHeader: {
        size_t k = std::min(in.size() - i, kBackupHeaderSize - headGot_);
        memcpy(head_ + headGot_, in.data() + i, k);
        headGot_ += k;
        i += k;
        if (headGot_ < kBackupHeaderSize) break;
        header_ = DecodeBackupHeader(head_);
        // Refuses an invalid id, an odd-length or over-long UTF-16 name, and a sparse block too
        // short for its offset prefix, all before anything is written.
        if (header_.id == kBackupInvalid || header_.nameBytes > kMaxNameBytes ||
            header_.nameBytes % 2 != 0 ||
            (header_.id == kBackupSparseBlock && header_.size < 8)) {
          FailCode(kErrInvalidData);
          return fail();
        }
        name_.clear();
        phase_ = Phase::kName;
        offsetGot_ = 0;
        break;
      }
      case Phase::kName: {
        size_t k = std::min<size_t>(in.size() - i, header_.nameBytes - name_.size());
        name_.append(reinterpret_cast<const char *>(in.data() + i), k);
        i += k;
        if (name_.size() < header_.nameBytes) break;
        phase_ = header_.id == kBackupSparseBlock ? Phase::kSparseOffset : Phase::kData;
        if (phase_ == Phase::kData) {
          if (!StartData()) return fail();
          // A zero-size record ends at once, because no data byte will ever reach the data phase
          // to end it.
          if (header_.size == 0 && !EndRecord()) return fail();
        }
        break;
      }
      case Phase::kSparseOffset: {
        size_t k = std::min(in.size() - i, sizeof offsetBuf_ - offsetGot_);
        memcpy(offsetBuf_ + offsetGot_, in.data() + i, k);
        offsetGot_ += k;
        i += k;
        if (offsetGot_ < sizeof offsetBuf_) break;
        dataBase_ = Endian_LoadLE64(offsetBuf_);
        // the block's end must be a file offset
        if (dataBase_ > uint64_t(INT64_MAX) || header_.size - 8 > uint64_t(INT64_MAX) - dataBase_) {
          FailCode(kErrInvalidData);
          return fail();
        }
        // From here on header_.size is the data length alone, to match dataGot_.
        header_.size -= 8;
        phase_ = Phase::kData;
        if (!StartData()) return fail();
        if (header_.size == 0 && !EndRecord()) return fail();
        break;
      }
      case Phase::kData: {
        // Takes at most what this record still needs; the rest of in belongs to the next header.
        size_t k = size_t(std::min<uint64_t>(in.size() - i, header_.size - dataGot_));
        if (!TakeData(in.subspan(i, k))) return fail();
        i += k;
        if (dataGot_ == header_.size && !EndRecord()) return fail();
        break;
      }
    }
  }
  return true;
}

bool BackupWriter::Finish() {
  if (failed_) return FailCode(kErrInvalidFunction);
  // A stream cut off in the middle of a record is an error, and the writer is marked failed.
  if (phase_ != Phase::kHeader || headGot_ != 0) {
    failed_ = true;
    return FailCode(kErrInvalidData);
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) return FailErrno(errno);
  // The file is only extended, never shrunk, so a trailing hole gets its length: written up to
  // 4096 with logicalEnd_ 10000, it is truncated up to 10000.
  if (uint64_t(st.st_size) < logicalEnd_ && ftruncate(fd_, off_t(logicalEnd_)) != 0) {
    return FailErrno(errno);
  }
  return true;
}

}  // namespace plat
