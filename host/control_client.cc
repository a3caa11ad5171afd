/*
 * Talks to a running host over its Unix socket in newline-ended text lines. One connection object
 * holds the descriptor and the bytes received but not yet handed out; connecting comes first, then
 * sending a command, then reading lines. The two free functions each run that sequence on a
 * connection of their own, which the destructor closes on every return path. One takes a single
 * reply, the other keeps reading until the stream ends or its callback declines.
 */
#include "host/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/socket_place.h"
#include "host/task_context.h"

namespace host {
namespace {

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

constexpr int kReplyTimeoutMs = 10000;

}  // namespace

std::string controlSocketPath(const std::string& dataDir) {
  return normalizeDataDirectory(dataDir) + "taskhost.sock";
}

ControlConnection::~ControlConnection() { close(); }

void ControlConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffered_.clear();
}

int32_t ControlConnection::connect(const std::string& dataDir, std::string* error) {
  // Drops the old descriptor and its unread bytes, so a late reply from an earlier connection is
  // never taken for an answer on this one.
  close();
  std::string path = controlSocketPath(dataDir);
  // A data directory at any depth: a path too long for a socket address goes through a
  // descriptor of its folder.
  SocketPlace place;
  std::string reason;
  if (place.open(path, &reason) != 0) {
    setError(error, "no task host listens on " + path + ": " + reason);
    return 1;
  }
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, place.address(), place.addressLength()) != 0) {
    // The message is built before close(), which could overwrite errno.
    setError(error, "no task host listens on " + path + ": " + std::strerror(errno));
    close();
    return 1;
  }
  return 0;
}

int32_t ControlConnection::sendLine(const std::string& line, std::string* error) {
  if (fd_ < 0) {
    setError(error, "not connected");
    return 1;
  }
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a vanished host into an error return; otherwise SIGPIPE could end the
    // client. A short write just advances done.
    ssize_t written = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      setError(error, std::string("cannot send to the task host: ") + std::strerror(errno));
      return 1;
    }
    done += static_cast<size_t>(written);
  }
  return 0;
}

int32_t ControlConnection::readLine(std::string* line, int timeoutMs, std::string* error) {
  for (;;) {
    // Buffered lines go out before the socket is touched: if one recv brought "ok\nA\nB\n", the
    // next two calls return A and B without polling.
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      *line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return 0;
    }
    if (fd_ < 0) {
      setError(error, "not connected");
      return 1;
    }
    struct pollfd fd = {fd_, POLLIN, 0};
    // The timeout applies to each wait, so it starts again whenever part of a line arrives.
    int ready = poll(&fd, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      setError(error, "the task host did not answer");
      return 1;
    }
    char buffer[4096];
    ssize_t got = ready < 0 ? -1 : recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      setError(error, "the task host closed the connection");
      return 1;
    }
    buffered_.append(buffer, static_cast<size_t>(got));
  }
}

int32_t controlRequest(const std::string& dataDir, const std::string& line, std::string* reply,
                       std::string* error) {
  ControlConnection connection;
  std::string answer;
  if (connection.connect(dataDir, error) != 0 || connection.sendLine(line, error) != 0 ||
      connection.readLine(&answer, kReplyTimeoutMs, error) != 0)
    return 1;
  if (reply) *reply = answer;
  return 0;
}

int32_t controlWatch(const std::string& dataDir, bool json,
                     const std::function<bool(const std::string& line)>& callback,
                     std::string* error) {
  ControlConnection connection;
  std::string line;
  if (connection.connect(dataDir, error) != 0 ||
      connection.sendLine(json ? "watch --json" : "watch", error) != 0 ||
      connection.readLine(&line, kReplyTimeoutMs, error) != 0)
    return 1;
  if (line != "ok") {
    setError(error, "the task host refused the watch: " + line);
    return 1;
  }
  // A quiet host is normal here, hence no time limit; the end of the stream counts as success, so
  // its error text is not wanted.
  while (connection.readLine(&line, -1, nullptr) == 0) {
    // No watch line starts so: the host's last word on a watch it ends (one that fell behind).
    if (line.rfind("error: ", 0) == 0) {
      // The prefix "error: " is 7 characters; only the reason after it is passed on.
      setError(error, "the task host ended the watch: " + line.substr(7));
      return kWatchCutOff;
    }
    if (!callback(line)) break;
  }
  return 0;
}

}  // namespace host
