// Host: runs Taskstart entry points on threads of their own against one data directory, delivers
// their messages, prints their status log and serves the control socket. taskhost is a thin
// program on top of this class; tests use it directly.
//
// Threading: startTask, stopAll, listen and closeControl from one controlling thread;
// requestScan, requestStatus and requestStop from any thread (requestStop also from a signal
// handler).
#ifndef HOST_HOST_H
#define HOST_HOST_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/environment.h"
#include "host/message_bus.h"
#include "host/sent_message.h"
#include "vantor.h"

namespace host {

class ControlServer;
class DataDirectoryLock;
class TaskContext;

struct HostOptions {
  std::string dataDirectory;
  Environment* environment = nullptr;  // null: the real environment
  bool printStatus = true;             // the status log on standard output
  bool recordSent = true;              // keep everything sent for sent(); off for a long run
};

// startTask results besides 0 and TASK_STATE_STARTUP_FAILED (2).
enum {
  START_BAD_NAME = 1,          // a name longer than 8 characters
  START_NO_READY_SIGNAL = 3,   // Taskstart ended, or wrote a state other than 1 or 2, at start-up
  START_MODULE_RUNNING = 4,    // the module file already runs a task of this host
  // ERROR_MODULE_NOT_FOUND (126), ERROR_PROC_NOT_FOUND (127), ERROR_BAD_EXE_FORMAT (193)
};

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();  // stops and joins whatever still runs, closes the control socket
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Starts a task: a module path to dlopen (its Taskstart is looked up) or an entry function.
  // A module file (by device and inode, whatever its name) that already runs a task of this host
  // is refused: the system loads a file once per process, so both tasks would share its state.
  // Waits in real time until the task leaves state 0: ready (1) → writes 3 and returns 0;
  // start-up failure (2) → returns 2 with *error = the block's message; a module or entry
  // problem → returns non-zero with a clear *error. `name` is space-filled to 8 characters.
  int32_t startTask(const std::string& name, const std::string& modulePath, std::string* error);
  int32_t startTask(const std::string& name, TaskstartFunction entry, std::string* error);

  // A "queue   " topic message with a notify record of event 1 to every task with a code-10
  // handler.
  void requestScan();
  // Code 7 to every task.
  void requestStatus();
  // Stop (code 2 with 0) to every task, then join them. Safe to call more than once.
  void stopAll();
  // Stop to every task, and join those that return within `grace` (real time). False when one
  // has not: it is left running (say, in a translator call that does not return), and the
  // caller ends the process, which leaves its work as a kill would (a Host with such a task
  // must not be destroyed). Safe to call more than once.
  bool stopAllWithin(std::chrono::milliseconds grace);
  // The names of the tasks stopped but not returned.
  std::vector<std::string> unreturnedTasks() const;

  // Posts a status record of the host's own about task `task` (8 characters): to the status
  // log, the watchers and the counters, as if the task had sent it, from any thread. Its time is
  // the real clock's.
  void postHostRecord(const std::string& task, int32_t code, const std::string& text);

  std::vector<int32_t> results() const;         // each task's block state, in start order
  std::vector<std::string> taskNames() const;   // the 8-character names, in start order
  std::vector<SentMessage> sent() const;        // status records and topic messages sent
  bool anyTaskRunning() const;
  const std::string& dataDirectory() const { return dataDirectory_; }

  // ---- Control socket <data directory>taskhost.sock (see control_server.h).
  // Takes the data directory first (data_directory_lock.h: held until the Host goes, refused
  // while another host holds it), then binds the socket.
  int32_t listen(std::string* error);
  void closeControl();
  std::string controlSocketPath() const;

  // Asks the controlling thread to stop: returns waitForStopRequest, also one that starts later.
  // Async-signal-safe.
  void requestStop();
  // Blocks until requestStop is called (control socket `stop`, a signal), or has been since the
  // last return, or until no task runs; also returns while a reload is asked for.
  void waitForStopRequest();

  // ---- Reload (SIGHUP): the tasks are stopped between two passes and started again.
  // Asks the controlling thread to reload: wakes waitForStopRequest. Async-signal-safe.
  void requestReload();
  // True once per requestReload.
  bool takeReloadRequest();
  // Sends every running task a stop that it receives only between passes (task_context.h), and
  // joins them; a stop asked for meanwhile (requestStop) is sent at once, `onStop` is called, and
  // the request is kept for waitForStopRequest. False when a task has not returned `grace` after
  // such a stop: it is left as stopAllWithin leaves it. The tasks' results stay in results()
  // until forgetStoppedTasks.
  bool stopAllBetweenPasses(std::chrono::milliseconds grace, const std::function<void()>& onStop);
  // Drops the tasks that have been joined, so taskNames() and results() show only those started
  // after.
  void forgetStoppedTasks();

  // Called for every message sent, on the sending task's thread (the control socket's watchers).
  // Returns only when no call of the previous watcher is still running, so its owner may go.
  void setWatcher(std::function<void(const SentMessage&)> watcher);

 private:
  struct Task;
  int32_t run(const std::string& name, TaskstartFunction entry, ModuleHandle module,
              std::string* error, dev_t moduleDevice, ino_t moduleInode);
  void joinTask(Task& task);
  // Joins those of `tasks` that have returned by `deadline`; false when one has not.
  bool joinBy(const std::vector<Task*>& tasks, std::chrono::steady_clock::time_point deadline);
  // Sends stop (0) to every task not yet joined and returns them. REQUIRES: stopMutex_ held.
  std::vector<Task*> postStopToRunning();
  void observe(const SentMessage& message);

  HostOptions options_;
  std::string dataDirectory_;
  Environment* environment_;
  MessageBus bus_;

  mutable std::mutex tasksMutex_;
  std::vector<std::unique_ptr<Task>> tasks_;
  std::mutex stopMutex_;

  // Shared while a watcher call runs; setWatcher takes it whole.
  std::shared_mutex watcherMutex_;
  std::function<void(const SentMessage&)> watcher_;
  std::unique_ptr<DataDirectoryLock> directoryLock_;
  std::unique_ptr<ControlServer> control_;
  std::atomic<bool> stopRequested_{false};  // set by requestStop, taken by waitForStopRequest
  std::atomic<bool> reloadRequested_{false};  // set by requestReload, taken by takeReloadRequest
  int stopPipe_[2] = {-1, -1};
};

}  // namespace host

#endif
