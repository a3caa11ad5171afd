#include "recman/database_setting.h"

#include <stdlib.h>

#include <algorithm>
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

// ---- Passwords in connection strings.

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isPasswordSetting(const std::string& name) {
  const std::string lower = lowerCase(name);
  return lower == "password" || lower == "sslpassword";
}

// libpq's settings, as it spells them: after a password, a word that is none of these followed
// by '=' is taken for more of the password (a value with a blank that was not quoted). A setting
// a later libpq adds is hidden with the password: more hidden, never less.
bool knownSetting(const std::string& word) {
  static const char* const kNames[] = {
      "service", "user", "password", "passfile", "channel_binding", "connect_timeout", "dbname", "host",
      "hostaddr", "port", "client_encoding", "options", "application_name", "fallback_application_name",
      "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout", "sslmode",
      "sslcompression", "sslcert", "sslkey", "sslpassword", "sslrootcert", "sslcrl", "sslcrldir", "sslsni",
      "requirepeer", "ssl_min_protocol_version", "ssl_max_protocol_version", "gssencmode", "krbsrvname",
      "gsslib", "replication", "target_session_attrs"};
  return std::find(std::begin(kNames), std::end(kNames), word) != std::end(kNames);
}

size_t skipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// The end of an unquoted value or stray word: the next blank, a backslash taking the character
// after it.
size_t wordEnd(const std::string& text, size_t at) {
  while (at < text.size() && !isBlank(text[at])) {
    if (text[at] == '\\' && at + 1 < text.size()) ++at;
    ++at;
  }
  return at;
}

struct Span {
  size_t begin, end;
};

// keyword = value pairs, split as libpq splits them; a password's span runs on over the stray
// words after it.
void keywordValueSpans(const std::string& text, std::vector<Span>* spans) {
  size_t at = skipBlanks(text, 0);
  while (at < text.size()) {
    const size_t name = at;
    while (at < text.size() && !isBlank(text[at]) && text[at] != '=') ++at;
    const std::string keyword = text.substr(name, at - name);
    at = skipBlanks(text, at);
    if (at >= text.size() || text[at] != '=') continue;  // a word without a value
    at = skipBlanks(text, at + 1);
    const size_t value = at;
    if (at < text.size() && text[at] == '\'') {
      for (++at; at < text.size() && text[at] != '\''; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
      }
      if (at < text.size()) ++at;
    } else {
      at = wordEnd(text, at);
    }
    if (!isPasswordSetting(keyword)) continue;
    for (size_t next = skipBlanks(text, at); next < text.size(); next = skipBlanks(text, at)) {
      size_t word = next;
      while (word < text.size() && !isBlank(text[word]) && text[word] != '=') ++word;
      const size_t equals = skipBlanks(text, word);
      if (equals < text.size() && text[equals] == '=' && knownSetting(text.substr(next, word - next))) break;
      at = wordEnd(text, next);
      if (at == next) ++at;
    }
    spans->push_back({value, at});
  }
}

// A URI's user:password@ and its password= parameters. The user information is read up to the
// last '@', so a password holding a raw '/' or '@' (which libpq splits into host, port and
// database) is hidden whole.
void uriSpans(const std::string& text, std::vector<Span>* spans) {
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) return;
  const size_t authority = scheme + 3;
  const size_t at = text.rfind('@');
  if (at != std::string::npos && at >= authority) {
    const size_t colon = text.find(':', authority);
    const size_t bracket = text.find('[', authority);  // a colon of an IPv6 address is no separator
    if (colon < at && bracket > colon) spans->push_back({colon + 1, at});
  }
  for (size_t p = authority; p < text.size(); ++p) {
    if (text[p] != '?' && text[p] != '&') continue;
    const size_t equals = text.find('=', p + 1);
    const size_t end = std::min(text.find('&', p + 1), text.size());
    if (equals < end && isPasswordSetting(text.substr(p + 1, equals - p - 1))) spans->push_back({equals + 1, end});
  }
}

std::vector<Span> passwordSpans(const std::string& connection) {
  std::vector<Span> spans;
  // Both readings: a URI with a blank before it is read by libpq as keyword = value pairs.
  keywordValueSpans(connection, &spans);
  uriSpans(connection, &spans);
  spans.erase(std::remove_if(spans.begin(), spans.end(), [](const Span& s) { return s.begin >= s.end; }), spans.end());
  return spans;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The connection string as libpq's messages may show it, each character marked when it belongs
// to a password.
struct View {
  std::string text;
  std::vector<bool> secret;
};

std::vector<View> views(const std::string& connection, const std::vector<Span>& spans) {
  View raw{connection, std::vector<bool>(connection.size(), false)};
  for (const Span& span : spans) std::fill(raw.secret.begin() + span.begin, raw.secret.begin() + span.end, true);
  std::vector<View> all{raw};
  if (connection.find("://") == std::string::npos) return all;
  // A URI's values as libpq decoded them ("%2F" as '/').
  View decoded;
  for (size_t at = 0; at < connection.size();) {
    const int high = at + 2 < connection.size() && connection[at] == '%' ? hexDigit(connection[at + 1]) : -1;
    const int low = high >= 0 ? hexDigit(connection[at + 2]) : -1;
    if (low >= 0) {
      decoded.text += static_cast<char>(high * 16 + low);
      decoded.secret.push_back(raw.secret[at] || raw.secret[at + 1] || raw.secret[at + 2]);
      at += 3;
    } else {
      decoded.text += connection[at];
      decoded.secret.push_back(raw.secret[at]);
      ++at;
    }
  }
  all.push_back(decoded);
  return all;
}

std::string masked(const std::string& piece, const std::vector<bool>& secret) {
  std::string out;
  for (size_t at = 0; at < piece.size(); ++at) {
    if (!secret[at]) {
      out += piece[at];
    } else if (at == 0 || !secret[at - 1]) {
      out += "***";
    }
  }
  return out;
}

void replaceAll(std::string* text, const std::string& what, const std::string& with) {
  for (size_t at = text->find(what); at != std::string::npos; at = text->find(what, at + with.size())) {
    text->replace(at, what.size(), with);
  }
}

}  // namespace

bool holdsPassword(const std::string& connection) { return !passwordSpans(connection).empty(); }

std::string hidePassword(const std::string& text, const std::string& connection) {
  const std::vector<Span> spans = passwordSpans(connection);
  if (spans.empty()) return text;
  const std::vector<View> shown = views(connection, spans);
  std::string out;
  for (size_t at = 0; at < text.size();) {
    if (text[at] != '"') {
      out += text[at++];
      continue;
    }
    // The longest piece after this quote, up to a quote, that is a piece of the string covering
    // some of a password (a password may hold a quote itself).
    size_t best = 0;
    std::vector<bool> secret;
    for (const View& view : shown) {
      for (size_t from = 0; from < view.text.size(); ++from) {
        bool covers = false;
        for (size_t length = 1; at + length < text.size() && from + length <= view.text.size() &&
                                text[at + length] == view.text[from + length - 1];
             ++length) {
          covers = covers || view.secret[from + length - 1];
          if (covers && length > best && at + length + 1 < text.size() && text[at + length + 1] == '"') {
            best = length;
            secret.assign(view.secret.begin() + from, view.secret.begin() + from + length);
          }
        }
      }
    }
    if (best == 0) {
      out += text[at++];
      continue;
    }
    out += '"' + masked(text.substr(at + 1, best), secret) + '"';
    at += best + 2;
  }
  // The password shown unquoted, whole. Not a password of one or two characters: that would take
  // letters out of every word, and it is guessed at once anyway.
  for (const View& view : shown) {
    for (size_t from = 0; from < view.secret.size();) {
      size_t to = from;
      while (to < view.secret.size() && view.secret[to]) ++to;
      if (to - from >= 3) replaceAll(&out, view.text.substr(from, to - from), "***");
      from = to == from ? to + 1 : to;
    }
  }
  return out;
}

std::string hidePasswordInValue(const std::string& value, const std::string& connection) {
  const std::string quoted = hidePassword('"' + value + '"', connection);
  return quoted.substr(1, quoted.size() - 2);
}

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
  const std::string passwordFile = directory + "/" + kPasswordFileName;
  setting->passwordFile = fs::exists(passwordFile, missing) ? passwordFile : std::string();
  return TableStore::Database;
}

// The text comes from the PostgreSQL store, which reads the string the way libpq does.
std::string describeServer(const std::string& connection) {
  const PostgresStore* store = postgresStore(nullptr);
  return store ? store->describeServer(connection) : "a server (the PostgreSQL store cannot be loaded)";
}

}  // namespace recman
