// The run's folders: the private temporary root, the run folder that
// collects the logs of one run, and the reset of a folder below the root
// (the only way the wizard deletes a folder).
#pragma once

#include <ctime>
#include <string>

namespace kiv {

// "Kiv-Session-<month>.<day>.<year>-<hour>.<minute>" of a local time, the
// numbers without leading zeros.
std::string SessionNameAt(const std::tm &local);

// The temporary root of this run: TMPDIR (else /tmp) when it is a real
// folder owned by this user that no one else may write, else a new 0700
// folder made inside it. False with a message text when neither works.
bool MakeTempRoot(std::string &tempRoot, std::string &error);

// The run folder below tempRoot: sessionDir when it is already this
// process's, else a new folder named after the time, with "-2", "-3"...
// when that name is taken (another run's folder is never touched).
// Reports its failure to the operator.
bool MakeSessionDir(const std::string &tempRoot, const std::tm &local, std::string &sessionName,
                    std::string &sessionDir);

// Deletes the folder (without following links or entering another file
// system) and makes it again, empty and private (mode 0700). An empty path
// is fine and touches nothing; a path that is not strictly below tempRoot
// is refused. Reports its failures to the operator; ok tells the outcome.
void ResetFolder(const std::string &path, const std::string &tempRoot, bool &ok);

}  // namespace kiv
