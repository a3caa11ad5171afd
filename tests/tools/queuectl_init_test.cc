// `queuectl init [DIR]`, run as a program.
#include <fcntl.h>
#include <libpq-fe.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "queuectl_run.h"
#include "recman/standard_tables.h"
#include "sites/site_file.h"
#include "vantor.h"

namespace queuectl_test {
namespace {

using queue_run::TempDir;
using queue_run::readFile;

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

void writePrivateFile(const std::string& path, const std::string& text) {
  queue_run::writeFile(path, text);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

// An environment variable set for one test, as it was afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedVariable() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class QueuectlInit : public ::testing::Test {
 protected:
  TempDir base_;
};

TEST_F(QueuectlInit, CreatesTheFiveTablesAndACommentedSiteFile) {
  const std::string dir = base_.file("data");  // made by init
  const Outcome run = queuectl({"init", dir});
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.out,
            "created " + dir + "/QHEAD.DBF (112-byte records, 3 keys)\n"
            "created " + dir + "/QREP.DBF (498-byte records, 3 keys)\n"
            "created " + dir + "/SAMPLES.DBF (48-byte records, 5 keys)\n"
            "created " + dir + "/PATIENT.DBF (130-byte records, 5 keys)\n"
            "created " + dir + "/DEFAULTS.DBF (120-byte records, 1 key)\n"
            "created " + dir + "/SITES.toml (no site yet; see its comments)\n");
  for (const recman::StandardTable& table : recman::standardTables()) {
    KeyHandle keys[8] = {};
    uint8_t block[POSITION_BLOCK_SIZE] = {};
    EXPECT_EQ(hostOpenTable(keys, (dir + "/" + table.fileName).c_str(), 0, block), STATUS_SUCCESS);
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  }
  // The site file is a valid one without sites, and shows how to write a site.
  std::vector<sites::Site> sites;
  std::string error;
  EXPECT_TRUE(sites::readSiteFile(dir + "/SITES.toml", &sites, &error)) << error;
  EXPECT_TRUE(sites.empty());
  EXPECT_NE(readFile(dir + "/SITES.toml").find("# [[site]]\n# reference = 1"), std::string::npos);
}

TEST_F(QueuectlInit, TakesTheDirectoryFromQueueDataWhenNoneIsGiven) {
  const std::string dir = base_.file("from-env");
  const Outcome run = queuectl({"init"}, dir);
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_TRUE(exists(dir + "/QHEAD.DBF"));
  EXPECT_TRUE(exists(dir + "/SITES.toml"));
}

TEST_F(QueuectlInit, RefusesWithOneLineWhenATableExistsAndCreatesNothing) {
  queue_run::writeFile(base_.file("QREP.DBF"), "items");
  const Outcome run = queuectl({"init", base_.path() + "/"});
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "queuectl init: " + base_.path() +
                         "/QREP.DBF already exists; no table was created\n");
  for (const char* other : {"QHEAD.DBF", "SAMPLES.DBF", "PATIENT.DBF", "DEFAULTS.DBF", "SITES.toml"}) {
    EXPECT_FALSE(exists(base_.file(other))) << other;
  }
  EXPECT_EQ(readFile(base_.file("QREP.DBF")), "items");
}

TEST_F(QueuectlInit, SecondInitIsRefusedAndKeepsTheSiteFile) {
  ASSERT_EQ(queuectl({"init", base_.path()}).status, 0);
  queue_run::writeFile(base_.file("SITES.toml"), "# mine\n");
  const Outcome again = queuectl({"init", base_.path()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("QHEAD.DBF already exists"), std::string::npos) << again;
  EXPECT_EQ(readFile(base_.file("SITES.toml")), "# mine\n");
}

TEST_F(QueuectlInit, WithoutAnyDirectoryItSaysHowToGiveOne) {
  const Outcome run = queuectl({"init"});
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.err, "queuectl init: no data directory: give DIR, --data DIR or set QUEUE_DATA\n");
}

// With --database (here the test cluster that QUEUE_DATABASE names), the tables go to a schema of
// the data directory and recman.toml, readable by its owner only, names them; the commands then
// find the directory without table files. The password is never shown.
TEST_F(QueuectlInit, DatabaseOptionPutsTheTablesInAServerSchemaNamedByRecmanToml) {
  const char* database = getenv("QUEUE_DATABASE");
  ASSERT_TRUE(database != nullptr) << "runs against the test cluster";
  const std::string connection = database;
  const std::string password = base_.file("password");
  writePrivateFile(password, "never-shown\n");
  const std::string dir = base_.file("data");
  const Outcome run = queuectl({"init", dir, "--database", connection, "--password-file", password});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("created " + dir + "/recman.toml (tables in schema recman_data_"), std::string::npos) << run;
  EXPECT_NE(run.out.find("created " + dir + "/recman.pgpass (the server's password, readable by its owner only)"),
            std::string::npos)
      << run;
  EXPECT_NE(run.out.find(": QHEAD.DBF (112-byte records, 3 keys)\n"), std::string::npos) << run;
  EXPECT_EQ((run.out + run.err).find("never-shown"), std::string::npos) << run;
  EXPECT_FALSE(exists(dir + "/QHEAD.DBF"));
  struct stat info;
  ASSERT_EQ(stat((dir + "/recman.toml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string setting = readFile(dir + "/recman.toml");
  EXPECT_NE(setting.find("database = \"" + connection + "\""), std::string::npos) << setting;
  EXPECT_EQ(setting.find("never-shown"), std::string::npos) << setting;

  const Outcome heads =
      queuectl({"--data", dir, "site", "add", "1", "North", kTextModule, "--info", "dir=" + dir});
  EXPECT_EQ(heads.status, 0) << heads;
  const Outcome list = queuectl({"--data", dir, "heads"});
  EXPECT_EQ(list.status, 0) << list;
  EXPECT_NE(list.out.find("site 1"), std::string::npos) << list;

  // Again: refused, recman.toml and the tables left as they were.
  const Outcome again = queuectl({"init", dir, "--database", "host=elsewhere"});
  EXPECT_EQ(again.status, 1) << again;
  EXPECT_NE(again.err.find("recman.toml already exists"), std::string::npos) << again;
  EXPECT_EQ(readFile(dir + "/recman.toml"), setting);

  // A server that cannot be reached leaves no recman.toml naming tables that were never made.
  const std::string other = base_.file("other");
  const Outcome unreachable =
      queuectl({"init", other, "--database", "host=" + other + " port=1", "--password-file", password});
  EXPECT_EQ(unreachable.status, 1) << unreachable;
  EXPECT_NE(unreachable.err.find("cannot connect to the database (server " + other + " port 1"), std::string::npos)
      << unreachable;
  EXPECT_EQ(unreachable.err.find("never-shown"), std::string::npos) << unreachable;
  EXPECT_FALSE(exists(other + "/recman.toml"));
  EXPECT_FALSE(exists(other + "/recman.pgpass"));
  // A directory whose schema has no tables is no data directory, and the message says where it looked.
  const Outcome none = queuectl({"--data", other, "heads"});
  EXPECT_EQ(none.status, 1) << none;
  EXPECT_NE(none.err.find(other + " is not a data directory: schema recman_other_"), std::string::npos) << none;
  EXPECT_NE(none.err.find("has no QHEAD.DBF"), std::string::npos) << none;
}

// A password on the command line is readable by every user of the machine (/proc/<pid>/cmdline):
// refused before anything is made, with the ways to give it instead and nothing of the string.
struct CommandLinePasswordCase {
  const char* connection;
  bool refused;
};

TEST_F(QueuectlInit, PasswordOnTheCommandLineIsRefusedWithoutBeingRepeated) {
  ScopedVariable noPassword("PGPASSWORD", nullptr);
  const CommandLinePasswordCase cases[] = {
      {"host=/nowhere user=lab password=Zq7secret", true},
      {"host=/nowhere password = Zq7secret", true},
      {"password='Zq7 secret' host=/nowhere", true},
      {"host=/nowhere sslpassword=Zq7secret", true},
      {"host=/nowhere PASSWORD=Zq7secret", true},
      {"host=/nowhere password=Zq7one Zq7two", true},
      {"postgresql://lab:Zq7secret@db1/lab", true},
      {"postgres://lab:Zq7se%zzcret@[::1", true},
      {"postgresql://db1/lab?sslmode=disable&password=Zq7secret", true},
      // No password: these go on to the server (there is none at /nowhere).
      {"host=/nowhere user=password dbname=lab", false},
      {"host=/nowhere passfile=/nowhere/pgpass", false},
      {"host=/nowhere options='-c password_encryption=scram-sha-256'", false},
      {"postgresql://lab@/lab?host=/nowhere", false},
      {"postgresql://lab:@/lab?host=/nowhere", false},
  };
  for (const CommandLinePasswordCase& c : cases) {
    SCOPED_TRACE(c.connection);
    const std::string dir = base_.file("data");
    const Outcome run = queuectl({"init", dir, "--database", c.connection});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ((run.out + run.err).find("Zq7"), std::string::npos) << run;
    if (c.refused) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err,
                "queuectl init: --database: the connection string holds a password, which every user of this "
                "machine can read on a command line; leave it out and give it with --password-file FILE or "
                "--ask-password (kept in DIR/recman.pgpass, readable by its owner only), or in PGPASSWORD\n");
      EXPECT_FALSE(exists(dir)) << "refused before the directory was made";
    } else {
      EXPECT_EQ(run.err.find("holds a password"), std::string::npos) << run;
      EXPECT_NE(run.err.find("cannot connect to the database"), std::string::npos) << run;
      EXPECT_FALSE(exists(dir + "/recman.toml"));
    }
    std::filesystem::remove_all(dir);
  }
  // The password options need a database, and take one source.
  const Outcome alone = queuectl({"init", base_.file("alone"), "--ask-password"});
  EXPECT_EQ(alone.status, 1) << alone;
  EXPECT_EQ(alone.err, "queuectl init: --password-file and --ask-password go with --database\n");
  const Outcome both = queuectl(
      {"init", base_.file("both"), "--database", "host=/nowhere", "--ask-password", "--password-file", "/dev/null"});
  EXPECT_EQ(both.status, 1) << both;
  EXPECT_EQ(both.err, "queuectl init: give either --password-file or --ask-password\n");
  const Outcome empty = queuectl({"init", base_.file("empty"), "--database", "host=/nowhere", "--password-file",
                                  "/dev/null"});
  EXPECT_EQ(empty.status, 1) << empty;
  EXPECT_EQ(empty.err, "queuectl init: --password-file: the first line of /dev/null is empty\n");
  // Without a terminal (the test's children have none of their own) the prompt says so.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) ::close(tty);
  if (tty < 0) {
    const Outcome noTerminal = queuectl({"init", base_.file("tty"), "--database", "host=/nowhere", "--ask-password"});
    EXPECT_EQ(noTerminal.status, 1) << noTerminal;
    EXPECT_EQ(noTerminal.err, "queuectl init: --ask-password: no terminal to ask on; give --password-file FILE\n");
  }
}

// Connection strings that libpq cannot read (or reads into odd places), from QUEUE_DATABASE or a
// recman.toml: queuectl's and taskhost's messages say what libpq found but show no piece of the
// password, each piece of which holds "Zq7".
TEST_F(QueuectlInit, UnreadableConnectionStringsNeverShowThePassword) {
  const char* const connections[] = {
      "host=/nowhere password=Zq7one Zq7two",
      "postgresql://lab:Zq7pass@[::1",
      "postgresql://lab:Zq7pa%zzss@db1/lab",
      "postgresql://lab:Zq7one/Zq7two@db1/lab",
      "postgresql://lab:Zq7one@Zq7two@db1:x/lab",
  };
  for (const char* connection : connections) {
    SCOPED_TRACE(connection);
    const std::string dir = base_.file("data");
    {
      ScopedVariable database("QUEUE_DATABASE", connection);
      const Outcome init = queuectl({"init", dir});
      EXPECT_EQ(init.status, 1) << init;
      EXPECT_NE(init.err.find("queuectl init: cannot connect to the database ("), std::string::npos) << init;
      EXPECT_EQ((init.out + init.err).find("Zq7"), std::string::npos) << init;
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(queuectl({"init", dir}).status, 0);
    std::string setting = "database = \"";
    for (const char* c = connection; *c; ++c) setting += *c;
    writePrivateFile(dir + "/recman.toml", setting + "\"\n");
    const Outcome heads = queuectl({"--data", dir, "heads"});
    EXPECT_EQ(heads.status, 1) << heads;
    EXPECT_NE(heads.err.find("cannot connect to the database ("), std::string::npos) << heads;
    EXPECT_EQ((heads.out + heads.err).find("Zq7"), std::string::npos) << heads;
    queuectl_test::RunOptions host;
    host.program = TASKHOST_PATH;
    const Outcome task = run({"--data", dir}, host);
    EXPECT_NE(task.status, 0) << task;
    EXPECT_NE(task.err.find("cannot connect to the database ("), std::string::npos) << task;
    EXPECT_EQ((task.out + task.err).find("Zq7"), std::string::npos) << task;
    std::filesystem::remove_all(dir);
  }
}

// On the test cluster, a role that must give its password (pg_cluster lets qtest_password in with
// scram-sha-256 only): init takes the password from a file, the terminal or PGPASSWORD, never the
// command line, and keeps the first two in recman.pgpass, from which every later task connects.
class DatabasePassword : public QueuectlInit {
 protected:
  void SetUp() override {
    const char* database = getenv("QUEUE_DATABASE");
    ASSERT_TRUE(database != nullptr) << "runs against the test cluster";
    PGconn* admin = PQconnectdb(database);
    ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
    for (const char* sql : {"DO $$ BEGIN CREATE ROLE qtest_password LOGIN; EXCEPTION WHEN duplicate_object THEN "
                            "NULL; END $$",
                            "ALTER ROLE qtest_password PASSWORD 'Zq7:pass\\word'",
                            "GRANT CREATE ON DATABASE postgres TO qtest_password"}) {
      PGresult* result = PQexec(admin, sql);
      EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(admin);
      PQclear(result);
    }
    PQfinish(admin);
    connection_ = std::string(database) + " user=qtest_password";
  }

  // queuectl init on a terminal of its own (a pseudo-terminal), typing `typed` once it asks; what
  // the terminal showed, and the exit status.
  Outcome initOnATerminal(const std::string& dir, const std::string& typed) {
    Outcome outcome;
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl(QUEUECTL_PATH, QUEUECTL_PATH, "init", dir.c_str(), "--database", connection_.c_str(), "--ask-password",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return outcome;
    bool asked = false;
    char buffer[512];
    ssize_t got;
    while ((got = read(terminal, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      if (got < 0) continue;
      outcome.out.append(buffer, static_cast<size_t>(got));
      if (!asked && outcome.out.find("Password for ") != std::string::npos) {
        asked = true;
        const std::string line = typed + "\n";
        EXPECT_EQ(write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  std::string connection_;
};

TEST_F(DatabasePassword, DatabasePasswordComesFromAFileTheTerminalOrTheEnvironment) {
  ScopedVariable noPassword("PGPASSWORD", nullptr);
  const std::string secret = "Zq7:pass\\word";  // a colon and a backslash, which the password file escapes

  // The role does need it: without one, init fails and leaves nothing naming the server.
  const std::string none = base_.file("none");
  const Outcome refused = queuectl({"init", none, "--database", connection_});
  EXPECT_EQ(refused.status, 1) << refused;
  EXPECT_NE(refused.err.find("cannot connect to the database ("), std::string::npos) << refused;
  EXPECT_FALSE(exists(none + "/recman.toml"));

  // A wrong password in the file: refused by the server, and neither file is left.
  const std::string wrong = base_.file("wrong-password");
  writePrivateFile(wrong, "Zq7-wrong\n");
  const std::string bad = base_.file("bad");
  const Outcome denied = queuectl({"init", bad, "--database", connection_, "--password-file", wrong});
  EXPECT_EQ(denied.status, 1) << denied;
  EXPECT_NE(denied.err.find("password authentication failed for user \"qtest_password\""), std::string::npos)
      << denied;
  EXPECT_EQ(denied.err.find("Zq7"), std::string::npos) << denied;
  EXPECT_FALSE(exists(bad + "/recman.toml"));
  EXPECT_FALSE(exists(bad + "/recman.pgpass"));

  // From a file (its first line; a line end of CR LF is no part of it): kept in recman.pgpass,
  // 0600, while recman.toml holds only the connection string.
  const std::string file = base_.file("password");
  writePrivateFile(file, secret + "\r\nthe rest is not read\n");
  const std::string dir = base_.file("data");
  const Outcome made = queuectl({"init", dir, "--database", connection_, "--password-file", file});
  ASSERT_EQ(made.status, 0) << made;
  EXPECT_EQ((made.out + made.err).find("Zq7"), std::string::npos) << made;
  struct stat info;
  ASSERT_EQ(stat((dir + "/recman.pgpass").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(dir + "/recman.pgpass"),
            "# The database server's password for this data directory (see recman/README.md).\n"
            "*:*:*:*:Zq7\\:pass\\\\word\n");
  EXPECT_EQ(readFile(dir + "/recman.toml").find("Zq7"), std::string::npos);
  // Every later task of the directory connects with it, and cannot without it.
  const Outcome heads = queuectl({"--data", dir, "heads"});
  EXPECT_EQ(heads.status, 0) << heads;
  std::filesystem::rename(dir + "/recman.pgpass", base_.file("away"));
  const Outcome without = queuectl({"--data", dir, "heads"});
  EXPECT_EQ(without.status, 1) << without;
  EXPECT_NE(without.err.find("cannot connect to the database ("), std::string::npos) << without;
  std::filesystem::rename(base_.file("away"), dir + "/recman.pgpass");
  // Nor with one its group can read: libpq leaves such a file alone.
  ASSERT_EQ(chmod((dir + "/recman.pgpass").c_str(), 0640), 0);
  const Outcome readable = queuectl({"--data", dir, "heads"});
  EXPECT_EQ(readable.status, 1) << readable;
  EXPECT_NE(readable.err.find("has group or world access"), std::string::npos) << readable;
  ASSERT_EQ(chmod((dir + "/recman.pgpass").c_str(), 0600), 0);
  // Another init on the directory replaces neither file.
  const Outcome again = queuectl({"init", dir, "--database", connection_, "--password-file", wrong});
  EXPECT_EQ(again.status, 1) << again;
  EXPECT_EQ(queuectl({"--data", dir, "heads"}).status, 0);

  // Typed on the terminal: not echoed, kept the same way.
  const std::string typed = base_.file("typed");
  const Outcome asked = initOnATerminal(typed, secret);
  EXPECT_EQ(asked.status, 0) << asked;
  EXPECT_NE(asked.out.find("Password for server "), std::string::npos) << asked;
  EXPECT_EQ(asked.out.find("Zq7"), std::string::npos) << asked;
  EXPECT_TRUE(exists(typed + "/recman.pgpass"));
  EXPECT_EQ(queuectl({"--data", typed, "heads"}).status, 0);

  // From PGPASSWORD, which libpq reads itself: nothing is kept, the variable serves each task.
  const std::string fromEnvironment = base_.file("environment");
  {
    ScopedVariable variable("PGPASSWORD", secret.c_str());
    const Outcome made = queuectl({"init", fromEnvironment, "--database", connection_});
    EXPECT_EQ(made.status, 0) << made;
    EXPECT_FALSE(exists(fromEnvironment + "/recman.pgpass"));
    EXPECT_EQ(queuectl({"--data", fromEnvironment, "heads"}).status, 0);
  }
  EXPECT_EQ(queuectl({"--data", fromEnvironment, "heads"}).status, 1);
}

}  // namespace
}  // namespace queuectl_test
