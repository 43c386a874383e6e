#include "lib/misc/stdioLine.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/misc/dynbuf.h"

// fgets takes an int count; passes are bounded well below it.
static constexpr size_t kStdIOMaxPass = size_t{1} << 30;

static StdIOReadResult StdIOFail(DynBuf *b, int error) {
  DynBuf_Destroy(b);
  errno = error;
  return StdIO_Error;
}

StdIOReadResult StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLen, size_t *length) {
  DynBuf b;
  DynBuf_Init(&b);

  for (;;) {
    const uint32_t size = DynBuf_GetSize(&b);
    // Checked on every pass and on the bytes gathered so far, so a line of
    // maxLen + 1 bytes fails however the passes fall.
    if (maxLen != 0 && size > maxLen) {
      return StdIOFail(&b, E2BIG);
    }
    if (!DynBuf_Enlarge(&b, size_t{size} + 2)) {
      return StdIOFail(&b, ENOMEM);
    }
    char *room = reinterpret_cast<char *>(DynBuf_Get(&b)) + size;
    size_t pass = DynBuf_GetAllocatedSize(&b) - size;
    if (pass > kStdIOMaxPass) {
      pass = kStdIOMaxPass;
    }
    if (maxLen != 0 && pass > maxLen - size + 2) {
      // Read no more than one byte past the longest allowed line (and its
      // line feed): enough to tell an over-long line, never more.
      pass = maxLen - size + 2;
    }

    // The filling lets the terminator be found even when the line holds NULs:
    // it is the last NUL before the untouched 0xFF bytes.
    memset(room, 0xFF, pass);
    errno = 0;
    if (fgets(room, static_cast<int>(pass), stream) == nullptr) {
      if (ferror(stream)) {
        return StdIOFail(&b, errno != 0 ? errno : EIO);
      }
      if (size == 0) {
        DynBuf_Destroy(&b);
        return StdIO_EOF;
      }
      break;
    }
    size_t end = pass - 1;
    while (end > 0 && room[end] != '\0') {
      end--;
    }
    DynBuf_SetSize(&b, size + static_cast<uint32_t>(end));
    if (end > 0 && room[end - 1] == '\n') {
      DynBuf_SetSize(&b, size + static_cast<uint32_t>(end) - 1);
      break;
    }
  }

  const uint32_t lineLength = DynBuf_GetSize(&b);
  if (!DynBuf_Append(&b, "", 1) || !DynBuf_Trim(&b)) {
    return StdIOFail(&b, ENOMEM);
  }
  *line = reinterpret_cast<char *>(DynBuf_Get(&b));
  if (length != nullptr) {
    *length = lineLength;
  }
  return StdIO_Success;
}
