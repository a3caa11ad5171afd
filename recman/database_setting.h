// Where a data directory keeps its tables: as SQLite files beside its other files (the default),
// or in a schema of a PostgreSQL database when the directory names one.
//
// The setting is `database` in "<data directory>/recman.toml", else the environment variable
// QUEUE_DATABASE: a libpq connection string or URI. `schema` in recman.toml names the schema; without
// it the schema is derived from the directory's resolved path (defaultSchemaName).
// A connection string may carry a password: it is never written to a log or a status text; only
// describeServer's text is.
#ifndef RECMAN_DATABASE_SETTING_H
#define RECMAN_DATABASE_SETTING_H

#include <string>

namespace recman {

inline constexpr char kSettingFileName[] = "recman.toml";
inline constexpr char kDatabaseVariable[] = "QUEUE_DATABASE";

struct DatabaseSetting {
  std::string connection;  // as given; may hold a password
  std::string schema;      // checked by validSchemaName
  std::string fileName;    // the table's name in the schema: the last component of its path
};

enum class TableStore { Files, Database, Unusable };

// The store of the table at `tablePath` ("<dir>/QHEAD.DBF"). Database fills *setting; Unusable
// (a recman.toml that cannot be read, or a schema name that is not allowed) fills *error with one
// line naming the file and the reason.
TableStore tableStore(const std::string& tablePath, DatabaseSetting* setting, std::string* error);

// "recman_<last component>_<hash of the resolved path>", lower case, at most 63 characters.
std::string defaultSchemaName(const std::string& directory);
// A name the record manager accepts for a schema: [a-z_][a-z0-9_]*, at most 63 characters.
bool validSchemaName(const std::string& name);

// True when a connection string carries a password: a `password` keyword, or a URI with
// user:password@ or a password parameter. A file that holds one must be readable by its owner only.
bool connectionHoldsPassword(const std::string& connection);
// The `database` a recman.toml names; empty when it names none or cannot be read.
std::string settingFileDatabase(const std::string& file);

// The server a connection string names, for messages: host, port, database and user as libpq
// resolves them ("server /tmp/pg port 5432, database lab, user queue"). Never the password.
std::string describeServer(const std::string& connection);

}  // namespace recman

#endif
