// rvxsource [--listen ADDR] [--port 7000] [--idle-limit 600] [--send-limit 60]
//           [--busy-idle-limit 10] [--record-limit 5] --allow ADDR... DEVICE|IMAGE...
#include <csignal>
#include <cstdio>

#include "apps/rvxsource/rvxsource.h"

namespace {
// Set by SIGINT or SIGTERM; Source_Run's accept loop checks it between waits and ends once it is
// true.
std::atomic<bool> gStop{false};
void SourceOnSignal(int) { gStop = true; }
}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  SourceOptions options;
  std::vector<SourceDisk> disks;
  std::string error;
  // Parsing fails without an --allow address or a path, or on a bad option value; exit code 2
  // marks a usage error, 1 a failure later.
  if (!Source_ParseArgs(args, &options, &error)) {
    fprintf(stderr,
            "rvxsource: %s\nusage: rvxsource [--listen ADDR] [--port 7000] [--idle-limit SECONDS] "
            "[--send-limit SECONDS] [--busy-idle-limit SECONDS] [--record-limit SECONDS] "
            "--allow ADDR... DEVICE|IMAGE...\n",
            error.c_str());
    return 2;
  }
  // Each path is resolved and opened once here, before anything is served, so a file put at the
  // name later is never what a client reads.
  if (!Source_PrepareDisks(options.paths, &disks, &error)) {
    fprintf(stderr, "rvxsource: %s\n", error.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = SourceOnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A write to a peer that hung up then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  for (const SourceDisk &d : disks) {
    printf("serving %s (%s, %llu bytes) read-only\n", d.name.c_str(), d.model.c_str(),
           static_cast<unsigned long long>(d.bytes));
  }
  printf("listening on %s:%u; the wire is not encrypted\n", options.listen.c_str(), options.port);
  // Flushed so a reader of a piped stdout sees these lines before the loop blocks.
  fflush(stdout);
  // False only when the listening socket cannot be set up; otherwise it returns after the stop,
  // having closed every connection.
  if (!Source_Run(options, disks, gStop, &error)) {
    fprintf(stderr, "rvxsource: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
