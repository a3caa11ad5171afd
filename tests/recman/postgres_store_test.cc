// Tables of a data directory kept in PostgreSQL: the schema and its stored definitions, the open's
// statuses, the messages of a connection that fails, and a server that goes away and comes back.
// Runs with QUEUE_DATABASE naming the test cluster (ctest's "postgres:" tests).
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "backend.h"
#include "recman/database_setting.h"
#include "recman/standard_tables.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

// A connection on the schema of the data directory `dir`, for looking behind the record manager.
class Schema {
 public:
  explicit Schema(const std::string& dir) {
    std::string error;
    EXPECT_EQ(recman::tableStore(dir + "/ANY.DBF", &setting_, &error), recman::TableStore::Database) << error;
    conn_ = PQconnectdb(setting_.connection.c_str());
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK);
    const char* schema[] = {setting_.schema.c_str()};
    PQclear(PQexecParams(conn_, "SELECT pg_catalog.set_config('search_path', $1, false)", 1, nullptr, schema,
                         nullptr, nullptr, 0));
  }
  ~Schema() { PQfinish(conn_); }
  // Rows of a statement, each row's columns joined by '|', rows by ';'.
  std::string rows(const std::string& sql, std::vector<std::string> parameters = {}) {
    std::vector<const char*> values;
    for (const std::string& p : parameters) values.push_back(p.c_str());
    PGresult* result = values.empty() ? PQexec(conn_, sql.c_str())  // may hold several statements
                                      : PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                     values.data(), nullptr, nullptr, 0);
    std::string text;
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
      for (int r = 0; r < PQntuples(result); ++r) {
        for (int c = 0; c < PQnfields(result); ++c) text += std::string(c ? "|" : "") + PQgetvalue(result, r, c);
        text += ";";
      }
    } else if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      text = std::string("error: ") + PQresultErrorMessage(result);
    }
    PQclear(result);
    return text;
  }
  const recman::DatabaseSetting& setting() const { return setting_; }

 private:
  recman::DatabaseSetting setting_;
  PGconn* conn_ = nullptr;
};

TEST(PostgresStore, StandardTablesAreMadeInTheDirectorysSchemaAllOrNone) {
  ASSERT_TRUE(usingDatabase());
  TempDir dir;
  std::string error;
  ASSERT_EQ(recman::createStandardTables(dir.path() + "/", &error), STATUS_SUCCESS) << error;
  Schema schema(dir.path());
  EXPECT_EQ(schema.rows("SELECT file_name, magic, version, record_length FROM table_format ORDER BY table_number"),
            "QHEAD.DBF|recman table file|1|112;QREP.DBF|recman table file|1|498;SAMPLES.DBF|recman table file|1|48;"
            "PATIENT.DBF|recman table file|1|130;DEFAULTS.DBF|recman table file|1|120;");
  EXPECT_EQ(schema.rows("SELECT key_number, segment_number, segment_offset, segment_length, segment_type, duplicates"
                        " FROM table_keys WHERE file_name = 'QREP.DBF' ORDER BY 1, 2"),
            "0|0|0|4|signed|1;1|0|0|4|signed|1;1|1|6|2|signed|1;2|0|4|2|unsigned|1;");
  for (const recman::StandardTable& table : recman::standardTables()) {
    recman::TableDefinition stored;
    ASSERT_EQ(recman::readTableDefinition(dir.file(table.fileName), &stored), STATUS_SUCCESS);
    EXPECT_EQ(stored.recordLength, table.definition.recordLength);
    EXPECT_EQ(stored.keys.size(), table.definition.keys.size());
  }

  // Again: 59, naming the table, and nothing added.
  EXPECT_EQ(recman::createStandardTables(dir.path() + "/", &error), STATUS_FILE_EXISTS);
  EXPECT_NE(error.find("QHEAD.DBF already exists"), std::string::npos) << error;
  EXPECT_EQ(recman::createTable(dir.file("QREP.DBF"), testTableDefinition()), STATUS_FILE_EXISTS);
  EXPECT_EQ(schema.rows("SELECT count(*) FROM table_format"), "5;");

  // A schema where the third table cannot be made: none of the five is left.
  TempDir other;
  Schema blocked(other.path());
  ASSERT_EQ(blocked.rows("CREATE SCHEMA " + blocked.setting().schema + "; CREATE TABLE " +
                         blocked.setting().schema + ".records_3(x int)"),
            "");
  EXPECT_EQ(recman::createStandardTables(other.path() + "/", &error), STATUS_IO_ERROR);
  EXPECT_NE(error.find("schema " + blocked.setting().schema), std::string::npos) << error;
  EXPECT_EQ(blocked.rows("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = $1", {blocked.setting().schema}),
            "records_3;");
  Handle handle;
  EXPECT_EQ(handle.open(other.file("QHEAD.DBF")), STATUS_FILE_NOT_FOUND);
}

struct OpenCase {
  const char* name;
  const char* damage;  // SQL run on the schema after TEST.DBF was made; "" for none
  int32_t expected;
};
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class PostgresOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(PostgresOpen, AnswersItsStatus) {
  ASSERT_TRUE(usingDatabase());
  TempDir dir;
  ASSERT_EQ(recman::createTable(dir.file("TEST.DBF"), testTableDefinition()), STATUS_SUCCESS);
  Schema schema(dir.path());
  std::string damage = GetParam().damage;
  if (damage == "DROP SCHEMA") damage += " " + schema.setting().schema + " CASCADE";
  if (!damage.empty()) {
    ASSERT_EQ(schema.rows(damage), "");
  }
  Handle handle;
  EXPECT_EQ(handle.open(dir.file("TEST.DBF")), GetParam().expected);
  handle.close();
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PostgresOpen,
    ::testing::Values(OpenCase{"Intact", "", STATUS_SUCCESS},
                      OpenCase{"NoSuchTable", "DELETE FROM table_format", STATUS_FILE_NOT_FOUND},
                      OpenCase{"NoSchema", "DROP SCHEMA", STATUS_FILE_NOT_FOUND},
                      OpenCase{"WrongMagic", "UPDATE table_format SET magic = 'something else'", STATUS_NOT_A_TABLE},
                      OpenCase{"NewerVersion", "UPDATE table_format SET version = 2", STATUS_NEWER_FORMAT},
                      OpenCase{"KeyGap", "UPDATE table_keys SET key_number = 5 WHERE key_number = 2",
                               STATUS_NOT_A_TABLE},
                      OpenCase{"RecordsTableGone", "DROP TABLE records_1", STATUS_NOT_A_TABLE},
                      OpenCase{"KeyColumnGone", "ALTER TABLE records_1 DROP COLUMN key2", STATUS_NOT_A_TABLE}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// recman.toml names the database; a server that cannot be reached fails the open with one line that
// names it, and never shows the password.
TEST(PostgresStore, UnreachableServerIsNamedAndThePasswordNeverShown) {
  TempDir dir;
  {
    std::ofstream setting(dir.file("recman.toml"));
    setting << "database = \"host=" << dir.path() << " port=6543 user=queue dbname=lab password=s3cret-word\"\n";
  }
  testing::internal::CaptureStderr();
  Handle handle;
  EXPECT_EQ(handle.open(dir.file("QHEAD.DBF")), STATUS_IO_ERROR);
  EXPECT_EQ(recman::createTable(dir.file("QHEAD.DBF"), testTableDefinition()), STATUS_IO_ERROR);
  std::string reason;
  EXPECT_EQ(recman::createStandardTables(dir.path() + "/", &reason), STATUS_IO_ERROR);
  const std::string printed = testing::internal::GetCapturedStderr() + reason;
  EXPECT_NE(printed.find("server " + dir.path() + " port 6543, database lab, user queue"), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;

  // A settings file that cannot be used says where, again without repeating its text.
  {
    std::ofstream setting(dir.file("recman.toml"));
    setting << "database = \"password=s3cret-word\nschema = 7\n";
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(handle.open(dir.file("QHEAD.DBF")), STATUS_IO_ERROR);
  const std::string bad = testing::internal::GetCapturedStderr();
  EXPECT_NE(bad.find(dir.file("recman.toml") + ":"), std::string::npos) << bad;
  EXPECT_EQ(bad.find("s3cret"), std::string::npos) << bad;
  EXPECT_EQ(recman::describeServer("host=db1 port=5433 dbname=lab user=queue password=s3cret-word"),
            "server db1 port 5433, database lab, user queue");
}

// Connection strings libpq cannot read (or reads into odd places) whose messages would quote a
// piece of the password. Every piece of every password holds "Zq7", so no piece may show; what
// libpq says of the string otherwise still does.
struct MalformedCase {
  const char* name;
  const char* connection;
  const char* shown;  // the part of libpq's message that still reaches the operator
};
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class PostgresStorePassword : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PostgresStorePassword, MessagesOfAnUnreadableConnectionStringHideIt) {
  TempDir dir;
  {
    std::ofstream setting(dir.file("recman.toml"));
    setting << "database = \"";
    for (const char* c = GetParam().connection; *c; ++c) setting << (*c == '"' || *c == '\\' ? "\\" : "") << *c;
    setting << "\"\n";
  }
  testing::internal::CaptureStderr();
  Handle handle;
  EXPECT_EQ(handle.open(dir.file("QHEAD.DBF")), STATUS_IO_ERROR);
  std::string reason;
  EXPECT_EQ(recman::createStandardTables(dir.path() + "/", &reason), STATUS_IO_ERROR);
  const std::string printed = testing::internal::GetCapturedStderr() + reason + "\n" +
                              recman::describeServer(GetParam().connection);
  EXPECT_EQ(printed.find("Zq7"), std::string::npos) << printed;
  EXPECT_NE(printed.find(GetParam().shown), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, PostgresStorePassword,
    ::testing::Values(
        MalformedCase{"UnquotedBlank", "host=/nowhere password=Zq7one Zq7two", "missing \"=\" after \"***\""},
        MalformedCase{"UnquotedBlankBeforeAStrayValue", "host=/nowhere password=Zq7one Zq7two=x",
                      "invalid connection option \"***\""},
        MalformedCase{"SslKeyPassword", "host=/nowhere sslpassword=Zq7one Zq7two", "missing \"=\" after \"***\""},
        MalformedCase{"UriUnclosedAddress", "postgresql://lab:Zq7pass@[::1", "in URI: \"postgresql://lab:***@[::1\""},
        MalformedCase{"UriEmptyAddress", "postgresql://lab:Zq7pass@[]/db", "in URI: \"postgresql://lab:***@[]/db\""},
        MalformedCase{"UriStrayCharacter", "postgres://lab:Zq7pass@[::1]x/db", "(expected \":\" or \"/\")"},
        MalformedCase{"UriBadPercent", "postgresql://lab:Zq7pa%zzss@db1/lab", "invalid percent-encoded token: \"***\""},
        MalformedCase{"UriPercentNul", "postgresql://lab:Zq7pa%00ss@db1/lab", "forbidden value %00"},
        MalformedCase{"UriParameterBadPercent", "postgresql://db1/lab?password=Zq7pa%zz",
                      "invalid percent-encoded token: \"***\""},
        MalformedCase{"UriRawSlash", "postgresql://lab:Zq7one/Zq7two@db1/lab", "for connection option \"port\""},
        MalformedCase{"UriRawSlashEncoded", "postgresql://lab:Zq7%41one/Zq7two@db1/lab",
                      "for connection option \"port\""},
        MalformedCase{"UriRawAt", "postgresql://lab:Zq7one@Zq7two@db1:x/lab", "server ***@db1 port x"},
        MalformedCase{"UriQuoteInPassword", "postgresql://lab:Zq7\"one@[::1", "in URI: \"postgresql://lab:***@[::1\""},
        MalformedCase{"UriAfterASetting", "host=/nowhere postgresql://lab:Zq7pass@db1/lab",
                      "missing \"=\" after \"postgresql://lab:***@db1/lab\""}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(PostgresStore, SchemaOfRecmanTomlWinsAndIsChecked) {
  ASSERT_TRUE(usingDatabase());
  TempDir dir;
  const std::string database = getenv(recman::kDatabaseVariable);
  {
    std::ofstream setting(dir.file("recman.toml"));
    setting << "database = \"" << database << "\"\nschema = \"lab_north\"\n";
  }
  recman::DatabaseSetting setting;
  std::string error;
  ASSERT_EQ(recman::tableStore(dir.file("QHEAD.DBF"), &setting, &error), recman::TableStore::Database);
  EXPECT_EQ(setting.schema, "lab_north");
  EXPECT_EQ(setting.fileName, "QHEAD.DBF");
  for (const char* refused : {"Lab", "pg_catalog", "lab-north", "lab\"; DROP", ""}) {
    {
      std::ofstream file(dir.file("recman.toml"));
      file << "database = \"" << database << "\"\nschema = \"" << refused << "\"\n";
    }
    EXPECT_EQ(recman::tableStore(dir.file("QHEAD.DBF"), &setting, &error),
              *refused ? recman::TableStore::Unusable : recman::TableStore::Database)
        << refused;
  }
  // Every name of one directory gives one schema; two directories, two.
  TempDir other;
  const std::string link = other.file("link");
  ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(recman::defaultSchemaName(link), recman::defaultSchemaName(dir.path()));
  EXPECT_NE(recman::defaultSchemaName(other.path()), recman::defaultSchemaName(dir.path()));
  EXPECT_TRUE(recman::validSchemaName(recman::defaultSchemaName(std::string(200, 'x'))));
}

// A server of this test's own, so that it can go away: the handle answers 85 meanwhile (nothing
// was done, try again), and works on when the server is back, without the lock it had.
TEST(PostgresStore, ServerThatGoesAwayAnswers85AndTheHandleGoesOnWhenItReturns) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the server's user reaches its folder inside
  const std::string cluster = dir.file("pg");
  const std::string script = RECMAN_PG_CLUSTER_SCRIPT;
  ASSERT_EQ(system((script + " start " + cluster + " 5433 >/dev/null").c_str()), 0);
  {
    std::ofstream setting(dir.file("recman.toml"));
    setting << "database = \"host=" << cluster << " port=5433 user=postgres dbname=postgres\"\n";
  }
  const std::string path = dir.file("TEST.DBF");
  ASSERT_EQ(recman::createTable(path, testTableDefinition()), STATUS_SUCCESS);
  Handle main, other;
  ASSERT_EQ(main.open(path), STATUS_SUCCESS);
  ASSERT_EQ(other.open(path), STATUS_SUCCESS);
  TestRecord record = testRecord(1, 1, "first");
  ASSERT_EQ(main.op(OP_INSERT, &record, sizeof record), STATUS_SUCCESS);
  uint16_t serial = 1;
  ASSERT_EQ(main.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  EXPECT_EQ(other.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &serial, 1), STATUS_RECORD_IN_USE);

  ASSERT_EQ(system((script + " halt " + cluster).c_str()), 0);
  TestRecord fresh = testRecord(2, 2, "second");
  EXPECT_EQ(main.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_FILE_IN_USE);
  EXPECT_EQ(main.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_FILE_IN_USE) << "still away";
  EXPECT_EQ(main.op(OP_INSERT, &fresh, sizeof fresh), STATUS_FILE_IN_USE);

  ASSERT_EQ(system((script + " resume " + cluster).c_str()), 0);
  ASSERT_EQ(main.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  EXPECT_EQ(main.op(OP_INSERT, &fresh, sizeof fresh), STATUS_SUCCESS);
  // The lock went with the old session: the other handle takes the record now.
  EXPECT_EQ(other.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  std::memcpy(record.name, "other", 6);
  EXPECT_EQ(other.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
  // And main, whose read is now out of date, cannot write over that change.
  serial = 1;
  EXPECT_EQ(main.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  EXPECT_STREQ(record.name, "other");

  // A transaction whose session the server ended is gone: later writes of it are refused, so none
  // lands outside it, its end answers 2, and nothing of it was stored.
  ASSERT_EQ(main.op(OP_BEGIN_TRANSACTION, nullptr, 0), STATUS_SUCCESS);
  TestRecord inside = testRecord(3, 3, "inside");
  ASSERT_EQ(main.op(OP_INSERT, &inside, sizeof inside), STATUS_SUCCESS);
  ASSERT_EQ(system((script + " halt " + cluster + " && " + script + " resume " + cluster).c_str()), 0);
  TestRecord after = testRecord(4, 4, "after");
  EXPECT_EQ(main.op(OP_INSERT, &after, sizeof after), STATUS_IO_ERROR);
  EXPECT_EQ(main.op(OP_END_TRANSACTION, nullptr, 0), STATUS_IO_ERROR);
  int32_t group = 3;
  EXPECT_EQ(other.op(OP_GET_EQUAL, &record, sizeof record, &group, 0), STATUS_KEY_NOT_FOUND);
  group = 4;
  EXPECT_EQ(other.op(OP_GET_EQUAL, &record, sizeof record, &group, 0), STATUS_KEY_NOT_FOUND);
  EXPECT_EQ(main.op(OP_INSERT, &after, sizeof after), STATUS_SUCCESS) << "outside a transaction again";
  main.close();
  other.close();
  EXPECT_EQ(system((script + " stop " + cluster).c_str()), 0);
}

// A write whose session the server ends on the way (here its own trigger ends it, before the
// commit) is settled on a new session: reported failed (2) because the record is as before, never
// as done; the handle then goes on.
TEST(PostgresStore, AWriteWhoseSessionEndsIsSettledByLookingAtTheRecord) {
  ASSERT_TRUE(usingDatabase());
  TempDir dir;
  const std::string path = dir.file("TEST.DBF");
  ASSERT_EQ(recman::createTable(path, testTableDefinition()), STATUS_SUCCESS);
  Schema schema(dir.path());
  Handle main;
  ASSERT_EQ(main.open(path), STATUS_SUCCESS);
  TestRecord record = testRecord(1, 1, "first");
  ASSERT_EQ(main.op(OP_INSERT, &record, sizeof record), STATUS_SUCCESS);
  ASSERT_EQ(schema.rows("CREATE FUNCTION end_session() RETURNS trigger LANGUAGE plpgsql AS"
                        " $$ BEGIN PERFORM pg_catalog.pg_terminate_backend(pg_catalog.pg_backend_pid());"
                        " RETURN NEW; END $$"),
            "");
  for (const char* event : {"UPDATE", "DELETE", "INSERT"}) {
    SCOPED_TRACE(event);
    ASSERT_EQ(schema.rows(std::string("CREATE TRIGGER ends BEFORE ") + event +
                          " ON records_1 FOR EACH ROW EXECUTE FUNCTION end_session()"),
              "");
    uint16_t serial = 1;
    ASSERT_EQ(main.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
    std::memcpy(record.name, "second", 6);
    TestRecord fresh = testRecord(2, 2, "fresh");
    const int32_t status = std::string(event) == "UPDATE"   ? main.op(OP_UPDATE, &record, sizeof record)
                           : std::string(event) == "DELETE" ? main.op(OP_DELETE, &record, sizeof record)
                                                            : main.op(OP_INSERT, &fresh, sizeof fresh);
    EXPECT_EQ(status, STATUS_IO_ERROR);
    ASSERT_EQ(schema.rows("DROP TRIGGER ends ON records_1"), "");
    EXPECT_EQ(schema.rows("SELECT count(*), min(encode(substring(data from 7 for 5), 'escape')) FROM records_1"),
              "1|first;");
  }
  // The handle goes on: its next write works on the new session.
  uint16_t serial = 1;
  ASSERT_EQ(main.op(OP_GET_EQUAL + OP_LOCK, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
  std::memcpy(record.name, "third", 6);
  EXPECT_EQ(main.op(OP_UPDATE, &record, sizeof record), STATUS_SUCCESS);
  EXPECT_EQ(schema.rows("SELECT count(*), min(encode(substring(data from 7 for 5), 'escape')) FROM records_1"),
            "1|third;");
  main.close();
}

// Every write is its own commit on the server (there is no batch), so a commit that fails is
// that write's answer: here a deferred check that refuses at the commit, as a server out of disk
// space for its log would. In a transaction it is the end's answer, and none of its writes stay.
TEST(PostgresStore, ACommitThatFailsIsTheAnswerOfTheWriteOrTheEndItCommits) {
  ASSERT_TRUE(usingDatabase());
  TempDir dir;
  const std::string path = dir.file("TEST.DBF");
  ASSERT_EQ(recman::createTable(path, testTableDefinition()), STATUS_SUCCESS);
  Schema schema(dir.path());
  Handle main;
  ASSERT_EQ(main.open(path), STATUS_SUCCESS);
  TestRecord record = testRecord(1, 1, "first");
  ASSERT_EQ(main.op(OP_INSERT, &record, sizeof record), STATUS_SUCCESS);
  ASSERT_EQ(schema.rows("CREATE FUNCTION refuse_commit() RETURNS trigger LANGUAGE plpgsql AS"
                        " $$ BEGIN RAISE EXCEPTION 'refused at the commit'; END $$"),
            "");
  const std::string stored =
      "SELECT count(*), min(encode(substring(data from 7 for 5), 'escape')) FROM records_1";
  for (const char* event : {"UPDATE", "DELETE", "INSERT", "transaction"}) {
    SCOPED_TRACE(event);
    const std::string kind = event;
    ASSERT_EQ(schema.rows("CREATE CONSTRAINT TRIGGER at_commit AFTER " +
                          (kind == "transaction" ? std::string("INSERT") : kind) +
                          " ON records_1 DEFERRABLE INITIALLY DEFERRED FOR EACH ROW"
                          " EXECUTE FUNCTION refuse_commit()"),
              "");
    uint16_t serial = 1;
    ASSERT_EQ(main.op(OP_GET_EQUAL, &record, sizeof record, &serial, 1), STATUS_SUCCESS);
    std::memcpy(record.name, "second", 6);
    TestRecord fresh = testRecord(2, 2, "fresh");
    if (kind == "transaction") {
      ASSERT_EQ(main.op(OP_BEGIN_TRANSACTION, nullptr, 0), STATUS_SUCCESS);
      ASSERT_EQ(main.op(OP_INSERT, &fresh, sizeof fresh), STATUS_SUCCESS) << "checked at the end";
      EXPECT_NE(main.op(OP_END_TRANSACTION, nullptr, 0), STATUS_SUCCESS);
    } else {
      const int32_t status = kind == "UPDATE"   ? main.op(OP_UPDATE, &record, sizeof record)
                             : kind == "DELETE" ? main.op(OP_DELETE, &record, sizeof record)
                                                : main.op(OP_INSERT, &fresh, sizeof fresh);
      EXPECT_NE(status, STATUS_SUCCESS);
    }
    ASSERT_EQ(schema.rows("DROP TRIGGER at_commit ON records_1"), "");
    EXPECT_EQ(schema.rows(stored), "1|first;");
  }
  main.close();
}

// Under a standard table's name a schema's table must carry that table's definition, as a file
// must: refused with 30, and the tools are told how it differs.
TEST(PostgresStore, AForeignDefinitionUnderAStandardNameIsRefusedWithItsDifference) {
  ASSERT_TRUE(usingDatabase());
  TempDir dir;
  ASSERT_EQ(recman::createTable(dir.file("QHEAD.DBF"), testTableDefinition()), STATUS_SUCCESS);
  Handle handle;
  EXPECT_EQ(handle.open(dir.file("QHEAD.DBF")), STATUS_NOT_A_TABLE);
  std::string reason;
  EXPECT_EQ(recman::checkTableFile(dir.file("QHEAD.DBF"), &reason), STATUS_NOT_A_TABLE);
  EXPECT_NE(reason.find("QHEAD.DBF"), std::string::npos) << reason;
  EXPECT_EQ(recman::checkTableFile(dir.file("NONE.DBF"), &reason), STATUS_FILE_NOT_FOUND);
  ASSERT_EQ(recman::createTable(dir.file("TEST.DBF"), testTableDefinition()), STATUS_SUCCESS);
  EXPECT_EQ(recman::checkTableFile(dir.file("TEST.DBF"), &reason), STATUS_SUCCESS);
}

}  // namespace
}  // namespace recman_test
