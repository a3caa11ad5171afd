// Where the control socket lives: a name in a folder, reached through a descriptor of the folder.
//
// A Unix socket address holds at most 107 bytes of path. A path that fits is used as it is; a
// longer one (a data directory at any depth) is reached as "/proc/self/fd/N/<name>" through the
// descriptor of its folder, which needs neither a change of the working directory (shared by every
// thread) nor a helper process. Checks and removal of the socket file go through the same
// descriptor, so they look at the file that bind and connect use.
#ifndef HOST_SOCKET_PLACE_H
#define HOST_SOCKET_PLACE_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

namespace host {

class SocketPlace {
 public:
  SocketPlace() = default;
  ~SocketPlace();
  SocketPlace(const SocketPlace&) = delete;
  SocketPlace& operator=(const SocketPlace&) = delete;

  // Opens the folder of `path`. 0, or 1 with *error (the folder cannot be opened, the name alone
  // is too long for an address).
  int32_t open(const std::string& path, std::string* error);

  const struct sockaddr* address() const { return reinterpret_cast<const struct sockaddr*>(&address_); }
  socklen_t addressLength() const { return sizeof address_; }
  int folder() const { return folder_; }            // for fstatat, unlinkat
  const std::string& name() const { return name_; }  // the socket's name in the folder
  const std::string& path() const { return path_; }  // as given, for messages

 private:
  int folder_ = -1;
  std::string path_, name_;
  struct sockaddr_un address_ {};
};

}  // namespace host

#endif
