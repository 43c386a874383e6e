// Giving a freshly partitioned target volume an empty file system of its
// source volume's kind: format runs on the target's mount folder and its
// console questions are answered here; an NTFS target then gets the
// source's root information.
#pragma once

#include <string>
#include <string_view>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "platform/engine/engine.h"

namespace kiv {

struct FormatStep {
  WaitWindow *wait = nullptr;
  engine::IKse2Locator *locator = nullptr;
  RunLog *log = nullptr;
  engine::IKseVolume2 *srcVol = nullptr;
  std::string srcMnt, tgtMnt;  // mount folders without trailing separator
  long pos = 0;
  std::string systemRoot;
};

// The file systems format is asked for; any other name is refused before
// it reaches a command line.
bool FormatFileSystemAllowed(std::string_view fileSystem);

// The label as format's answer line: no control characters, at most as
// long as the file system allows (32 for NTFS, 11 for FAT), never cut
// inside a character.
std::string FormatLabelAnswer(std::string_view label, std::string_view fileSystem);

// The choice that answers the first "(a/b)" question in text; false when
// text holds none yet.
bool FormatFindQuestion(const std::string &text, std::string &answer);

// How long KillAndAwait waits for a killed program, and the source watch
// for a step whose source was let go, before each says so in the run log.
inline constexpr long kStopWaitSeconds = 10;

// Kills a started program (exit code 1) and waits until it has gone, so
// nothing still writes to a volume that is released next. The wait keeps
// the window alive and has a bound: a program that cannot die yet (inside
// a request of a file system that does not answer) is left to be reaped
// when it ends, and the run log says so under name; false then.
bool KillAndAwait(engine::IKse2Locator &locator, engine::IKseProcess2 &process, RunLog *log,
                  const std::string &name);

// The longest format may run ("FormatTimeLimitSeconds", 10 minutes).
long FormatTimeLimitSeconds();

// Formats the target volume. False after the failure (or Cancel) has been
// reported and logged; the caller then releases the volumes. Errors of the
// engine are thrown to the caller's general failure path.
bool FormatTargetVolume(FormatStep &step);

}  // namespace kiv
