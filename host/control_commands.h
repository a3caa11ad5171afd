// The control socket's input, as text: bytes of a connection cut into command lines, and a line
// read as a command. Kept apart from the socket so that it can be checked on any input.
#ifndef HOST_CONTROL_COMMANDS_H
#define HOST_CONTROL_COMMANDS_H

#include <cstddef>
#include <string>

namespace host {

// The longest unfinished line a connection may hold; longer input ends the connection.
inline constexpr size_t kMaxControlLine = 1024;

enum class ControlCommand {
  Scan,
  Status,
  Stop,
  Summary,
  Watch,
  WatchJson,
  WatchRecent,      // the remembered status records first, then as Watch
  WatchRecentJson,
  Unknown
};

// Moves the first complete line of a connection's unfinished input (without its '\n') into
// *line. False, leaving the input as it was, when no line is complete yet.
bool takeControlLine(std::string* input, std::string* line);

// The command a line names, ignoring leading blanks and trailing blanks and '\r'.
ControlCommand controlCommand(const std::string& line);

}  // namespace host

#endif
