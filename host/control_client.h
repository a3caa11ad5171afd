// A client of a running host's control socket (control_server.h), for the operator's tool and the
// tests. Nothing here throws; failures come back as a non-zero result with *error set.
#ifndef HOST_CONTROL_CLIENT_H
#define HOST_CONTROL_CLIENT_H

#include <cstdint>
#include <functional>
#include <string>

namespace host {

// <dataDir>/taskhost.sock, with the data directory's trailing '/' rule.
std::string controlSocketPath(const std::string& dataDir);

// One connection to the control socket.
class ControlConnection {
 public:
  ControlConnection() = default;
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  int32_t connect(const std::string& dataDir, std::string* error);
  int32_t sendLine(const std::string& line, std::string* error);
  // Reads one line without its newline. timeoutMs < 0 waits for ever. Non-zero on timeout, on
  // error and at the end of the stream.
  int32_t readLine(std::string* line, int timeoutMs, std::string* error);
  void close();

 private:
  int fd_ = -1;
  std::string buffered_;
};

// Sends one command line and reads its one reply line. 0 when a reply came (it may itself be
// "error: ..."); non-zero when the host could not be reached or did not answer.
int32_t controlRequest(const std::string& dataDir, const std::string& line, std::string* reply,
                       std::string* error);

// Sends `watch` (or `watch --json`) and calls `callback` for every line of the stream until it
// returns false or the host closes the stream (both: 0). 1 when the watch could not start;
// kWatchCutOff when the host ended it with a reason (the watcher fell behind), in *error.
constexpr int32_t kWatchCutOff = 2;
int32_t controlWatch(const std::string& dataDir, bool json,
                     const std::function<bool(const std::string& line)>& callback,
                     std::string* error = nullptr);

}  // namespace host

#endif
