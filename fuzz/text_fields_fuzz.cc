// The text helpers between space-filled fields and working texts, on any bytes and widths, each
// buffer exactly as large as the helper's contract says, so that a byte read or written outside
// is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "describe/text_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int32_t width = in.ConsumeIntegralInRange<int32_t>(0, 300);
  std::vector<char> field = in.ConsumeBytes<char>(static_cast<size_t>(width));
  field.resize(static_cast<size_t>(width), ' ');

  // copyTrimmed: width bytes in, width + 1 out; the text has no blank at either end.
  std::vector<char> trimmed(static_cast<size_t>(width) + 1, '#');
  const int32_t length = copyTrimmed(field.data(), trimmed.data(), width);
  if (length < 0 || length > width || trimmed[length] != '\0') std::abort();
  if (std::strlen(trimmed.data()) != static_cast<size_t>(length)) std::abort();
  if (length > 0 && (trimmed[0] == ' ' || trimmed[length - 1] == ' ')) std::abort();

  // padField: the text left-justified and space-filled; copying it trimmed gives the same text.
  std::vector<char> padded = field;
  padField(padded.data(), width);
  std::vector<char> again(static_cast<size_t>(width) + 1);
  const int32_t againLength = copyTrimmed(padded.data(), again.data(), width);
  if (againLength != length || std::memcmp(again.data(), trimmed.data(), length) != 0) std::abort();
  for (int32_t i = length; i < width; ++i) {
    if (padded[i] != ' ') std::abort();
  }

  // appendBounded: never more than capacity - 1 characters, always terminated.
  const int32_t capacity = in.ConsumeIntegralInRange<int32_t>(1, 300);
  std::vector<char> dst(static_cast<size_t>(capacity));
  std::string start = in.ConsumeRandomLengthString(static_cast<size_t>(capacity - 1));
  std::memcpy(dst.data(), start.c_str(), start.size() + 1);
  const std::string tail = in.ConsumeRemainingBytesAsString();
  const size_t before = std::strlen(dst.data());
  const int32_t total = appendBounded(dst.data(), tail.c_str(), capacity);
  if (total < 0 || total >= capacity || std::strlen(dst.data()) != static_cast<size_t>(total))
    std::abort();
  size_t wanted = before + std::strlen(tail.c_str());
  if (static_cast<size_t>(total) != (wanted < static_cast<size_t>(capacity) ? wanted : capacity - 1))
    std::abort();
  return 0;
}
