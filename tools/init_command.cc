// queuectl init [DIR] [--database URL [--password-file FILE | --ask-password]]: creates the five
// standard tables and a commented site file to start from in a new or empty data directory; with
// --database the tables go to a schema of that PostgreSQL database, which DIR/recman.toml then
// names, and the server's password, never taken from the command line, is kept in
// DIR/recman.pgpass.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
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

// Creates `file` with `text`, never through a link or over anything already at its name, and
// has it and its folder on disk before it says so: init says "created" only of what a power cut
// keeps. A failure is said on standard error and leaves nothing; so is a file that exists, unless
// the caller keeps it quietly.
enum class NewFile { Written, Exists, Failed };
NewFile writeNewFile(const std::string& file, const std::string& text, mode_t mode, bool quietIfExists = false) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST && quietIfExists) return NewFile::Exists;
    fail("init", error == EEXIST ? file + " already exists; it was left as it was"
                                 : "cannot write " + file + ": " + std::strerror(error));
    return error == EEXIST ? NewFile::Exists : NewFile::Failed;
  }
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  const int folder = ::open(std::filesystem::path(file).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  written = written && folder >= 0 && ::fsync(folder) == 0;
  if (folder >= 0) ::close(folder);
  if (!written) {
    const int error = errno;
    ::unlink(file.c_str());
    fail("init", "cannot write " + file + ": " + std::strerror(error));
    return NewFile::Failed;
  }
  return NewFile::Written;
}

// The examples name the translators where this queuectl's installation keeps them.
std::string siteFileTemplate() {
  // Every line of the template is a comment, so the new file holds no site until someone
  // uncomments the example or adds an entry.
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
  return writeNewFile(file, text, 0600) == NewFile::Written;
}

// ---- The database server's password.

// Where init takes the password from: never the command line, which every user of the machine
// can read (/proc/<pid>/cmdline) while the program runs.
struct PasswordSource {
  std::string file;  // --password-file: its first line
  bool ask = false;  // --ask-password: typed on the terminal, not echoed
};

constexpr size_t kPasswordLimit = 4096;

// The first line of `fd`, without its line end; false when it is longer than kPasswordLimit.
bool readFirstLine(int fd, std::string* line) {
  line->clear();
  char c;
  ssize_t got;
  while ((got = ::read(fd, &c, 1)) == 1 || (got < 0 && errno == EINTR)) {
    if (got < 0) continue;
    if (c == '\n') break;
    if (line->size() == kPasswordLimit) return false;
    *line += c;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return got >= 0;
}

bool passwordFromFile(const std::string& file, std::string* password) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("init", "--password-file: cannot read " + file + ": " + std::strerror(errno));
    return false;
  }
  const bool read = readFirstLine(fd, password);
  ::close(fd);
  if (!read) {
    fail("init", "--password-file: cannot read a password of at most " + std::to_string(kPasswordLimit) +
                     " characters from the first line of " + file);
    return false;
  }
  if (password->empty()) {
    fail("init", "--password-file: the first line of " + file + " is empty");
    return false;
  }
  return true;
}

// The terminal's settings while echo is off, for a signal that ends the program in the prompt.
int promptTerminal = -1;
struct termios promptSettings;

void restoreTerminalAndDie(int signal) {
  ::tcsetattr(promptTerminal, TCSAFLUSH, &promptSettings);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

bool passwordFromTerminal(const std::string& server, std::string* password) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios settings;
  if (fd < 0 || ::tcgetattr(fd, &settings) != 0) {
    if (fd >= 0) ::close(fd);
    fail("init", "--ask-password: no terminal to ask on; give --password-file FILE");
    return false;
  }
  promptTerminal = fd;
  promptSettings = settings;
  struct sigaction restore {}, saved[4];
  restore.sa_handler = restoreTerminalAndDie;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &restore, &saved[i]);
  struct termios quiet = settings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  const std::string prompt = "Password for " + server + ": ";
  bool read = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0 &&
              ::write(fd, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size());
  read = read && readFirstLine(fd, password);
  ::tcsetattr(fd, TCSAFLUSH, &settings);
  for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &saved[i], nullptr);
  if (::write(fd, "\n", 1) != 1) read = false;  // the Enter that was not echoed
  ::close(fd);
  promptTerminal = -1;
  if (!read || password->empty()) {
    fail("init", "--ask-password: no password was typed");
    return false;
  }
  return true;
}

// Refuses a password on the command line and the password options without --database; reads the
// password to keep (none: libpq takes PGPASSWORD or ~/.pgpass at every connection).
bool databasePassword(const std::string& database, const PasswordSource& source, std::string* password) {
  const bool given = !source.file.empty() || source.ask;
  if (database.empty()) {
    if (given) fail("init", "--password-file and --ask-password go with --database");
    return !given;
  }
  if (recman::holdsPassword(database)) {
    // Nothing of the string is repeated: the password is in it.
    fail("init", "--database: the connection string holds a password, which every user of this machine "
                 "can read on a command line; leave it out and give it with --password-file FILE or "
                 "--ask-password (kept in DIR/" + std::string(recman::kPasswordFileName) +
                 ", readable by its owner only), or in PGPASSWORD");
    return false;
  }
  if (!source.file.empty() && source.ask) {
    fail("init", "give either --password-file or --ask-password");
    return false;
  }
  if (!source.file.empty()) return passwordFromFile(source.file, password);
  if (source.ask) return passwordFromTerminal(recman::describeServer(database), password);
  return true;
}

// Writes DIR/recman.pgpass, readable by its owner only: libpq's password file, one line that
// serves every server, database and user, since the file serves this directory's connection
// alone. Refuses to replace one.
bool writePasswordFile(const std::string& directory, const std::string& password) {
  const std::string file = directory + "/" + recman::kPasswordFileName;
  std::string text = "# The database server's password for this data directory (see recman/README.md).\n*:*:*:*:";
  for (char c : password) {
    if (c == ':' || c == '\\') text += '\\';
    text += c;
  }
  text += '\n';
  return writeNewFile(file, text, 0600) == NewFile::Written;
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

int runInit(const std::string& given, const std::string& database, const PasswordSource& source) {
  const std::string directory = chosenDirectory(given);
  if (directory.empty()) return fail("init", "no data directory: give DIR, --data DIR or set QUEUE_DATA");
  std::string password;
  if (!databasePassword(database, source, &password)) return 1;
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
    if (!password.empty() && !writePasswordFile(directory, password)) {
      ::unlink((directory + "/" + recman::kSettingFileName).c_str());
      return 1;
    }
  }
  std::string reason;
  if (recman::createStandardTables(directory + "/", &reason) != 0) {
    // A setting naming tables that were never made would send every task to them.
    if (!database.empty()) ::unlink((directory + "/" + recman::kSettingFileName).c_str());
    if (!password.empty()) ::unlink((directory + "/" + recman::kPasswordFileName).c_str());
    return fail("init", reason);
  }
  if (!database.empty()) {
    std::cout << "created " << directory << "/" << recman::kSettingFileName << " (tables in schema " << schema
              << " on " << recman::describeServer(database) << ")\n";
  }
  if (!password.empty()) {
    std::cout << "created " << directory << "/" << recman::kPasswordFileName
              << " (the server's password, readable by its owner only)\n";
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
  // Made under its own name, never through a link left there (a link, even one pointing nowhere
  // yet, counts as a file that is kept).
  const std::string siteFile = directory + "/SITES.toml";
  const NewFile made = writeNewFile(siteFile, siteFileTemplate(), 0666, /*quietIfExists=*/true);
  if (made == NewFile::Exists) {
    std::cout << "kept " << siteFile << " as it was\n";
    return 0;
  }
  if (made == NewFile::Failed) return 1;
  std::cout << "created " << siteFile << " (no site yet; see its comments)\n";
  return 0;
}

std::function<int()> configureInit(CommandLine& line) {
  auto directory = std::make_shared<std::string>();
  auto database = std::make_shared<std::string>();
  auto password = std::make_shared<PasswordSource>();
  line.option("DIR", *directory, "the data directory (default: --data or $QUEUE_DATA)");
  line.option("--database", *database,
              "keep the tables in this PostgreSQL database (a libpq connection string or URI without "
              "a password), written to DIR/recman.toml");
  line.option("--password-file", password->file,
              "the database server's password: the first line of FILE, kept in DIR/recman.pgpass");
  line.flag("--ask-password", password->ask,
            "ask for the database server's password on the terminal, kept in DIR/recman.pgpass");
  return [directory, database, password] { return runInit(*directory, *database, *password); };
}

const CommandRegistration registration{
    {"init",
     "create the five tables (QHEAD, QREP, SAMPLES, PATIENT, DEFAULTS) and a commented SITES.toml "
     "in a new data directory",
     configureInit}};

}  // namespace
}  // namespace queuectl
