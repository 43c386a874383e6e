// Registry hive files written from nothing: a minimal valid empty hive
// (base block, one 4 KiB bin holding the root key and its security cell),
// then keys and values added through hivex from text in the registry
// export form. Fixtures build guest SYSTEM and SOFTWARE hives this way, and
// key files (which are hives too) are made the same way.
#pragma once

#include <string>
#include <string_view>

namespace engine {

// Writes an empty hive (8 KiB) whose root key has the given name. False
// with *error when the file cannot be written.
bool Core_WriteEmptyHive(const std::string &path, std::string_view rootName, std::string *error);

// Adds keys and values to a hive file through hivex and commits it. The
// text has the export form's lines:
//   [Key\Sub]                    (a path below the root; made when missing)
//   "Name"="text"   @="text"     (REG_SZ)
//   "Name"=dword:0000001f        (REG_DWORD)
//   "Name"=hex:01,02             (REG_BINARY; hex(N): gives type N)
//   "Name"=multi:"a","b"         (REG_MULTI_SZ)
// A "Windows Registry Editor" first line, blank lines and ';' comments are
// skipped; in quoted text \\ and \" stand for \ and ". False with *error
// naming the first line that cannot be taken.
bool Core_FillHive(const std::string &path, std::string_view text, std::string *error);

}  // namespace engine
