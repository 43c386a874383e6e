// rvxsource: the source computer's disk server. It serves the block
// devices or image files it was started with, read-only, over the
// block-device server's own records, answers the disk-list request, and
// takes connections only from the addresses it was told to allow: the wire
// carries disk contents in clear and has no login.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/nbdClient/nbdWire.h"

inline constexpr uint16_t kSourceDefaultPort = 7000;
inline constexpr size_t kSourceMaxConnections = 16;
// A connection that sends nothing for this long is closed.
inline constexpr int kSourceIdleSeconds = 600;
// A request (a record with the data it carries) must arrive whole within
// this long of its first byte: a peer trickling bytes holds no slot.
inline constexpr int kSourceRecordSeconds = 5;
// A reply its peer does not take for this long ends the connection.
inline constexpr int kSourceSendSeconds = 60;
// While newcomers wait for a slot, a connection that has neither finished
// a request nor taken a reply for this long is closed to make room, unless
// it has a disk open and owes the peer nothing: the converting host's
// connection between two reads keeps its slot up to the idle limit.
inline constexpr int kSourceBusyIdleSeconds = 10;

struct SourceOptions {
  std::string listen = "0.0.0.0";
  uint16_t port = kSourceDefaultPort;
  std::vector<in_addr> allow;
  std::vector<std::string> paths;
  int idleSeconds = kSourceIdleSeconds;          // --idle-limit
  int sendSeconds = kSourceSendSeconds;          // --send-limit
  int busyIdleSeconds = kSourceBusyIdleSeconds;  // --busy-idle-limit
  int recordSeconds = kSourceRecordSeconds;      // --record-limit
};

// A served disk, opened once when the server starts: a client reads what
// the operator named then, whatever the name points to later.
class SourceFile {
 public:
  explicit SourceFile(int fd) : fd_(fd) {}
  ~SourceFile();
  SourceFile(const SourceFile &) = delete;
  SourceFile &operator=(const SourceFile &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct SourceDisk {
  std::string name;  // the absolute path, exactly as listed and opened
  std::string model;
  uint64_t bytes = 0;
  std::shared_ptr<const SourceFile> file;
};

// Reads the command line (argv[0] is the program). False with *error set
// for an unknown option, a bad port or address, no --allow or no disk.
bool Source_ParseArgs(std::span<const std::string> args, SourceOptions *options, std::string *error);

// Resolves each path to its absolute name, checks that it is a listable
// name and a readable block device or regular file, opens it for good and
// takes its size and model. False with *error naming the first one that is
// not; a FIFO or other special file is refused without waiting on it.
bool Source_PrepareDisks(const std::vector<std::string> &paths, std::vector<SourceDisk> *disks,
                         std::string *error);

// Whether a peer may connect: its IPv4 address is one of the allowed.
bool Source_IsAllowed(const sockaddr_storage &peer, const std::vector<in_addr> &allow);

// Answers the records of one connection until the peer closes, breaks the
// protocol, sends nothing for the idle limit, leaves a request unfinished
// for the record limit or takes no reply for the send limit; never writes
// to a disk and reads only served disks. Every whole request received is
// answered before the server waits for more bytes.
void Source_ServeConnection(int fd, const std::vector<SourceDisk> &disks,
                            const SourceOptions &options = {});

// Listens and serves until *stop is set; each connection on its own thread,
// at most kSourceMaxConnections at once. Newcomers beyond that wait; while
// they do, one connection per newcomer is closed for them: first those that
// never opened a disk, then those idle longest (see kSourceBusyIdleSeconds).
// *boundPort (when given) receives the port (useful with port 0 in tests).
// False with *error when the address cannot be bound.
bool Source_Run(const SourceOptions &options, const std::vector<SourceDisk> &disks,
                const std::atomic<bool> &stop, std::string *error,
                std::atomic<int> *boundPort = nullptr);

// The records of one connection held in memory, for fuzzing and tests: the
// bytes a client sent, and what the server answered.
std::vector<uint8_t> Source_AnswerBytes(std::span<const uint8_t> input,
                                        const std::vector<SourceDisk> &disks);
