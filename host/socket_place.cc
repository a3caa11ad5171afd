/*
 * Splits a path into folder and name, opens the folder, and fills a Unix socket address that leads
 * to the name. The address may run through the folder's descriptor, so the object must outlive its
 * use: the destructor closes that descriptor.
 */
#include "host/socket_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

SocketPlace::~SocketPlace() {
  if (folder_ >= 0) ::close(folder_);
}

int32_t SocketPlace::open(const std::string& path, std::string* error) {
  path_ = path;
  const size_t slash = path.rfind('/');
  // "ctl" gives the folder ".", "/ctl" gives "/", and "/a/ctl" gives "/a".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) {
    *error = "cannot open the folder " + folder + ": " + std::strerror(errno);
    return 1;
  }
  std::string reached = path;
  // The size test is >= because sun_path must also hold the NUL copied below.
  if (reached.size() >= sizeof address_.sun_path)
    reached = "/proc/self/fd/" + std::to_string(folder_) + "/" + name_;
  if (reached.size() >= sizeof address_.sun_path) {
    *error = "the socket name " + name_ + " is too long for a socket address";
    return 1;
  }
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, reached.c_str(), reached.size() + 1);
  return 0;
}

}  // namespace host
