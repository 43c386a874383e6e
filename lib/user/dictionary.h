// Dictionaries: typed name/value stores read from and written back to small
// text files of `name = "value"` lines (lib/dict/dictLL.h has the syntax).
//
// Writing keeps the file's own lines (comments, blank lines, entries that
// did not change) in their order and rewrites only what changed, so a file
// edited by hand survives a program's update of one value. The file is
// replaced atomically: a failed write leaves the old file whole.
//
// Names are unique without regard to case. A dictionary belongs to one
// owner at a time; it has no lock.
#pragma once

#include <cstdint>

struct HashTable;
struct KeySafe;
struct CryptoKey;

// Value types.
enum DictionaryType : uint32_t {
  DICT_ANY = 0,  // untyped: the value is still the text read from the file
  DICT_STRING = 1,
  DICT_BOOL = 2,
  DICT_LONG = 3,  // 32-bit integer
  DICT_DOUBLE = 4,
  DICT_TRISTATE = 5,
};

// Where an entry came from.
enum DictionaryOrigin : uint8_t {
  DICT_ORIGIN_PROGRAM = 0,  // set by the program: written back
  DICT_ORIGIN_DEFAULT = 1,  // default created by a typed read: never written
  DICT_ORIGIN_FILE = 2,     // read from a file or added as a fixed line
};

// Tristate values.
constexpr int32_t DICT_TRISTATE_TRUE = 1;
constexpr int32_t DICT_TRISTATE_FALSE = 0;
constexpr int32_t DICT_TRISTATE_UNSET = -1;

// The value of an entry, by type. Dictionary_Get and Dictionary_Set take and
// give pointers to these: a char ** for a string (or an untyped text), a
// bool *, an int32_t *, a double *.
union DictionaryValue {
  char *stringValue;  // owned; NULL allowed
  bool boolValue;
  int32_t longValue;
  double doubleValue;
  int32_t tristateValue;
};

struct DictionaryEntry;

// A line of the file as read, kept so that writing can give it back.
struct DictionaryKeptLine {
  char *text;              // the whole line without its line end; owned
  DictionaryEntry *entry;  // the entry defined on this line, or NULL
  DictionaryKeptLine *next;
};

struct DictionaryEntry {
  char *name;  // owned
  uint32_t type;
  DictionaryValue value;
  uint8_t modified;
  uint8_t origin : 4;
  DictionaryKeptLine *line;  // the kept line that defined the entry, or NULL
  DictionaryEntry *next;
};

struct Dictionary {
  DictionaryEntry *firstEntry;
  DictionaryEntry *lastEntry;
  DictionaryKeptLine *firstLine;
  DictionaryKeptLine *lastLine;
  const char *loadingFileName;  // for messages while a file is read
  int loadingLineNumber;        // 1-based while a file is read, else 0
  HashTable *index;             // entries by name, case-insensitive
  KeySafe *keySafe;             // of an encrypted dictionary, else NULL
  CryptoKey *dataKey;           // of an encrypted dictionary, else NULL
};

Dictionary *Dictionary_Create();
// Removes all entries and kept lines and drops the key safe and data key.
void Dictionary_Clear(Dictionary *dict);
void Dictionary_Free(Dictionary *dict);  // NULL is fine

// Reads path ("-" is standard input) into dict, entries getting origin.
// A NULL path only clears (when asked). Failures are appended to the
// thread's pending message; a load that stops on a syntax error keeps what
// it read before.
bool Dictionary_Load(Dictionary *dict, const char *path, int origin, bool clearFirst);
bool Dictionary_ClearAndLoad(Dictionary *dict, const char *path, int origin);

// Writes dict to path, keeping the file's own lines.
bool Dictionary_Write(Dictionary *dict, const char *path);

// The value of name as type. A missing entry is created with a copy of
// *pDefault (origin default, not modified); an untyped entry, or one of
// another type, gets the type by converting its text. The pointer stays
// valid until the entry is set again or the dictionary is cleared.
void *Dictionary_Get(Dictionary *dict, const void *pDefault, uint32_t type, const char *name);

// Sets name to *pValue of type (origin program, marked modified). A name
// that the file syntax could not give back is refused with a posted error
// (false).
bool Dictionary_Set(Dictionary *dict, const void *pValue, uint32_t type, const char *name);

bool Dictionary_IsDefined(Dictionary *dict, const char *name);
// TRUE when any entry is marked modified.
bool Dictionary_IsModified(Dictionary *dict);

// "name=value" (or a bare name, whose value is the empty text): a present
// entry gets the value (converted to its type) and origin program; a missing
// one is created untyped with origin program. The entry is marked modified.
// NULL when the name is refused.
DictionaryEntry *Dictionary_AddString(Dictionary *dict, const char *text);
// The same parsing, for names not yet defined: a new untyped entry with
// origin file, not modified. A present name is refused with a posted error
// and NULL.
DictionaryEntry *Dictionary_SetString(Dictionary *dict, const char *text);


// Makes dict an encrypted dictionary: it takes over keySafe (which seals
// dataKey) and its reference to dataKey. Later writes keep the leading
// comment lines in the clear and store everything else sealed with the
// data key, as the two entries "encryption.keySafe" and "encryption.data".
void Dictionary_SetEncryption(Dictionary *dict, KeySafe *keySafe, CryptoKey *dataKey);
