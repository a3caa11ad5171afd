// queuectl init [DIR] [--database URL]: creates the five standard tables and a commented site file
// to start from in a new or empty data directory; with --database the tables go to a schema of that
// PostgreSQL database, which DIR/recman.toml then names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <cerrno>
#include <cstring>
#include <string>

#include "command.h"
#include "data_dir.h"
#include "host/path_trust.h"
#include "module_folder.h"
#include "recman/database_setting.h"
#include "recman/standard_tables.h"

namespace queuectl {
namespace {

// The examples name the translators where this queuectl's installation keeps them.
std::string siteFileTemplate() {
  const std::string folder = translatorFolder();
  return "# The sites of this data directory. The queue task reads this file when it starts; reload\n"
         "# taskhost after a change (SIGHUP, or systemctl reload taskhost). Add a site with\n"
         "# `queuectl site add`, or write one by hand:\n"
         "#\n"
         "# [[site]]\n"
         "# reference = 1              # the number the site's queue head carries; unique\n"
         "# name = \"North clinic\"\n"
         "# first_module = \"" + folder + "/libtext_translator.so\"\n"
         "#                            # first stage and received files; relative paths are taken\n"
         "#                            # from this file's folder\n"
         "# second_module = \"" + folder + "/libfile_delivery.so\"   # optional second stage\n"
         "# info = \"dir=/srv/queue/north\"\n"
         "#                            # at most 99 bytes, handed to the modules when they open; the\n"
         "#                            # example modules read their folders from it\n";
}

// Writes DIR/recman.toml naming the database and the directory's schema, readable by its owner
// only: the connection string may hold a password. Refuses to replace one.
bool writeDatabaseSetting(const std::string& directory, const std::string& database, std::string* schema) {
  const std::string file = directory + "/" + recman::kSettingFileName;
  *schema = recman::defaultSchemaName(directory);
  std::string text = "# The database that holds this data directory's tables (see recman/README.md).\n";
  text += "database = \"";
  for (char c : database) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  text += "\"\nschema = \"" + *schema + "\"\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("init", errno == EEXIST ? file + " already exists; it was left as it was"
                                 : "cannot write " + file + ": " + std::strerror(errno));
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(file.c_str());
    fail("init", "cannot write " + file);
  }
  return written;
}

// A new data directory is made 0750 (its folders above as the umask says); one that exists is
// taken only when no one but root and this user can change it and others cannot read it, since
// the tables will hold patients' data. False, with the reason on standard error, otherwise.
bool privateDirectory(const std::string& directory) {
  std::error_code error;
  struct stat status;
  bool made = false;
  if (lstat(directory.c_str(), &status) != 0) {
    std::filesystem::create_directories(std::filesystem::path(directory).parent_path(), error);
    made = !error && ::mkdir(directory.c_str(), 0750) == 0;
    if (!made && (error || errno != EEXIST)) {
      fail("init", "cannot create directory " + directory + ": " + (error ? error.message() : std::strerror(errno)));
      return false;
    }
  }
  std::string why = host::untrustedPath(directory, host::TrustedKind::Directory);
  if (why.empty() && stat(directory.c_str(), &status) == 0 && (status.st_mode & S_IRWXO)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    why = directory + ": others have access (mode " + mode + "), and would to the tables: chmod o-rwx it";
  }
  if (why.empty()) return true;
  if (made) ::rmdir(directory.c_str());
  fail("init", "refused: " + why);
  return false;
}

int runInit(const std::string& given, const std::string& database) {
  const std::string directory = chosenDirectory(given);
  if (directory.empty()) return fail("init", "no data directory: give DIR, --data DIR or set QUEUE_DATA");
  if (!dataDirectoryFits("init", directory)) return 1;
  if (!privateDirectory(directory) || !trustedDataDirectory("init", directory)) return 1;
  if (!database.empty()) {
    const std::string store = host::untrustedDatabaseStore();  // the tables' creation loads it
    if (!store.empty()) return fail("init", "refused: " + store);
  }
  std::error_code error;
  std::string schema;
  if (!database.empty()) {
    if (database.find('\n') != std::string::npos) return fail("init", "--database: one line expected");
    if (!writeDatabaseSetting(directory, database, &schema)) return 1;
  }
  std::string reason;
  if (recman::createStandardTables(directory + "/", &reason) != 0) {
    // A setting naming tables that were never made would send every task to them.
    if (!database.empty()) ::unlink((directory + "/" + recman::kSettingFileName).c_str());
    return fail("init", reason);
  }
  if (!database.empty()) {
    std::cout << "created " << directory << "/" << recman::kSettingFileName << " (tables in schema " << schema
              << " on " << recman::describeServer(database) << ")\n";
  }
  // QUEUE_DATABASE sends the tables to a database without a recman.toml.
  recman::DatabaseSetting setting;
  std::string unused;
  const bool inDatabase =
      recman::tableStore(directory + "/QHEAD.DBF", &setting, &unused) == recman::TableStore::Database;
  const std::string where = inDatabase ? "schema " + setting.schema + ": " : directory + "/";
  for (const recman::StandardTable& table : recman::standardTables()) {
    std::cout << "created " << where << table.fileName << " ("
              << table.definition.recordLength << "-byte records, "
              << table.definition.keys.size()
              << (table.definition.keys.size() == 1 ? " key)\n" : " keys)\n");
  }
  const std::string siteFile = siteFilePath(directory);
  if (std::filesystem::exists(siteFile, error)) {
    std::cout << "kept " << siteFile << " as it was\n";
    return 0;
  }
  std::ofstream out(siteFile, std::ios::binary);
  out << siteFileTemplate();
  out.flush();
  if (!out) return fail("init", "cannot write " + siteFile);
  std::cout << "created " << siteFile << " (no site yet; see its comments)\n";
  return 0;
}

std::function<int()> configureInit(CommandLine& line) {
  auto directory = std::make_shared<std::string>();
  auto database = std::make_shared<std::string>();
  line.option("DIR", *directory, "the data directory (default: --data or $QUEUE_DATA)");
  line.option("--database", *database,
              "keep the tables in this PostgreSQL database (a libpq connection string or URI), "
              "written to DIR/recman.toml");
  return [directory, database] { return runInit(*directory, *database); };
}

const CommandRegistration registration{
    {"init",
     "create the five tables (QHEAD, QREP, SAMPLES, PATIENT, DEFAULTS) and a commented SITES.toml "
     "in a new data directory",
     configureInit}};

}  // namespace
}  // namespace queuectl
