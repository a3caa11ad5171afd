#include "host/status_log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace host {
namespace {

// One record, one line: a control character in a sent text must not start another line.
std::string printable(const std::string& text) {
  // Characters are replaced one for one, so a fixed-width name keeps its width. Bytes from 0x80 up
  // pass unchanged.
  std::string out = text;
  for (char& c : out) {
    // Where char is signed, a byte such as 0xE4 would be negative and pass for a control
    // character; the unsigned copy prevents that.
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 0) c = ' ';
    else if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// A field's text ends at its first NUL; surrounding spaces are filler.
std::string trimmed(const std::string& field) {
  // Without a NUL, find returns npos and substr takes the whole field.
  std::string text = field.substr(0, field.find('\0'));
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(' ');
  return printable(text.substr(first, last - first + 1));
}

std::string statusTask(const SentMessage& message) {
  std::string name = message.taskName();
  // A name of fewer than 8 characters is not used; the envelope's sender takes its place.
  if (name.size() < 8) name = message.sender();
  return printable(name);
}

uint32_t baseOf(int32_t code) { return static_cast<uint32_t>(code) & ~kErrorBit; }
bool isError(int32_t code) { return (static_cast<uint32_t>(code) & kErrorBit) != 0; }

}  // namespace

std::string localTimeText(uint32_t seconds) {
  time_t time = static_cast<time_t>(seconds);
  struct tm parts;
  char text[32];
  // If the conversion or the formatting fails, the bare number of seconds is shown, so a line
  // still begins with a time.
  if (!localtime_r(&time, &parts) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts))
    return std::to_string(seconds);
  return text;
}

std::string errorLayer(int32_t code) {
  if (!isError(code)) return "";
  uint32_t base = baseOf(code);
  if (base >= kHostErrorBase && base < kHostErrorBase + 100000000)
    return "host error " + std::to_string(base - kHostErrorBase);
  if (base >= 300000000 && base < 400000000)
    return "task error " + std::to_string(base - 300000000);
  if (base >= 200000000 && base < 300000000)
    return "entry point lookup error " + std::to_string(base - 200000000);
  if (base >= 100000000 && base < 200000000)
    return "module loader error " + std::to_string(base - 100000000);
  if (base >= 40000 && base < 100000000)
    return "record manager status " + std::to_string(base - 40000);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(code));
  return std::string("unknown layer, code ") + hex;
}

std::string statusLine(const SentMessage& message) {
  int32_t code = message.code();
  std::string line = localTimeText(message.time) + " " + statusTask(message) + " ";
  if (isError(code))
    line += "error " + std::to_string(baseOf(code)) + " (" + errorLayer(code) + ")";
  else
    line += std::to_string(code);
  std::string text = trimmed(message.text());
  if (!text.empty()) line += ": " + text;
  return line;
}

std::string topicLine(const SentMessage& message) {
  std::string line = localTimeText(message.time) + " topic \"" + printable(message.topic) +
                     "\" from " + printable(message.sender()) + ": ";
  int32_t event = 0, site = 0;
  // Both fields must be readable before either is shown; a shorter payload is described by its
  // size alone.
  if (message.payloadInt32(kNotifyEventOffset, &event) &&
      message.payloadInt32(kNotifySiteOffset, &site))
    line += "event " + std::to_string(event) + " site " + std::to_string(site);
  else
    line += std::to_string(message.payload.size()) + " bytes";
  return line;
}

std::string watchLine(const SentMessage& message, bool json) {
  if (!json) return message.isStatus() ? statusLine(message) : topicLine(message);
  // The library's default object sorts its keys by name, so the order of the assignments does not
  // show in the output.
  nlohmann::json object;
  if (message.isStatus()) {
    int32_t code = message.code();
    object["kind"] = "status";
    object["time"] = localTimeText(message.time);
    object["seconds"] = message.time;
    object["task"] = statusTask(message);
    // The base alone cannot tell an error from a plain code, which is why the error flag goes
    // beside it.
    object["code"] = baseOf(code);
    object["error"] = isError(code);
    object["layer"] = errorLayer(code);
    object["text"] = trimmed(message.text());
  } else {
    object["kind"] = "topic";
    object["time"] = localTimeText(message.time);
    object["seconds"] = message.time;
    object["topic"] = printable(message.topic);
    object["from"] = printable(message.sender());
    int32_t event = 0, site = 0;
    if (message.payloadInt32(kNotifyEventOffset, &event) &&
        message.payloadInt32(kNotifySiteOffset, &site)) {
      object["event"] = event;
      object["site"] = site;
    } else {
      // Both keys are set to null even when the event alone could be read, so every topic object
      // has the same keys.
      object["event"] = nullptr;
      object["site"] = nullptr;
    }
  }
  // Texts come from tasks as 8-bit characters; bytes that are not UTF-8 are replaced.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isJournalStream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr || *named == '\0') return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(named, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

std::string logText(int fd, LogPriority priority, const std::string& text) {
  if (text.empty() || !isJournalStream(fd)) return text;
  // Each line: the journal takes a line without a prefix at the unit's default priority.
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text, start, end - start);
    start = end;
  }
  return out;
}

LogPriority statusPriority(const SentMessage& message) {
  return isError(message.code()) ? LogPriority::kError : LogPriority::kInfo;
}

void logPrintf(std::FILE* stream, LogPriority priority, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  const std::string line = logText(fileno(stream), priority, text);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace host
