#include "data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "host/data_directory_lock.h"
#include "host/path_trust.h"
#include "permission.h"
#include "program.h"
#include "recman/database_setting.h"
#include "recman/standard_tables.h"
#include "recman/table_definition.h"
#include "vantor.h"

namespace queuectl {

std::string chosenDirectory(const std::string& given) {
  std::string directory = given.empty() ? globalOptions().data : given;
  if (directory.empty()) return directory;
  std::error_code ignored;
  std::string absolute = std::filesystem::absolute(directory, ignored).lexically_normal().string();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

bool dataDirectoryFits(const std::string& command, const std::string& directory) {
  const std::string tooLong = host::dataDirectoryTooLong(directory + "/");
  if (tooLong.empty()) return true;
  fail(command, tooLong);
  return false;
}

bool findDataDirectory(const std::string& command, std::string* directory) {
  *directory = chosenDirectory("");
  if (directory->empty()) {
    fail(command, "no data directory: give --data DIR or set QUEUE_DATA");
    return false;
  }
  if (!dataDirectoryFits(command, *directory)) return false;
  // The record manager reads and writes the tables and makes its companion files beside them.
  std::string denied = permissionProblem(*directory, R_OK | W_OK | X_OK);
  if (!denied.empty()) {
    fail(command, denied);
    return false;
  }
  struct stat info;
  if (stat(directory->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    fail(command, *directory + " is not a directory");
    return false;
  }
  // Before anything in it is read: a file another user can change is not acted on.
  if (!trustedDataDirectory(command, *directory)) return false;
  for (const recman::StandardTable& table : recman::standardTables()) {
    std::string path = *directory + "/" + table.fileName;
    recman::DatabaseSetting setting;
    std::string unused;
    const recman::TableStore store = recman::tableStore(path, &setting, &unused);
    if (store == recman::TableStore::Database) {
      recman::TableDefinition definition;
      if (recman::readTableDefinition(path, &definition) == STATUS_FILE_NOT_FOUND) {
        fail(command, *directory + " is not a data directory: schema " + setting.schema + " on " +
                          recman::describeServer(setting.connection) + " has no " + table.fileName +
                          " (create the tables with queuectl init)");
        return false;
      }
      continue;  // any other failure is the open's to report
    }
    if (store == recman::TableStore::Unusable) break;  // the open says what is wrong with recman.toml
    denied = permissionProblem(path, R_OK | W_OK);
    if (!denied.empty()) {
      fail(command, denied);
      return false;
    }
    if (stat(path.c_str(), &info) != 0) {
      fail(command, *directory + " is not a data directory: it has no " + table.fileName +
                        " (create the tables with queuectl init)");
      return false;
    }
  }
  return true;
}

bool trustedDataDirectory(const std::string& command, const std::string& directory) {
  const host::DataDirectoryTrust trust = host::checkDataDirectory(directory, directory + "/SITES.toml");
  for (const std::string& warning : trust.warnings) std::cerr << "queuectl " << command << ": warning: " << warning << "\n";
  for (const std::string& refusal : trust.refusals) fail(command, "refused: " + refusal);
  return trust.refusals.empty();
}

std::string siteFilePath(const std::string& directory) {
  std::string path = directory + "/SITES.toml";
  // A data directory may link to a site file kept elsewhere (earlier packages kept it in
  // /etc/queue): the file is rewritten where it lives, so the link stays. The trust checks have
  // looked at the link and its target before any command gets here.
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return path;
  if (target.is_relative()) target = std::filesystem::path(directory) / target;
  return target.lexically_normal().string();
}

}  // namespace queuectl
