// Where a data directory keeps its tables: as SQLite files beside its other files (the default),
// or in a schema of a PostgreSQL database when the directory names one.
//
// The setting is `database` in "<data directory>/recman.toml", else the environment variable
// QUEUE_DATABASE: a libpq connection string or URI. `schema` in recman.toml names the schema; without
// it the schema is derived from the directory's resolved path (defaultSchemaName).
// A connection string may carry a password: it is never written to a log or a status text; only
// describeServer's text is, and messages of libpq pass through hidePassword. The password is best
// kept in the directory's recman.pgpass (libpq's password file form, mode 0600), which every
// connection for the directory is given unless its connection string names a passfile itself.
#ifndef RECMAN_DATABASE_SETTING_H
#define RECMAN_DATABASE_SETTING_H

#include <string>

namespace recman {

inline constexpr char kSettingFileName[] = "recman.toml";
inline constexpr char kDatabaseVariable[] = "QUEUE_DATABASE";
inline constexpr char kPasswordFileName[] = "recman.pgpass";

struct DatabaseSetting {
  std::string connection;    // as given; may hold a password
  std::string schema;        // checked by validSchemaName
  std::string fileName;      // the table's name in the schema: the last component of its path
  std::string passwordFile;  // "<data directory>/recman.pgpass" when it exists, else ""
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

// Whether `connection` carries a password: a password= or sslpassword= setting, a URI's
// user:password@ or ?password=. Read as a person wrote it, so also a string libpq would refuse.
bool holdsPassword(const std::string& connection);

// `text`, a message about `connection`, with whatever it shows of the string's passwords replaced
// by "***". libpq's messages about a string it cannot read quote pieces of it ("invalid
// percent-encoded token: \"...\"", the whole URI, a word after an unquoted password that holds a
// blank): a quoted piece that covers part of a password has that part hidden, and so has the
// password wherever else it appears. A quoted piece that merely matches a part of the password is
// hidden too: which part of the string libpq meant cannot be told.
std::string hidePassword(const std::string& text, const std::string& connection);
// The same for one value that libpq took from the string (a host, a port), shown without quotes.
std::string hidePasswordInValue(const std::string& value, const std::string& connection);

}  // namespace recman

#endif
