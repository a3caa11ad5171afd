// Which files taskhost and queuectl may act on: only those no one but root and the program's own
// user can change.
//
// A data directory, site file, recman.toml or module that another user can write lets that user
// run code as whoever runs the program (root, or the service's user). A path is trusted when the
// file and every folder above it, up to /, are owned by root or the program's effective user and
// writable by no one else. Two relaxations, the usual ones:
//  - a folder owned by root with the sticky bit (/tmp) may be writable by all: no one but an
//    entry's owner can rename or remove it, so what the walk found below it stays;
//  - a group may have write access when no user other than the program's own belongs to it (as a
//    member or by its primary group): a service's private group.
// The walk does not stop at the first root-owned folder: whoever owns a folder above it can rename
// it away and put a folder of their own in its place.
//
// A symbolic link is followed, and trusted when it is owned by root or this user, sits in a
// trusted folder, and its target (resolved) is trusted with its folders.
#ifndef HOST_PATH_TRUST_H
#define HOST_PATH_TRUST_H

#include <string>
#include <vector>

namespace host {

enum class TrustedKind { File, Directory };

// Empty when `path` is trusted, else one line naming the offending path and why:
// "/tmp/x/SITES.toml: writable by group qtest-g (1001)", "/srv/lab: owned by uid 1001
// (qtest-u), not root or this user", "/opt/m.so links to /home/u/m.so; /home/u: writable by
// others". A path that does not exist is not trusted ("cannot be resolved: ...").
std::string untrustedPath(const std::string& path, TrustedKind kind);

// For a module file that may be missing: as untrustedPath when it exists; when it does not, empty
// unless a folder above it (whose own folder exists) is one another user could create it in.
std::string untrustedModule(const std::string& path);

// The PostgreSQL store's module (loaded when a data directory names a database), as untrustedPath.
std::string untrustedDatabaseStore();

// What taskhost and queuectl check of a data directory before they use it: the directory, the
// site file they read (when it is a file: anything else is the reader's to report), recman.toml
// (when it exists) and the PostgreSQL store's
// module (when the directory names a database). `refusals` empty when all are trusted.
// `warnings`: a recman.toml others may read that holds no password (one that holds a password is
// refused: it would give the password away).
struct DataDirectoryTrust {
  std::vector<std::string> refusals;
  std::vector<std::string> warnings;
};
DataDirectoryTrust checkDataDirectory(const std::string& directory, const std::string& siteFile);

// Parses a umask given on a command line: octal digits, at most 0777 ("027", "0022"). False when
// the text is not one.
bool parseUmask(const std::string& text, unsigned* mask);

}  // namespace host

#endif
