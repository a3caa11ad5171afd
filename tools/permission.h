// Saying "permission denied" and whose the file is, rather than what the failure looks like
// further down ("no taskhost running", "input/output error").
#ifndef TOOLS_PERMISSION_H
#define TOOLS_PERMISSION_H

#include <string>

namespace queuectl {

// "alice (uid 1001)"; the uid alone when it has no name.
std::string ownerOf(const std::string& path);

// When this user may not use `path` with `mode` (R_OK, W_OK, X_OK of access(2)), including a
// folder on the way that it may not search: "permission denied: <path> belongs to <owner> with
// mode 0600 (...)"; empty when it may, or when the failure is something else.
std::string permissionProblem(const std::string& path, int mode);

}  // namespace queuectl

#endif
