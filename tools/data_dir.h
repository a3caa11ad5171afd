// The data directory a command works on.
#ifndef TOOLS_DATA_DIR_H
#define TOOLS_DATA_DIR_H

#include <string>

namespace queuectl {

// The directory from --data or QUEUE_DATA, made absolute, without a trailing '/'. False, with one
// line on standard error, when none is given, when it is not a directory, or when it lacks one of
// the five tables.
bool findDataDirectory(const std::string& command, std::string* directory);

// False, each reason on standard error, when the directory (absolute), its SITES.toml, recman.toml
// or the PostgreSQL store's module can be changed by a user other than root and this one
// (host/path_trust.h); warns of a recman.toml others may read. findDataDirectory checks it.
bool trustedDataDirectory(const std::string& command, const std::string& directory);

// As above for a directory named on the command line (`init DIR`), before its tables exist: the
// given one, else --data or QUEUE_DATA. Empty when none is given.
std::string chosenDirectory(const std::string& given);

// False, with one line on standard error, when `directory` (absolute, without a trailing '/') is
// too long for the queue task's table paths.
bool dataDirectoryFits(const std::string& command, const std::string& directory);

// <dir>/SITES.toml, or where it links to when it is a symbolic link.
std::string siteFilePath(const std::string& directory);

}  // namespace queuectl

#endif
