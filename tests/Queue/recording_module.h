// A test's hold on a recording translator module (modules/recording.h).
//
// The test opens the module itself before the task loads it, so that the task's hostLoadModule
// gets the same loaded instance, with the same log and hooks; the test's hold also keeps that
// state alive after the task has unloaded the module.
#ifndef TESTS_QUEUE_RECORDING_MODULE_H
#define TESTS_QUEUE_RECORDING_MODULE_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "modules/recording.h"

class RecordingModule {
 public:
  explicit RecordingModule(const std::string &path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      ADD_FAILURE() << "cannot open " << path << ": " << dlerror();
      return;
    }
    reset_ = reinterpret_cast<RecordingResetFunction>(dlsym(handle_, "recording_reset"));
    log_ = reinterpret_cast<RecordingLogFunction>(dlsym(handle_, "recording_log"));
    setHooks_ = reinterpret_cast<RecordingSetHooksFunction>(dlsym(handle_, "recording_set_hooks"));
    if (!reset_ || !log_ || !setHooks_) ADD_FAILURE() << path << " is not a recording module";
    reset();
  }
  ~RecordingModule() {
    if (!handle_) return;
    reset();
    dlclose(handle_);
  }
  RecordingModule(const RecordingModule &) = delete;
  RecordingModule &operator=(const RecordingModule &) = delete;

  // Every entry-point call since the last reset, one line each.
  std::string log() const { return log_ ? log_() : std::string(); }
  void setHooks(const RecordingHooks &hooks) {
    if (setHooks_) setHooks_(&hooks);
  }
  void reset() {
    if (reset_) reset_();
  }
  const std::string &path() const { return path_; }
  // The address the module exports under name, as the dynamic linker finds it.
  void *symbol(const char *name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

  // Whether anyone in the process still holds the module at path loaded.
  static bool isLoaded(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
  }

 private:
  std::string path_;
  void *handle_ = nullptr;
  RecordingResetFunction reset_ = nullptr;
  RecordingLogFunction log_ = nullptr;
  RecordingSetHooksFunction setHooks_ = nullptr;
};

#endif
