// The MLLP listener of mllp-receiver: many connections at once on one thread, each message taken
// whole (framing, size limit, time limits), handed to the queue, and answered.
#ifndef TOOLS_MLLP_RECEIVER_SERVER_H
#define TOOLS_MLLP_RECEIVER_SERVER_H

#include <cstddef>
#include <string>
#include <vector>

#include "received_queue.h"

namespace mllp_receiver {

struct Limits {
  size_t maxMessageBytes = 1 << 20;  // a longer frame is refused and its connection closed
  int frameSeconds = 30;             // a started frame must end within this
  int idleSeconds = 300;             // a connection with no frame under way is closed after this
  int maxConnections = 32;           // more are closed at once
  // Numeric addresses of the peers taken; empty: peers on this machine only (loopback), unless
  // anyPeer says every peer that reaches the port is taken.
  std::vector<std::string> allowed;
  bool anyPeer = false;
};

// A listening socket on `address` ("HOST:PORT", "[V6]:PORT" or ":PORT" for every address; port 0
// picks one), its address in *bound; -1 with the reason on standard error.
int listenOn(const std::string& address, std::string* bound);

// Prints "listening on <bound>", then serves on `listenFd` (and closes it) until `stopFd` becomes
// readable. 0 after a clean stop, 1 when polling fails.
int serve(int listenFd, const std::string& bound, const Limits& limits, ReceivedQueue& queue,
          int stopFd);

}  // namespace mllp_receiver

#endif
