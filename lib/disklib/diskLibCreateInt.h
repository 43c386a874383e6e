// The steps of creating a disk, for the library's own creators: the extent
// list of each create type, the room each file system must have, the new
// disk's identity and a child's encryption.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "lib/diskgeo/diskgeo.h"
#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/extent.h"

// The extents of a new disk, with the names and legacy parameters they
// point at.
class DiskLibExtentList {
 public:
  ExtentCreateParams &Add(const std::string &fileName);
  SparseLegacyCreateParams *AddLegacy();
  const ExtentCreateParams *data() const { return extents_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(extents_.size()); }
  ExtentCreateParams &operator[](size_t i) { return extents_[i]; }
  const ExtentCreateParams &operator[](size_t i) const { return extents_[i]; }

 private:
  std::vector<ExtentCreateParams> extents_;
  std::deque<std::string> names_;  // stable addresses
  std::deque<SparseLegacyCreateParams> legacy_;
};

// monolithicFlat: one new FLAT extent named with the tag "flat".
void DiskLib_MakeMonolithicFlatExtent(const char *fileName, uint64_t capacity, bool preallocate,
                                      DiskLibExtentList *list);
// twoGbMaxExtentSparse (split) or monolithicSparse: SPARSE extents.
void DiskLib_MakeSparseExtents(const char *fileName, uint64_t capacity, uint64_t grainSize,
                               bool split, DiskLibExtentList *list);
// twoGbMaxExtentFlat: new FLAT extents named with the tag "f".
void DiskLib_MakeSplitFlatExtents(const char *fileName, uint64_t capacity, bool preallocate,
                                  DiskLibExtentList *list);
// legacySparse: ceil(capacity / 0x3ff800) members. root: a new disk with
// the given geometry; otherwise a child of the named parent.
struct DiskLibLegacySet {
  bool root;
  uint32_t adapterType;
  DiskGeometry geometry;  // root
  uint32_t generation;    // the new disk's CID
  uint32_t parentGeneration;  // child
  const char *parentFileName;  // child
  uint8_t noTablesInAdvance;
};
void DiskLib_MakeLegacyExtents(const char *fileName, uint64_t capacity, const DiskLibLegacySet &set,
                               DiskLibExtentList *list);

// The room a new disk needs, per file system.
class DiskLibFsList : public DiskLibFsTally {
 public:
  DiskLibFsList();
  struct Node {
    std::string volumeId;
    std::string fileName;  // the first file registered on the volume
    uint64_t sectors;
  };
  const std::vector<Node> &nodes() const { return nodes_; }

 private:
  friend void DiskLib_RegisterFileSystem(DiskLibFsList *list, const char *fileName,
                                         uint64_t sectors);
  std::vector<Node> nodes_;  // newest first
};
void DiskLib_RegisterFileSystem(DiskLibFsList *list, const char *fileName, uint64_t sectors);
// TOOBIGFORFS when a file can't live on its file system, NOSPACE when a
// volume has less free room than its files plus the reserve.
DiskLibError DiskLib_CheckFreeSpace(const DiskLinkCreateParams *params);

// Writes a new disk's identity: create type, a new CID, no parent, the
// geometry (and the BIOS geometry when its cylinder count is not 0) and the
// adapter type. Every step's result is checked.
DiskLibError DiskLib_PostCreate(const char *name, KeyList *keys, uint32_t adapterType,
                                const DiskGeometry &geometry, const DiskGeometry &biosGeometry,
                                uint32_t createType);
// Prepares a child's encryption from its parent.
DiskLibError DiskLib_SetEncryption(DiskLibHandle *parent, DiskLibCreateParams *params);
