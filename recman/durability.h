// How durable a write is before it returns: the record manager's setting for a data directory.
//
// `<data directory>/recman.toml` (the folder of the table file):
//   durability = "full"      every write on disk before it returns (also when the file or the
//                            setting is absent)
//   durability = "batched"   a handle's writes gather in one transaction that commits within
//                            batch_window_ms (default 20) or after batch_writes writes (default 64),
//                            and before anything the task does that shows them outside it
// A file or a value that cannot be used gives "full": the safe reading of a setting is the slow one.
#ifndef RECMAN_DURABILITY_H
#define RECMAN_DURABILITY_H

#include <chrono>
#include <cstdint>
#include <string>

namespace recman {

struct Durability {
  bool batched = false;
  std::chrono::milliseconds window{20};
  uint32_t batchWrites = 64;
};

// The setting for the data directory that holds `tablePath`.
Durability durabilityFor(const std::string& tablePath);

}  // namespace recman

#endif
