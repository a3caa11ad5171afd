/*
 * Reads the write mode of a table's directory anew on each call and falls back to full durability
 * at every step that fails, so batching needs a readable file, the exact mode word and both limits
 * in range.
 */
#include "recman/durability.h"

#include <filesystem>
#include <toml++/toml.h>

namespace recman {

Durability durabilityFor(const std::string& tablePath) {
  Durability full;
  const std::filesystem::path settings =
      std::filesystem::path(tablePath).parent_path() / "recman.toml";
  std::error_code error;
  // With the error_code overload a failed lookup does not throw; it reads as an absent file.
  if (!std::filesystem::exists(settings, error)) return full;
  toml::table document;
  try {
    document = toml::parse_file(settings.string());
  } catch (const toml::parse_error&) {
    return full;
  }
  const std::string mode = document["durability"].value_or(std::string("full"));
  if (mode != "batched") return full;
  const int64_t window = document["batch_window_ms"].value_or(int64_t{20});
  // Out-of-range values are not clamped: a window of 201 gives full durability, not 200 ms. The
  // upper bound on writes also lets the later cast to 32 bits keep the value.
  const int64_t writes = document["batch_writes"].value_or(int64_t{64});
  // A window past the busy timeout of other writers would turn their waits into refusals.
  if (window < 1 || window > 200 || writes < 1 || writes > 100000) return full;
  Durability batched;
  batched.batched = true;
  batched.window = std::chrono::milliseconds(window);
  batched.batchWrites = static_cast<uint32_t>(writes);
  return batched;
}

}  // namespace recman
