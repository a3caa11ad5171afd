/*
 * Takes MLLP messages over TCP and answers with HL7 acknowledgements that say whether a message
 * was queued. listenOn opens the socket that serve then runs on, and one poll loop drives the
 * rest: received bytes go through the connection's framer, a finished message through the header
 * check and the queue, and the answer back out on the same socket. Closing a connection only sets
 * its fd to -1; the loop erases such entries later, so the steps of a round must keep their order.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <list>
#include <vector>

#include "acknowledgement.h"
#include "log_text.h"

extern "C" {
#include "mllp.h"
}

namespace mllp_receiver {
namespace {

using Clock = std::chrono::steady_clock;

// Handed to mllpSend for one answer. With a single thread, time spent sending to one peer is time
// the other connections wait.
constexpr int kAnswerTimeoutMs = 10000;

// The framer's memory is released by closeConnection, not by a destructor, so an entry must be
// closed before it is erased.
struct Connection {
  int fd = -1;
  std::string peer;
  MllpFramer framer;
  // lastActivity moves with received bytes and serves the idle limit; frameStarted stays put while
  // a frame arrives and serves the frame limit.
  Clock::time_point lastActivity, frameStarted;
  bool inFrame = false;
};

// The numeric address of a peer; an IPv4 peer of an IPv6 listener as plain IPv4.
std::string hostOf(const sockaddr_storage& address) {
  char host[NI_MAXHOST] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host,
              nullptr, 0, NI_NUMERICHOST);
  std::string text = host;
  if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) text = text.substr(7);
  return text;
}

// MLLP checks nobody, so the receiver does: the peers named, or else only this machine's own.
bool isLoopback(const std::string& host) {
  return host.rfind("127.", 0) == 0 || host == "::1";
}

std::string peerName(const sockaddr_storage& address) {
  char port[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, nullptr, 0, port,
              sizeof port, NI_NUMERICSERV);
  return hostOf(address) + ":" + port;
}

}  // namespace

int listenOn(const std::string& address, std::string* bound) {
  // The last colon parts host from port, since an IPv6 host has colons of its own: "[::1]:2575"
  // gives "[::1]" and "2575", and the brackets come off below.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "mllp-receiver: --listen " << address << ": give HOST:PORT\n";
    return -1;
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // A null host together with AI_PASSIVE means the wildcard address, so ":2575" and "*:2575"
  // listen on every interface.
  int status = getaddrinfo(host.empty() || host == "*" ? nullptr : host.c_str(), port.c_str(),
                           &hints, &found);
  if (status != 0) {
    std::cerr << "mllp-receiver: --listen " << address << ": " << gai_strerror(status) << "\n";
    return -1;
  }
  int fd = -1;
  std::string reason = "no address";
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    // Non-blocking matters for the listener too: accept loops until nothing is waiting and would
    // otherwise hang there.
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    // Lets a restarted receiver bind its port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, 16) != 0) {
      // Read errno before close, which may overwrite it.
      reason = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    std::cerr << "mllp-receiver: cannot listen on " << address << ": " << reason << "\n";
    return -1;
  }
  sockaddr_storage local = {};
  socklen_t length = sizeof local;
  // Asks the socket rather than repeating the argument, so that with port 0 the caller learns the
  // port the system picked.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  *bound = peerName(local);
  return fd;
}

namespace {

class Server {
 public:
  Server(const Limits& limits, ReceivedQueue& queue) : limits_(limits), queue_(queue) {}
  // Frees the framers of connections still open when run returns; entries already closed are
  // passed over.
  ~Server() {
    for (Connection& connection : connections_) closeConnection(connection, nullptr);
  }

  int run(int listenFd, int stopFd);

 private:
  void accept(int listenFd);
  bool peerTaken(const sockaddr_storage& address) const;
  // False when the connection is to be closed.
  bool readFrom(Connection& connection);
  bool answer(Connection& connection, const std::string& message);
  bool send(Connection& connection, const std::string& ack);
  void closeConnection(Connection& connection, const char* why);
  // The counter keeps two answers within the same second apart, for example R1700000000-1 and
  // R1700000000-2.
  std::string nextControlId() {
    return "R" + std::to_string(static_cast<long long>(::time(nullptr))) + "-" +
           std::to_string(++answered_);
  }

  Limits limits_;
  // Held by reference: the queue must outlive the server, whereas the limits are copied.
  ReceivedQueue& queue_;
  std::list<Connection> connections_;
  unsigned long answered_ = 0;
};

// May be called twice for one connection, as the second call finds fd at -1 and returns before
// freeing the framer again. The entry stays in connections_, so callers may be iterating over the
// list. A null `why` closes without a log line.
void Server::closeConnection(Connection& connection, const char* why) {
  if (connection.fd < 0) return;
  if (why != nullptr) std::cout << "mllp-receiver: " << connection.peer << ": " << why << std::endl;
  close(connection.fd);
  connection.fd = -1;
  mllpFramerFree(&connection.framer);
}

// Compares text exactly, so an allowed address must be spelled as getnameinfo prints it: "::1",
// not "0:0:0:0:0:0:0:1". Once the list has an entry, loopback is refused too unless it is listed.
bool Server::peerTaken(const sockaddr_storage& address) const {
  if (limits_.anyPeer) return true;
  const std::string host = hostOf(address);
  if (limits_.allowed.empty()) return isLoopback(host);
  return std::find(limits_.allowed.begin(), limits_.allowed.end(), host) != limits_.allowed.end();
}

void Server::accept(int listenFd) {
  for (;;) {
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors the listener stays readable: a short rest keeps the loop from spinning
      // until a connection closes.
      if (errno == EMFILE || errno == ENFILE) usleep(100000);
      return;  // nothing more waiting
    }
    if (!peerTaken(address)) {
      std::cout << "mllp-receiver: " << peerName(address) << ": refused, not an allowed peer"
                << std::endl;
      close(fd);
      continue;
    }
    // run erases closed entries before it calls accept, so they don't count against the limit
    // here.
    if (static_cast<int>(connections_.size()) >= limits_.maxConnections) {
      std::cout << "mllp-receiver: " << peerName(address) << ": refused, "
                << limits_.maxConnections << " connections open" << std::endl;
      close(fd);
      continue;
    }
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.peer = peerName(address);
    mllpFramerInit(&connection.framer, limits_.maxMessageBytes);
    connection.lastActivity = Clock::now();
  }
}

bool Server::send(Connection& connection, const std::string& ack) {
  if (mllpSend(connection.fd, ack.data(), ack.size(), kAnswerTimeoutMs) == 0) return true;
  closeConnection(connection, "the answer could not be sent");
  return false;
}

// Returns whether the connection is still open, not whether the message was accepted: after an AR
// or AE that was sent, the peer may go on with its next message.
bool Server::answer(Connection& connection, const std::string& message) {
  const ReceivedHeader header = readHeader(message);
  if (!header.isHl7) {
    std::cout << "mllp-receiver: " << connection.peer << ": refused (AR): " << header.why
              << std::endl;
    return send(connection, acknowledgement(header, "AR", header.why, nextControlId()));
  }
  // The log has the whole story, the sender only what went wrong: our paths and queuectl's words
  // stay here.
  QueueFailure failure;
  // Queue first, answer second: AA goes out only after the queue reported success. If sending that
  // AA fails, nothing here takes the message back out.
  if (!queue_.queue(message, stagedNameFor(header.controlId), &failure)) {
    std::cout << "mllp-receiver: " << connection.peer << ": " << printable(header.controlId)
              << " not queued (AE): " << printable(failure.detail) << std::endl;
    return send(connection, acknowledgement(header, "AE", failure.answer, nextControlId()));
  }
  std::cout << "mllp-receiver: " << connection.peer << ": " << printable(header.messageType)
            << (header.trigger.empty() ? "" : "^" + printable(header.trigger)) << " "
            << printable(header.controlId) << " queued (AA)" << std::endl;
  return send(connection, acknowledgement(header, "AA", "", nextControlId()));
}

bool Server::readFrom(Connection& connection) {
  char block[65536];
  ssize_t got = recv(connection.fd, block, sizeof block, 0);
  if (got < 0) {
    // Nothing to read after all; the next poll reports the socket again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
    closeConnection(connection, "connection failed");
    return false;
  }
  if (got == 0) {
    closeConnection(connection, connection.inFrame ? "closed in the middle of a message; nothing "
                                                     "queued"
                                                   : nullptr);
    return false;
  }
  connection.lastActivity = Clock::now();
  size_t at = 0;
  // One block may hold several messages, or the end of one and the start of the next. `used` tells
  // how far the framer got, and the rest is pushed again.
  while (at < static_cast<size_t>(got)) {
    size_t used = 0;
    const long result = mllpFramerPush(&connection.framer, block + at,
                                       static_cast<size_t>(got) - at, &used);
    at += used;
    if (result == MLLP_MORE) break;
    connection.inFrame = false;
    if (result == MLLP_TOO_LONG) {
      // The start of the message usually holds its header, which lets the refusal refer to it.
      // Copied before send, which frees the framer when it fails.
      const std::string partial(connection.framer.data != nullptr ? connection.framer.data : "",
                                connection.framer.length);
      const std::string why =
          "message longer than " + std::to_string(limits_.maxMessageBytes) + " bytes";
      send(connection, acknowledgement(readHeader(partial), "AR", why, nextControlId()));
      closeConnection(connection, ("refused (AR): " + why).c_str());
      return false;
    }
    if (result == MLLP_BROKEN) {
      closeConnection(connection, "broken frame; nothing queued");
      return false;
    }
    // Here result is the message's length. Copy the bytes out before the reset makes the framer
    // ready for the next frame.
    const std::string message(connection.framer.data, static_cast<size_t>(result));
    mllpFramerReset(&connection.framer);
    // On false the framer is already freed, so the rest of the block must not be pushed into it.
    if (!answer(connection, message)) return false;
  }
  // Sets the start time once per frame. With a limit of 30 seconds, a frame begun at 0 and still
  // trickling in at 20 is closed soon after 30, however steadily its bytes come.
  if (mllpFramerInside(&connection.framer) && !connection.inFrame) {
    connection.inFrame = true;
    connection.frameStarted = Clock::now();
  }
  return true;
}

int Server::run(int listenFd, int stopFd) {
  std::vector<pollfd> entries;
  for (;;) {
    entries.clear();
    entries.push_back({stopFd, POLLIN, 0});
    entries.push_back({listenFd, POLLIN, 0});
    for (Connection& connection : connections_) entries.push_back({connection.fd, POLLIN, 0});
    // Wakes at least once a second, so the time limits below are checked even when no peer sends
    // anything.
    int ready = poll(entries.data(), entries.size(), 1000);
    if (ready < 0 && errno != EINTR) {
      std::cerr << "mllp-receiver: poll: " << std::strerror(errno) << "\n";
      return 1;
    }
    // Checked before the connections: once a stop is asked for, waiting bytes are no longer read.
    if (entries[0].revents != 0) return 0;
    // Entries 0 and 1 are stopFd and listenFd; from 2 on they follow the order of connections_,
    // which must therefore not gain or lose entries between the poll and the end of this loop.
    size_t index = 2;
    for (Connection& connection : connections_) {
      const short events = index < entries.size() ? entries[index++].revents : 0;
      if (events != 0) readFrom(connection);
    }
    const Clock::time_point now = Clock::now();
    for (Connection& connection : connections_) {
      if (connection.fd < 0) continue;
      if (connection.inFrame &&
          now - connection.frameStarted > std::chrono::seconds(limits_.frameSeconds)) {
        closeConnection(connection, "a message took too long to arrive; nothing queued");
      } else if (!connection.inFrame &&
                 now - connection.lastActivity > std::chrono::seconds(limits_.idleSeconds)) {
        closeConnection(connection, "idle too long");
      }
    }
    connections_.remove_if([](const Connection& connection) { return connection.fd < 0; });
    // Last in the round, as new connections have no entry in this round's poll result.
    if (entries[1].revents != 0) accept(listenFd);
  }
}

}  // namespace

int serve(int listenFd, const std::string& bound, const Limits& limits, ReceivedQueue& queue,
          int stopFd) {
  std::cout << "listening on " << bound << std::endl;
  int result;
  {
    // The inner block ends the server's life, and with it the open connections, before the
    // listener is closed.
    Server server(limits, queue);
    result = server.run(listenFd, stopFd);
  }
  close(listenFd);
  return result;
}

}  // namespace mllp_receiver
