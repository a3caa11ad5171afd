#include "host/control_commands.h"

namespace host {

bool takeControlLines(std::string* input, const char* data, size_t size,
                      std::vector<std::string>* lines) {
  input->append(data, size);
  size_t start = 0, end;
  while ((end = input->find('\n', start)) != std::string::npos) {
    lines->push_back(input->substr(start, end - start));
    start = end + 1;
  }
  input->erase(0, start);
  return input->size() <= kMaxControlLine;
}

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
  return ControlCommand::Unknown;
}

}  // namespace host
