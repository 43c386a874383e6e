// Processes the wizard starts through the engine. The wizard names Windows
// programs; each maps through a fixed table to a real program of this host
// (our ferry, peeler and kivformat; ntfsfix or fsck.fat for chkdsk; cabextract;
// GNU tar; the desktop's text viewer), with the Windows command line split
// into arguments. Nothing outside the table is started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace engine {

// What a wizard program name maps to (exposed for tests).
struct CoreMappedProgram {
  std::vector<std::string> argv;  // empty: nothing is started
  bool chkdskExitCodes = false;   // 0 stays 0, any other code becomes 3
  std::string notice;             // logged when nothing is started
  // A viewer left to run: its output and errors go to ours (the console),
  // not to pipes that end with the wizard.
  bool viewer = false;
};

// The desktop's opener that shows notepad's file: a program's path, or ""
// for none installed; std::nullopt (the default): xdg-open looked up on
// PATH and in the system's folders.
void Core_SetDesktopOpener(std::optional<std::string> path);

// Maps program and command line; throws EngineError for a program outside
// the table or arguments it cannot take.
CoreMappedProgram Core_MapProgram(const std::string &program, const std::string &commandLine);

// Drive letters ("E:") that chkdsk is given reach a volume's folder through
// the drive table of the engine; the locator installs the lookup. It returns
// "" for a letter that is not in use.
using CoreDriveFolderLookup = std::string (*)(char letter);
void Core_SetDriveFolderLookup(CoreDriveFolderLookup lookup);

// What format needs of a volume that the engine shows at a folder: the file
// holding it (offset 0 for a partition file of its own), where its partition
// starts and the disk's geometry, for the new boot sector. The folder need
// not be mounted yet: a new volume gets its folder before its file system.
struct CoreVolumeFacts {
  std::string device;
  uint64_t offset = 0;  // bytes into device
  uint64_t length = 0;  // bytes
  uint64_t start = 0;   // sectors from the start of the disk
  long heads = 255;
  long sectors = 63;
  std::vector<std::string> mounts;  // the engine's own mount folders of the volume
};
// False when no volume of the engine is at folder. The locator installs it.
using CoreVolumeLookup = bool (*)(const std::string &folder, CoreVolumeFacts *facts);
void Core_SetVolumeLookup(CoreVolumeLookup lookup);

// Where the engine's own notices go (a start that shows nothing, for
// example); stderr by default. Pass phrases never reach it.
using CoreLogSink = void (*)(const std::string &line);
void Core_SetLogSink(CoreLogSink sink);
void Core_Log(const std::string &line);

// The source behind a mount folder (a device or a file) and its file-system
// type as the mount table states them; false when the folder is no mount
// point.
bool Core_MountSourceOf(const std::string &folder, std::string *source, std::string *fsType);

// The folders a device or image is mounted on (by its name in the mount
// table, or for a block device by its device number).
std::vector<std::string> Core_MountPointsOf(const std::string &source);

}  // namespace engine
