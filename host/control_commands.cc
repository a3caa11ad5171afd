/*
 * Cuts buffered input into lines and maps each to a command by exact comparison, keeping no state
 * between calls.
 */
#include "host/control_commands.h"

namespace host {

// Call until it returns false: "scan\nsta" yields "scan" and leaves "sta" waiting for more bytes.
bool takeControlLine(std::string* input, std::string* line) {
  const size_t end = input->find('\n');
  if (end == std::string::npos) return false;
  line->assign(*input, 0, end);
  input->erase(0, end + 1);
  return true;
}

// For " scan \r", last drops from 7 to 5 and first rises to 1, leaving "scan". A blank line
// becomes empty and so Unknown.
ControlCommand controlCommand(const std::string& line) {
  size_t last = line.size();
  while (last > 0 && (line[last - 1] == '\r' || line[last - 1] == ' ' || line[last - 1] == '\t'))
    --last;
  size_t first = 0;
  while (first < last && (line[first] == ' ' || line[first] == '\t')) ++first;
  const std::string command = line.substr(first, last - first);
  if (command == "scan") return ControlCommand::Scan;
  if (command == "status") return ControlCommand::Status;
  if (command == "stop") return ControlCommand::Stop;
  if (command == "watch") return ControlCommand::Watch;
  if (command == "watch --json") return ControlCommand::WatchJson;
  if (command == "summary") return ControlCommand::Summary;
  if (command == "watch --recent") return ControlCommand::WatchRecent;
  if (command == "watch --recent --json") return ControlCommand::WatchRecentJson;
  return ControlCommand::Unknown;
}

}  // namespace host
