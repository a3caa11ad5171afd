#include "host_control.h"

#include <iostream>

#include "command.h"
#include "data_dir.h"
#include "host/control_client.h"

namespace queuectl {

bool controlDirectory(const std::string& command, std::string* directory) {
  *directory = chosenDirectory("");
  if (directory->empty()) {
    fail(command, "no data directory: give --data DIR or set QUEUE_DATA");
    return false;
  }
  return true;
}

int sendControl(const std::string& command, const std::string& line, const std::string& done) {
  std::string directory;
  if (!controlDirectory(command, &directory)) return 1;
  std::string reply, error;
  if (host::controlRequest(directory, line, &reply, &error) != 0) {
    return fail(command, "no taskhost running: " + error);
  }
  if (reply != "ok") return fail(command, "taskhost answered: " + reply);
  std::cout << done << "\n";
  return 0;
}

}  // namespace queuectl
