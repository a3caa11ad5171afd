#include "host/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <ctime>

#include <nlohmann/json.hpp>

#include "host/control_commands.h"
#include "host/host.h"
#include "host/service_metrics.h"
#include "host/socket_place.h"
#include "host/status_log.h"
#include "host/translator_calls.h"
#include "host/version.h"

namespace host {
namespace {


std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// The peer's credentials as the kernel recorded them at connect: the host's own user and root
// may command it, no one else (the socket's mode should already keep others out).
bool peerMayConnect(int fd) {
  struct ucred peer;
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
    return false;
  return peer.uid == geteuid() || peer.uid == 0;
}

}  // namespace

ControlServer::ControlServer(Host& host) : host_(host) {}

ControlServer::~ControlServer() { close(); }

int32_t ControlServer::listen(const std::string& path, std::string* error) {
  auto place = std::make_unique<SocketPlace>();
  if (place->open(path, error) != 0) {
    *error = "cannot place the control socket " + path + ": " + *error;
    return 1;
  }
  const int folder = place->folder();
  const char* name = place->name().c_str();

  struct stat status;
  if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      *error = path + " exists and is not a socket";
      return 1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int connected = probe < 0 ? -1 : connect(probe, place->address(), place->addressLength());
    int connectError = errno;
    if (probe >= 0) ::close(probe);
    if (connected == 0) {
      *error = "another task host already listens on " + path;
      return 1;
    }
    if (connectError != ECONNREFUSED) {
      *error = "cannot check the control socket " + path + ": " + std::strerror(connectError);
      return 1;
    }
    unlinkat(folder, name, 0);  // left by a host that ended without removing it
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("cannot create the control socket: ") + std::strerror(errno);
    return 1;
  }
  // `stop` ends the laboratory's tasks: only the host's own user may connect. The socket file is
  // created owner-only by a restrictive umask around bind (0177: bind masks the socket's 0777 to
  // 0600), rather than by a chmod of the path afterwards, which would follow a symlink put there.
  // The umask is process-wide: this runs at start-up, before taskhost starts any task thread, so
  // no other file is created meanwhile.
  mode_t previousMask = umask(0177);
  int bound = bind(fd, place->address(), place->addressLength());
  int bindError = errno;
  umask(previousMask);
  if (bound != 0) {
    *error = "cannot bind the control socket " + path + ": " + std::strerror(bindError);
    ::close(fd);
    return 1;
  }
  // Checked, not assumed: a default ACL of the directory may narrow the mode further.
  struct stat made;
  std::string refusal;
  if (fstatat(folder, name, &made, AT_SYMLINK_NOFOLLOW) != 0)
    refusal = "cannot check the control socket " + path + ": " + std::strerror(errno);
  else if (!S_ISSOCK(made.st_mode))
    refusal = path + " was replaced by something other than a socket";
  else if ((made.st_mode & 07777) != 0600 || made.st_uid != geteuid())
    refusal = "the control socket " + path + " got mode " + octal(made.st_mode & 07777) +
              " and owner uid " + std::to_string(made.st_uid) + ", not 0600 and uid " +
              std::to_string(geteuid()) + " (a default ACL on the directory?)";
  if (!refusal.empty()) {
    *error = refusal;
    ::close(fd);
    if (fstatat(folder, name, &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(made.st_mode))
      unlinkat(folder, name, 0);
    return 1;
  }
  // The socket is not listening yet, so nobody connected before the check. The kernel cuts the
  // backlog to its maximum (net.core.somaxconn): a burst of clients waits there, not refused.
  if (::listen(fd, std::numeric_limits<int>::max()) != 0 ||
      pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "cannot listen on the control socket " + path + ": " + std::strerror(errno);
    ::close(fd);
    unlinkat(folder, name, 0);
    return 1;
  }
  listenFd_ = fd;
  place_ = std::move(place);
  stopping_.store(false);
  listeningSince_ = static_cast<uint32_t>(std::time(nullptr));
  host_.setWatcher([this](const SentMessage& message) { broadcast(message); });
  thread_ = std::thread([this] { serve(); });
  return 0;
}

void ControlServer::wake() {
  char byte = 1;
  ssize_t ignored = write(wakePipe_[1], &byte, 1);  // a full pipe wakes the loop all the same
  (void)ignored;
}

void ControlServer::close() {
  if (listenFd_ < 0) return;
  host_.setWatcher(nullptr);
  stopping_.store(true);
  wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : connections_) ::close(entry.first);
    connections_.clear();
  }
  ::close(listenFd_);
  listenFd_ = -1;
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  unlinkat(place_->folder(), place_->name().c_str(), 0);
  place_.reset();
}

// Takes every connection waiting, so that a burst of clients is not left to the backlog.
void ControlServer::acceptWaiting(bool* backOff) {
  for (;;) {
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) *backOff = true;
      return;
    }
    if (!peerMayConnect(client)) {
      ::close(client);  // refused: no command of it runs
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[client] = Connection{};
  }
}

void ControlServer::serve() {
  // After accept failed for want of descriptors the pending connection keeps the listening socket
  // readable: the next round leaves it out and waits up to kAcceptBackOff instead of spinning.
  constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
  bool backOff = false;
  for (;;) {
    std::vector<struct pollfd> fds = {{wakePipe_[0], POLLIN, 0},
                                      {backOff ? -1 : listenFd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [fd, connection] : connections_) {
        short events = 0;
        // A watcher is read for its end only; a client is not read while its replies pile up.
        if (!connection.closing && (connection.watching || connection.output.size() < kReplyBacklog))
          events |= POLLIN;
        if (!connection.output.empty()) events |= POLLOUT;
        fds.push_back({fd, events, 0});
      }
    }
    int timeout = backOff ? static_cast<int>(kAcceptBackOff.count()) : -1;
    backOff = false;
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      char drain[64];
      while (read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
      if (stopping_.load()) return;
    }
    if (fds[1].revents & POLLIN) acceptWaiting(&backOff);
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = connections_.find(fd);
      if (found == connections_.end()) continue;
      Connection& connection = found->second;
      bool keep = true;
      if (fds[i].revents & POLLOUT) keep = flush(fd, connection);
      if (keep && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) keep = readFrom(fd, connection);
      if (keep && connection.closing && connection.output.empty()) keep = false;
      if (!keep) {
        ::close(fd);
        connections_.erase(found);
      }
    }
  }
}

// REQUIRES: mutex_ held. False at the end of the stream, on an error, and for a line too long.
bool ControlServer::readFrom(int fd, Connection& connection) {
  char buffer[4096];
  ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  if (got == 0) return false;
  if (connection.watching || connection.closing) return true;  // never run what a watcher sends
  connection.input.append(buffer, static_cast<size_t>(got));
  std::string line;
  while (!connection.watching && takeControlLine(&connection.input, &line))
    handleLine(fd, connection, line);
  if (connection.watching) connection.input.clear();
  if (connection.input.size() > kMaxControlLine) {
    queue(fd, connection, "error: line too long\n");
    connection.closing = true;
  }
  return true;
}

// REQUIRES: mutex_ held. Writes what the socket takes now, without waiting.
bool ControlServer::flush(int fd, Connection& connection) {
  while (!connection.output.empty()) {
    ssize_t written = send(fd, connection.output.data(), connection.output.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) return errno == EAGAIN || errno == EINTR;
    connection.output.erase(0, static_cast<size_t>(written));
  }
  return true;
}

// REQUIRES: mutex_ held.
void ControlServer::queue(int fd, Connection& connection, const std::string& text) {
  const bool wasEmpty = connection.output.empty();
  connection.output += text;
  if (!flush(fd, connection)) {
    // Gone: the serve loop sees the end of the stream and closes it.
    connection.output.clear();
    connection.closing = true;
    shutdown(fd, SHUT_RDWR);
    return;
  }
  // Left waiting: the serve loop must now wait for the socket to take it.
  if (wasEmpty && !connection.output.empty()) wake();
}

// REQUIRES: mutex_ held. The requests only post to mailboxes; they never send, so no watch
// broadcast (which takes mutex_) can start from inside them.
void ControlServer::handleLine(int fd, Connection& connection, const std::string& line) {
  const ControlCommand command = controlCommand(line);
  if (command == ControlCommand::Scan) {
    host_.requestScan();
    lastScanRequest_ = static_cast<uint32_t>(std::time(nullptr));
    queue(fd, connection, "ok\n");
  } else if (command == ControlCommand::Status) {
    host_.requestStatus();
    queue(fd, connection, "ok\n");
  } else if (command == ControlCommand::Stop) {
    queue(fd, connection, "ok\n");
    host_.requestStop();
  } else if (command == ControlCommand::Summary) {
    queue(fd, connection, summaryLine() + "\n");
  } else if (command == ControlCommand::WatchRecent || command == ControlCommand::WatchRecentJson) {
    // The remembered records go into the same queue, ahead of the live ones, under the lock the
    // broadcast takes: nothing is missed or repeated between them.
    bool json = command == ControlCommand::WatchRecentJson;
    std::string replay = "ok\n";
    for (const SentMessage& message : history_.records()) replay += watchLine(message, json) + "\n";
    queue(fd, connection, replay);
    connection.watching = true;
    connection.json = json;
  } else if (command == ControlCommand::Watch || command == ControlCommand::WatchJson) {
    // "ok" goes out before the first record: the watcher knows from then on it misses nothing.
    queue(fd, connection, "ok\n");
    connection.watching = true;
    connection.json = command == ControlCommand::WatchJson;
  } else {
    queue(fd, connection, "error: unknown command\n");
  }
}

// REQUIRES: mutex_ held.
std::string ControlServer::summaryLine() {
  using nlohmann::json;
  json tasks = json::array();
  std::vector<std::string> names = host_.taskNames();
  std::vector<int32_t> states = host_.results();
  for (size_t i = 0; i < names.size() && i < states.size(); ++i) {
    tasks.push_back({{"name", names[i]}, {"state", states[i]}});
  }
  json records = json::array(), errors = json::array();
  for (const SentMessage& message : history_.records())
    records.push_back(json::parse(watchLine(message, true), nullptr, false));
  for (const SentMessage& message : history_.errors())
    errors.push_back(json::parse(watchLine(message, true), nullptr, false));
  // The translator calls in progress, with how long they have run and the limit that applies.
  json calls = json::array();
  for (const TranslatorCall& call : translatorCallsInProgress()) {
    calls.push_back({{"task", call.task},
                     {"module", call.module},
                     {"entry", call.entry},
                     {"site", call.siteKnown ? json(call.siteReference) : json(nullptr)},
                     {"siteName", call.siteName},
                     {"item", call.itemKnown ? json(call.item) : json(nullptr)},
                     {"since", call.since},
                     {"seconds", call.seconds},
                     {"limit", call.limitSeconds},
                     {"pastLimit", call.pastLimit}});
  }
  json summary = {{"pid", getpid()},
                  {"version", QUEUE_VERSION},
                  {"dataDirectory", host_.dataDirectory()},
                  {"since", listeningSince_},
                  {"now", static_cast<uint32_t>(std::time(nullptr))},
                  {"lastScanRequest", lastScanRequest_},
                  {"tasks", tasks},
                  {"calls", calls},
                  // When the passes the tasks announced last began ("outbound", "inbound",
                  // "purge"; host clock); absent until a task announces one.
                  {"lastPassStart", serviceMetrics().snapshot().lastPassStart},
                  {"recent", records},
                  {"errors", errors}};
  return summary.dump(-1, ' ', false, json::error_handler_t::replace);
}

void ControlServer::broadcast(const SentMessage& message) {
  std::string text, json;
  std::lock_guard<std::mutex> lock(mutex_);
  history_.add(message);
  for (auto& [fd, connection] : connections_) {
    if (!connection.watching || connection.closing) continue;
    std::string& line = connection.json ? json : text;
    if (line.empty()) line = watchLine(message, connection.json) + "\n";
    queue(fd, connection, line);
    if (connection.output.size() <= kWatchAllowance) continue;
    // Too far behind: nothing more is queued; the watcher gets what waits, then why its stream
    // ends.
    connection.output += "error: the watch fell more than " + std::to_string(kWatchAllowance) +
                         " bytes behind and was cut off\n";
    connection.closing = true;
  }
}

}  // namespace host
