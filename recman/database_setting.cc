#include "recman/database_setting.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "recman/postgres_store.h"

namespace recman {
namespace {

namespace fs = std::filesystem;

// The directory as every machine and every name of it should see it: resolved when it exists.
std::string resolvedDirectory(const std::string& directory) {
  std::error_code error;
  fs::path resolved = fs::canonical(directory.empty() ? "." : directory, error);
  if (error) resolved = fs::absolute(directory.empty() ? "." : directory, error).lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Reads `database` and `schema` from recman.toml; false with *error on a file that exists but
// cannot be used.
bool readSettingFile(const std::string& file, std::string* database, std::string* schema, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = file + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  try {
    const toml::table document = toml::parse(text.str(), std::string_view(file));
    for (const auto& [name, value] : document) {
      // The durability settings are the table files' (durability.h), read there.
      if (name == "durability" || name == "batch_window_ms" || name == "batch_writes") continue;
      if (name != "database" && name != "schema") {
        *error = file + ": unknown setting '" + std::string(name.str()) + "'";
        return false;
      }
      if (!value.is_string()) {
        *error = file + ": '" + std::string(name.str()) + "' must be a string";
        return false;
      }
    }
    if (auto value = document["database"].value<std::string>()) *database = *value;
    if (auto value = document["schema"].value<std::string>()) *schema = *value;
  } catch (const toml::parse_error& failure) {
    // The description names the place, never the text: the line may hold a password.
    *error = file + ":" + std::to_string(failure.source().begin.line) + ": not a valid settings file";
    return false;
  }
  return true;
}

}  // namespace

bool validSchemaName(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  if (!(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return name.compare(0, 3, "pg_") != 0;  // reserved for the server's own schemas
}

std::string defaultSchemaName(const std::string& directory) {
  const std::string resolved = resolvedDirectory(directory);
  std::string base;
  for (char c : fs::path(resolved).filename().string()) {
    if (base.size() == 30) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    base += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
  }
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(resolved)));
  return "recman_" + base + "_" + std::string(hash, 12);
}

bool connectionHoldsPassword(const std::string& connection) {
  std::string text;
  for (char c : connection) text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const bool uri = text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
  if (uri) {
    const size_t start = text.find("://") + 3;
    const size_t end = text.find_first_of("/?", start);
    const std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) return true;
    const size_t query = text.find('?', start);
    if (query == std::string::npos) return false;
    for (size_t at = query; at != std::string::npos; at = text.find('&', at + 1)) {
      if (text.compare(at + 1, 9, "password=") == 0) return true;
    }
    return false;
  }
  // keyword = value pairs, spaces allowed around '='.
  for (size_t at = text.find("password"); at != std::string::npos; at = text.find("password", at + 1)) {
    if (at > 0 && !(text[at - 1] == ' ' || text[at - 1] == '\t')) continue;
    size_t next = at + 8;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
    if (next < text.size() && text[next] == '=') return true;
  }
  return false;
}

std::string settingFileDatabase(const std::string& file) {
  std::string database, schema, error;
  if (!readSettingFile(file, &database, &schema, &error)) return "";
  return database;
}

TableStore tableStore(const std::string& tablePath, DatabaseSetting* setting, std::string* error) {
  const fs::path path(tablePath);
  const std::string directory = path.has_parent_path() ? path.parent_path().string() : ".";
  const std::string file = directory + "/" + kSettingFileName;
  std::string database, schema;
  std::error_code missing;
  if (fs::exists(file, missing) && !readSettingFile(file, &database, &schema, error)) {
    return TableStore::Unusable;
  }
  if (database.empty()) {
    const char* variable = getenv(kDatabaseVariable);
    if (variable != nullptr) database = variable;
  }
  if (database.empty()) return TableStore::Files;
  if (schema.empty()) schema = defaultSchemaName(directory);
  if (!validSchemaName(schema)) {
    *error = file + ": schema '" + schema + "' is not allowed (lower-case letters, digits, '_', not 'pg_...')";
    return TableStore::Unusable;
  }
  setting->connection = database;
  setting->schema = schema;
  setting->fileName = path.filename().string();
  return TableStore::Database;
}

// The text comes from the PostgreSQL store, which reads the string the way libpq does.
std::string describeServer(const std::string& connection) {
  const PostgresStore* store = postgresStore(nullptr);
  return store ? store->describeServer(connection) : "a server (the PostgreSQL store cannot be loaded)";
}

}  // namespace recman
