#include "host/path_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "recman/database_setting.h"
#include "recman/postgres_store.h"

namespace host {
namespace {

std::string userName(uid_t uid) {
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "";
}

std::string groupName(gid_t gid) {
  struct group entry, *found = nullptr;
  char buffer[16384];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->gr_name;
  return "";
}

std::string owner(uid_t uid) {
  std::string name = userName(uid);
  return "uid " + std::to_string(uid) + (name.empty() ? "" : " (" + name + ")");
}

// True when no user but `self` belongs to the group, as a member or by their primary group.
bool groupOnlyOf(gid_t gid, uid_t self) {
  const std::string selfName = userName(self);
  struct group entry, *found = nullptr;
  char buffer[16384];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
  for (char** member = found->gr_mem; *member; ++member) {
    if (selfName.empty() || selfName != *member) return false;
  }
  // The user database is walked with getpwent, which keeps its place in the process.
  static std::mutex walking;
  std::lock_guard<std::mutex> lock(walking);
  bool only = true;
  setpwent();
  while (struct passwd* user = getpwent()) {
    if (user->pw_gid == gid && user->pw_uid != self) {
      only = false;
      break;
    }
  }
  endpwent();
  return only;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

std::string resolved(const std::string& path, std::string* error) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    *error = path + ": cannot be resolved: " + std::strerror(errno);
    return "";
  }
  std::string text = real;
  std::free(real);
  return text;
}

// Why the file system object `status` (at `path`) may be changed by someone other than root and
// this user; empty when it cannot. `above`: a folder of the walk, where root's sticky folders pass.
std::string ownershipProblem(const struct stat& status, bool above) {
  const uid_t self = geteuid();
  if (status.st_uid != 0 && status.st_uid != self) return "owned by " + owner(status.st_uid) + ", not root or this user";
  const bool stickyRootFolder = above && S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & S_ISVTX);
  if (stickyRootFolder) return "";
  if (status.st_mode & S_IWOTH) return "writable by others";
  if ((status.st_mode & S_IWGRP) && !groupOnlyOf(status.st_gid, self)) {
    const std::string name = groupName(status.st_gid);
    return "writable by group " + (name.empty() ? std::to_string(status.st_gid)
                                                : name + " (" + std::to_string(status.st_gid) + ")");
  }
  return "";
}

// Checks the folders from `folder` (resolved) up to /. Empty when all pass, else "<folder>: why".
std::string folderProblem(std::string folder) {
  for (;;) {
    struct stat status;
    if (lstat(folder.c_str(), &status) != 0) return folder + ": " + std::strerror(errno);
    const std::string why = ownershipProblem(status, true);
    if (!why.empty()) return folder + ": " + why;
    if (folder == "/") return "";
    folder = parentOf(folder);
  }
}

// Made absolute, without "." components, repeated or trailing slashes ("--data ." is the working
// directory, not a link to it). ".." stays: only the kernel knows where it leads past a link.
std::string absolute(const std::string& path) {
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    char here[4096];
    if (!getcwd(here, sizeof here)) return path;
    whole = std::string(here) + "/" + path;
  }
  std::string clean;
  size_t at = 0;
  while (at < whole.size()) {
    size_t next = whole.find('/', at);
    if (next == std::string::npos) next = whole.size();
    const std::string part = whole.substr(at, next - at);
    if (!part.empty() && part != ".") clean += "/" + part;
    at = next + 1;
  }
  return clean.empty() ? "/" : clean;
}

}  // namespace

std::string untrustedPath(const std::string& named, TrustedKind kind) {
  // Messages name the path as absolute: a relative one would not say where it is.
  const std::string path = absolute(named);
  std::string error;
  const std::string real = resolved(path, &error);
  if (real.empty()) return error;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return path + ": " + std::strerror(errno);
  std::string target = path;
  // A link's owner may point it elsewhere (so may its folder's writers, checked below).
  if (S_ISLNK(status.st_mode) && status.st_uid != 0 && status.st_uid != geteuid())
    return path + ": a link owned by " + owner(status.st_uid) + ", not root or this user";
  if (real != path) {
    // A link on the way (the file or a folder above it): the folders as named are checked too.
    const std::string folder = resolved(parentOf(path), &error);
    if (folder.empty()) return error;
    std::string why = folderProblem(folder);
    if (!why.empty()) return why + " (a folder above " + path + ")";
    target = real + ", the target of " + path;
  }
  if (lstat(real.c_str(), &status) != 0) return real + ": " + std::strerror(errno);
  const std::string leaf = real != path ? path + " links to " + real : path;
  if (kind == TrustedKind::File && !S_ISREG(status.st_mode)) return leaf + ": not a regular file";
  if (kind == TrustedKind::Directory && !S_ISDIR(status.st_mode)) return leaf + ": not a directory";
  std::string why = ownershipProblem(status, false);
  if (!why.empty()) return leaf + ": " + why;
  if (real == "/") return "";
  why = folderProblem(parentOf(real));
  if (!why.empty()) return why + " (a folder above " + target + ")";
  return "";
}

std::string untrustedModule(const std::string& given) {
  struct stat status;
  if (lstat(given.c_str(), &status) == 0 || errno != ENOENT) return untrustedPath(given, TrustedKind::File);
  // Its load fails as "not found"; unless someone else can put it there first.
  char* folder = ::realpath(parentOf(absolute(given)).c_str(), nullptr);
  if (!folder) return "";
  const std::string resolvedFolder = folder;
  std::free(folder);
  const std::string why = folderProblem(resolvedFolder);
  return why.empty() ? "" : why + " (a folder above " + given + ")";
}

std::string untrustedDatabaseStore() {
  const std::string store = recman::postgresStoreFile();
  return store.empty() ? "the PostgreSQL store's module cannot be named" : untrustedPath(store, TrustedKind::File);
}

DataDirectoryTrust checkDataDirectory(const std::string& directory, const std::string& siteFile) {
  DataDirectoryTrust trust;
  std::string why = untrustedPath(directory, TrustedKind::Directory);
  if (!why.empty()) {
    trust.refusals.push_back(why);
    return trust;  // nothing in it can be trusted
  }
  struct stat status;
  // One that is not a regular file is the site file reader's to report.
  if (!siteFile.empty() && stat(siteFile.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    why = untrustedPath(siteFile, TrustedKind::File);
    if (!why.empty()) trust.refusals.push_back(why);
  }
  const std::string setting = directory + "/" + recman::kSettingFileName;
  std::string database;
  if (lstat(setting.c_str(), &status) == 0) {
    why = untrustedPath(setting, TrustedKind::File);
    if (!why.empty()) {
      trust.refusals.push_back(why);
    } else {
      database = recman::settingFileDatabase(setting);
      if (stat(setting.c_str(), &status) == 0 && (status.st_mode & S_IROTH)) {
        if (recman::connectionHoldsPassword(database))
          trust.refusals.push_back(setting + ": readable by others, and its connection string holds a "
                                   "password (chmod o-r it, and change the password)");
        else
          trust.warnings.push_back(setting + ": readable by others (chmod o-r it)");
      }
    }
  }
  if (database.empty()) {
    const char* variable = std::getenv(recman::kDatabaseVariable);
    if (variable) database = variable;
  }
  if (!database.empty()) {
    why = untrustedDatabaseStore();
    if (!why.empty()) trust.refusals.push_back(why);
  }
  return trust;
}

bool parseUmask(const std::string& text, unsigned* mask) {
  if (text.empty() || text.size() > 4) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  if (value > 0777) return false;
  *mask = value;
  return true;
}

}  // namespace host
