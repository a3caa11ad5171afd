// The texts of the status log and of the control socket's watch stream.
//
// Status line:  "<time> <task> <code>[: <text>]"                  code without the error bit
//               "<time> <task> error <base> (<layer>)[: <text>]"   bit 31 set
// Topic line:   "<time> topic \"<topic>\" from <sender>: event <e> site <s>"
// <time> is the host clock as local "YYYY-MM-DD HH:MM:SS"; <task>, <topic> and <sender> are the
// 8 characters as sent. Layers by base (code & 0x7fffffff):
//   40000..99999999      "record manager status N"  (N = base - 40000)
//   100000000..199999999 "module loader error N"    (N = base - 100000000)
//   200000000..299999999 "entry point lookup error N" (N = base - 200000000)
//   300000000..399999999 "task error N"             (N = base - 300000000)
//   400000000..499999999 "host error N"             (N = base - 400000000): the host's own
//                        records about a task, such as kHostCallPastLimit
//   anything else        "unknown layer, code 0xXXXXXXXX"
#ifndef HOST_STATUS_LOG_H
#define HOST_STATUS_LOG_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/sent_message.h"

namespace host {

// The host's own failure codes, posted in a task's name (frozen: they reach logs and scripts).
constexpr uint32_t kHostErrorBase = 400000000;
// A translator call has run past its site's limit (translator_calls.h).
constexpr uint32_t kHostCallPastLimit = 1;

std::string localTimeText(uint32_t seconds);
// The failing layer of an error code; "" when bit 31 is clear.
std::string errorLayer(int32_t code);
std::string statusLine(const SentMessage& message);
std::string topicLine(const SentMessage& message);
// One line of the watch stream: the texts above, or with `json` one JSON object:
//   {"kind":"status","time":"...","seconds":N,"task":"...","code":N,"error":B,"layer":"...","text":"..."}
//   {"kind":"topic","time":"...","seconds":N,"topic":"...","from":"...","event":N,"site":N}
// "code" is the code without the error bit; "event" and "site" are null for a payload too short.
std::string watchLine(const SentMessage& message, bool json);

// Under systemd the journal reads a "<N>" syslog priority in front of each line, so that
// `journalctl -p err` shows the errors alone. Only taskhost's own lines carry one; what a
// translator module writes goes through as the module wrote it.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

// True when `fd` is the journal's stream: $JOURNAL_STREAM ("DEVICE:INODE", set by systemd for a
// service whose output goes to the journal) names the file `fd` is open on. A stream redirected
// elsewhere (a file, a pipe, a terminal) keeps the variable from its parent but not the match.
bool isJournalStream(int fd);
// `text` for `fd`: each of its lines with the priority in front when `fd` is the journal's stream,
// unchanged otherwise.
std::string logText(int fd, LogPriority priority, const std::string& text);
// Records that carry an error are errors; every other status record is routine.
LogPriority statusPriority(const SentMessage& message);
// printf to `stream` through logText, then flushes it.
void logPrintf(std::FILE* stream, LogPriority priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace host

#endif
