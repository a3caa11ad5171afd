// The text translator's reader of received files on any bytes, and the writer on what it read:
// every item read must be written again, and read back as the same item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "item_text.h"
}

namespace {

// The payload bytes a type's text form carries; the rest is not written and reads back as zero.
void checkRoundTrip(const ParsedItem &item) {
  static char text[4096];
  int length = formatItemText(text, sizeof text, static_cast<uint32_t>(item.type), item.payload,
                              "# a comment\nthat is not one");
  if (length < 0) std::abort();  // it was read, so it has a text form and a valid payload
  if (static_cast<size_t>(length) >= sizeof text || text[length] != '\0') std::abort();
  ParsedItem *again = nullptr;
  size_t count = 0;
  char error[200];
  if (parseItemText(text, static_cast<size_t>(length), &again, &count, error, sizeof error) != 0)
    std::abort();
  if (count != 1 || again[0].type != item.type ||
      std::memcmp(again[0].payload, item.payload, sizeof item.payload) != 0)
    std::abort();
  std::free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The reader gets exactly the file's bytes, with no terminator behind them.
  char *text = static_cast<char *>(std::malloc(size ? size : 1));
  std::memcpy(text, data, size);
  ParsedItem *items = nullptr;
  size_t count = 0;
  char error[64];
  std::memset(error, 'x', sizeof error);
  int status = parseItemText(text, size, &items, &count, error, sizeof error);
  std::free(text);
  if (status != 0) {
    if (std::memchr(error, '\0', sizeof error) == nullptr) std::abort();
    return 0;
  }
  if (count == 0) std::abort();  // an accepted file holds at least one item
  for (size_t i = 0; i < count; ++i) checkRoundTrip(items[i]);
  std::free(items);
  return 0;
}
