/*
 * Sends one-line requests to the host of a data directory and reports each failure as one line and
 * a failing status. sendControl chains the steps: it settles the directory, makes the exchange
 * through askHost, and prints the success text only after the reply has passed. The socket's
 * permissions are looked at only after an exchange has failed, to choose the better explanation.
 */
#include "host_control.h"

#include <unistd.h>

#include <iostream>

#include "data_dir.h"
#include "host/control_client.h"
#include "permission.h"
#include "program.h"

namespace queuectl {

bool controlDirectory(const std::string& command, std::string* directory) {
  *directory = chosenDirectory("");
  if (directory->empty()) {
    fail(command, "no data directory: give --data DIR or set QUEUE_DATA");
    return false;
  }
  return true;
}

std::string unreachableText(const std::string& directory, const std::string& error) {
  // The socket is the host user's alone (mode 0600): anyone else is refused at connect.
  std::string denied = permissionProblem(host::controlSocketPath(directory), R_OK | W_OK);
  return denied.empty() ? "no taskhost running: " + error : denied;
}

int askHost(const std::string& command, const std::string& directory, const std::string& line,
            std::string* reply) {
  std::string error;
  if (host::controlRequest(directory, line, reply, &error) != 0) {
    return fail(command, unreachableText(directory, error));
  }
  return 0;
}

int sendControl(const std::string& command, const std::string& line, const std::string& done) {
  std::string directory;
  if (!controlDirectory(command, &directory)) return 1;
  std::string reply;
  if (askHost(command, directory, line, &reply) != 0) return 1;
  // The comparison is exact: any other reply, even an empty one, counts as a refusal.
  if (reply != "ok") return fail(command, "taskhost answered: " + reply);
  std::cout << done << "\n";
  return 0;
}

}  // namespace queuectl
