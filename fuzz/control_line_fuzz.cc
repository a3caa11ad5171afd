// The control socket's input cut into lines and read as commands, the bytes arriving in chunks
// of any size. The first byte of the input chooses the chunk size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/control_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  const size_t length = size - 1;

  // As the server reads a connection: each chunk appended, every complete line taken, and the
  // connection dropped once the unfinished rest is too long.
  std::string input, line;
  std::vector<std::string> lines;
  size_t taken = 0;
  bool open = true;
  while (open && taken < length) {
    const size_t n = length - taken < chunk ? length - taken : chunk;
    input.append(bytes + taken, n);
    taken += n;
    while (host::takeControlLine(&input, &line)) lines.push_back(line);
    open = input.size() <= host::kMaxControlLine;
  }
  // Nothing is lost or invented: the lines and their ends, then the rest, are what arrived.
  std::string joined;
  for (const std::string &each : lines) {
    if (each.find('\n') != std::string::npos) std::abort();
    joined += each + "\n";
  }
  joined += input;
  if (joined != std::string(bytes, taken)) std::abort();
  if (input.find('\n') != std::string::npos) std::abort();

  for (const std::string &line : lines) {
    const host::ControlCommand command = host::controlCommand(line);
    // Blanks around a command never change what it means.
    if (host::controlCommand(" \t" + line + " \r") != command) std::abort();
    if (command != host::ControlCommand::Unknown && line.size() > 32) {
      // A command is a few words, the longest "watch --recent --json": anything long that counts
      // as one is mostly blanks.
      constexpr size_t kLongestCommand = sizeof "watch --recent --json" - 1;
      size_t blanks = 0;
      for (char c : line) blanks += c == ' ' || c == '\t' || c == '\r';
      if (line.size() - blanks > kLongestCommand) std::abort();
    }
  }
  return 0;
}
