// The control socket of a running host: a Unix stream socket in the data directory that takes
// one command per line and answers one line each.
//
//   scan          "ok"  a "queue   " message with event 1 to every task with a code-10 handler
//   status        "ok"  code 7 to every task
//   stop          "ok"  the host stops every task and exits, as on SIGTERM
//   watch         "ok", then one line per status record and topic message (status_log.h)
//   watch --json  "ok", then one JSON object per line
//   watch --recent [--json]  the same, the status records the host still remembers first
//   summary       one JSON object: process, version, start, tasks and their states, the
//                 translator calls in progress, the last scan request, and the remembered status
//                 records and errors
//   anything else "error: unknown command"
//
// One thread serves every connection. Every command line gets its reply, however many a client
// writes before it reads: replies wait in the connection's own queue, and a connection with too
// many waiting is not read until the client takes them. A connection in watch mode stays a
// watcher: what it sends is read and dropped, never run. A watcher that falls more than
// kWatchAllowance bytes behind is cut off rather than allowed to hold up a task or the host's
// memory: it gets what was queued for it, then the line "error: ..." saying so, and the
// connection closes. Only the host's own
// user and root are served: the socket is created mode 0600, and a peer of any other uid is
// closed unanswered.
#ifndef HOST_CONTROL_SERVER_H
#define HOST_CONTROL_SERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/sent_message.h"
#include "host/status_history.h"

namespace host {

class Host;
class SocketPlace;

class ControlServer {
 public:
  // Watch text a watcher may have waiting in the host, beyond what its socket buffer holds.
  static constexpr size_t kWatchAllowance = 256 * 1024;
  // Replies waiting for a client that writes commands without reading: past this, its further
  // commands wait in its socket until it reads.
  static constexpr size_t kReplyBacklog = 64 * 1024;

  explicit ControlServer(Host& host);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds `path` and starts serving. A path too long for a socket address is reached through a
  // descriptor of its folder (socket_place.h). Refuses a path where a live host listens, and a
  // path that is something other than a socket; removes a stale socket. Fails when the socket
  // does not come out mode 0600 and ours. Sets the process umask for the moment of bind: call it
  // before threads that create files run.
  int32_t listen(const std::string& path, std::string* error);
  // Stops serving, closes every connection and removes the socket file.
  void close();

 private:
  struct Connection {
    std::string input;
    std::string output;     // replies and watch text the socket has not taken yet
    bool watching = false;  // for good: a watcher's bytes are never commands
    bool json = false;
    bool closing = false;   // cut off: close once `output` (its last line) is gone
  };
  void serve();
  void acceptWaiting(bool* backOff);
  // REQUIRES: mutex_ held. Each returns false when the connection is to be closed now.
  bool readFrom(int fd, Connection& connection);
  bool flush(int fd, Connection& connection);
  void queue(int fd, Connection& connection, const std::string& text);
  void handleLine(int fd, Connection& connection, const std::string& line);
  void broadcast(const SentMessage& message);
  std::string summaryLine();
  void wake();

  Host& host_;
  std::unique_ptr<SocketPlace> place_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Connections, their queues and watch flags; the watch stream is queued from task threads.
  std::mutex mutex_;
  std::map<int, Connection> connections_;
  // Under mutex_, with the broadcast, so a `watch --recent` neither misses nor repeats a record.
  StatusHistory history_;
  uint32_t listeningSince_ = 0;
  uint32_t lastScanRequest_ = 0;
};

}  // namespace host

#endif
