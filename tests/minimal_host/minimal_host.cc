// minimal_host: a task host that serves the queue task the host services of vantor.h, the module
// services of modules.h, and nothing more, to show that the module runs on what it is described
// against. Not our platform: no batching, no removal notes, no pass reports, no control socket,
// no "vantor" module to look optional services up in (its load fails with 126 as any missing
// module does), and record operations that no one promised a task (transactions 19, 20, 21 among
// them) refused with 1, as a record manager without them answers.
//
// The tables are the real record manager's (recman's C++ interface, SQLite, full durability), the
// site directory and date library the real ones, and the module the real build/lib/libqueue.so.
// That file lists our platform libraries as its dependencies, so they are loaded with it; the
// module still binds to this program's definitions, which the program exports (linked with
// -rdynamic) and which come first in the global scope that every relocation searches. `--bindings`
// shows where each of the module's imports landed.
//
// Time is virtual: hostNow starts at a fixed second and moves only by what hostPause asks for, so
// five-minute scans and ten-second lock retries take no real time.
//
//   minimal_host --data DIR/ --module PATH [--until SECONDS] [--stop-at-pause N]
//                [--kill-at-pause N] [--pause-real-us N] [--count-pauses]
//   minimal_host --module PATH --bindings
//
// --until: the host sends stop (code 2, value 0) once the clock is SECONDS past the start (10).
// --stop-at-pause, --kill-at-pause: the N-th short pause of the run phase (a pause under 1000 ms:
// one per item, per lock retry, per site taken) sends stop, or ends the process with SIGKILL.
// --pause-real-us: each short pause also sleeps that long in real time, so that a kill from
// outside lands inside a pass. --count-pauses: prints the number of short pauses at the end.
//
// Output, one line per event on standard output: `status CODE TEXT`, `notify TOPIC EVENT SITE`,
// `open PATH STATUS` for each table the task opens, `load PATH STATUS` for each module it loads,
// and at the end `result STATE ended ENDED` (ENDED 1 when the task called hostEndTask) with
// `message TEXT` before it when the task gave one.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "modules.h"
#include "recman/record_manager.h"
#include "vantor.h"

namespace {

constexpr uint32_t kStartSeconds = 1800000000u;  // 2027-01-15
constexpr char kTaskName[8] = {'Q', 'U', 'E', 'U', 'E', '_', 'S', ' '};

struct Options {
  std::string data;
  std::string module;
  uint32_t until = 10;
  uint64_t stopAtPause = 0;
  uint64_t killAtPause = 0;
  uint32_t pauseRealMicroseconds = 0;
  bool countPauses = false;
  bool bindings = false;
};

Options options;

// Everything below is touched by the task's thread alone, except the control block.
uint64_t nowMilliseconds = uint64_t{kStartSeconds} * 1000;
const HandlerEntry* handlers = nullptr;
bool stopPending = false;
bool stopSent = false;
bool ended = false;
std::atomic<bool> running{false};  // the run phase: the host wrote 3 (set by the main thread)
uint64_t shortPauses = 0;
TaskControlBlock block = {};
thread_local uint32_t lastError = 0;

void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  std::fputc('\n', stdout);
  std::fflush(stdout);  // a kill must not take lines already printed
}

void copyCut(const char* text, char* out, int32_t capacity) {
  if (out == nullptr || capacity <= 0) return;
  size_t length = std::min(std::strlen(text), static_cast<size_t>(capacity - 1));
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// Delivers a stop once the task has a handler table (until then it waits, as a message does).
void deliverPending() {
  if (!stopPending || handlers == nullptr) return;
  stopPending = false;
  for (const HandlerEntry* entry = handlers; entry->code != 0 || entry->handler != nullptr;
       ++entry) {
    if (entry->code == MESSAGE_STOP && entry->handler != nullptr) {
      int32_t value = 0;
      entry->handler(&value);
    }
  }
}

bool isDescribedOperation(int32_t op) {
  switch (op) {
    case OP_CLOSE: case OP_INSERT: case OP_UPDATE: case OP_DELETE: case OP_GET_EQUAL:
    case OP_GET_NEXT: case OP_GET_FIRST: case OP_GET_POSITION: case OP_GET_DIRECT:
      return true;
    case OP_LOCK + OP_GET_EQUAL: case OP_LOCK + OP_GET_NEXT: case OP_LOCK + OP_GET_FIRST:
    case OP_LOCK + OP_GET_DIRECT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- The host services (vantor.h) -----------------------------------------------------------

extern "C" {

void hostPause(uint32_t milliseconds) {
  deliverPending();
  if (!running) {
    // The run wait: the host's own thread answers in real time, and the clock starts with the
    // run phase, so that --until and the short pauses count from there.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return;
  }
  nowMilliseconds += milliseconds;
  if (milliseconds < 1000) {
    ++shortPauses;
    if (options.killAtPause != 0 && shortPauses == options.killAtPause) raise(SIGKILL);
    if (options.stopAtPause != 0 && shortPauses == options.stopAtPause && !stopSent) {
      stopSent = true;
      stopPending = true;
    }
    if (options.pauseRealMicroseconds != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(options.pauseRealMicroseconds));
  }
  if (!stopSent && nowMilliseconds >= (uint64_t{kStartSeconds} + options.until) * 1000) {
    stopSent = true;
    stopPending = true;
  }
  deliverPending();
}

uint32_t hostNow(void) { return static_cast<uint32_t>(nowMilliseconds / 1000); }

const char* hostDataDirectory(void) { return options.data.c_str(); }

const char* hostTaskName(void) { return kTaskName; }

void hostSend(const MessageEnvelope* envelope) {
  if (envelope == nullptr || envelope->payload == nullptr) return;
  const auto* payload = static_cast<const uint8_t*>(envelope->payload);
  static const char kNoTopic[8] = {};
  if (std::memcmp(envelope->topic, kNoTopic, sizeof kNoTopic) == 0) {
    // A status record: code at 12, 128 characters of text at 20.
    if (envelope->payloadLength < 148) return;
    int32_t code;
    std::memcpy(&code, payload + 12, sizeof code);
    std::string text(reinterpret_cast<const char*>(payload + 20), 128);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    line("status %d %s", code, text.c_str());
    return;
  }
  if (envelope->payloadLength < 12) return;
  int32_t event, site;
  std::memcpy(&event, payload + 4, sizeof event);
  std::memcpy(&site, payload + 8, sizeof site);
  std::string topic(envelope->topic, 8);
  while (!topic.empty() && topic.back() == ' ') topic.pop_back();
  line("notify %s %d %d", topic.c_str(), event, site);
}

int32_t hostRegisterHandlers(const HandlerEntry* table) {
  handlers = table;
  return 0;
}

int32_t hostUnregisterHandlers(const HandlerEntry* table) {
  if (table == handlers) handlers = nullptr;
  return 0;
}

}  // extern "C"

namespace {

// A module is a file: a name that is none, such as "vantor", is a missing module (126).
int32_t loadModule(char* errorText, int32_t capacity, const char* path, ModuleHandle* module) {
  struct stat status;
  if (path == nullptr || *path == '\0' || stat(path, &status) != 0) {
    copyCut(path != nullptr && *path != '\0' ? std::strerror(errno) : "no module path", errorText,
            capacity);
    return ERROR_MODULE_NOT_FOUND;
  }
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    copyCut(reason != nullptr ? reason : "cannot load", errorText, capacity);
    return ERROR_BAD_EXE_FORMAT;
  }
  copyCut("", errorText, capacity);
  if (module != nullptr) *module = handle;
  else dlclose(handle);
  return 0;
}

}  // namespace

extern "C" {

int32_t hostLoadModule(char* errorText, int32_t capacity, const char* path, ModuleHandle* module) {
  if (module != nullptr) *module = nullptr;
  int32_t status = loadModule(errorText, capacity, path, module);
  lastError = static_cast<uint32_t>(status);
  line("load %s %d", path != nullptr ? path : "(null)", status);
  return status;
}

void hostUnloadModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

int32_t hostOpenTable(KeyHandle* keyHandles, const char* path, int32_t mode, void* positionBlock) {
  int32_t status = recman::sqliteRecordManager().openTable(keyHandles, path, mode, positionBlock);
  line("open %s %d", path != nullptr ? path : "(null)", status);
  return status;
}

int32_t hostRecordOp(int32_t op, void* positionBlock, void* data, uint16_t* dataLength, void* key,
                     int32_t keyNumber, KeyHandle keyHandle) {
  if (!isDescribedOperation(op)) return STATUS_INVALID_OPERATION;
  return recman::sqliteRecordManager().recordOp(op, positionBlock, data, dataLength, key,
                                                keyNumber, keyHandle);
}

void hostEndTask(void) {
  handlers = nullptr;
  stopPending = false;
  ended = true;
}

// ---- The module services (modules.h) ----------------------------------------------------------

void* GetProcAddress(ModuleHandle module, const char* name) {
  if (module == nullptr) {
    lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  void* entry = name != nullptr ? dlsym(module, name) : nullptr;
  // dlsym also searches the module's dependencies; an entry point is the module's own.
  struct link_map* map = nullptr;
  struct link_map* owner = nullptr;
  Dl_info info;
  if (entry == nullptr || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 ||
      !dladdr1(entry, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != map) {
    lastError = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  return entry;
}

uint32_t GetLastError(void) { return lastError; }

uint32_t GetModuleFileNameA(ModuleHandle module, char* buffer, uint32_t size) {
  struct link_map* map = nullptr;
  if (module == nullptr || buffer == nullptr || size == 0 ||
      dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    lastError = ERROR_INVALID_HANDLE;
    return 0;
  }
  copyCut(map->l_name, buffer, static_cast<int32_t>(size));
  return static_cast<uint32_t>(std::strlen(buffer));
}

}  // extern "C"

namespace {

// Prints, for every symbol that the module imports, whether it is versioned (the C and C++
// runtimes) and which loaded object its relocated address lies in: "(host)" for this program,
// "(none)" for an unresolved weak one. Read from the module's file (its relocations and dynamic
// symbols) and from the slots the dynamic linker filled in the loaded copy.
int printBindings(void* module) {
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 1;
  int fd = open(options.module.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return 1;
  void* mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return 1;
  const auto* bytes = static_cast<const uint8_t*>(mapped);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Half)* versions = nullptr;
  size_t dynsymIndex = 0;
  for (size_t i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type == SHT_DYNSYM) {
      dynsymIndex = i;
      symbols = reinterpret_cast<const ElfW(Sym)*>(bytes + sections[i].sh_offset);
      names = reinterpret_cast<const char*>(bytes + sections[sections[i].sh_link].sh_offset);
    } else if (sections[i].sh_type == SHT_GNU_versym) {
      versions = reinterpret_cast<const ElfW(Half)*>(bytes + sections[i].sh_offset);
    }
  }
  if (symbols == nullptr) return 1;
  Dl_info self;
  if (!dladdr(reinterpret_cast<void*>(&hostPause), &self)) return 1;
#if defined(__x86_64__)
  const uint32_t kGlobDat = R_X86_64_GLOB_DAT, kJumpSlot = R_X86_64_JUMP_SLOT,
                 kAbsolute = R_X86_64_64;
#elif defined(__aarch64__)
  const uint32_t kGlobDat = R_AARCH64_GLOB_DAT, kJumpSlot = R_AARCH64_JUMP_SLOT,
                 kAbsolute = R_AARCH64_ABS64;
#else
  std::fprintf(stderr, "minimal_host: --bindings knows no relocations of this machine\n");
  return 2;
#endif
  for (size_t i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_RELA || sections[i].sh_link != dynsymIndex) continue;
    const auto* relocations = reinterpret_cast<const ElfW(Rela)*>(bytes + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(ElfW(Rela));
    for (size_t r = 0; r < count; ++r) {
      const size_t symbol = ELF64_R_SYM(relocations[r].r_info);
      const uint32_t type = ELF64_R_TYPE(relocations[r].r_info);
      if (symbol == 0 || symbols[symbol].st_shndx != SHN_UNDEF) continue;
      if (type != kGlobDat && type != kJumpSlot && type != kAbsolute) continue;
      uintptr_t address;
      std::memcpy(&address, reinterpret_cast<const void*>(map->l_addr + relocations[r].r_offset),
                  sizeof address);
      if (type == kAbsolute) address -= static_cast<uintptr_t>(relocations[r].r_addend);
      const bool versioned = versions != nullptr && (versions[symbol] & 0x7fff) > 1;
      Dl_info info;
      std::string provider = "(none)";
      if (address != 0 && dladdr(reinterpret_cast<void*>(address), &info))
        provider = info.dli_fbase == self.dli_fbase ? "(host)" : info.dli_fname;
      line("bind %s %d %s", names + symbols[symbol].st_name, versioned ? 1 : 0, provider.c_str());
    }
  }
  munmap(mapped, static_cast<size_t>(status.st_size));
  return 0;
}

bool parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* text = nullptr;
    if (name == "--bindings") options.bindings = true;
    else if (name == "--count-pauses") options.countPauses = true;
    else if ((text = value()) == nullptr) return false;
    else if (name == "--data") options.data = text;
    else if (name == "--module") options.module = text;
    else if (name == "--until") options.until = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    else if (name == "--stop-at-pause") options.stopAtPause = std::strtoull(text, nullptr, 10);
    else if (name == "--kill-at-pause") options.killAtPause = std::strtoull(text, nullptr, 10);
    else if (name == "--pause-real-us")
      options.pauseRealMicroseconds = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    else return false;
  }
  return !options.module.empty() && (options.bindings || !options.data.empty());
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr, "usage: minimal_host --data DIR/ --module PATH [--until SECONDS] "
                         "[--stop-at-pause N] [--kill-at-pause N] [--pause-real-us N] "
                         "[--count-pauses] | --module PATH --bindings\n");
    return 2;
  }
  // A task that never returns must not hold a test for ever.
  alarm(120);
  // No RTLD_DEEPBIND: the module's imports are looked up in the global scope first, where this
  // program's exported services stand before any library the module drags in.
  void* module = dlopen(options.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "minimal_host: %s\n", dlerror());
    return 1;
  }
  if (options.bindings) return printBindings(module);
  auto taskstart = reinterpret_cast<TaskstartFunction>(GetProcAddress(module, "Taskstart"));
  if (taskstart == nullptr) {
    std::fprintf(stderr, "minimal_host: no Taskstart in %s\n", options.module.c_str());
    return 1;
  }
  std::thread task([taskstart] { taskstart(&block); });
  // The start-up protocol: the task writes 1 when ready, the host answers 3.
  int32_t state;
  while ((state = __atomic_load_n(&block.state, __ATOMIC_ACQUIRE)) == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (state == TASK_STATE_READY) {
    // The run phase begins on the task's side when it sees 3; its pauses count from then on.
    running = true;
    __atomic_store_n(&block.state, TASK_STATE_RUN, __ATOMIC_RELEASE);
  }
  task.join();
  state = __atomic_load_n(&block.state, __ATOMIC_ACQUIRE);
  if (block.message != nullptr) line("message %s", block.message);
  if (options.countPauses) line("pauses %llu", static_cast<unsigned long long>(shortPauses));
  line("result %d ended %d", state, ended ? 1 : 0);
  return 0;
}
