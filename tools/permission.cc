/*
 * Explains an access(2) refusal in terms of the file or folder that caused it. permissionProblem
 * finds the part of the path at fault and denied words the message from its owner, its mode and
 * the current user. Each lookup has a fallback, so a failed stat or a uid without a name still
 * gives a message.
 */
#include "permission.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace queuectl {
namespace {

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so octal
// 0100600 shows as "0600".
std::string modeText(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%04o", status.st_mode & 07777);
  return text;
}

// The name found points into the local buffer, so it is copied into the returned string before the
// buffer goes. Empty when the uid has no entry or the lookup fails.
std::string userName(uid_t uid) {
  struct passwd entry, *found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "";
}

std::string denied(const std::string& path, const char* what) {
  struct stat status;
  std::string owner = ownerOf(path);
  // Looked up apart from ownerOf because the advice at the end needs the bare name, without the
  // uid in brackets.
  std::string name = stat(path.c_str(), &status) == 0 ? userName(status.st_uid) : "";
  return "permission denied: " + path + " belongs to " + owner + " with mode " + modeText(path) +
         " and may not be " + what + " by " + (userName(geteuid()).empty() ? "uid " + std::to_string(geteuid()) : userName(geteuid())) +
         " (run queuectl as " + (name.empty() ? owner : name) + ", or ask them for access)";
}

}  // namespace

std::string ownerOf(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return "an unknown owner";
  std::string name = userName(status.st_uid);
  std::string uid = "uid " + std::to_string(status.st_uid);
  return name.empty() ? uid : name + " (" + uid + ")";
}

std::string permissionProblem(const std::string& path, int mode) {
  // errno is meaningful only after access has failed, which the order of the two tests ensures. A
  // missing file gives ENOENT and so an empty result.
  if (access(path.c_str(), mode) == 0 || errno != EACCES) return "";
  // Which part of the path says no: the first folder on the way that may not be searched, else
  // the file itself.
  std::filesystem::path walked;
  // For "/a/b/c" this tests "/", "/a" and "/a/b", then stops at the full path, which is judged by
  // the requested mode instead.
  for (const auto& part : std::filesystem::path(path)) {
    walked /= part;
    std::string folder = walked.string();
    if (folder == path) break;
    if (access(folder.c_str(), X_OK) != 0 && errno == EACCES) return denied(folder, "searched");
  }
  // With several bits set, writing is named before searching and searching before reading.
  const char* what = (mode & W_OK) ? "written" : (mode & X_OK) ? "searched" : "read";
  return denied(path, what);
}

}  // namespace queuectl
