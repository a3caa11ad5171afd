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
#include <vector>

#include "host/control_commands.h"
#include "host/host.h"
#include "host/status_log.h"

namespace host {
namespace {

bool sendAll(int fd, const std::string& text) {
  ssize_t written = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return written == static_cast<ssize_t>(text.size());
}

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
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "control socket path " + path + " is " + std::to_string(path.size()) +
             " bytes long; at most " + std::to_string(sizeof address.sun_path - 1) + " fit";
    return 1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  struct stat status;
  if (lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      *error = path + " exists and is not a socket";
      return 1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int connected = probe < 0 ? -1
                              : connect(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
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
    unlink(path.c_str());  // left by a host that ended without removing it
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
  int bound = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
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
  if (lstat(path.c_str(), &made) != 0)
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
    if (lstat(path.c_str(), &made) == 0 && S_ISSOCK(made.st_mode)) unlink(path.c_str());
    return 1;
  }
  // The socket is not listening yet, so nobody connected before the check.
  if (::listen(fd, 16) != 0 || pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "cannot listen on the control socket " + path + ": " + std::strerror(errno);
    ::close(fd);
    unlink(path.c_str());
    return 1;
  }
  listenFd_ = fd;
  path_ = path;
  host_.setWatcher([this](const SentMessage& message) { broadcast(message); });
  thread_ = std::thread([this] { serve(); });
  return 0;
}

void ControlServer::close() {
  if (listenFd_ < 0) return;
  host_.setWatcher(nullptr);
  char byte = 1;
  ssize_t ignored = write(wakePipe_[1], &byte, 1);
  (void)ignored;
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
  unlink(path_.c_str());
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
      for (auto& entry : connections_) fds.push_back({entry.first, POLLIN, 0});
    }
    int timeout = backOff ? static_cast<int>(kAcceptBackOff.count()) : -1;
    backOff = false;
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0 && !peerMayConnect(client)) {
        ::close(client);  // refused: no command of it runs
      } else if (client >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[client] = Connection{};
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        backOff = true;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char buffer[512];
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::vector<std::string> lines;
      bool drop = got <= 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Connection& connection = connections_[fd];
        if (!drop && !connection.watching) {
          if (!takeControlLines(&connection.input, buffer, static_cast<size_t>(got), &lines)) {
            sendAll(fd, "error: line too long\n");
            drop = true;
          }
        }
        if (drop) {
          ::close(fd);
          connections_.erase(fd);
          continue;
        }
      }
      for (const std::string& line : lines) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = connections_.find(fd);
        if (found == connections_.end() || found->second.watching) break;
        handleLine(fd, found->second, line);
      }
    }
  }
}

// REQUIRES: mutex_ held. The requests only post to mailboxes; they never send, so no watch
// broadcast (which takes mutex_) can start from inside them.
void ControlServer::handleLine(int fd, Connection& connection, const std::string& line) {
  const ControlCommand command = controlCommand(line);
  if (command == ControlCommand::Scan) {
    host_.requestScan();
    sendAll(fd, "ok\n");
  } else if (command == ControlCommand::Status) {
    host_.requestStatus();
    sendAll(fd, "ok\n");
  } else if (command == ControlCommand::Stop) {
    sendAll(fd, "ok\n");
    host_.requestStop();
  } else if (command == ControlCommand::Watch || command == ControlCommand::WatchJson) {
    // "ok" goes out before the first record: the watcher knows from then on it misses nothing.
    if (sendAll(fd, "ok\n")) {
      connection.watching = true;
      connection.json = command == ControlCommand::WatchJson;
    }
  } else {
    sendAll(fd, "error: unknown command\n");
  }
}

void ControlServer::broadcast(const SentMessage& message) {
  std::string text, json;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : connections_) {
    Connection& connection = entry.second;
    if (!connection.watching) continue;
    std::string& line = connection.json ? json : text;
    if (line.empty()) line = watchLine(message, connection.json) + "\n";
    if (!sendAll(entry.first, line)) {
      // Too slow or gone: the serve loop sees the end of the stream and closes it.
      connection.watching = false;
      shutdown(entry.first, SHUT_RDWR);
    }
  }
}

}  // namespace host
