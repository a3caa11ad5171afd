// queuectl site add REFERENCE NAME FIRST_MODULE: a [[site]] in SITES.toml and the site's queue
// head in QHEAD.DBF.
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "queue_translator.h"
#include "site_check.h"
#include "sites/site_file.h"
#include "table.h"

namespace queuectl {
namespace {

// Adds a site in two places, the site file and QHEAD.DBF, or makes only the head when the file
// already lists the reference. runSiteAdd parses the numbers, looks up the reference, checks the
// modules and makes sure the site number has no head, and only then writes: first the file, then
// the head. If the insert fails, the text kept in SavedFile is put back, so a new site is not left
// listed without a head. In the arguments, an empty string means not given.
struct SiteAddArguments {
  std::string reference, name, firstModule, secondModule, info, siteNumber;
  bool noCheck = false;
};

// Gives the path with the data directory in front if it is relative, and with dots folded:
// "../m/a.so" under "/q/data" becomes "/q/m/a.so".
std::string resolvedModule(const std::string& directory, const std::string& path) {
  // An absent module must stay empty; joined to the directory, it would look like a path that was
  // given.
  if (path.empty()) return path;
  std::filesystem::path resolved(path);
  if (resolved.is_relative()) resolved = std::filesystem::path(directory) / resolved;
  return resolved.lexically_normal().string();
}

// The checks of `queuectl check`: the module problems as one line (empty when there is none),
// the folder and path problems in *others, to warn about.
std::string problemsOf(const sites::Site& resolved, int32_t siteNumber, const std::string& directory,
                       std::vector<std::string>* others) {
  std::string text;
  for (const Finding& finding : checkSite(resolved, siteNumber, directory)) {
    // Findings of other kinds are dropped, neither refused nor warned about.
    if (finding.kind != Finding::kProblem) continue;
    if (finding.aboutModule) text += (text.empty() ? "" : "; ") + finding.text;
    else others->push_back(finding.text);
  }
  return text;
}

// A module path as the site directory will resolve it: relative to the site file's folder.
std::string checkModule(const std::string& directory, const std::string& option,
                        const std::string& path) {
  std::filesystem::path resolved(path);
  if (resolved.is_relative()) resolved = std::filesystem::path(directory) / resolved;
  std::error_code error;
  // The error_code form does not throw. A path that cannot be examined, or that is a folder, also
  // ends in the message below.
  if (!std::filesystem::is_regular_file(resolved, error)) {
    return option + " " + path + ": no such file (" + resolved.lexically_normal().string() + ")";
  }
  return "";
}

// The site file's content before the change, to put back when the head cannot be added.
struct SavedFile {
  bool existed = false;
  std::string content;
};

// Read without blocking: a site file that is not a regular file is refused by appendSite next.
SavedFile saveFile(const std::string& path) {
  SavedFile saved;
  std::string ignored;
  // A failed read leaves existed false, which restoreFile takes to mean that there was no file
  // before.
  saved.existed = sites::readSiteText(path, &saved.content, &ignored);
  return saved;
}

// Put back as the site file is written: a new file replacing the name, never written through it.
// Empty, or why it could not be put back.
std::string restoreFile(const std::string& path, const SavedFile& saved) {
  std::string error;
  if (!saved.existed) {
    std::error_code code;
    std::filesystem::remove(path, code);
    if (code) error = path + ": cannot remove: " + code.message();
  } else {
    sites::replaceSiteFile(path, saved.content, &error);
  }
  return error;
}

int runSiteAdd(const SiteAddArguments& arguments) {
  const char* command = "site add";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  std::string error;
  sites::Site site;
  if (!parseInt32(arguments.reference, "reference", &site.reference, &error)) return fail(command, error);
  int32_t siteNumber = site.reference;
  if (!arguments.siteNumber.empty() &&
      !parseInt32(arguments.siteNumber, "--site", &siteNumber, &error)) {
    return fail(command, error);
  }
  site.name = arguments.name;
  site.firstModule = arguments.firstModule;
  site.secondModule = arguments.secondModule;
  site.info = arguments.info;

  // A site the site file already lists (a head purged after its retention, a file written by
  // hand) is adopted as the file has it: only its head is made.
  const std::string siteFile = siteFilePath(directory);
  std::vector<sites::Site> listed;
  std::string fileError;
  const sites::Site* adopted = nullptr;
  if (sites::readSiteFile(siteFile, &listed, &fileError)) {
    for (const sites::Site& entry : listed) {
      if (entry.reference == site.reference) adopted = &entry;
    }
  } else {
    std::error_code missing;
    // A site file that is there but refused would refuse the append as well: say why first.
    if (std::filesystem::symlink_status(siteFile, missing).type() !=
        std::filesystem::file_type::not_found) {
      return fail(command, fileError);
    }
  }
  sites::Site resolved;
  if (adopted != nullptr) {
    resolved = *adopted;
    site.name = adopted->name;
  } else {
    if (site.name.empty() || site.firstModule.empty()) {
      return fail(command, "NAME and FIRST_MODULE are needed: " + siteFile +
                               " lists no site with reference " + arguments.reference);
    }
    if (site.info.size() > sites::kMaxInfoBytes) {
      return fail(command, "--info is " + std::to_string(site.info.size()) + " bytes; at most " +
                               std::to_string(sites::kMaxInfoBytes) + " fit");
    }
    for (auto [option, path] :
         {std::pair<std::string, std::string>{"FIRST_MODULE", site.firstModule},
          {"--second", site.secondModule}}) {
      if (path.empty()) continue;
      std::string problem = checkModule(directory, option, path);
      if (!problem.empty()) return fail(command, problem);
    }
    resolved = site;
    resolved.firstModule = resolvedModule(directory, site.firstModule);
    resolved.secondModule = resolvedModule(directory, site.secondModule);
  }

  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  QueueHeadRecord head = {};
  int32_t key = siteNumber;
  int32_t status = heads.op(OP_GET_EQUAL, &head, sizeof head, &key);
  if (status == STATUS_SUCCESS) {
    return fail(command, "site " + std::to_string(siteNumber) + " already has a head in QHEAD.DBF");
  }
  if (status != STATUS_KEY_NOT_FOUND) return fail(command, heads.describe(status));
  if (adopted != nullptr) {
    // One head per entry of the site file: a second would have the task work the site twice.
    for (status = heads.op(OP_GET_FIRST, &head, sizeof head, &key); status == STATUS_SUCCESS;
         status = heads.op(OP_GET_NEXT, &head, sizeof head, &key)) {
      if (head.siteReference == site.reference) {
        return fail(command, "reference " + arguments.reference + " is already site " +
                                 std::to_string(head.siteNumber) + "'s (duplicate reference " +
                                 arguments.reference + " in " + siteFile + ")");
      }
    }
  }
  std::vector<std::string> warnings;
  if (!arguments.noCheck) {
    std::string problems = problemsOf(resolved, siteNumber, directory, &warnings);
    if (!problems.empty()) return fail(command, problems + " (--no-check adds it all the same)");
  }

  const SavedFile before = saveFile(siteFile);
  if (adopted == nullptr && !sites::appendSite(siteFile, site, &error)) return fail(command, error);

  head = {};
  head.siteNumber = siteNumber;
  head.state = 0;
  head.siteReference = site.reference;
  putField(head.taskName, sizeof head.taskName, "QUEUECTL");
  head.lastActivity = nowSeconds();
  key = siteNumber;
  status = heads.op(OP_INSERT, &head, sizeof head, &key);
  const std::string failed = status != STATUS_SUCCESS ? heads.describe(status) : commitWrites(directory);
  if (!failed.empty()) {
    const std::string restore = adopted == nullptr ? restoreFile(siteFile, before) : "";
    return fail(command, failed + " (head of site " + std::to_string(siteNumber) + "); " +
                             (restore.empty() ? "the site file is as it was"
                                              : "the site file could not be put back: " + restore));
  }
  if (adopted != nullptr) {
    std::cout << "adopted site " << siteNumber << " (reference " << site.reference << ", \""
              << site.name << "\") as " << siteFile << " lists it, and made its head in QHEAD.DBF";
    bool differs = (!arguments.name.empty() && arguments.name != adopted->name) ||
                   (!arguments.firstModule.empty() &&
                    resolvedModule(directory, arguments.firstModule) != adopted->firstModule) ||
                   (!arguments.info.empty() && arguments.info != adopted->info);
    std::cout << (differs ? "; the site file's name, modules and info were kept (edit it to "
                            "change them, then restart taskhost)\n"
                          : "\n");
    for (const std::string& warning : warnings) std::cerr << "queuectl site add: warning: " << warning << "\n";
    return 0;
  }
  std::cout << "added site " << siteNumber << " (reference " << site.reference << ", \""
            << site.name << "\") to " << siteFile << " and QHEAD.DBF; restart taskhost to use it\n";
  for (const std::string& warning : warnings) std::cerr << "queuectl site add: warning: " << warning << "\n";
  return 0;
}

// Only REFERENCE is required of the parser; runSiteAdd decides about the rest. The lambda shares
// ownership of the arguments, which keeps the bound fields alive until it runs.
std::function<int()> configureSiteAdd(CommandLine& line) {
  auto arguments = std::make_shared<SiteAddArguments>();
  line.option("REFERENCE", arguments->reference, "the site's reference number in the site file")
      .required();
  line.option("NAME", arguments->name,
              "the site's name (not needed for a site the site file lists)");
  line.option("FIRST_MODULE", arguments->firstModule,
              "the first-stage translator module (relative: to the data directory)");
  line.option("--second", arguments->secondModule, "the second-stage translator module");
  line.option("--info", arguments->info,
              "site information handed to the modules (at most 99 bytes)");
  line.option("--site", arguments->siteNumber,
              "the site number of the queue head (default: the reference)");
  line.flag("--no-check", arguments->noCheck,
            "add a site whose modules or folders fail the checks of queuectl check");
  return [arguments] { return runSiteAdd(*arguments); };
}

const CommandRegistration registration{
    {"add", "add a site: a [[site]] in SITES.toml and its head in QHEAD.DBF", configureSiteAdd,
     "site"}};

}  // namespace
}  // namespace queuectl
