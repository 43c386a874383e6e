/*
 * Keeps each thread's last error and translates errno values into Windows numbers and Windows
 * numbers into message texts. SetLastError and GetLastError touch only the calling thread's slot.
 * SetLastErrorFromErrno maps an errno through ErrnoToWin and stores the result in that same slot.
 * ErrorMessage looks a number up in a fixed table of texts. No locking is needed, since no state
 * here is shared between threads.
 */
#include "os/error.h"

#include <cerrno>

namespace plat {

namespace {
// Each thread starts at 0 (success) and sees only the errors it set itself.
thread_local uint32_t tLastError = 0;

// One row of kTexts: a Windows number and its message, a string literal with static lifetime.
struct ErrText {
  uint32_t code;
  const char *text;
};

// Texts of the system's message table for the numbers this layer produces.
constexpr ErrText kTexts[] = {
    {kErrSuccess, "The operation completed successfully.\r\n"},
    {kErrInvalidFunction, "Incorrect function.\r\n"},
    {kErrFileNotFound, "The system cannot find the file specified.\r\n"},
    {kErrPathNotFound, "The system cannot find the path specified.\r\n"},
    {kErrTooManyOpenFiles, "The system cannot open the file.\r\n"},
    {kErrAccessDenied, "Access is denied.\r\n"},
    {kErrInvalidHandle, "The handle is invalid.\r\n"},
    {kErrNotEnoughMemory, "Not enough storage is available to process this command.\r\n"},
    {kErrInvalidData, "The data is invalid.\r\n"},
    {kErrOutOfMemory, "Not enough storage is available to complete this operation.\r\n"},
    {kErrNotReady, "The device is not ready.\r\n"},
    {kErrCrc, "Data error (cyclic redundancy check).\r\n"},
    {kErrSeek, "The drive cannot locate a specific area or track on the disk.\r\n"},
    {kErrWriteFault, "The system cannot write to the specified device.\r\n"},
    {kErrReadFault, "The system cannot read from the specified device.\r\n"},
    {kErrGenFailure, "A device attached to the system is not functioning.\r\n"},
    {kErrSharingViolation,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {kErrLockViolation,
     "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {kErrHandleEof, "Reached the end of the file.\r\n"},
    {kErrHandleDiskFull, "The disk is full.\r\n"},
    {kErrNotSupported, "The request is not supported.\r\n"},
    {kErrBadNetPath, "The network path was not found.\r\n"},
    {kErrNetworkBusy, "The network is busy.\r\n"},
    {kErrUnexpNetErr, "An unexpected network error occurred.\r\n"},
    {kErrFileExists, "The file exists.\r\n"},
    {kErrInvalidParameter, "The parameter is incorrect.\r\n"},
    {kErrBrokenPipe, "The pipe has been ended.\r\n"},
    {kErrOpenFailed, "The system cannot open the device or file specified.\r\n"},
    {kErrBufferOverflow, "The file name is too long.\r\n"},
    {kErrDiskFull, "There is not enough space on the disk.\r\n"},
    {kErrInsufficientBuffer, "The data area passed to a system call is too small.\r\n"},
    {kErrInvalidName, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {kErrModNotFound, "The specified module could not be found.\r\n"},
    {kErrProcNotFound, "The specified procedure could not be found.\r\n"},
    {kErrNegativeSeek,
     "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {kErrDirNotEmpty, "The directory is not empty.\r\n"},
    {kErrBusy, "The requested resource is in use.\r\n"},
    {kErrAlreadyExists, "Cannot create a file when that file already exists.\r\n"},
    {kErrFilenameExcedRange, "The filename or extension is too long.\r\n"},
    {kErrPipeBusy, "All pipe instances are busy.\r\n"},
    {kErrNoData, "The pipe is being closed.\r\n"},
    {kErrPipeNotConnected, "No process is on the other end of the pipe.\r\n"},
    {kErrMoreData, "More data is available.\r\n"},
    {kErrWaitTimeout, "The wait operation timed out.\r\n"},
    {kErrNoMoreItems, "No more data is available.\r\n"},
    {kErrDirectory, "The directory name is invalid.\r\n"},
    {kErrEasDidntFit, "The extended attributes did not fit in the buffer.\r\n"},
    {kErrNotOwner, "Attempt to release mutex not owned by caller.\r\n"},
    {kErrPartialCopy, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed.\r\n"},
    {kErrIoAborted,
     "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {kErrIoIncomplete, "Overlapped I/O event is not in a signaled state.\r\n"},
    {kErrIoPending, "Overlapped I/O operation is in progress.\r\n"},
    {kErrNoaccess, "Invalid access to memory location.\r\n"},
    {kErrNoUnicodeTranslation,
     "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {kErrIoDevice, "The request could not be performed because of an I/O device error.\r\n"},
    {kErrDiskOperationFailed,
     "While accessing the hard disk, a disk operation failed even after retries.\r\n"},
    {kErrTooManyLinks, "An attempt was made to create more links on a file than the file system supports.\r\n"},
    {kErrNotFound, "Element not found.\r\n"},
    {kErrCancelled, "The operation was canceled by the user.\r\n"},
    {kErrConnectionRefused, "The remote computer refused the network connection.\r\n"},
    {kErrNetworkUnreachable, "The network location cannot be reached.\r\n"},
    {kErrHostUnreachable, "The remote system is not reachable by the transport.\r\n"},
    {kErrConnectionAborted, "The network connection was aborted by the local system.\r\n"},
    {kErrInvalidOwner, "This security ID may not be assigned as the owner of this object.\r\n"},
    {kErrPrivilegeNotHeld, "A required privilege is not held by the client.\r\n"},
    {kErrLogonFailure, "Logon failure: unknown user name or bad password.\r\n"},
    {kErrTimeout, "This operation returned because the timeout period expired.\r\n"},
    {kErrUnsupportedType, "Data of this type is not supported.\r\n"},
    {kErrWsaEintr, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {kErrWsaAccess, "An attempt was made to access a socket in a way forbidden by its access permissions.\r\n"},
    {kErrWsaInval, "An invalid argument was supplied.\r\n"},
    {kErrWsaWouldBlock, "A non-blocking socket operation could not be completed immediately.\r\n"},
    {kErrWsaNotSock, "An operation was attempted on something that is not a socket.\r\n"},
    {kErrWsaConnAborted, "An established connection was aborted by the software in your host machine.\r\n"},
    {kErrWsaNotConn,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied.\r\n"},
    {kErrWsaShutdown,
     "A request to send or receive data was disallowed because the socket had already been shut down in that direction by a previous shutdown call.\r\n"},
    {kErrWsaConnReset, "An existing connection was forcibly closed by the remote host.\r\n"},
    {kErrWsaTimedOut,
     "A connection attempt failed because the connected party did not properly respond after a period of time.\r\n"},
    {kErrWsaConnRefused,
     "No connection could be made because the target machine actively refused it.\r\n"},
    {kErrWsaHostNotFound, "No such host is known.\r\n"},
};
}  // namespace

// Returns whatever was last stored on this thread, even if later calls succeeded without clearing
// it.
uint32_t GetLastError() { return tLastError; }
// The code is stored as given; a number that has no row in kTexts is kept too.
void SetLastError(uint32_t code) { tLastError = code; }

uint32_t ErrnoToWin(int err) {
  // Several errno values can share one number: EACCES, EPERM and EROFS all become kErrAccessDenied
  // (5).
  switch (err) {
    case 0: return kErrSuccess;
    // A missing entry and a non-directory in the path are told apart: ENOENT gives 2 and ENOTDIR
    // gives 3.
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EMFILE: case ENFILE: return kErrTooManyOpenFiles;
    case EACCES: case EPERM: case EROFS: return kErrAccessDenied;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNotEnoughMemory;
    case EEXIST: return kErrFileExists;
    case EINVAL: return kErrInvalidParameter;
    // Running out of quota counts as a full disk (112), while EFBIG, a file grown past its size
    // limit, gives kErrHandleDiskFull (39).
    case ENOSPC: case EDQUOT: return kErrDiskFull;
    case EFBIG: return kErrHandleDiskFull;
    case EPIPE: return kErrBrokenPipe;
    case ENAMETOOLONG: return kErrFilenameExcedRange;
    case ENOTEMPTY: return kErrDirNotEmpty;
    case EBUSY: case ETXTBSY: return kErrBusy;
    case EISDIR: return kErrDirectory;
    // EAGAIN yields kErrLockViolation (33), not the Winsock would-block number.
    case EAGAIN: return kErrLockViolation;
    case EIO: return kErrIoDevice;
    case ENXIO: case ENODEV: return kErrNotReady;
    case ESPIPE: return kErrSeek;
    case ENOSYS: case EOPNOTSUPP: return kErrNotSupported;
    // Timeouts, refusals and resets take the Winsock numbers 10060, 10061 and 10054. ECONNABORTED,
    // ENETUNREACH and EHOSTUNREACH below take the network numbers 1236, 1231 and 1232.
    case ETIMEDOUT: return kErrWsaTimedOut;
    case ECONNREFUSED: return kErrWsaConnRefused;
    case ECONNRESET: return kErrWsaConnReset;
    case ECONNABORTED: return kErrConnectionAborted;
    case ENETUNREACH: return kErrNetworkUnreachable;
    case EHOSTUNREACH: return kErrHostUnreachable;
    // EINTR becomes the Winsock interrupted-call number 10004, whatever call was interrupted.
    case EINTR: return kErrWsaEintr;
    // An invalid multibyte sequence reads as "no Unicode mapping" (1113).
    case EILSEQ: return kErrNoUnicodeTranslation;
    // Both a value out of range and one too big for its type become kErrInsufficientBuffer (122).
    case ERANGE: case EOVERFLOW: return kErrInsufficientBuffer;
    case ECANCELED: return kErrCancelled;
    case ELOOP: return kErrTooManyLinks;
    case EFAULT: return kErrNoaccess;
    // Any errno not listed gives kErrGenFailure (31), so only errno 0 maps to success.
    default: return kErrGenFailure;
  }
}

uint32_t SetLastErrorFromErrno(int err) {
  // Only this function turns 0 into a failure; ErrnoToWin(0) on its own returns kErrSuccess.
  // SetLastErrorFromErrno(0) therefore stores 31.
  uint32_t code = err == 0 ? kErrGenFailure : ErrnoToWin(err);
  tLastError = code;
  return code;
}

// Reads errno at the moment of the call, so it must follow the failing call before anything else
// can change errno.
uint32_t SetLastErrorFromErrno() { return SetLastErrorFromErrno(errno); }

const char *ErrorMessage(uint32_t code) {
  // A linear scan of kTexts; the first row with a matching code wins.
  for (const auto &t : kTexts) {
    if (t.code == code) return t.text;
  }
  // Numbers without a row give nullptr, so a caller must check before printing.
  return nullptr;
}

}  // namespace plat
