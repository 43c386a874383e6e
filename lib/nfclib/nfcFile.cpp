// The raw and text NFC file types, and what all three types share.

#include "lib/nfclib/nfcFile.h"


#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/file/file.h"
#include "lib/nfclib/nfcFileInt.h"
#include "os/error.h"

// Value-initialises the record, so counters, pointers and the text buffer start empty. info is
// copied only when one is given. The descriptor is marked invalid so that close and the error text
// can tell whether a raw file was ever opened.
NfcFile *NfcFileAlloc(const NfcFileXferInfo *info) {
  auto *file = new NfcFile{};
  if (info != nullptr) file->info = *info;
  FileIO_Invalidate(&file->fd);
  return file;
}

void NfcFileFree(NfcFile *file) { delete file; }

int32_t NfcFileProgressOf(uint64_t done, uint64_t total) {
  // An empty file is all done; never divide by its size.
  if (total == 0 || done >= total) return 100;
  // The product is taken in 128 bits so that done times 100 cannot overflow 64 bits on huge files;
  // e.g. done 50 and total 200 give 5000 / 200 = 25.
  return static_cast<int32_t>(static_cast<unsigned __int128>(done) * 100 / total);
}

// Maps a wire file type to its table; any other number yields nullptr, which both transfer
// directions treat as a refused type.
const NfcFileOps *NfcFile_GetOps(uint32_t type) {
  switch (type) {
    case NFC_FILE_RAW: return &kNfcFileRawOps;
    case NFC_FILE_TEXT: return &kNfcFileTxtOps;
    case NFC_FILE_DISK: return &kNfcFileDskOps;
    default: return nullptr;
  }
}

namespace {

// ------------------------------------------------------------------- raw

int32_t NfcFileRawOpen(const char *name, const NfcFileXferInfo *info, NfcFile **out,
                       char **outName) {
  NfcFile *file = NfcFileAlloc(info);
  FileIOResult result;
  // A source needs only read access to a file that already exists.
  if (info->source) {
    result = FileIO_Open(&file->fd, name, FILEIO_FLAG_READ, FILEIO_ACTION_OPEN);
  } else {
    // A new file only: a transfer never writes over one that is there.
    result = FileIO_Open(&file->fd, name, FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                         FILEIO_ACTION_CREATE);
  }
  // status keeps the file-layer result so that the error text can describe the last failure.
  file->status = result;
  if (result != FILEIO_SUCCESS) {
    NfcError("NfcFileRawOpen: failed to open: %s.", FileIO_MsgError(result));
    NfcFileFree(file);
    return NFC_FILE_ERROR;
  }
  // Only a source needs its size, which becomes totalSize: the sender announces it and progress
  // measures against it. A destination instead hands back a copy of its name, which the caller
  // must free.
  if (info->source) {
    int64_t size = FileIO_GetSize(&file->fd);
    if (size < 0) {
      NfcError("NfcFileRawStat: Failed to get file size");
      FileIO_Close(&file->fd);
      NfcFileFree(file);
      return NFC_FILE_ERROR;
    }
    file->info.totalSize = static_cast<uint64_t>(size);
  } else if (outName != nullptr) {
    *outName = strdup(name);
  }
  *out = file;
  return NFC_SUCCESS;
}

void NfcFileRawClose(NfcFile *file) {
  if (file == nullptr) return;
  if (FileIO_IsValid(&file->fd)) FileIO_Close(&file->fd);
  NfcFileFree(file);
}

int64_t NfcFileRawRead(NfcFile *file, void *buffer, size_t size) {
  // FileIO_Read counts in 32 bits, so a larger request is cut to UINT32_MAX bytes and the caller
  // sees a short read.
  uint32_t want = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  uint32_t done = 0;
  FileIOResult result = FileIO_Read(&file->fd, buffer, want, &done);
  file->status = result;
  // End of file is not an error: the bytes read before it, possibly 0, are returned, and 0 tells
  // the caller the file is done.
  if (result == FILEIO_READ_EOF) {
    NfcDebug("NfcFileRawRead: got eof! bytes left = %d", static_cast<int>(done));
  } else if (result != FILEIO_SUCCESS) {
    NfcError("NfcFileRawRead: read error %s.", FileIO_MsgError(result));
    return -1;
  }
  // transferred grows by the bytes actually moved, which is what progress compares with totalSize.
  file->transferred += done;
  return done;
}

int64_t NfcFileRawWrite(NfcFile *file, const void *data, size_t size) {
  // Writing has the same 32-bit limit as reading; a short write comes back as a smaller count, and
  // the receiving transfer treats any count below its chunk as a failure.
  uint32_t want = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  uint32_t done = 0;
  FileIOResult result = FileIO_Write(&file->fd, data, want, &done);
  file->status = result;
  if (result != FILEIO_SUCCESS) {
    NfcError("NfcFileRawRead: write error %s.", FileIO_MsgError(result));
    return -1;
  }
  file->transferred += done;
  return done;
}

// A raw file has one size, so both outputs get the same value.
int32_t NfcFileRawStat(NfcFile *file, uint64_t *size, uint64_t *secondSize) {
  int64_t n = FileIO_GetSize(&file->fd);
  if (n < 0) {
    NfcError("NfcFileRawStat: Failed to get file size");
    return NFC_FILE_ERROR;
  }
  *size = static_cast<uint64_t>(n);
  if (secondSize != nullptr) *secondSize = static_cast<uint64_t>(n);
  return NFC_SUCCESS;
}

// Shared by raw and text files: how much of totalSize has moved, and 100 when totalSize is 0.
int32_t NfcFileProgress(NfcFile *file) {
  return NfcFileProgressOf(file->transferred, file->info.totalSize);
}

// For raw files status holds a FileIOResult, so the file layer turns it into text.
const char *NfcFileRawErrString(NfcFile *file) {
  if (file == nullptr || !FileIO_IsValid(&file->fd)) return "File not open";
  return FileIO_MsgError(static_cast<FileIOResult>(file->status));
}

// what is used only to name the file type in the log message.
int32_t NfcFileDeleteNamed(const char *name, const char *what) {
  if (File_Unlink(name) != 0) {
    NfcError("Failed to delete %s file '%s'", what, name);
    return NFC_FILE_ERROR;
  }
  return NFC_SUCCESS;
}

int32_t NfcFileRawDelete(const char *name) { return NfcFileDeleteNamed(name, "binary"); }

// Only totalSize is filled; the other fields of out keep what the caller put there.
void NfcFileInfo(NfcFile *file, NfcFileXferInfo *out) { out->totalSize = file->info.totalSize; }

// ------------------------------------------------------------------- text

enum : uint32_t { kNfcTxtStatusError = 0, kNfcTxtStatusEof = 1, kNfcTxtStatusOk = 2 };

// Text moves a line at a time; the file is read and written in blocks.
constexpr size_t kNfcTxtBlock = 65536;

// Loops because a write may take only part of the pending lines. A write that fails or takes
// nothing ends the loop, which could otherwise spin forever. The bytes already written are then
// erased, so the buffer holds only what is still owed.
bool NfcFileTxtFlush(NfcFile *file) {
  size_t at = 0;
  while (at < file->textBuffer.size()) {
    size_t done = 0;
    if (!plat::FileWrite(file->text, file->textBuffer.data() + at, file->textBuffer.size() - at,
                         &done) ||
        done == 0) {
      file->textBuffer.erase(0, at);
      return false;
    }
    at += done;
  }
  file->textBuffer.clear();
  return true;
}

// The next byte of the file, EOF at its end; *failed on a read error.
int NfcFileTxtGetc(NfcFile *file, bool *failed) {
  // The buffer is refilled only once every byte in it has been handed out. On a failed read it is
  // left empty, so the next call tries again, and *failed marks the error for the caller.
  if (file->textAt == file->textBuffer.size()) {
    file->textBuffer.resize(kNfcTxtBlock);
    size_t done = 0;
    bool ok = plat::FileRead(file->text, file->textBuffer.data(), kNfcTxtBlock, &done);
    file->textBuffer.resize(ok ? done : 0);
    file->textAt = 0;
    if (!ok) *failed = true;
    if (done == 0 || !ok) return EOF;
  }
  return static_cast<unsigned char>(file->textBuffer[file->textAt++]);
}

int32_t NfcFileTxtOpen(const char *name, const NfcFileXferInfo *info, NfcFile **out,
                       char **outName) {
  NfcFile *file = NfcFileAlloc(info);
  // The flag decides only the line end a destination writes; reading leaves the file's line ends
  // as they are.
  file->windowsEol = (info->flags & kNfcFileFlagWindowsEol) != 0;
  plat::FileOpenSpec spec;
  if (info->source) {
    // Sequential access is a hint for a file read from front to back.
    spec.access = plat::kFileAccessRead;
    spec.options = plat::kFileOptSequential;
  } else {
    // Created or emptied, but a symbolic link in the name's place is
    // refused rather than followed, so the file stays where the name says.
    spec.access = plat::kFileAccessWrite;
    spec.disposition = plat::FileDisposition::kCreateAlways;
    spec.options = plat::kFileOptNoFollow;
  }
  file->text = plat::FileOpen(name, spec);
  if (file->text == nullptr) {
    NfcError("NfcFileTxtOpen: failed to open: %s", NfcSysErrorText());
    NfcFileFree(file);
    return NFC_FILE_ERROR;
  }
  uint64_t size = 0;
  // If the size cannot be read, totalSize keeps the value given, so progress may show 100 before
  // any line has moved.
  if (info->source && plat::FileGetSize(file->text, &size)) file->info.totalSize = size;
  NfcDebug("NfcFileTxtOpen: Converting to %s", file->windowsEol ? "windows" : "unix");
  // For text files status holds the text codes above, not file-layer results.
  file->status = kNfcTxtStatusOk;
  if (!info->source && outName != nullptr) *outName = strdup(name);
  *out = file;
  return NFC_SUCCESS;
}

void NfcFileTxtClose(NfcFile *file) {
  if (file == nullptr) return;
  if (file->text != nullptr) {
    // A destination's lines wait in textBuffer, so they must be flushed before the file is closed,
    // or the last block is lost. A failure is only logged, since close returns nothing.
    if (!file->info.source && !NfcFileTxtFlush(file)) {
      NfcError("NfcFileTxtClose: failed to write the last lines: %s", NfcSysErrorText());
    }
    plat::FileClose(file->text);
  }
  NfcFileFree(file);
}

int64_t NfcFileTxtRead(NfcFile *file, void *buffer, size_t size) {
  // A line needs room for at least one byte plus the LF that is put back after it.
  if (size < 2) {
    NfcError("NfcFileTxtRead: line too long (not a text file?)!");
    return -1;
  }
  auto *out = static_cast<char *>(buffer);
  size_t n = 0;
  int c;
  bool failed = false;
  // One line without its LF, which is put back after it.
  while ((c = NfcFileTxtGetc(file, &failed)) != EOF && c != '\n') {
    // One byte is kept free for the LF. With size 4, a three-byte line fits as three bytes plus
    // LF, and a fourth byte fails the read.
    if (n == size - 1) {
      file->status = kNfcTxtStatusError;
      NfcError("NfcFileTxtRead: line too long (not a text file?)!");
      return -1;
    }
    out[n++] = static_cast<char>(c);
  }
  // EOF from NfcFileTxtGetc means either the end of the file or a failed read; failed tells them
  // apart.
  if (c == EOF) {
    if (failed) {
      file->status = kNfcTxtStatusError;
      NfcError("NfcFileTxtRead: read failed!");
      return -1;
    }
    if (n == 0) {
      file->status = kNfcTxtStatusEof;
      NfcDebug("NfcFileTxtRead: got eof!");
      return 0;
    }
    // A last line without its LF still travels as a line.
  }
  out[n++] = '\n';
  // The count includes the LF, so a last line that had none adds one byte more than the file held;
  // progress caps at 100, so this does no harm.
  file->transferred += n;
  return static_cast<int64_t>(n);
}

int64_t NfcFileTxtWrite(NfcFile *file, const void *data, size_t size) {
  if (size == 0) return 0;
  // The chunk's last byte is taken as the line's LF and dropped, and the chosen line end is
  // written in its place; e.g. "abc\n" becomes "abc\r\n" with Windows line ends.
  file->textBuffer.append(static_cast<const char *>(data), size - 1);
  file->textBuffer.append(file->windowsEol ? "\r\n" : "\n");
  // Lines are held until at least a block is pending, so each write to the file is large; the rest
  // waits for Stat or Close.
  if (file->textBuffer.size() >= kNfcTxtBlock && !NfcFileTxtFlush(file)) {
    file->status = kNfcTxtStatusError;
    NfcError("NfcFileTxtWrite: write failed: %s", NfcSysErrorText());
    return -1;
  }
  // The full chunk size is counted, not the bytes buffered, so progress follows the sender's
  // announced size even when line ends grow.
  file->transferred += size;
  return static_cast<int64_t>(size);
}

int32_t NfcFileTxtStat(NfcFile *file, uint64_t *size, uint64_t *secondSize) {
  // Pending lines are flushed first, so the size covers everything written so far.
  if (!file->info.source && !NfcFileTxtFlush(file)) {
    NfcError("Failed to get filesize: %s", NfcSysErrorText());
    return NFC_FILE_ERROR;
  }
  uint64_t end = 0;
  if (!plat::FileGetSize(file->text, &end)) {
    NfcError("Failed to get filesize: %s", NfcSysErrorText());
    return NFC_FILE_ERROR;
  }
  NfcDebug("Filesize = %lld", static_cast<long long>(end));
  *size = end;
  if (secondSize != nullptr) *secondSize = end;
  return NFC_SUCCESS;
}

const char *NfcFileTxtErrString(NfcFile *file) {
  if (file == nullptr || file->text == nullptr) return "File not open";
  // Values follow the text status codes; kNfcTxtStatusOk and any other value read as success.
  switch (file->status) {
    case kNfcTxtStatusError: return "Generic file IO error";
    case kNfcTxtStatusEof: return "End of file";
    default: return "Success";
  }
}

int32_t NfcFileTxtDelete(const char *name) { return NfcFileDeleteNamed(name, "text"); }

}  // namespace

// The entries follow the field order of NfcFileOps; progress and info are shared with the text
// table.
const NfcFileOps kNfcFileRawOps = {
    &NfcFileRawOpen, &NfcFileRawClose,     &NfcFileRawRead,   &NfcFileRawWrite, &NfcFileRawStat,
    &NfcFileProgress, &NfcFileRawErrString, &NfcFileRawDelete, &NfcFileInfo,
};

const NfcFileOps kNfcFileTxtOps = {
    &NfcFileTxtOpen, &NfcFileTxtClose,     &NfcFileTxtRead,   &NfcFileTxtWrite, &NfcFileTxtStat,
    &NfcFileProgress, &NfcFileTxtErrString, &NfcFileTxtDelete, &NfcFileInfo,
};
