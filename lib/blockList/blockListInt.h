// Inside the block-list client: the map text reader, the mapper backends'
// state and the protocol and backend tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/blockList/blockList.h"

// Map text held in memory, read line by line. A line longer than the
// client's line limit (or holding a NUL) ends the text and is remembered.
class BlockListMapText {
 public:
  BlockListMapText() = default;
  explicit BlockListMapText(std::string text) : text_(std::move(text)) {}
  bool NextLine(std::string_view *line);
  bool TooLong() const { return tooLong_; }

 private:
  std::string text_;
  size_t pos_ = 0;
  bool tooLong_ = false;
};

bool BlockListParsePropertyCount(std::string_view line, int32_t *count);
bool BlockListParseProperty(std::string_view line, std::string *name, std::string *value);

// One map being read and the lease behind it.
struct MapperState {
  BlockListMapText text;
  uint64_t size = 0;
  bool haveHandle = false;  // the slave backend's lease
  uint64_t handle = 0;
};

// The mapper backends (slot order of the table).
struct MapperBackendOps {
  const char *name;
  int32_t (*init)(const char *argument);                                           // 0
  int32_t (*open)(const char *path, bool isVirtDisk, MapperState *state);          // 1
  int32_t (*getSize)(MapperState *state, uint64_t *size);                          // 2
  int32_t (*nextEntry)(MapperState *state, uint64_t expected, BlockListMapEntry *entry);  // 3
  int32_t (*renew)(MapperState *state);                                            // 4
  int32_t (*propertyNames)(MapperState *state,
                           std::vector<std::pair<std::string, std::string>> *props);  // 5
  int32_t (*propertyValue)(MapperState *state,
                           const std::vector<std::pair<std::string, std::string>> &props,
                           const char *name, std::string *value);                  // 6
  int32_t (*close)(MapperState *state);                                            // 7
  void (*exit)();                                                                  // 8
  const char *helper;  // the slave backend's helper program
};

extern const MapperBackendOps kFileMapperOps;
extern const MapperBackendOps kSlaveMapperOps;

// Shared by both backends: read the header of path from the state's text.
int32_t MapperFindHeader(MapperState *state, const char *path);
