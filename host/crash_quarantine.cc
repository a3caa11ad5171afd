/*
 * Records which translator module a task thread was running when a fatal signal killed it, and
 * reads that record back to refuse the module later. The note functions keep a per-thread slot
 * current around loads, item calls and unloads; the signal handler finds the slot by thread id and
 * appends one line to the quarantine file. The other half is ordinary code that parses the file,
 * groups its lines by module, decides refusals and rewrites the file on release. The two halves
 * share only the file and its line format, so a change to recordCrash needs a matching change in
 * parseQuarantineLine.
 */
#include "host/crash_quarantine.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <climits>
#include <fstream>
#include <regex>
#include <sstream>

#include "host/service_metrics.h"
#include "host/status_log.h"
#include "host/task_context.h"

namespace host {
namespace {

constexpr char kQuarantineFile[] = "taskhost.quarantine";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
// A thread that finds all slots taken gets none: its modules still run, but a crash in them leaves
// no line.
constexpr size_t kSlotCount = 64;
constexpr size_t kPathBytes = 4096;
// Room for the handler of a thread whose stack overflowed (a translator recursing without end).
constexpr size_t kAlternateStackBytes = 64 * 1024;

// What the signal handler needs, in memory it may read: one slot per task thread that loaded a
// translator module. A slot's strings are written only while its module is null, by its own
// thread, so the handler (which runs on that thread for a fault of its own) never sees them half
// written.
struct CrashSlot {
  // 0 marks a free slot. The owner puts its thread id here by compare-and-exchange, and the
  // handler compares this id with its own.
  std::atomic<pid_t> thread{0};
  // Null means there is nothing to record. Any other value tells the handler that the strings
  // below are complete.
  std::atomic<ModuleHandle> module{nullptr};
  // A call for an item of a site is running: the crash is that site's.
  std::atomic<bool> itemCall{false};
  // Site and item count only while itemCall is true; otherwise they may hold values from an
  // earlier call.
  std::atomic<int32_t> site{0};
  std::atomic<uint32_t> item{0};
  // Eight bytes with no terminator, so it must be added to a line with its explicit size, never as
  // a C string.
  char task[8];
  char recordFile[kPathBytes];
  char modulePath[kPathBytes];
};
// An atomic built on a lock could hang the handler if the signal arrived while the same thread
// held that lock.
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<ModuleHandle>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<int32_t>::is_always_lock_free, "read in a signal handler");

CrashSlot slots[kSlotCount];
// Whether standard error is the journal, decided when the recorder is installed: the handler may
// not call what finds it out.
volatile sig_atomic_t noticeToJournal = 0;

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The calling thread's slot, its alternate signal stack, and the stage being timed.
struct ThreadSlot {
  CrashSlot* slot = nullptr;
  void* alternateStack = nullptr;
  // The timed stage is kept apart from the slot, so timing works even for a thread that got no
  // slot.
  ModuleHandle timedModule = nullptr;
  std::string timedPath;
  std::chrono::steady_clock::time_point loadedAt;

  // The alternate stack is switched off before it is unmapped, so no signal can be delivered onto
  // freed memory.
  ~ThreadSlot() {
    if (alternateStack) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
      munmap(alternateStack, kAlternateStackBytes);
    }
    if (slot) {
      // Module goes first: once thread is 0 another thread may claim the slot, and a late clear
      // would wipe out its mark.
      slot->module.store(nullptr);
      slot->thread.store(0);
    }
  }

  // Returns the slot this thread already holds, or takes the first free one; null when none is
  // free. A thread without a slot searches again on its next load.
  CrashSlot* claim() {
    if (slot) return slot;
    pid_t self = currentThreadId();
    for (CrashSlot& candidate : slots) {
      pid_t expected = 0;
      if (candidate.thread.compare_exchange_strong(expected, self)) {
        slot = &candidate;
        break;
      }
    }
    stack_t current{};
    // An alternate stack is per thread. One that somebody else has already set is left in place,
    // and alternateStack stays null so the destructor does not touch it.
    if (slot && sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
      void* memory = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory != MAP_FAILED) {
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = kAlternateStackBytes;
        if (sigaltstack(&stack, nullptr) == 0) alternateStack = memory;
        else munmap(memory, kAlternateStackBytes);
      }
    }
    return slot;
  }
};

thread_local ThreadSlot threadSlot;

// ---- Async-signal-safe text building for the handler.
struct LineBuffer {
  // Room for two full paths, which the notice needs (module and record file), plus the fixed words
  // and numbers around them.
  char text[2 * kPathBytes + 256];
  size_t length = 0;
  void add(const char* part, size_t size) {
    // Text that does not fit is cut rather than written past the end.
    size_t room = sizeof text - length;
    if (size > room) size = room;
    std::memcpy(text + length, part, size);
    length += size;
  }
  void add(const char* part) { add(part, std::strlen(part)); }
  void add(unsigned long long number) {
    char digits[24];
    size_t count = 0;
    // Digits come out lowest first and are then added backwards: 407 is stored as 7, 0, 4 and
    // added as 4, 0, 7. The test at the end of the loop lets 0 still give one digit.
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    while (count > 0) add(&digits[--count], 1);
  }
};

void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    // An interrupted write is tried again; any other failure gives up, since the handler has
    // nobody to report to.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// Runs inside the signal handler, so it must stay free of allocation, locks and stdio. The line is
// built whole in a stack buffer before the file is opened.
void recordCrash(const CrashSlot& slot, int signal) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  LineBuffer record;
  record.add(static_cast<unsigned long long>(now.tv_sec));
  record.add("\t");
  record.add(static_cast<unsigned long long>(signal));
  record.add("\t");
  record.add(slot.task, sizeof slot.task);
  record.add("\t");
  record.add(slot.modulePath);
  if (slot.itemCall.load()) {
    int32_t site = slot.site.load();
    record.add("\tsite ");
    // Widened before it is negated, because the lowest int32_t has no positive counterpart:
    // -2147483648 becomes 2147483648 after the "-".
    if (site < 0) {
      record.add("-");
      record.add(static_cast<unsigned long long>(-static_cast<int64_t>(site)));
    } else {
      record.add(static_cast<unsigned long long>(site));
    }
    record.add("\titem ");
    record.add(static_cast<unsigned long long>(slot.item.load()));
  }
  record.add("\n");
  // One write with O_APPEND: two threads dying at once each add a whole line. Never through a
  // link planted as the record file.
  int fd = open(slot.recordFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    writeAll(fd, record.text, record.length);
    fsync(fd);
    close(fd);
  }
  LineBuffer notice;
  if (noticeToJournal) notice.add("<3>");
  notice.add("taskhost: task ");
  notice.add(slot.task, sizeof slot.task);
  notice.add(" died on signal ");
  notice.add(static_cast<unsigned long long>(signal));
  notice.add(" in translator module ");
  notice.add(slot.modulePath);
  notice.add(fd >= 0 ? "; quarantined in " : "; could not record it in ");
  notice.add(slot.recordFile);
  notice.add("\n");
  writeAll(STDERR_FILENO, notice.text, notice.length);
}

// Installed with SA_RESETHAND | SA_NODEFER: the disposition is the default again by now, so the
// raise below ends the process with the signal, as it would have without the handler.
void onFatalSignal(int signal) {
  int savedErrno = errno;
  pid_t self = currentThreadId();
  for (const CrashSlot& slot : slots) {
    // Only the faulting thread's own slot is looked at. A fatal signal on a thread without a slot
    // is passed on with no record.
    if (slot.thread.load() != self) continue;
    if (slot.module.load() != nullptr) recordCrash(slot, signal);
    break;
  }
  errno = savedErrno;
  raise(signal);
}

bool copyInto(char* out, size_t capacity, const std::string& text) {
  // The terminator must fit too: a path of 4095 characters fills a buffer of 4096, one of 4096 is
  // refused.
  if (text.size() + 1 > capacity) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::string quarantineFilePath(const std::string& dataDirectory) {
  return normalizeDataDirectory(dataDirectory) + kQuarantineFile;
}

namespace {

// "<seconds>\t<signal>\t<task>\t<module>[\tsite <reference>\titem <position>]"; false for a line
// that does not parse.
bool parseQuarantineLine(const std::string& line, QuarantineEntry* entry) {
  size_t first = line.find('\t');
  size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
  // The task is taken by position, not by searching for the next tab. In
  // "100\t11\tTASKNAME\t/m.so" the first two tabs are at 3 and 6, the task fills 7 to 14, the tab
  // at 15 is checked and the module starts at 16. At least one character of module is required.
  if (second == std::string::npos || line.size() < second + 1 + 8 + 1 + 1 ||
      line[second + 1 + 8] != '\t')
    return false;
  try {
    entry->seconds = static_cast<uint32_t>(std::stoul(line.substr(0, first)));
    entry->signal = std::stoi(line.substr(first + 1, second - first - 1));
  } catch (const std::exception&) {
    return false;
  }
  entry->task = line.substr(second + 1, 8);
  // Takes the rest of the line, site suffix included; the match below cuts the suffix off.
  entry->module = line.substr(second + 1 + 8 + 1);
  entry->forSite = false;
  entry->site = 0;
  entry->item = 0;
  // Ten digits at most keeps both numbers within what stoll and stoull can hold; the range check
  // afterwards narrows them to 32 bits. A suffix that fails either test stays part of the module
  // text.
  static const std::regex kSiteSuffix("^(.*)\tsite (-?[0-9]{1,10})\titem ([0-9]{1,10})$");
  std::smatch match;
  if (std::regex_match(entry->module, match, kSiteSuffix)) {
    try {
      long long site = std::stoll(match[2].str());
      unsigned long long item = std::stoull(match[3].str());
      if (site >= INT32_MIN && site <= INT32_MAX && item <= UINT32_MAX) {
        entry->forSite = true;
        entry->site = static_cast<int32_t>(site);
        entry->item = static_cast<uint32_t>(item);
        entry->module = match[1].str();
      }
    } catch (const std::exception&) {
    }
  }
  return !entry->module.empty();
}

std::string dateText(uint32_t when) {
  time_t seconds = static_cast<time_t>(when);
  struct tm local {};
  // The placeholder stays when the time cannot be converted, so the reason text keeps its shape.
  char date[16] = "--/--/--";
  if (localtime_r(&seconds, &local)) std::strftime(date, sizeof date, "%m/%d/%y", &local);
  return date;
}

}  // namespace

std::vector<QuarantineEntry> readQuarantine(const std::string& dataDirectory) {
  std::vector<QuarantineEntry> entries;
  std::ifstream in(quarantineFilePath(dataDirectory), std::ios::binary);
  std::string line;
  // A missing file leaves the stream failed, so the loop does not run and the result is empty.
  while (std::getline(in, line)) {
    QuarantineEntry entry;
    if (parseQuarantineLine(line, &entry)) entries.push_back(std::move(entry));
  }
  return entries;
}

// Crashes at site 5, site 5 and site 7 give one module with three crashes, sites {5, 7} and
// everywhere set, because two distinct sites reach the limit. The two crashes at site 5 alone
// would not.
std::vector<ModuleQuarantine> quarantinedModules(const std::vector<QuarantineEntry>& entries) {
  std::vector<ModuleQuarantine> modules;
  for (const QuarantineEntry& entry : entries) {
    auto found = std::find_if(modules.begin(), modules.end(),
                              [&](const ModuleQuarantine& m) { return m.module == entry.module; });
    if (found == modules.end()) {
      modules.push_back(ModuleQuarantine{entry.module, {}, {}, false});
      found = modules.end() - 1;
    }
    found->crashes.push_back(entry);
    // One crash outside an item call is enough, whatever the number of sites.
    if (!entry.forSite) {
      found->everywhere = true;
    } else if (std::find(found->sites.begin(), found->sites.end(), entry.site) ==
               found->sites.end()) {
      found->sites.push_back(entry.site);
      if (found->sites.size() >= kSitesForModuleQuarantine) found->everywhere = true;
    }
  }
  return modules;
}

std::string quarantineReason(const QuarantineEntry& entry) {
  std::string reason = "quarantined after a crash on " + dateText(entry.seconds) + ": signal " +
                       std::to_string(entry.signal);
  if (entry.forSite)
    reason += " for site reference " + std::to_string(entry.site) +
              (entry.item ? " (item " + std::to_string(entry.item) + ")" : " (a received file)");
  return reason;
}

namespace {

// The crash that decides a module's refusal everywhere: its first crash outside a site's item,
// else its last crash on a site's item.
const QuarantineEntry& decidingCrash(const ModuleQuarantine& module) {
  // REQUIRES: at least one crash, since back() on an empty vector is undefined. quarantinedModules
  // keeps this by adding a crash to each module it creates.
  for (const QuarantineEntry& entry : module.crashes)
    if (!entry.forSite) return entry;
  return module.crashes.back();
}

}  // namespace

std::string quarantineReason(const ModuleQuarantine& module) {
  const QuarantineEntry& deciding = decidingCrash(module);
  std::string reason = quarantineReason(deciding);
  // The list of sites is added only when it was the number of sites that decided; a crash outside
  // an item call explains itself.
  if (deciding.forSite && module.everywhere) {
    reason += ", crashes on " + std::to_string(module.sites.size()) + " sites (references ";
    for (size_t i = 0; i < module.sites.size(); ++i)
      reason += (i ? ", " : "") + std::to_string(module.sites[i]);
    reason += ")";
  }
  return reason;
}

std::string resolvedModulePath(const std::string& path) {
  // realpath allocates the result, which must be freed here. It fails for a file that is gone, yet
  // such a module must still be nameable for a release, so the fallback works on the text alone:
  // "/a/../b.so" becomes "/b.so".
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string resolved = real;
    free(real);
    return resolved;
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

bool findQuarantined(const std::string& dataDirectory, const std::string& path,
                     const int32_t* selectedSite, QuarantineRefusal* refusal) {
  struct stat status;
  // With no quarantine file the load is let through before any path is resolved or line parsed.
  if (stat(quarantineFilePath(dataDirectory).c_str(), &status) != 0) return false;
  std::string resolved = resolvedModulePath(path);
  for (const ModuleQuarantine& module : quarantinedModules(readQuarantine(dataDirectory))) {
    if (module.module != resolved) continue;
    if (module.everywhere) {
      refusal->entry = decidingCrash(module);
      refusal->siteOnly = false;
      refusal->reason = quarantineReason(module);
      return true;
    }
    // From here on the module is refused for particular sites only, so a load with no site
    // selected goes ahead.
    if (!selectedSite) return false;
    // Newest first, so the reason names the latest crash at this site. Each crash here has a site,
    // because one without would have set everywhere.
    for (auto crash = module.crashes.rbegin(); crash != module.crashes.rend(); ++crash) {
      if (crash->site != *selectedSite) continue;
      refusal->entry = *crash;
      refusal->siteOnly = true;
      refusal->reason = quarantineReason(*crash);
      return true;
    }
    return false;
  }
  return false;
}

bool findQuarantined(const std::string& dataDirectory, const std::string& path,
                     QuarantineEntry* entry) {
  QuarantineRefusal refusal;
  if (!findQuarantined(dataDirectory, path, nullptr, &refusal)) return false;
  *entry = std::move(refusal.entry);
  return true;
}

int releaseQuarantine(const std::string& dataDirectory, const std::string& path,
                      std::string* error) {
  return releaseQuarantine(dataDirectory, path, nullptr, error);
}

int releaseQuarantine(const std::string& dataDirectory, const std::string& path,
                      const int32_t* site, std::string* error) {
  const std::string file = quarantineFilePath(dataDirectory);
  // This descriptor stays open until after the rename: it still reaches the old file then, which
  // is how late lines are found.
  int old = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (old < 0) {
    // No file means nothing is quarantined, which is zero lines removed and not an error.
    if (errno == ENOENT) return 0;
    *error = file + ": " + std::strerror(errno);
    return -1;
  }
  std::string content;
  char buffer[4096];
  ssize_t got;
  while ((got = read(old, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
  if (got < 0) {
    *error = file + ": " + std::strerror(errno);
    close(old);
    return -1;
  }
  const std::string resolved = resolvedModulePath(path);
  std::string kept;
  int removed = 0;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    QuarantineEntry entry;
    // With a site given, lines for other sites and for crashes outside an item call stay, so the
    // module may still be refused afterwards. Lines that do not parse are kept as they are.
    if (parseQuarantineLine(line, &entry) && entry.module == resolved &&
        (!site || (entry.forSite && entry.site == *site))) {
      ++removed;
      continue;
    }
    kept += line + "\n";
  }
  // Nothing matched, so the file is not rewritten at all.
  if (removed == 0) {
    close(old);
    return 0;
  }
  // The kept lines go to a new file that replaces the old one whole, so a reader never sees half.
  std::string temporary = file + ".XXXXXX";
  // Made in the same folder because rename replaces a file in one step only within one file
  // system.
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = "cannot write beside " + file + ": " + std::strerror(errno);
    close(old);
    return -1;
  }
  // A short write counts as a failure. The data is synced before the rename, so the new name does
  // not come to stand for contents not yet on disk.
  bool written = write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size()) &&
                 fsync(fd) == 0;
  // close comes first in the expression so that it runs even when the write has failed.
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
    *error = "cannot replace " + file + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    close(old);
    return -1;
  }
  // A crash recorded in the old file after it was read would be lost with it: carry it over.
  std::string late;
  // Reads on from where the first read ended: after 300 bytes of content, the first pread starts
  // at 300 and the next one past whatever that returned.
  while ((got = pread(old, buffer, sizeof buffer, static_cast<off_t>(content.size() + late.size()))) > 0)
    late.append(buffer, static_cast<size_t>(got));
  close(old);
  if (!late.empty()) {
    int append = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (append < 0 || write(append, late.data(), late.size()) != static_cast<ssize_t>(late.size())) {
      *error = "cannot keep a crash recorded meanwhile in " + file + ": " + std::strerror(errno);
      if (append >= 0) close(append);
      return -1;
    }
    fsync(append);
    close(append);
  }
  return removed;
}

void installCrashRecorder() {
  // Set before the handlers go in, so they find the final value.
  noticeToJournal = isJournalStream(STDERR_FILENO) ? 1 : 0;
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  // SA_ONSTACK makes the handler use the alternate stack set up in claim; a thread whose own stack
  // is exhausted could not run it otherwise.
  action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

namespace {

// A module being loaded: its constructors run inside dlopen, before there is a handle.
ModuleHandle const kLoading = reinterpret_cast<ModuleHandle>(static_cast<uintptr_t>(1));

// Points the calling task's slot at `module`; false when the thread is no task or has no slot.
bool markSlot(ModuleHandle module, const std::string& realPath) {
  TaskContext* task = currentTask();
  if (!task) return false;
  CrashSlot* slot = threadSlot.claim();
  if (!slot) return false;
  // Cleared before anything else is touched, so a signal halfway through the copies finds nothing
  // to record. An early return below leaves it null, with the same effect.
  slot->module.store(nullptr);
  slot->itemCall.store(false);
  std::string recordFile = quarantineFilePath(task->dataDirectory());
  const char* name = task->name();
  // Copies exactly eight bytes, so a name must have that many; a task without a name is recorded
  // as eight blanks.
  std::memcpy(slot->task, name ? name : "        ", sizeof slot->task);
  // A path that does not fit is not recorded: a cut one would quarantine some other file.
  if (!copyInto(slot->recordFile, sizeof slot->recordFile, recordFile) ||
      !copyInto(slot->modulePath, sizeof slot->modulePath, realPath))
    return false;
  // Keeps the compiler from moving the string writes past the store below, which is what the
  // handler on this thread relies on.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot->module.store(module);
  return true;
}

}  // namespace

void noteModuleLoading(const std::string& realPath) { markSlot(kLoading, realPath); }

// Clears the mark only while it is the loading placeholder, so a call after a finished load does
// no harm.
void noteModuleNotLoaded() {
  if (threadSlot.slot && threadSlot.slot->module.load() == kLoading)
    threadSlot.slot->module.store(nullptr);
}

void noteModuleLoaded(ModuleHandle module, const std::string& realPath) {
  if (!currentTask() || !module) return;
  threadSlot.timedModule = module;
  threadSlot.timedPath = realPath;
  threadSlot.loadedAt = std::chrono::steady_clock::now();
  serviceMetrics().stageBegan(realPath);
  // Replaces the placeholder with the real handle, which noteModuleUnloaded needs for its
  // comparison. A slot holds one module, so a later load takes over from an earlier one.
  markSlot(module, realPath);
}

void noteItemCall(int32_t site, uint32_t item) {
  CrashSlot* slot = threadSlot.slot;
  // Uses the slot only if a load has already claimed one; an item call never claims a slot itself.
  if (!slot) return;
  slot->site.store(site);
  slot->item.store(item);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Raised last, so a crash between the stores above is not blamed on a mix of the old site and
  // the new item.
  slot->itemCall.store(true);
}

void noteItemCallEnded() {
  if (threadSlot.slot) threadSlot.slot->itemCall.store(false);
}

void noteModuleUnloaded(ModuleHandle module) {
  if (!module) return;
  // Unloading a module that a later load has replaced ends neither the timing nor the mark of the
  // newer one.
  if (threadSlot.timedModule == module) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - threadSlot.loadedAt;
    serviceMetrics().stageEnded(threadSlot.timedPath, took.count());
    threadSlot.timedModule = nullptr;
  }
  if (threadSlot.slot && threadSlot.slot->module.load() == module)
    threadSlot.slot->module.store(nullptr);
}

}  // namespace host
