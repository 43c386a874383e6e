// The undo-point reader: where a disk's redo log is, by the device's
// configuration keys and by its content identifiers. A file only counts as
// a disk's redo log when its parent content identifier is the disk's and
// its parent is the same file, so a stray or foreign ".REDO" is never taken
// (and never merged) as this disk's.
#pragma once

#include <cstddef>
#include <cstdint>

struct UndoContext {
  const char *baseDir;     // for relative names, or NULL
  const char *workingDir;  // or NULL
};

// Modes as the reader numbers them.
enum UndoMode : int {
  UNDO_MODE_PERSISTENT = 1,
  UNDO_MODE_NONPERSISTENT = 2,
  UNDO_MODE_UNDOABLE = 3,
  UNDO_MODE_INDEPENDENT_PERSISTENT = 4,
  UNDO_MODE_INDEPENDENT_NONPERSISTENT = 5,
};

// How a candidate redo log stands to a disk.
enum UndoRelation : int {
  UNDO_REDO_NONE = 0,     // no file, or unreadable
  UNDO_REDO_OWN = 1,      // a child of this disk
  UNDO_REDO_MERGED = 2,   // already merged: its content identifier is the disk's
  UNDO_REDO_FOREIGN = 3,  // belongs to something else
};

UndoRelation Undo_RedoRelation(const char *diskPath, const char *redoPath);

bool Undo_FindRedoLog(const UndoContext *ctx, const char *diskPath, char *buf, size_t size,
                      bool *exists);
bool Undo_FindRedoFiles(const char *diskPath, const char *dir, char *buf, size_t size,
                        bool *exists);
bool Undo_GetDiskRedoLog(const UndoContext *ctx, const char *deviceName, char **file, char **redo,
                         int *mode);
char *Undo_GetWorkingDir(const UndoContext *ctx);
char *Undo_MakePath(const char *name, const UndoContext *ctx);
bool Undo_IsOldConfig(const UndoContext *ctx);
