// The dictionary file's line syntax: reading one line into its text, name
// and value, and writing a name and value as a line.
//
//   name = value        # a trailing comment
//   name = "quoted # value"
//
// A name is a run of bytes other than blanks (TAB, space), '#' and '=';
// a bare value a run of bytes other than blanks and '#'; a quoted value
// anything up to the next '"'. Values carry "|XX" hexadecimal escapes.
// CR LF line ends read like LF.
#pragma once

#include <cstddef>
#include <cstdio>

#include "lib/misc/dynbuf.h"

enum DictLLReadResult {
  DictLL_ReadError = 0,
  DictLL_ReadEOF = 1,
  DictLL_ReadLineOK = 2,
};

// Reads one line from stream. *line is the line's text (the caller frees
// it); *name and *value are new strings for an entry line, NULL for any
// other line.
DictLLReadResult DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);

// Splits the first line of bytes[0..length). Returns the bytes consumed, the
// line feed included (0 for no bytes, with *line NULL). *line is always the
// line's text without its line end; *name and *value only for a valid entry
// line, else NULL.
size_t DictLL_UnmarshalLine(const char *bytes, size_t length, char **line, char **name,
                            char **value);

// Appends `name = "escaped value"` and a line feed, or, without a name, the
// value unchanged and a line end that reads back as the same text (CR LF
// after a text that ends in CR, else a line feed). A NULL value is the empty
// text. False when the buffer can't grow.
bool DictLL_MarshalLine(DynBuf *output, const char *name, const char *value);

// A new terminated copy of length bytes; running out of memory is a fatal
// stop.
char *DictLL_Alloc(size_t length, const char *bytes);

// True when a line written with name reads back as the same name: not
// empty, and no blank, '#', '=' or control character.
bool DictLL_NameIsValid(const char *name);
