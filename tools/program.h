// What every part of queuectl shares, command or not: the global options and the one-line report
// of a failure. Kept apart from command.h so the shared pieces need nothing of the command line.
#ifndef TOOLS_PROGRAM_H
#define TOOLS_PROGRAM_H

#include <string>

namespace queuectl {

// Options that every command takes, before or after its name.
struct GlobalOptions {
  std::string data;          // --data, else QUEUE_DATA; empty when neither is given
  double waitSeconds = 10;   // --wait: how long a record or table held by another task is waited for
  std::string umask = "027";  // --umask, checked by host::parseUmask
};
GlobalOptions& globalOptions();

// Writes "queuectl <command>: <message>" as one line on standard error; returns 1.
int fail(const std::string& command, const std::string& message);

}  // namespace queuectl

#endif
