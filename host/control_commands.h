// The control socket's input, as text: bytes of a connection cut into command lines, and a line
// read as a command. Kept apart from the socket so that it can be checked on any input.
#ifndef HOST_CONTROL_COMMANDS_H
#define HOST_CONTROL_COMMANDS_H

#include <cstddef>
#include <string>
#include <vector>

namespace host {

// The longest unfinished line a connection may hold; longer input ends the connection.
inline constexpr size_t kMaxControlLine = 1024;

enum class ControlCommand { Scan, Status, Stop, Watch, WatchJson, Unknown };

// Appends `size` received bytes to the connection's unfinished input and moves every complete
// line (without its '\n') into *lines. False when the unfinished rest has grown over
// kMaxControlLine: the connection is to be dropped.
bool takeControlLines(std::string* input, const char* data, size_t size,
                      std::vector<std::string>* lines);

// The command a line names, ignoring leading blanks and trailing blanks and '\r'.
ControlCommand controlCommand(const std::string& line);

}  // namespace host

#endif
