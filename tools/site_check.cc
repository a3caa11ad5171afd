/*
 * Checks one site before the queue works with it and gathers the results as findings instead of
 * stopping at the first fault. checkSite first has the site's modules loaded and opened for real,
 * then parses the site's info with the keys that fit the modules' file names, and passes the
 * folders and the peer found there to their own checks. The helpers share nothing but the findings
 * vector, to which they append in the order they run. A folder or path length with nothing wrong
 * adds no finding, while a module that opens or a peer that answers adds an OK line. The checks
 * touch the real system: module code runs, a probe file is briefly made and a connection may be
 * opened.
 */
#include "site_check.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/path_trust.h"
#include "queue_translator.h"
extern "C" {
#include "hl7_site.h"
#include "site_info.h"
}

namespace queuectl {
namespace {

namespace fs = std::filesystem;

// The outbox file name the example first stage writes ("site<ref>-item<pos>-<time>-<n>.txt")
// without the position's digits, for times of ten digits.
// How long the check waits for an MLLP peer to take a connection, at most (a site's wait= is
// shorter or this).
constexpr int kPeerWaitSeconds = 3;

// Gives the length of the shortest such name, so the caller can work out how many digits remain
// for the position. For reference 7 the sample is "site7-item-1799999999-0.txt", 27 characters; a
// longer reference adds one for each digit or sign.
size_t outboxNameLength(int32_t reference) {
  return std::string("site" + std::to_string(reference) + "-item-1799999999-0.txt").size();
}

// Runs `call` with standard error going to a temporary file, so that what a module says there
// becomes part of the finding (one line) instead of text around the command's own output.
template <typename Call>
int32_t withStandardErrorCaught(Call call, std::string* said) {
  // Flushed before the switch, so that text still buffered goes to the real standard error and not
  // into the finding.
  std::fflush(stderr);
  std::FILE* caught = std::tmpfile();
  int saved = caught ? dup(STDERR_FILENO) : -1;
  if (saved < 0 || dup2(fileno(caught), STDERR_FILENO) < 0) {
    // Without a temporary file or a spare descriptor the call still runs, with its messages going
    // out as usual and `said` left as it was. The check's result matters more than catching the
    // text.
    if (caught) std::fclose(caught);
    if (saved >= 0) close(saved);
    return call();
  }
  int32_t result = call();
  // Flushed again before the descriptor is put back; otherwise what the call left in the buffer
  // would come out on the command's own standard error.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(caught);
  // At most the first 512 bytes are kept; a longer message is cut there.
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

// Takes one module through the steps a load goes through: file, path check, dlopen, entry points,
// dll_open_. A step that fails ends the check with a problem, since the later ones depend on it.
// `second` selects which translating entry points are required. Past the dlopen, each way out
// closes the module again.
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
  // RTLD_NOW makes an unresolved symbol fail here, with a reason to print, instead of at the first
  // call into the module. RTLD_LOCAL keeps its symbols from resolving those of other modules,
  // which export the same names.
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
  // Holds the state for the first entry point found missing, while `missing` collects them all. A
  // first-stage module without set_callback and xlate is reported as lacking both, with state 5,
  // so the order of the calls below decides the state shown.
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
    // Either of the two entry points is enough for a second stage, so they count as missing only
    // when both are absent.
    if (dlsym(module, "xlate2") == nullptr && dlsym(module, "xlate2i") == nullptr) {
      missing.push_back("xlate2 or xlate2i");
      if (state.empty()) state = "6";
    }
  } else {
    need("xlate", "6");
  }
  // Only a warning, and the check goes on: the module can still translate outgoing work without
  // this entry point.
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
  // Optional, unlike dll_open_: dlsym gives null when the module has no dll_close_, and the close
  // below is then skipped.
  auto close = reinterpret_cast<DllCloseEntry>(dlsym(module, "dll_close_"));
  // A zeroed, writable copy one byte longer than the limit, so the text stays terminated even when
  // the info fills it. Info beyond kMaxInfoBytes is cut, and the module can write into the buffer
  // without changing the site.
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
    // Closes the context only after a successful open, and before dlclose takes the code away.
    if (close) close(context);
  }
  dlclose(module);
}

// The nearest folder that exists on the way up from `path`.
fs::path existingAncestor(fs::path path) {
  // Climbs one level at a time and stops at the root at the latest. With only /srv present,
  // /srv/a/b becomes /srv/a and then /srv. Errors from exists count as "not there", so a folder
  // that cannot be looked at is passed over too.
  std::error_code ignored;
  while (!path.empty() && path != path.root_path() && !fs::exists(path, ignored)) {
    path = path.parent_path();
  }
  return path;
}

// "" when a file can be made in `folder` (made exclusively and removed, as access(2) says yes to
// root whatever the file system does); else why not.
std::string cannotWriteIn(const std::string& folder) {
  // The cheap test comes first and gives the plain reason, such as a missing permission. The probe
  // file after it finds what access can miss.
  if (access(folder.c_str(), W_OK) != 0) return std::strerror(errno);
  const std::string probe = folder + "/.queuectl-check-" + std::to_string(getpid());
  // O_EXCL and O_NOFOLLOW make the open fail on a file or link already at that name, so the unlink
  // below removes only what was made here. The process number in the name keeps two checks running
  // at once apart.
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return "";
}

// Checks up to two separate things: whether the folder can be used, and whether paths in it fit.
// One folder can therefore give two findings. `nameLength` is the length of a file name without
// its position digits; 0 leaves out the length check. An empty `folder` means the info names none,
// which is no fault here.
void checkFolder(const char* name, const std::string& folder, size_t nameLength,
                 std::vector<Finding>* findings) {
  if (folder.empty()) return;
  std::error_code error;
  if (fs::is_directory(folder, error)) {
    const std::string why = cannotWriteIn(folder);
    if (!why.empty()) {
      findings->push_back({Finding::kProblem, std::string(name) + " folder " + folder +
                                                  " is not writable (" + why + ")"});
    }
  } else if (fs::exists(folder, error)) {
    findings->push_back({Finding::kProblem, std::string(name) + " " + folder +
                                                " exists and is not a folder"});
  } else {
    // The module makes the missing folders on the way down from here; this check makes none, so
    // that a folder is never left owned by whoever ran it.
    fs::path ancestor = existingAncestor(folder);
    // A missing folder is judged by its nearest existing ancestor: that must be a folder and take
    // a new file. If /srv/a is missing, the probe is made in /srv.
    const std::string why = !fs::is_directory(ancestor, error)
                                ? ancestor.string() + " is not a folder"
                                : cannotWriteIn(ancestor.string());
    if (!why.empty()) {
      findings->push_back({Finding::kProblem, std::string(name) + " folder " + folder +
                                                  " does not exist and cannot be created in " +
                                                  ancestor.string() + " (" + why + ")"});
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

// Connects to the site's MLLP peer and closes again without sending anything: a peer that does
// not take the connection leaves the second stage's messages ready, pass after pass.
void checkPeer(const Hl7Site& site, std::vector<Finding>* findings) {
  const std::string peer = std::string(site.host) + ":" + site.port;
  // Keeps the wait between 1 and 3 seconds: a wait of 10 becomes 3, and 0 becomes 1. It applies to
  // each address tried, not to the whole loop.
  const int waitSeconds = std::max(1, std::min(site.waitSeconds, kPeerWaitSeconds));
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* addresses = nullptr;
  int resolved = getaddrinfo(site.host, site.port, &hints, &addresses);
  // Holds the latest failure. When several addresses fail, the finding gives the reason of the
  // last one tried.
  std::string why;
  if (resolved != 0) why = gai_strerror(resolved);
  for (struct addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    // Non-blocking, so that the wait for the connection is bounded by poll and not by the system's
    // own, much longer, connect timeout.
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int result = connect(fd, address->ai_addr, address->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect that has not finished yet.
    // Another error, or an immediate success, skips the wait.
    if (result != 0 && errno == EINPROGRESS) {
      struct pollfd wanted = {fd, POLLOUT, 0};
      int ready;
      // A signal that interrupts poll starts the wait again with the full time, so it is not
      // mistaken for a peer that refuses.
      do {
        ready = poll(&wanted, 1, waitSeconds * 1000);
      } while (ready < 0 && errno == EINTR);
      int failure = 0;
      socklen_t length = sizeof failure;
      if (ready == 0) {
        failure = ETIMEDOUT;
      } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        failure = errno;
      }
      result = failure == 0 ? 0 : -1;
      // Puts the outcome where a plain connect leaves it, so that the lines below handle both ways
      // alike.
      errno = failure;
    }
    // Read before close, which may set errno itself.
    if (result != 0) why = std::strerror(errno);
    close(fd);
    if (result == 0) {
      freeaddrinfo(addresses);
      findings->push_back({Finding::kOk, "MLLP peer " + peer + " accepts a connection"});
      return;
    }
  }
  if (addresses) freeaddrinfo(addresses);
  findings->push_back(
      {Finding::kProblem, "MLLP peer " + peer + " does not accept a connection within " +
                              std::to_string(waitSeconds) + " s (" + why +
                              "; the second stage would leave its messages ready)"});
}

// The example modules whose info keys this check knows, by their file's name.
enum class Keys { kNone, kFolders, kHl7 };

Keys keysOf(const std::string& modulePath) {
  const std::string name = fs::path(modulePath).filename().string();
  for (const char* folders : {"text_translator", "file_delivery"}) {
    if (name == std::string("lib") + folders + ".so" || name == std::string(folders) + ".so")
      return Keys::kFolders;
  }
  for (const char* hl7 : {"hl7_translator", "mllp_delivery"}) {
    if (name == std::string("lib") + hl7 + ".so" || name == std::string(hl7) + ".so")
      return Keys::kHl7;
  }
  return Keys::kNone;
}

// Narrower than keysOf, which puts the HL7 translator in the same group: the rejected folder and
// the peer are checked only for a second stage that delivers by MLLP.
bool isMllpDelivery(const std::string& modulePath) {
  const std::string name = fs::path(modulePath).filename().string();
  return name == "libmllp_delivery.so" || name == "mllp_delivery.so";
}

}  // namespace

// Returns the findings in the order of the checks, and goes on after a problem so that one run
// shows as much as possible. A module that does not load does not keep the folders from being
// checked.
std::vector<Finding> checkSite(const sites::Site& site, int32_t siteNumber,
                               const std::string& dataDir, bool connectToPeer) {
  std::vector<Finding> findings;
  checkModule("first", site.firstModule, false, site.info, &findings);
  if (!site.secondModule.empty()) checkModule("second", site.secondModule, true, site.info, &findings);
  // Has to stay between the module checks and the rest: it marks whatever is in the list so far,
  // and the findings added later keep aboutModule false.
  for (Finding& finding : findings) finding.aboutModule = true;

  char siteInfo[sites::kMaxInfoBytes + 1] = {};
  std::memcpy(siteInfo, site.info.data(), std::min(site.info.size(), sites::kMaxInfoBytes));
  const size_t fileName = outboxNameLength(site.reference);
  // Each example module reads the info by its own keys; the folders are checked as the keys
  // that accept the info name them.
  bool hl7 = false, folderKeys = false;
  for (const std::string* module : {&site.firstModule, &site.secondModule}) {
    if (module->empty()) continue;
    // The two flags are collected over both modules and can both be set, for example with
    // hl7_translator first and file_delivery second. The info is then parsed once by each set of
    // keys.
    hl7 |= keysOf(*module) == Keys::kHl7;
    folderKeys |= keysOf(*module) == Keys::kFolders;
  }
  char reason[160];
  bool checked = false;
  if (hl7) {
    Hl7Site info;
    if (parseHl7SiteInfo(siteInfo, &info, reason, sizeof reason) != 0) {
      findings.push_back({Finding::kProblem, "info is refused by the HL7 modules' keys: " +
                                                 std::string(reason)});
    } else {
      checkFolder("outbox", info.folders.outbox, fileName, &findings);
      checkFolder("quarantine", info.folders.quarantine, 0, &findings);
      if (isMllpDelivery(site.secondModule)) {
        checkFolder("rejected", info.rejected, 0, &findings);
        if (connectToPeer && info.host[0] != '\0') checkPeer(info, &findings);
      }
      // Tells the block below that the outbox and quarantine were checked already, so a site with
      // both kinds of keys does not get the same findings twice. It stays false when the HL7 keys
      // refuse the info.
      checked = true;
    }
  }
  // Also entered when neither kind of module was recognised, as an attempt: if the info happens to
  // have this form, its folders are checked. A refusal is then only a warning, whereas it is a
  // problem for a module known to use these keys.
  if (folderKeys || !hl7) {
    SiteFolders folders;
    if (parseSiteInfo(siteInfo, &folders, reason, sizeof reason) == 0) {
      if (!checked) {
        checkFolder("outbox", folders.outbox, fileName, &findings);
        checkFolder("quarantine", folders.quarantine, 0, &findings);
      }
      // The transfer folder matters only between two stages, so a site without a second module
      // skips it.
      if (!site.secondModule.empty())
        checkFolder("transfer", folders.transfer, fileName, &findings);
    } else if (folderKeys) {
      findings.push_back({Finding::kProblem, "info is refused by the text modules' keys: " +
                                                 std::string(reason)});
    } else {
      findings.push_back({Finding::kWarning, "info is not in the example modules' NAME=PATH "
                                             "form (" + std::string(reason) +
                                                 "); its folders are not checked"});
    }
  }
  const std::string inbound = dataDir + "/inbound/" + std::to_string(siteNumber) + "/";
  // Asks for room for a file name of at least 12 characters. A 67-character folder just passes;
  // one of 70 is reported with 79 - 70 = 9 characters left. The min keeps the unsigned subtraction
  // from wrapping when the folder alone is longer than 79, and 0 is printed then.
  if (inbound.size() + 12 > 79) {
    findings.push_back({Finding::kProblem, "received files are copied into " + inbound + " (" +
                                               std::to_string(inbound.size()) +
                                               " characters): names over " +
                                               std::to_string(79 - std::min<size_t>(79, inbound.size())) +
                                               " characters will not fit the queue's 79"});
  }
  return findings;
}

// Warnings and OK lines do not count, and an empty list has no problem.
bool hasProblem(const std::vector<Finding>& findings) {
  for (const Finding& finding : findings) {
    if (finding.kind == Finding::kProblem) return true;
  }
  return false;
}

}  // namespace queuectl
