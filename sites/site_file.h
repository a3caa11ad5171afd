// The site file: the TOML file the site directory is read from, for the directory itself and for
// the operator's tool.
//
//   [[site]]
//   reference = 1                 # the number a queue head's siteReference carries; unique
//   name = "North clinic"
//   first_module = "lib/libtext_translator.so"   # relative paths resolve against this file's folder
//   second_module = ""            # optional; empty or absent: no second stage
//   info = "outbox=/srv/queue/north/out"   # optional free text, at most 99 bytes
//   call_limit = 120              # optional: seconds one translator call may take before the
//                                 # host reports it (the host's default when absent)
//   retry_first = 30              # optional: seconds the host's retry keeper waits after the
//   retry_max = 1800              # site's first failed pass, and at most (doubling between);
//                                 # the host's defaults when absent
//
// A file that breaks a rule is refused whole, with "<file>:<line>: <reason>".
#ifndef SITES_SITE_FILE_H
#define SITES_SITE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace sites {

constexpr size_t kMaxInfoBytes = 99;        // the 100-byte SiteInfo keeps a terminator
constexpr size_t kMaxModulePath = 259;      // the 260-byte path buffer keeps a terminator
constexpr int64_t kMaxCallLimit = 86400;    // call_limit: from 1 s to a day
constexpr int64_t kMaxRetryWait = 86400;    // retry_first, retry_max: from 1 s to a day

struct Site {
  int32_t reference = 0;
  std::string name, firstModule, secondModule, info;
  uint32_t callLimit = 0;  // seconds; 0: not set, the host's default applies
  uint32_t retryFirst = 0, retryMax = 0;  // seconds; 0: not set, the host's defaults apply
};

// The file's bytes. Opened without blocking; anything but a regular file (a directory, a FIFO) is
// refused with "<file>: not a regular file (a FIFO)". False with *error.
bool readSiteText(const std::string& path, std::string* text, std::string* error);

// Reads and checks the whole file; module paths come back resolved (relative ones against the
// file's folder, made absolute). False with *error on any fault; *sites is then left empty.
bool readSiteFile(const std::string& path, std::vector<Site>* sites, std::string* error);

// The same on a text already in memory, `path` naming it in errors and resolving module paths.
bool parseSiteText(const std::string& text, const std::string& path, std::vector<Site>* sites,
                   std::string* error);

// Appends a [[site]] table with the module paths as given, creating the file if needed. Refuses a
// site that breaks a rule (a duplicate reference among them) and a file that is already refused;
// the file is replaced whole, so a refused append leaves it as it was.
bool appendSite(const std::string& path, const Site& site, std::string* error);

// Replaces the file at `path` with `text`: written to a new file of its own beside it (created
// exclusively, never through a link), flushed, renamed over `path`, the folder flushed. An
// existing file's mode is kept. False with *error; the old file is then as it was.
bool replaceSiteFile(const std::string& path, const std::string& text, std::string* error);

}  // namespace sites

#endif
