#include "privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mllp_receiver {

bool parseUmask(const std::string& text, mode_t* mask, std::string* error) {
  mode_t value = 0;
  bool good = !text.empty() && text.size() <= 4;
  for (char c : text) {
    if (c < '0' || c > '7') good = false;
    value = value * 8 + static_cast<mode_t>(c - '0');
  }
  if (!good || value > 0777) {
    *error = "--umask " + text + ": give octal digits from 000 to 777 (for instance 027)";
    return false;
  }
  *mask = value;
  return true;
}

namespace {

// Why another user could have planted something in the folder `info` describes; empty if nobody can.
std::string openToOthers(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return " is a symbolic link";
  if (info.st_uid != 0) return " belongs to user " + std::to_string(info.st_uid);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return " is writable by its group or others";
  return "";
}

}  // namespace

std::string rootRefusal(const std::string& dataDir) {
  if (geteuid() != 0) return "";
  // The data directory may be named through a link of the operator's: its target counts. The
  // inbound folder is the receiver's, made as root's when missing.
  struct stat info;
  std::string path = dataDir, why;
  if (stat(path.c_str(), &info) == 0) why = openToOthers(info);
  if (why.empty()) {
    path = dataDir + "/inbound";
    if (lstat(path.c_str(), &info) == 0) why = openToOthers(info);
  }
  if (why.empty()) return "";
  return "runs as root only on a data directory no other user can write, and " + path + why +
         ": give --user NAME (the data directory's owner) to run as";
}

bool becomeUser(const std::string& user, std::string* error) {
  errno = 0;
  const passwd* entry = getpwnam(user.c_str());
  if (entry == nullptr) {
    *error = "--user " + user + ": " + (errno != 0 ? std::strerror(errno) : "no such user");
    return false;
  }
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  if (geteuid() != 0) {
    if (uid == geteuid()) return true;
    *error = "--user " + user + ": only root can become another user";
    return false;
  }
  if (uid == 0) {
    *error = "--user " + user + ": that is root; name the user the receiver is to run as";
    return false;
  }
  // Groups first, then the group, then the user: once the user id is given up nothing else can be.
  if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    *error = "--user " + user + ": cannot become it: " + std::strerror(errno);
    return false;
  }
  if (setuid(0) == 0 || geteuid() != uid || getegid() != gid) {
    *error = "--user " + user + ": root privileges could not be given up";
    return false;
  }
  return true;
}

}  // namespace mllp_receiver
