/*
 * Turns the text of a site file into checked Site values, and writes a changed file back whole.
 * Reading runs from the bytes on disk through the TOML parser to one SiteChecker, which walks the
 * parsed tree, gathers the sites and keeps a single fault; the caller gets a full list or an
 * error, not part of a list. Appending goes through the same path twice, once on the text as it
 * stands and once with the new table added, before the replacement touches the disk. The parsing
 * step takes text rather than a file, so that both uses share one set of rules.
 */
#include "sites/site_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <toml++/toml.h>

namespace fs = std::filesystem;

namespace sites {
namespace {

struct Fault {
  uint32_t line;
  std::string reason;
};

// Holds the state of one check of one text: the folder that relative module paths start from and
// the fault to report. A fault does not end the walk. The sites gathered so far are of use only
// while failed() is false.
class SiteChecker {
 public:
  // The folder comes from the path alone, made absolute against the working directory. The file
  // itself need not exist yet: appendSite checks the text of a file it is about to create.
  explicit SiteChecker(const std::string& path) : path_(path) {
    std::error_code ignored;
    folder_ = fs::absolute(fs::path(path), ignored).parent_path();
  }

  void fault(const toml::source_region& where, const std::string& reason) {
    uint32_t line = where.begin.line;
    if (!first_ || line < first_->line) first_ = Fault{line, reason};
  }
  bool failed() const { return first_.has_value(); }
  // Call it only after failed() has returned true: it reads first_ without looking whether it is
  // set.
  std::string message() const {
    return path_ + ":" + std::to_string(first_->line) + ": " + first_->reason;
  }

  void checkDocument(const toml::table& document, std::vector<Site>* sites) {
    for (auto&& [key, node] : document) {
      if (key.str() != "site") {
        fault(key.source(), "unknown key \"" + std::string(key.str()) + "\"");
        continue;
      }
      // A plain [site] table parses as a table and not as an array, so it is refused here. The
      // dereference of as_table() below relies on this test.
      const toml::array* list = node.as_array();
      if (!list || !list->is_array_of_tables()) {
        fault(node.source(), "\"site\" must be [[site]] tables");
        continue;
      }
      // Maps each reference to the line it was first seen at, for the message about a duplicate.
      // It lives across all the tables of the list, not for one table.
      std::map<int64_t, uint32_t> references;
      for (const toml::node& entry : *list) {
        Site site;
        if (checkSite(*entry.as_table(), &site, &references)) sites->push_back(site);
      }
    }
  }

 private:
  // Fills *site as it goes and returns whether the table is good; after false *site may be partly
  // filled, and the caller drops it. Each check that fails also calls fault(), which is what makes
  // the whole file refused.
  bool checkSite(const toml::table& table, Site* site, std::map<int64_t, uint32_t>* references) {
    bool good = true;
    for (auto&& [key, node] : table) {
      std::string name(key.str());
      // A misspelled optional key would otherwise go unnoticed and leave its default in force. A
      // new key must be added here as well as read below.
      if (name != "reference" && name != "name" && name != "first_module" &&
          name != "second_module" && name != "info" && name != "call_limit" &&
          name != "retry_first" && name != "retry_max") {
        fault(key.source(), "unknown key \"" + name + "\" in [[site]]");
        good = false;
      }
    }
    const toml::node* reference = table.get("reference");
    if (!reference) {
      fault(table.source(), "[[site]] without \"reference\"");
      good = false;
    } else if (!reference->is_integer()) {
      fault(reference->source(), "\"reference\" must be a whole number");
      good = false;
    } else {
      int64_t value = reference->as_integer()->get();
      // The value is compared as 64 bits, before the cast below could change it: 2147483648 is
      // refused, while 2147483647 and negative numbers down to the 32-bit minimum pass.
      if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        fault(reference->source(), "reference " + std::to_string(value) + " does not fit 32 bits");
        good = false;
      } else if (auto seen = references->find(value); seen != references->end()) {
        fault(reference->source(), "duplicate reference " + std::to_string(value) +
                                       " (first at line " + std::to_string(seen->second) + ")");
        good = false;
      } else {
        // Noted even when another key of this table is bad, so a later table with the same number
        // is still seen as a duplicate.
        references->emplace(value, reference->source().begin.line);
        site->reference = static_cast<int32_t>(value);
      }
    }
    good &= text(table, "name", true, &site->name);
    good &= text(table, "first_module", true, &site->firstModule);
    good &= text(table, "second_module", false, &site->secondModule);
    good &= text(table, "info", false, &site->info);
    // Zero is refused rather than taken as "not set", because callLimit uses 0 for an absent key.
    // Leaving the key out is the way to ask for the default.
    if (const toml::node* limit = table.get("call_limit")) {
      if (!limit->is_integer()) {
        fault(limit->source(), "\"call_limit\" must be a whole number of seconds");
        good = false;
      } else if (int64_t value = limit->as_integer()->get(); value < 1 || value > kMaxCallLimit) {
        fault(limit->source(), "call_limit " + std::to_string(value) + " is not from 1 to " +
                                   std::to_string(kMaxCallLimit) + " seconds");
        good = false;
      } else {
        site->callLimit = static_cast<uint32_t>(value);
      }
    }
    good &= seconds(table, "retry_first", kMaxRetryWait, &site->retryFirst);
    good &= seconds(table, "retry_max", kMaxRetryWait, &site->retryMax);
    // Zero here means that the key was absent or already refused, so the two are compared only
    // when both hold a good value. With 30 and 10 the file is refused; 30 and 30 pass.
    if (site->retryFirst != 0 && site->retryMax != 0 && site->retryMax < site->retryFirst) {
      fault(table.get("retry_max")->source(),
            "retry_max " + std::to_string(site->retryMax) + " is below retry_first " +
                std::to_string(site->retryFirst));
      good = false;
    }
    // The limit counts bytes, not characters: 50 letters of two bytes each make 100 bytes and are
    // refused.
    if (const toml::node* info = table.get("info"); info && site->info.size() > kMaxInfoBytes) {
      fault(info->source(), "info is " + std::to_string(site->info.size()) + " bytes; at most " +
                                std::to_string(kMaxInfoBytes) + " fit");
      good = false;
    }
    // text() accepts an empty string even for a required key, so the empty module is caught here.
    // The is_string() test keeps a value of the wrong type, which also leaves the module empty,
    // from being reported twice.
    if (const toml::node* first = table.get("first_module"); first && first->is_string() &&
                                                             site->firstModule.empty()) {
      fault(first->source(), "first_module is empty");
      good = false;
    }
    good &= resolve(table, "first_module", &site->firstModule);
    good &= resolve(table, "second_module", &site->secondModule);
    return good;
  }

  // An optional whole number of seconds from 1 to `most`.
  bool seconds(const toml::table& table, const char* key, int64_t most, uint32_t* out) {
    const toml::node* node = table.get(key);
    // An absent key leaves *out as it was, which for a new Site is 0, not set.
    if (!node) return true;
    if (!node->is_integer()) {
      fault(node->source(), std::string("\"") + key + "\" must be a whole number of seconds");
      return false;
    }
    const int64_t value = node->as_integer()->get();
    if (value < 1 || value > most) {
      fault(node->source(), std::string(key) + " " + std::to_string(value) + " is not from 1 to " +
                                std::to_string(most) + " seconds");
      return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
  }

  // Copies a string key into *out. An absent optional key is good and leaves *out alone; an absent
  // required one is reported at the table, as there is no node to point to.
  bool text(const toml::table& table, const char* key, bool required, std::string* out) {
    const toml::node* node = table.get(key);
    if (!node) {
      if (!required) return true;
      fault(table.source(), std::string("[[site]] without \"") + key + "\"");
      return false;
    }
    if (!node->is_string()) {
      fault(node->source(), std::string("\"") + key + "\" must be a string");
      return false;
    }
    *out = node->as_string()->get();
    // The task and the translators read these as C strings: an encoded NUL would cut them short
    // without a word (a module path or an output folder that names something else).
    if (out->find('\0') != std::string::npos) {
      fault(node->source(), std::string("\"") + key + "\" contains a NUL character (\\u0000)");
      return false;
    }
    return true;
  }

  // Rewrites *module in place as a normalized path. With the site file in /srv/queue, "lib/a.so"
  // becomes /srv/queue/lib/a.so and "../a.so" becomes /srv/a.so. This works on the text of the
  // path, so the module need not exist. An empty module stays empty, which keeps "no second stage"
  // from turning into the folder's own path.
  bool resolve(const toml::table& table, const char* key, std::string* module) {
    if (module->empty()) return true;
    fs::path path(*module);
    if (path.is_relative()) path = folder_ / path;
    *module = path.lexically_normal().string();
    // Measured after resolving, so a short relative path can still be too long when the site file
    // lies in a deep folder.
    if (module->size() > kMaxModulePath) {
      fault(table.get(key)->source(), std::string(key) + " resolves to " +
                                          std::to_string(module->size()) +
                                          " characters; at most " +
                                          std::to_string(kMaxModulePath) + " fit");
      return false;
    }
    return true;
  }

  std::string path_;
  fs::path folder_;
  std::optional<Fault> first_;
};

std::string fileKind(mode_t mode) {
  // S_IFMT strips the permission bits: a mode of 0040755 leaves 0040000, a directory.
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "not a plain file";
  }
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // control characters below. As unsigned it is 195 and is copied unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

bool parseSiteText(const std::string& text, const std::string& path, std::vector<Site>* sites,
                   std::string* error) {
  sites->clear();
  toml::table document;
  try {
    document = toml::parse(std::string_view(text), std::string_view(path));
  } catch (const toml::parse_error& failure) {
    *error = path + ":" + std::to_string(failure.source().begin.line) + ": " +
             std::string(failure.description());
    return false;
  }
  SiteChecker checker(path);
  // Gathered apart from *sites, which stays empty until the whole document has passed.
  std::vector<Site> found;
  checker.checkDocument(document, &found);
  if (checker.failed()) {
    *error = checker.message();
    return false;
  }
  *sites = std::move(found);
  return true;
}

bool readSiteText(const std::string& path, std::string* text, std::string* error) {
  text->clear();
  // Without blocking: a FIFO put in the file's place must not hang its reader (a task at start-up
  // would not even hear stop). Only a regular file is a site file; a directory would read as one
  // without sites.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  // The type is asked of the open descriptor, not of the path, so the answer is about the very
  // file that is read below even if the name changes hands meanwhile.
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = path + ": not a regular file (" + fileKind(info.st_mode) + ")";
    ::close(fd);
    return false;
  }
  char block[8192];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": cannot read: " + std::strerror(errno);
      ::close(fd);
      // Blocks read before the failure are dropped, so a caller cannot take half a file for the
      // whole.
      text->clear();
      return false;
    }
    if (got == 0) break;
    text->append(block, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

bool readSiteFile(const std::string& path, std::vector<Site>* sites, std::string* error) {
  // parseSiteText clears the list too, but is not reached when the reading fails.
  sites->clear();
  std::string text;
  if (!readSiteText(path, &text, error)) return false;
  return parseSiteText(text, path, sites, error);
}

bool appendSite(const std::string& path, const Site& site, std::string* error) {
  std::string existing;
  std::error_code code;
  if (fs::exists(path, code)) {
    // A file that is already refused is not added to: its own fault is reported, not one blamed on
    // the new site.
    if (!readSiteText(path, &existing, error)) return false;
    std::vector<Site> current;
    if (!parseSiteText(existing, path, &current, error)) return false;
  }
  std::string table;
  // Without this a last line such as "call_limit = 120" with no line end would run into the new
  // table's header. The next line adds the blank line between tables; a new file gets neither.
  if (!existing.empty() && existing.back() != '\n') table += "\n";
  if (!existing.empty()) table += "\n";
  table += "[[site]]\n";
  table += "reference = " + std::to_string(site.reference) + "\n";
  table += "name = " + quoted(site.name) + "\n";
  table += "first_module = " + quoted(site.firstModule) + "\n";
  if (!site.secondModule.empty()) table += "second_module = " + quoted(site.secondModule) + "\n";
  if (!site.info.empty()) table += "info = " + quoted(site.info) + "\n";
  // Unset values are left out, not written as 0: the checker refuses 0, so the append would fail.
  if (site.callLimit != 0) table += "call_limit = " + std::to_string(site.callLimit) + "\n";
  if (site.retryFirst != 0) table += "retry_first = " + std::to_string(site.retryFirst) + "\n";
  if (site.retryMax != 0) table += "retry_max = " + std::to_string(site.retryMax) + "\n";

  // The file with the new table must read back: this refuses a duplicate reference, info that
  // does not fit, and text that is not UTF-8, with the line they would have.
  std::string updated = existing + table;
  // Serves the check alone. Its module paths are resolved ones, while the file receives them as
  // the caller gave them.
  std::vector<Site> check;
  if (!parseSiteText(updated, path, &check, error)) return false;

  return replaceSiteFile(path, updated, error);
}

bool replaceSiteFile(const std::string& path, const std::string& text, std::string* error) {
  // The new file is on disk before it replaces the old one, and the replacement before the
  // command says it is done: a power cut then leaves the old file or the new, never an empty one.
  // It is a file of our own, made here: O_EXCL and O_NOFOLLOW refuse whatever another user put
  // under the name (a link to a file elsewhere would otherwise be written through), and a fresh
  // name per attempt keeps a stale leftover from blocking the change.
  struct stat old;
  // lstat() looks at the name itself, so a link does not lend the mode of the file it points to.
  // Without an old regular file the new one gets 0666 less the umask.
  const bool existed = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string temporary;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    // The temporary file sits beside the target because rename() cannot cross file systems.
    temporary = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name already taken is worth another attempt; a missing folder or a lack of permission
    // would fail for the next name too.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = temporary + ": cannot create: " + std::strerror(errno);
    return false;
  }
  // The replacement keeps the mode the operator gave the file (a private one stays private).
  bool written = !existed || ::fchmod(fd, old.st_mode & 07777) == 0;
  // write() may take fewer bytes than asked, so the loop goes on from what is done. A write that
  // takes nothing counts as a failure, which keeps the loop from spinning.
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  if (written) written = ::fsync(fd) == 0;
  // Saved at once, since close() may overwrite the reason a write or flush failed.
  const int failure = errno;
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0 && written) written = false;
  if (!written) {
    *error = temporary + ": cannot write: " + std::strerror(failure ? failure : errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // rename() replaces the name itself: a link planted as the site file is replaced, not followed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = path + ": cannot replace: " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  // A bare name such as SITES.toml has an empty parent, which open() would refuse; "." stands for
  // the same folder.
  const std::string folder = fs::path(path).parent_path().empty()
                                 ? std::string(".")
                                 : fs::path(path).parent_path().string();
  // The new name is an entry in the folder, so flushing the file did not cover it; the folder
  // needs its own fsync().
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  if (!synced) {
    *error = folder + ": cannot sync the replaced " + fs::path(path).filename().string() + ": " +
             std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace sites
