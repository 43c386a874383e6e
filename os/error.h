// Per-thread last error in the Windows numbering that the library stores,
// compares and shows. Each failing system call maps its errno here, at the
// call, so a later call can't overwrite the reason.
#pragma once

#include <cstdint>

namespace plat {

// The Windows error numbers the library uses.
enum WinError : uint32_t {
  kErrSuccess = 0,
  kErrInvalidFunction = 1,
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpenFiles = 4,
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrNotEnoughMemory = 8,
  kErrInvalidData = 13,
  kErrOutOfMemory = 14,
  kErrNotReady = 21,
  kErrCrc = 23,
  kErrSeek = 25,
  kErrWriteFault = 29,
  kErrReadFault = 30,
  kErrGenFailure = 31,
  kErrSharingViolation = 32,
  kErrLockViolation = 33,
  kErrHandleEof = 38,
  kErrHandleDiskFull = 39,
  kErrNotSupported = 50,
  kErrBadNetPath = 53,
  kErrNetworkBusy = 54,
  kErrUnexpNetErr = 59,
  kErrFileExists = 80,
  kErrInvalidParameter = 87,
  kErrBrokenPipe = 109,
  kErrOpenFailed = 110,
  kErrBufferOverflow = 111,
  kErrDiskFull = 112,
  kErrInsufficientBuffer = 122,
  kErrInvalidName = 123,
  kErrModNotFound = 126,
  kErrProcNotFound = 127,
  kErrNegativeSeek = 131,
  kErrDirNotEmpty = 145,
  kErrBusy = 170,
  kErrAlreadyExists = 183,
  kErrFilenameExcedRange = 206,
  kErrPipeBusy = 231,
  kErrNoData = 232,
  kErrPipeNotConnected = 233,
  kErrMoreData = 234,
  kErrWaitTimeout = 258,
  kErrNoMoreItems = 259,
  kErrDirectory = 267,
  kErrEasDidntFit = 275,
  kErrNotOwner = 288,
  kErrPartialCopy = 299,
  kErrIoAborted = 995,
  kErrIoIncomplete = 996,
  kErrIoPending = 997,
  kErrNoaccess = 998,
  kErrNoUnicodeTranslation = 1113,
  kErrIoDevice = 1117,
  kErrDiskOperationFailed = 1127,
  kErrTooManyLinks = 1142,
  kErrNotFound = 1168,
  kErrCancelled = 1223,
  kErrConnectionRefused = 1225,
  kErrNetworkUnreachable = 1231,
  kErrHostUnreachable = 1232,
  kErrConnectionAborted = 1236,
  kErrPrivilegeNotHeld = 1314,
  kErrInvalidOwner = 1307,
  kErrLogonFailure = 1326,
  kErrTimeout = 1460,
  kErrUnsupportedType = 1630,
  kErrWsaEintr = 10004,
  kErrWsaAccess = 10013,
  kErrWsaInval = 10022,
  kErrWsaWouldBlock = 10035,
  kErrWsaNotSock = 10038,
  kErrWsaConnAborted = 10053,
  kErrWsaNotConn = 10057,
  kErrWsaShutdown = 10058,
  kErrWsaConnReset = 10054,
  kErrWsaTimedOut = 10060,
  kErrWsaConnRefused = 10061,
  kErrWsaHostNotFound = 11001,
};

// The calling thread's last error.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// errno to a Windows error number (0 maps to 0; unknown values to
// kErrGenFailure, never to success).
uint32_t ErrnoToWin(int err);

// Maps err (by default the current errno) and stores it as the thread's last
// error. Returns the stored Windows number; a zero errno at a failing call is
// stored as kErrGenFailure so the failure can't read as success.
uint32_t SetLastErrorFromErrno(int err);
uint32_t SetLastErrorFromErrno();

// The system's text for a Windows error number, or nullptr when there is none.
// The text ends with ".\r\n" as the Windows message tables do.
const char *ErrorMessage(uint32_t code);

}  // namespace plat
