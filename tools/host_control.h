// Driving a running taskhost through the control socket of its data directory.
#ifndef TOOLS_HOST_CONTROL_H
#define TOOLS_HOST_CONTROL_H

#include <string>

namespace queuectl {

// The data directory of --data or QUEUE_DATA; false after one line on standard error.
bool controlDirectory(const std::string& command, std::string* directory);

// Why the host cannot be reached: "permission denied: ... belongs to ..." when this user may not
// use the socket, else "no taskhost running: <error>".
std::string unreachableText(const std::string& directory, const std::string& error);

// Sends one control line and puts the host's reply line in *reply. 1, after one line on standard
// error, when no host answers on the directory.
int askHost(const std::string& command, const std::string& directory, const std::string& line,
            std::string* reply);

// Sends one control line (`scan`, `status`, `stop`) and prints `done` when the host answers "ok".
// 1, after one line on standard error, when no host runs on the directory or it refuses.
int sendControl(const std::string& command, const std::string& line, const std::string& done);

}  // namespace queuectl

#endif
