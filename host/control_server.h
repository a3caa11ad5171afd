// The control socket of a running host: a Unix stream socket in the data directory that takes
// one command per line and answers one line each.
//
//   scan          "ok"  a "queue   " message with event 1 to every task with a code-10 handler
//   status        "ok"  code 7 to every task
//   stop          "ok"  the host stops every task and exits, as on SIGTERM
//   watch         "ok", then one line per status record and topic message (status_log.h)
//   watch --json  "ok", then one JSON object per line
//   watch --recent [--json]  the same, the status records the host still remembers first
//   summary       one JSON object: process, version, start, tasks and their states, the last
//                 scan request, and the remembered status records and errors
//   anything else "error: unknown command"
//
// A watcher that does not keep up (its socket buffer full) is disconnected rather than allowed to
// hold up a task. One thread serves every connection. Only the host's own user and root are
// served: the socket is created mode 0600, and a peer of any other uid is closed unanswered.
#ifndef HOST_CONTROL_SERVER_H
#define HOST_CONTROL_SERVER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/sent_message.h"
#include "host/status_history.h"

namespace host {

class Host;

class ControlServer {
 public:
  explicit ControlServer(Host& host);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds `path` and starts serving. Refuses a path of 108 bytes or more, a path where a live
  // host listens, and a path that is something other than a socket; removes a stale socket.
  // Fails when the socket does not come out mode 0600 and ours. Sets the process umask for the
  // moment of bind: call it before threads that create files run.
  int32_t listen(const std::string& path, std::string* error);
  // Stops serving, closes every connection and removes the socket file.
  void close();

 private:
  struct Connection {
    std::string input;
    bool watching = false;
    bool json = false;
  };
  void serve();
  void handleLine(int fd, Connection& connection, const std::string& line);
  void broadcast(const SentMessage& message);
  std::string summaryLine();

  Host& host_;
  std::string path_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;

  // Connections and their watch flags; the watch stream is written from task threads.
  std::mutex mutex_;
  std::map<int, Connection> connections_;
  // Under mutex_, with the broadcast, so a `watch --recent` neither misses nor repeats a record.
  StatusHistory history_;
  uint32_t listeningSince_ = 0;
  uint32_t lastScanRequest_ = 0;
};

}  // namespace host

#endif
