#include "host/host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/control_server.h"
#include "host/data_directory_lock.h"
#include "host/module_loader.h"
#include "host/service_metrics.h"
#include "host/status_log.h"
#include "host/task_context.h"
#include "modules.h"

namespace host {
namespace {

// The task writes its block's state with __atomic stores; the host reads and writes it the same
// way (the field is volatile for the module's sake, which orders nothing between threads).
int32_t loadState(const TaskControlBlock& block) {
  return __atomic_load_n(const_cast<const int32_t*>(&block.state), __ATOMIC_ACQUIRE);
}

void storeState(TaskControlBlock& block, int32_t state) {
  __atomic_store_n(const_cast<int32_t*>(&block.state), state, __ATOMIC_RELEASE);
}

std::mutex stdoutMutex;

// Task threads print at the same time, so the lock keeps a line and its newline together. The
// flush makes each line visible at once when standard output is a pipe or a file.
void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(stdoutMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// `finished` is set by the task's own thread once its entry has returned; `joined` is set by
// joinTask after the thread is gone. The block outlives the thread, so results() can still read
// its state.
struct Host::Task {
  std::string name;  // 8 characters
  std::unique_ptr<TaskContext> context;
  TaskControlBlock block{};
  std::thread thread;
  ModuleHandle module = nullptr;
  dev_t moduleDevice = 0;  // the module file's identity, while `module` is loaded
  ino_t moduleInode = 0;
  std::atomic<bool> finished{false};
  bool joined = false;
  std::string startupMessage;
};

// The initialisers read options_ because the parameter has been moved from, so options_ must stay
// declared before the members built from it.
Host::Host(HostOptions options)
    : options_(std::move(options)),
      dataDirectory_(normalizeDataDirectory(options_.dataDirectory)),
      environment_(options_.environment ? options_.environment : &realEnvironment()),
      bus_(options_.recordSent) {
  // Non-blocking at both ends: a write from a signal handler cannot hang on a full pipe, and the
  // draining read ends when the pipe is empty. Without a pipe both ends are -1 and the flags alone
  // carry requests.
  if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  bus_.setObserver([this](const SentMessage& message) { observe(message); });
}

Host::~Host() {
  // Watchers see the tasks' last records before their streams close.
  stopAll();
  closeControl();
  bus_.setObserver(nullptr);
  for (int fd : stopPipe_)
    if (fd >= 0) close(fd);
}

void Host::observe(const SentMessage& message) {
  serviceMetrics().observe(message);
  if (options_.printStatus && message.isStatus())
    printLine(logText(STDOUT_FILENO, statusPriority(message), statusLine(message)));
  std::shared_lock<std::shared_mutex> lock(watcherMutex_);
  if (watcher_) watcher_(message);
}

void Host::setWatcher(std::function<void(const SentMessage&)> watcher) {
  std::unique_lock<std::shared_mutex> lock(watcherMutex_);
  watcher_ = std::move(watcher);
}

int32_t Host::startTask(const std::string& name, const std::string& modulePath,
                        std::string* error) {
  ModuleHandle module = nullptr;
  std::string reason;
  int32_t loaded = loadModule(modulePath.c_str(), &module, &reason);
  if (loaded == ERROR_MODULE_NOT_FOUND) {
    *error = "no such module file (" + reason + ")";
    return loaded;
  }
  if (loaded != 0) {
    *error = "not a loadable module: " + reason;
    return loaded;
  }
  struct stat file {};
  struct link_map* map = nullptr;
  // The identity comes from the path the loader really opened, which can differ from the one asked
  // for. From here on, each refusal has to close the module again.
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || stat(map->l_name, &file) != 0) {
    dlclose(module);
    *error = "cannot tell which file the module was loaded from";
    return ERROR_MODULE_NOT_FOUND;
  }
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    for (const auto& task : tasks_) {
      // A task whose entry has returned no longer blocks its file, even before it is joined.
      if (task->module && !task->finished.load(std::memory_order_acquire) &&
          task->moduleDevice == file.st_dev && task->moduleInode == file.st_ino) {
        dlclose(module);
        *error = "the module file already runs task \"" + task->name +
                 "\" in this host; a second task needs a copy of the file";
        return START_MODULE_RUNNING;
      }
    }
  }
  auto entry = reinterpret_cast<TaskstartFunction>(findEntry(module, "Taskstart"));
  if (!entry) {
    dlclose(module);
    *error = "no entry point Taskstart in the module";
    return ERROR_PROC_NOT_FOUND;
  }
  return run(name, entry, module, error, file.st_dev, file.st_ino);
}

int32_t Host::startTask(const std::string& name, TaskstartFunction entry, std::string* error) {
  if (!entry) {
    *error = "no entry function";
    return ERROR_PROC_NOT_FOUND;
  }
  // With no module there is no file identity to compare, so one function may run several tasks at
  // once.
  return run(name, entry, nullptr, error, 0, 0);
}

int32_t Host::run(const std::string& name, TaskstartFunction entry, ModuleHandle module,
                  std::string* error, dev_t moduleDevice, ino_t moduleInode) {
  // run owns the module from its first line, so this refusal closes it too.
  if (name.size() > 8) {
    if (module) dlclose(module);
    *error = "task name \"" + name + "\" is longer than 8 characters";
    return START_BAD_NAME;
  }
  auto task = std::make_unique<Task>();
  task->name = name;
  // Bus and metrics see the filled name: "scan" becomes "scan" and four spaces.
  task->name.resize(8, ' ');
  task->module = module;
  task->moduleDevice = moduleDevice;
  task->moduleInode = moduleInode;
  task->context = std::make_unique<TaskContext>(dataDirectory_, environment_, task->name.c_str(), &bus_);
  bus_.add(task->context.get());
  Task* raw = task.get();
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    // tasks_ holds pointers, so `raw` stays valid when the vector grows. The task is listed before
    // its thread starts and stays listed if start-up fails, so results() shows that state too.
    tasks_.push_back(std::move(task));
  }
  raw->thread = std::thread([raw, entry] {
    bindCurrentTask(raw->context.get());
    entry(&raw->block);
    bindCurrentTask(nullptr);
    // Last step of the thread: whoever reads true with acquire also sees everything the entry
    // wrote.
    raw->finished.store(true, std::memory_order_release);
  });

  // The task's own pauses may run on a virtual clock; start-up is awaited in real time.
  int32_t state = 0;
  while ((state = loadState(raw->block)) == 0 && !raw->finished.load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read again, because the task can write its state and finish between the two checks of the loop
  // condition. The loop would then end with a stale 0 in `state`.
  state = loadState(raw->block);
  if (state == TASK_STATE_READY) {
    storeState(raw->block, TASK_STATE_RUN);
    return 0;
  }
  // Any other state means start-up is over without a ready signal; the task returns by itself.
  joinTask(*raw);
  if (state == TASK_STATE_STARTUP_FAILED) {
    *error = raw->startupMessage.empty() ? "(no message)" : raw->startupMessage;
    return TASK_STATE_STARTUP_FAILED;
  }
  *error = "Taskstart ended start-up with state " + std::to_string(state) +
           " instead of signalling ready";
  return START_NO_READY_SIGNAL;
}

// The order matters: the thread must have returned before its code is unloaded, and the bus drops
// its pointer to the context while that still exists. A second call does nothing.
void Host::joinTask(Task& task) {
  if (task.joined) return;
  task.thread.join();
  task.joined = true;
  // The message is static text of the module: read it before the module goes.
  if (const char* message = task.block.message) task.startupMessage = message;
  bus_.remove(task.context.get());
  if (task.module) {
    dlclose(task.module);
    task.module = nullptr;
  }
}

void Host::requestScan() {
  serviceMetrics().scanRequested(environment_->nowSeconds());
  // Bytes not set below stay zero. The fields are copied with memcpy because the record is a plain
  // byte buffer with no alignment promise.
  uint8_t notify[kNotifyRecordSize] = {};
  int16_t kind = kNotifyKind;
  int32_t event = kNotifyEventScanNow;
  std::memcpy(notify, &kind, sizeof kind);
  std::memcpy(notify + kNotifyEventOffset, &event, sizeof event);
  MessageEnvelope envelope{};
  std::memcpy(envelope.sender, "TASKHOST", 8);
  std::memcpy(envelope.topic, "queue   ", 8);
  envelope.payloadLength = sizeof notify;
  envelope.word44 = -1;
  bus_.deliverTopic(envelope, notify, sizeof notify);
}

void Host::requestStatus() { bus_.deliverStatusRequest(); }

std::vector<Host::Task*> Host::postStopToRunning() {
  std::vector<Task*> running;
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    for (auto& task : tasks_)
      if (!task->joined) running.push_back(task.get());
  }
  for (Task* task : running) task->context->postStop(0);
  return running;
}

void Host::stopAll() {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  for (Task* task : postStopToRunning()) joinTask(*task);
}

bool Host::joinBy(const std::vector<Task*>& tasks, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    bool allFinished = true;
    for (Task* task : tasks)
      if (!task->finished.load(std::memory_order_acquire)) allFinished = false;
    if (allFinished || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool all = true;
  for (Task* task : tasks) {
    if (task->finished.load(std::memory_order_acquire)) joinTask(*task);
    else all = false;
  }
  return all;
}

bool Host::stopAllWithin(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  return joinBy(postStopToRunning(), std::chrono::steady_clock::now() + grace);
}

std::vector<std::string> Host::unreturnedTasks() const {
  std::lock_guard<std::mutex> lock(tasksMutex_);
  std::vector<std::string> names;
  for (const auto& task : tasks_)
    if (!task->joined && !task->finished.load(std::memory_order_acquire)) names.push_back(task->name);
  return names;
}

void Host::postHostRecord(const std::string& task, int32_t code, const std::string& text) {
  // The queue task's status record layout (sent_message.h): kind 5, name, code, text.
  uint8_t record[kStatusTextOffset + kStatusTextSize];
  std::memset(record, ' ', sizeof record);
  const int16_t kind = 5;
  std::memcpy(record, &kind, sizeof kind);
  std::string name = task;
  name.resize(8, ' ');
  std::memcpy(record + kStatusTaskNameOffset, name.data(), 8);
  record[kStatusTaskNameOffset + 8] = 0;
  record[kStatusTaskNameOffset + 9] = 0;
  std::memcpy(record + kStatusCodeOffset, &code, sizeof code);
  // Of a longer text its end is kept, as the task keeps it.
  std::string kept = text.size() > kStatusTextSize ? text.substr(text.size() - kStatusTextSize) : text;
  std::memcpy(record + kStatusTextOffset, kept.data(), kept.size());
  MessageEnvelope envelope{};
  std::memcpy(envelope.sender, "TASKHOST", 8);
  envelope.payload = record;
  envelope.payloadLength = sizeof record;
  envelope.word44 = -1;
  // Sent as no task (the time is the real clock's): the task's context may go meanwhile.
  bus_.send(nullptr, envelope);
}

std::vector<int32_t> Host::results() const {
  std::lock_guard<std::mutex> lock(tasksMutex_);
  std::vector<int32_t> states;
  for (const auto& task : tasks_) states.push_back(loadState(task->block));
  return states;
}

std::vector<std::string> Host::taskNames() const {
  std::lock_guard<std::mutex> lock(tasksMutex_);
  std::vector<std::string> names;
  for (const auto& task : tasks_) names.push_back(task->name);
  return names;
}

std::vector<SentMessage> Host::sent() const { return bus_.sent(); }

bool Host::anyTaskRunning() const {
  std::lock_guard<std::mutex> lock(tasksMutex_);
  // False for an empty list too, which ends waitForStopRequest when nothing was started.
  for (const auto& task : tasks_)
    if (!task->finished.load(std::memory_order_acquire)) return true;
  return false;
}

std::string Host::controlSocketPath() const { return dataDirectory_ + "taskhost.sock"; }

int32_t Host::listen(std::string* error) {
  if (control_) return 0;
  if (!directoryLock_) {
    auto directoryLock = std::make_unique<DataDirectoryLock>();
    if (directoryLock->acquire(dataDirectory_, error) != 0) return 1;
    // Kept even if the socket cannot be bound below, and also after closeControl, so a later
    // listen goes straight to the socket.
    directoryLock_ = std::move(directoryLock);
  }
  auto server = std::make_unique<ControlServer>(*this);
  if (server->listen(controlSocketPath(), error) != 0) return 1;
  control_ = std::move(server);
  return 0;
}

void Host::closeControl() {
  if (!control_) return;
  control_->close();
  control_.reset();
}

// An atomic built on a lock could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<bool>::is_always_lock_free, "requestStop runs in signal handlers");

void Host::requestStop() {
  // The flag is the request; the pipe only wakes the waiter. A request made before anyone waits
  // (a signal during start-up) is kept, and one is not lost when the pipe could not be made.
  stopRequested_.store(true);
  if (stopPipe_[1] < 0) return;
  char byte = 1;
  ssize_t ignored = write(stopPipe_[1], &byte, 1);
  (void)ignored;
}

void Host::waitForStopRequest() {
  auto takeRequest = [this] {
    // The reload flag is only looked at here; takeReloadRequest clears it. A stop request is taken
    // by the exchange, so it ends one wait only.
    if (reloadRequested_.load()) return true;
    if (!stopRequested_.exchange(false)) return false;
    char buffer[64];
    if (stopPipe_[0] >= 0)
      while (read(stopPipe_[0], buffer, sizeof buffer) > 0) {
      }
    return true;
  };
  for (;;) {
    if (takeRequest()) return;
    struct pollfd fd = {stopPipe_[0], POLLIN, 0};
    // The 100 ms limit is what notices that the last task has ended, since that writes nothing to
    // the pipe. poll skips a negative descriptor, so without a pipe this is a plain wait.
    poll(&fd, 1, 100);
    if (takeRequest() || !anyTaskRunning()) return;
  }
}

void Host::requestReload() {
  reloadRequested_.store(true);
  if (stopPipe_[1] < 0) return;
  char byte = 1;
  ssize_t ignored = write(stopPipe_[1], &byte, 1);
  (void)ignored;
}

bool Host::takeReloadRequest() { return reloadRequested_.exchange(false); }

bool Host::stopAllBetweenPasses(std::chrono::milliseconds grace,
                                const std::function<void()>& onStop) {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  std::vector<Task*> running;
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    for (auto& task : tasks_)
      if (!task->joined) running.push_back(task.get());
  }
  for (Task* task : running) task->context->postStopBetweenPasses(0);
  for (;;) {
    bool allFinished = true;
    for (Task* task : running)
      if (!task->finished.load(std::memory_order_acquire)) allFinished = false;
    if (allFinished) break;
    if (stopRequested_.load()) {
      // Stopping wins over the wait for the end of a pass; the request stays for the waiter.
      if (onStop) onStop();
      for (Task* task : running) task->context->postStop(0);
      return joinBy(running, std::chrono::steady_clock::now() + grace);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (Task* task : running) joinTask(*task);
  return true;
}

void Host::forgetStoppedTasks() {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  std::lock_guard<std::mutex> lock(tasksMutex_);
  // Only joined tasks may go: destroying a std::thread that is still joinable ends the whole
  // process.
  std::erase_if(tasks_, [](const std::unique_ptr<Task>& task) { return task->joined; });
}

}  // namespace host
