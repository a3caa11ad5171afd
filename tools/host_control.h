// Driving a running taskhost through the control socket of its data directory.
#ifndef TOOLS_HOST_CONTROL_H
#define TOOLS_HOST_CONTROL_H

#include <string>

namespace queuectl {

// The data directory of --data or QUEUE_DATA; false after one line on standard error.
bool controlDirectory(const std::string& command, std::string* directory);

// Sends one control line (`scan`, `status`, `stop`) and prints `done` when the host answers "ok".
// 1, after one line on standard error, when no host runs on the directory or it refuses.
int sendControl(const std::string& command, const std::string& line, const std::string& done);

}  // namespace queuectl

#endif
