// Reading arbitrarily long lines from a standard I/O stream.
#pragma once

#include <cstddef>
#include <cstdio>

enum StdIOReadResult {
  StdIO_Error = 0,  // errno tells why: E2BIG, ENOMEM or the stream's error
  StdIO_EOF = 1,    // end of file, nothing read
  StdIO_Success = 2,
};

// Reads the next line into a new malloc'd, NUL-terminated string without its
// line feed (a carriage return before it stays). maxLen, when not 0, bounds
// the line's length (line feed not counted). *length (when given) receives
// the line's length, so lines holding NUL bytes come back whole.
StdIOReadResult StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLen, size_t *length);
