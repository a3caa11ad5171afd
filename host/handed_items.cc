#include "host/handed_items.h"

#include <dlfcn.h>
#include <link.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "host/crash_quarantine.h"
#include "host/service_metrics.h"
#include "queue_translator.h"

namespace host {
namespace {

// A plain function pointer carries no context, so each slot needs a function of its own and the
// number is fixed at compile time. It applies per entry type.
constexpr size_t kStandIns = 16;

std::mutex bindingMutex;
std::atomic<bool> counting{false};

template <typename Entry>
struct StandIns;

// The stand-ins of one entry type: stand-in N calls whatever slot N is bound to.
template <typename... Args>
struct StandIns<int32_t (*)(Args...)> {
  using Entry = int32_t (*)(Args...);
  // `module` marks the slot as taken. `name` must outlive the slot, which is why countingEntry
  // passes literals and not the caller's string.
  struct Slot {
    std::atomic<Entry> real{nullptr};
    ModuleHandle module = nullptr;  // under bindingMutex
    std::string modulePath;         // written before `real`, read after it
    const char* name = "";
  };
  static inline Slot slots[kStandIns];

  template <size_t N>
  static int32_t standIn(Args... args) {
    Slot& slot = slots[N];
    // The acquire load pairs with the release store in bind, so the path and name read next are
    // those of this binding.
    Entry real = slot.real.load(std::memory_order_acquire);
    serviceMetrics().itemHanded(slot.modulePath, slot.name);
    return real(args...);
  }

  template <size_t... N>
  static constexpr auto table(std::index_sequence<N...>) {
    return std::array<Entry, sizeof...(N)>{&standIn<N>...};
  }
  static constexpr std::array<Entry, kStandIns> kTable = table(std::make_index_sequence<kStandIns>{});

  static void* bind(ModuleHandle module, const char* name, void* entry, const std::string& path) {
    std::lock_guard<std::mutex> lock(bindingMutex);
    for (size_t i = 0; i < kStandIns; ++i) {
      Slot& slot = slots[i];
      if (slot.module) continue;
      slot.module = module;
      slot.modulePath = path;
      slot.name = name;
      slot.real.store(reinterpret_cast<Entry>(entry), std::memory_order_release);
      return reinterpret_cast<void*>(kTable[i]);
    }
    // All slots are taken, so a seventeenth binding gets the uncounted entry and still works.
    return entry;
  }

  static void release(ModuleHandle module) {
    std::lock_guard<std::mutex> lock(bindingMutex);
    for (Slot& slot : slots)
      if (slot.module == module) {
        slot.module = nullptr;
        slot.real.store(nullptr, std::memory_order_release);
      }
  }
};

std::string modulePath(ModuleHandle module) {
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0])
    return resolvedModulePath(map->l_name);
  return "";
}

}  // namespace

void enableHandedItemCounting(bool on) { counting.store(on); }

void* countingEntry(ModuleHandle module, const char* name, void* entry) {
  if (!counting.load() || !module || !name || !entry) return entry;
  if (std::strcmp(name, "xlate") == 0)
    return StandIns<XlateEntry>::bind(module, "xlate", entry, modulePath(module));
  if (std::strcmp(name, "xlate2") == 0)
    return StandIns<Xlate2Entry>::bind(module, "xlate2", entry, modulePath(module));
  if (std::strcmp(name, "xlate2i") == 0)
    return StandIns<Xlate2iEntry>::bind(module, "xlate2i", entry, modulePath(module));
  if (std::strcmp(name, "unxlate_file") == 0)
    return StandIns<UnxlateFileEntry>::bind(module, "unxlate_file", entry, modulePath(module));
  return entry;
}

void releaseCountingEntries(ModuleHandle module) {
  if (!module) return;
  StandIns<XlateEntry>::release(module);
  StandIns<Xlate2Entry>::release(module);
  StandIns<Xlate2iEntry>::release(module);
  StandIns<UnxlateFileEntry>::release(module);
}

}  // namespace host
