// The disk database (ddb): the named text values a virtual disk carries
// besides its data (adapter type, geometry, hardware and tools versions,
// and whatever the library's callers store). Each descriptor owns one and
// writes it as its "ddb." lines.
//
// Keys compare byte by byte, with case. New keys go in front, so a database
// read from a descriptor and written back lists its keys in reverse order.
// Keys are letters, digits, '.', '_' and '-'; values hold no CR, LF or '"':
// both are written into descriptor lines, and values may come from a remote
// peer, so anything else is refused rather than written where it could end
// a line or a quote.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "lib/log/log.h"

struct DDB;

// A new empty database (fatal on allocation failure).
DDB *DDB_New();
// Frees every entry and the database; NULL is ignored.
void DDB_Free(DDB *ddb);

// Sets key to a copy of value: replaced in place when the key exists
// (logged when the value changes), else put in front of all others. False,
// and nothing changes, for a key or value the database refuses.
bool DDB_Set(DDB *ddb, const char *key, const char *value);
bool DDB_SetFormatted(DDB *ddb, const char *key, const char *format, ...) RVX_PRINTF(3, 4);

// A new copy of the value, or NULL when the key is absent.
char *DDB_Get(const DDB *ddb, const char *key);
// True when the key exists and its value starts with a decimal int ("%d":
// leading blanks and a sign allowed, letters after the digits ignored).
bool DDB_GetNumber(const DDB *ddb, const char *key, int32_t *out);
// New copies of every key in database order, ended by NULL (an empty
// database gives an array holding only NULL). The caller frees the keys and
// the array, or hands them to DDB_FreeKeys.
char **DDB_ListKeys(const DDB *ddb);
void DDB_FreeKeys(char **keys);

// What the database accepts.
bool DDB_IsValidKey(std::string_view key);
bool DDB_IsValidValue(std::string_view value);

// Counts every key comparison of the databases' lookups into *counter
// (nullptr stops counting), so that a test can see how lookups grow.
void DDB_SetKeyCompareCounterForTest(std::atomic<uint64_t> *counter);
