#include "host/handed_items.h"

#include <dlfcn.h>
#include <link.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "host/crash_quarantine.h"
#include "host/service_metrics.h"
#include "host/translator_calls.h"
#include "queue_translator.h"

namespace host {
namespace {

// A plain function pointer carries no context, so each slot needs a function of its own and the
// number is fixed at compile time. It applies per entry type.
constexpr size_t kStandIns = 16;

std::mutex bindingMutex;
std::atomic<bool> enabled{false};

enum class Kind { Plain, SetQueueInfo, ItemAt, ReceivedFile };

// What a call of an entry of this kind is handed, from its arguments: the position is the second
// argument of xlate, xlate2 and xlate2i; set_queue_info's second is the site's reference.
template <Kind K, typename... Args>
CallItem callItem(const Args&... args) {
  if constexpr (K == Kind::ItemAt) {
    return CallItem{true, true, static_cast<uint32_t>(std::get<1>(std::tie(args...)))};
  } else if constexpr (K == Kind::ReceivedFile) {
    return CallItem{true, false, 0};
  } else {
    return CallItem{};
  }
}

template <Kind K, typename Entry>
struct StandIns;

// The stand-ins of one entry: stand-in N calls whatever slot N is bound to.
template <Kind K, typename... Args>
struct StandIns<K, int32_t (*)(Args...)> {
  using Entry = int32_t (*)(Args...);
  struct Slot {
    std::atomic<Entry> real{nullptr};
    ModuleHandle module = nullptr;  // under bindingMutex; with `owner`, written before `real`
    std::thread::id owner;          // the task thread that looked it up
    std::string modulePath;         // written before `real`, read after it
    const char* name = "";
    bool counted = false;
  };
  static inline Slot slots[kStandIns];

  template <size_t N>
  static int32_t standIn(Args... args) {
    Slot& slot = slots[N];
    Entry real = slot.real.load(std::memory_order_acquire);
    if (slot.counted) serviceMetrics().itemHanded(slot.modulePath, slot.name);
    if constexpr (K == Kind::SetQueueInfo)
      noteQueueInfoSite(slot.module, static_cast<int32_t>(std::get<1>(std::tie(args...))));
    CallScope scope(slot.module, slot.name, callItem<K>(args...));
    return real(args...);
  }

  template <size_t... N>
  static constexpr auto table(std::index_sequence<N...>) {
    return std::array<Entry, sizeof...(N)>{&standIn<N>...};
  }
  static constexpr std::array<Entry, kStandIns> kTable = table(std::make_index_sequence<kStandIns>{});

  static void* bind(ModuleHandle module, const char* name, void* entry, const std::string& path,
                    bool counted) {
    std::lock_guard<std::mutex> lock(bindingMutex);
    for (size_t i = 0; i < kStandIns; ++i) {
      Slot& slot = slots[i];
      if (slot.module) continue;
      slot.module = module;
      slot.owner = std::this_thread::get_id();
      slot.modulePath = path;
      slot.name = name;
      slot.counted = counted;
      slot.real.store(reinterpret_cast<Entry>(entry), std::memory_order_release);
      return reinterpret_cast<void*>(kTable[i]);
    }
    return entry;
  }

  // Only the calling thread's: two tasks that load one module file get one handle, and one
  // task's unload must not take the other's stand-ins from under it.
  static void release(ModuleHandle module) {
    std::lock_guard<std::mutex> lock(bindingMutex);
    const std::thread::id self = std::this_thread::get_id();
    for (Slot& slot : slots)
      if (slot.module == module && slot.owner == self) {
        slot.module = nullptr;
        slot.owner = std::thread::id();
        slot.real.store(nullptr, std::memory_order_release);
      }
  }
};

using DllOpenStandIns = StandIns<Kind::Plain, DllOpenEntry>;
using DllCloseStandIns = StandIns<Kind::Plain, DllCloseEntry>;
using SetQueueInfoStandIns = StandIns<Kind::SetQueueInfo, SetQueueInfoEntry>;
using SetCallbackStandIns = StandIns<Kind::Plain, SetCallbackEntry>;
using XlateStandIns = StandIns<Kind::ItemAt, XlateEntry>;
using XlateCompleteStandIns = StandIns<Kind::Plain, XlateCompleteEntry>;
using Xlate2StandIns = StandIns<Kind::ItemAt, Xlate2Entry>;
using Xlate2iStandIns = StandIns<Kind::ItemAt, Xlate2iEntry>;
using UnxlateFileStandIns = StandIns<Kind::ReceivedFile, UnxlateFileEntry>;

std::string modulePath(ModuleHandle module) {
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0])
    return resolvedModulePath(map->l_name);
  return "";
}

template <typename Set>
void* bindTo(ModuleHandle module, const char* name, void* entry, bool counted) {
  return Set::bind(module, name, entry, modulePath(module), counted);
}

}  // namespace

void enableTranslatorStandIns(bool on) { enabled.store(on); }

void* standInEntry(ModuleHandle module, const char* name, void* entry) {
  if (!enabled.load() || !module || !name || !entry) return entry;
  // Literals: a slot keeps the name for good.
  if (std::strcmp(name, "dll_open_") == 0)
    return bindTo<DllOpenStandIns>(module, "dll_open_", entry, false);
  if (std::strcmp(name, "dll_close_") == 0)
    return bindTo<DllCloseStandIns>(module, "dll_close_", entry, false);
  if (std::strcmp(name, "set_queue_info") == 0)
    return bindTo<SetQueueInfoStandIns>(module, "set_queue_info", entry, false);
  if (std::strcmp(name, "set_callback") == 0)
    return bindTo<SetCallbackStandIns>(module, "set_callback", entry, false);
  if (std::strcmp(name, "xlate") == 0) return bindTo<XlateStandIns>(module, "xlate", entry, true);
  if (std::strcmp(name, "xlate_complete") == 0)
    return bindTo<XlateCompleteStandIns>(module, "xlate_complete", entry, false);
  if (std::strcmp(name, "xlate2") == 0) return bindTo<Xlate2StandIns>(module, "xlate2", entry, true);
  if (std::strcmp(name, "xlate2i") == 0)
    return bindTo<Xlate2iStandIns>(module, "xlate2i", entry, true);
  if (std::strcmp(name, "unxlate_file") == 0)
    return bindTo<UnxlateFileStandIns>(module, "unxlate_file", entry, true);
  return entry;
}

void releaseStandIns(ModuleHandle module) {
  if (!module) return;
  DllOpenStandIns::release(module);
  DllCloseStandIns::release(module);
  SetQueueInfoStandIns::release(module);
  SetCallbackStandIns::release(module);
  XlateStandIns::release(module);
  XlateCompleteStandIns::release(module);
  Xlate2StandIns::release(module);
  Xlate2iStandIns::release(module);
  UnxlateFileStandIns::release(module);
}

}  // namespace host
