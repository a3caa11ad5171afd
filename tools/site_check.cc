#include "site_check.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/path_trust.h"
#include "queue_translator.h"
extern "C" {
#include "site_info.h"
}

namespace queuectl {
namespace {

namespace fs = std::filesystem;

// The outbox file name the example first stage writes ("site<ref>-item<pos>-<time>-<n>.txt")
// without the position's digits, for times of ten digits.
size_t outboxNameLength(int32_t reference) {
  return std::string("site" + std::to_string(reference) + "-item-1799999999-0.txt").size();
}

// Runs `call` with standard error going to a temporary file, so that what a module says there
// becomes part of the finding (one line) instead of text around the command's own output.
template <typename Call>
int32_t withStandardErrorCaught(Call call, std::string* said) {
  std::fflush(stderr);
  std::FILE* caught = std::tmpfile();
  int saved = caught ? dup(STDERR_FILENO) : -1;
  if (saved < 0 || dup2(fileno(caught), STDERR_FILENO) < 0) {
    if (caught) std::fclose(caught);
    if (saved >= 0) close(saved);
    return call();
  }
  int32_t result = call();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(caught);
  char buffer[512];
  size_t got = std::fread(buffer, 1, sizeof buffer, caught);
  std::fclose(caught);
  said->assign(buffer, got);
  for (char& c : *said) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!said->empty() && said->back() == ' ') said->pop_back();
  return result;
}

void checkModule(const std::string& stage, const std::string& path, bool second,
                 const std::string& info, std::vector<Finding>* findings) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    findings->push_back({Finding::kProblem, stage + " module " + path + ": no such file"});
    return;
  }
  // Its constructors run at dlopen: a file another user can change is neither loaded here nor by
  // taskhost.
  const std::string untrusted = host::untrustedPath(path, host::TrustedKind::File);
  if (!untrusted.empty()) {
    findings->push_back({Finding::kProblem, stage + " module " + path + " is not trusted and was not loaded: " +
                                                untrusted + " (taskhost refuses it too)"});
    return;
  }
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    findings->push_back({Finding::kProblem, stage + " module " + path + " does not load: " +
                                                (reason ? reason : "unknown reason") +
                                                " (the site would get state 4)"});
    return;
  }
  // The entry points the stage cannot do without, and the state the site gets without them.
  std::vector<std::string> missing;
  std::string state;
  auto need = [&](const char* name, const char* stateIfMissing) {
    if (dlsym(module, name) == nullptr) {
      missing.push_back(name);
      if (state.empty()) state = stateIfMissing;
    }
  };
  need("dll_open_", "4");
  need("set_callback", "5");
  if (second) {
    if (dlsym(module, "xlate2") == nullptr && dlsym(module, "xlate2i") == nullptr) {
      missing.push_back("xlate2 or xlate2i");
      if (state.empty()) state = "6";
    }
  } else {
    need("xlate", "6");
  }
  if (!second && dlsym(module, "unxlate_file") == nullptr) {
    findings->push_back({Finding::kWarning, stage + " module " + path +
                                                " lacks unxlate_file: received files would give "
                                                "the site state 21"});
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& name : missing) list += (list.empty() ? "" : ", ") + name;
    findings->push_back({Finding::kProblem, stage + " module " + path +
                                                " is no " + (second ? "second" : "first") +
                                                "-stage translator: it lacks " + list +
                                                " (the site would get state " + state + ")"});
    dlclose(module);
    return;
  }
  auto open = reinterpret_cast<DllOpenEntry>(dlsym(module, "dll_open_"));
  auto close = reinterpret_cast<DllCloseEntry>(dlsym(module, "dll_close_"));
  char siteInfo[sites::kMaxInfoBytes + 1] = {};
  std::memcpy(siteInfo, info.data(), std::min(info.size(), sites::kMaxInfoBytes));
  uint32_t context = 0;
  std::string said;
  int32_t opened = withStandardErrorCaught([&] { return open(siteInfo, &context); }, &said);
  if (opened != 0) {
    findings->push_back({Finding::kProblem, stage + " module " + path +
                                                ": dll_open_ refuses the site's info (result " +
                                                std::to_string(opened) +
                                                "; the site would get state 4)" +
                                                (said.empty() ? "" : ": " + said)});
  } else {
    findings->push_back({Finding::kOk, stage + " module " + path + " loads and opens"});
    if (close) close(context);
  }
  dlclose(module);
}

// The nearest folder that exists on the way up from `path`.
fs::path existingAncestor(fs::path path) {
  std::error_code ignored;
  while (!path.empty() && path != path.root_path() && !fs::exists(path, ignored)) {
    path = path.parent_path();
  }
  return path;
}

void checkFolder(const char* name, const std::string& folder, size_t nameLength,
                 std::vector<Finding>* findings) {
  if (folder.empty()) return;
  std::error_code error;
  if (fs::is_directory(folder, error)) {
    if (access(folder.c_str(), W_OK) != 0) {
      findings->push_back({Finding::kProblem, std::string(name) + " folder " + folder +
                                                  " is not writable"});
    }
  } else if (fs::exists(folder, error)) {
    findings->push_back({Finding::kProblem, std::string(name) + " " + folder +
                                                " exists and is not a folder"});
  } else {
    fs::path ancestor = existingAncestor(folder);
    if (access(ancestor.c_str(), W_OK) != 0) {
      findings->push_back({Finding::kProblem, std::string(name) + " folder " + folder +
                                                  " does not exist and cannot be created in " +
                                                  ancestor.string()});
    } else {
      findings->push_back({Finding::kWarning, std::string(name) + " folder " + folder +
                                                  " does not exist yet (made on first use)"});
    }
  }
  if (nameLength == 0) return;
  // Room left for the item position's digits in the queue's 79 characters.
  const long room = 79 - static_cast<long>(folder.size() + 1 + nameLength);
  if (room < 1) {
    findings->push_back({Finding::kProblem,
                         std::string(name) + " folder " + folder + " is " +
                             std::to_string(folder.size()) + " characters: its files' paths (" +
                             std::to_string(folder.size() + 2 + nameLength) +
                             " characters and more) would not fit the queue's 79"});
  } else if (room < 7) {
    findings->push_back({Finding::kWarning,
                         std::string(name) + " folder " + folder + " is " +
                             std::to_string(folder.size()) + " characters: its files' paths fit "
                             "the queue's 79 only up to item position " +
                             std::string(static_cast<size_t>(room), '9')});
  }
}

}  // namespace

std::vector<Finding> checkSite(const sites::Site& site, int32_t siteNumber,
                               const std::string& dataDir) {
  std::vector<Finding> findings;
  checkModule("first", site.firstModule, false, site.info, &findings);
  if (!site.secondModule.empty()) checkModule("second", site.secondModule, true, site.info, &findings);
  for (Finding& finding : findings) finding.aboutModule = true;

  char siteInfo[sites::kMaxInfoBytes + 1] = {};
  std::memcpy(siteInfo, site.info.data(), std::min(site.info.size(), sites::kMaxInfoBytes));
  SiteFolders folders;
  char reason[160];
  if (parseSiteInfo(siteInfo, &folders, reason, sizeof reason) == 0) {
    const size_t fileName = outboxNameLength(site.reference);
    checkFolder("outbox", folders.outbox, fileName, &findings);
    checkFolder("quarantine", folders.quarantine, 0, &findings);
    if (!site.secondModule.empty()) checkFolder("transfer", folders.transfer, fileName, &findings);
  } else {
    findings.push_back({Finding::kWarning, "info is not in the example modules' NAME=PATH form (" +
                                               std::string(reason) + "); its folders are not checked"});
  }
  const std::string inbound = dataDir + "/inbound/" + std::to_string(siteNumber) + "/";
  if (inbound.size() + 12 > 79) {
    findings.push_back({Finding::kProblem, "received files are copied into " + inbound + " (" +
                                               std::to_string(inbound.size()) +
                                               " characters): names over " +
                                               std::to_string(79 - std::min<size_t>(79, inbound.size())) +
                                               " characters will not fit the queue's 79"});
  }
  return findings;
}

bool hasProblem(const std::vector<Finding>& findings) {
  for (const Finding& finding : findings) {
    if (finding.kind == Finding::kProblem) return true;
  }
  return false;
}

}  // namespace queuectl
