// Loading libraries at run time. A library is only ever loaded from a full
// path: a bare name would let the loader's search path pick whatever file of
// that name it finds first. Names such as "setupapi.dll" reach a library
// through the module table, which maps a name to a full path or to a fake
// module that tests fill with functions of their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace plat {

struct DynLib;  // a loaded library or a fake module

// Loads name: an absolute path, or a name in the module table (compared
// without regard to ASCII case). Anything else fails with kErrModNotFound,
// without asking the loader.
DynLib *DynLibLoad(const char *name);
// The address of symbol, or nullptr with kErrProcNotFound.
void *DynLibSymbol(DynLib *lib, const char *symbol);
// Releases what DynLibLoad gave (nullptr is fine).
void DynLibFree(DynLib *lib);

// The module table.
void DynLibMapName(const char *name, const char *fullPath);
using DynLibSymbols = std::vector<std::pair<std::string, void *>>;
void DynLibAddFakeForTest(const char *name, DynLibSymbols symbols);
// Empties the table (tests start from nothing).
void DynLibResetTableForTest();
// How many times name was asked for through DynLibLoad since the table was
// last reset (lets tests check that a failed load is not repeated).
int DynLibLoadCount(const char *name);

}  // namespace plat
