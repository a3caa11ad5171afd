/*
 * Queues many items from a file or standard input so that either all of them enter the queue or
 * none does. The whole input is read and checked first, and each site named must have a head,
 * which is made again if it is missing. Every site's head is then marked pending and held through
 * a handle of its own while the items go into QREP.DBF in one transaction. The heads are released
 * after the commit, so the order of checking, marking, inserting, committing and unlocking has to
 * stay as it is.
 */
#include "enqueue_batch.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "command_line.h"
#include "crash_point.h"
#include "data_dir.h"
#include "item_arguments.h"
#include "names.h"
#include "program.h"
#include "queue_ops.h"
#include "site_head.h"
#include "table.h"
#include "text_check.h"

namespace queuectl {
namespace {

const char* const kCommand = "enqueue";
// Inputs this long show their progress on a terminal.
constexpr size_t kProgressFrom = 5000;

// Each head held until the commit is a handle of its own: the table file, its log, its index and its
// lock file, beside a few the program needs anyway.
constexpr rlim_t kDescriptorsPerHead = 4;
constexpr rlim_t kDescriptorsKept = 64;

// How many heads one batch can hold, with the descriptor limit raised as far as it may go.
size_t headsThatFit() {
  // Raises the soft limit to the hard one for the rest of the process, or keeps the old limit if
  // that is refused. A limit of 1024 leaves room for (1024 - 64) / 4 = 240 heads. If the limit
  // cannot be read the answer is 0, and the caller then refuses any batch.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<size_t>(-1);
  // rlim_t is unsigned, so without this test the subtraction below would wrap to a huge number for
  // a small limit.
  if (limit.rlim_cur <= kDescriptorsKept) return 0;
  return (limit.rlim_cur - kDescriptorsKept) / kDescriptorsPerHead;
}

// An item with the number of its input line, kept so that an insert that fails much later can
// still name the line.
struct Line {
  size_t number;
  QueueItemRecord item;
};

// Blanks, tabs and carriage returns go from both ends, so files with CRLF line ends read the same.
// Once a first character is found a last one exists too: for "  --site 3\r" the indexes are 2 and
// 9, which gives 8 characters.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A JSON object's fields into the arguments: empty, or the reason for refusing the line.
std::string fromJson(const std::string& text, ItemArguments* arguments) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into a refusal.
  nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return "not a JSON object";
  const std::map<std::string, std::string*> fields = {
      {"site", &arguments->site},         {"type", &arguments->type},
      {"key", &arguments->key},           {"report-kind", &arguments->reportKind},
      {"ack-kind", &arguments->ackKind},  {"file", &arguments->file},
      {"text", &arguments->text},         {"value", &arguments->value}};
  // Whole numbers are turned into text, so 12 and "12" give the same argument and both input forms
  // meet the same checks in buildItem. An unknown name is refused, so a misspelt field cannot be
  // dropped unnoticed.
  for (const auto& [name, value] : object.items()) {
    auto field = fields.find(name);
    if (field == fields.end()) {
      return "unknown field \"" + name +
             "\" (site, type, key, report-kind, ack-kind, file, text, value)";
    }
    if (value.is_string()) {
      *field->second = value.get<std::string>();
    } else if (value.is_number_integer()) {
      *field->second = std::to_string(value.get<int64_t>());
    } else {
      // Fractions, true, false, null, lists and nested objects all end here.
      return "field \"" + name + "\" must be a string or a whole number";
    }
  }
  return "";
}

// The options of `enqueue` on one line.
std::string fromOptions(const std::string& text, ItemArguments* arguments) {
  return parseOptionLine(
      text, [arguments](CommandLine& options) { addItemOptions(options, *arguments, false); });
}

// Reads and checks every line; false after the refusal of the first bad one.
bool readLines(std::istream& input, std::vector<Line>* lines) {
  std::string text;
  // The count goes up in the loop header, so blank and comment lines are counted as well and a
  // message gives the line number an editor shows.
  for (size_t number = 1; std::getline(input, text); ++number) {
    const std::string line = trimmed(text);
    if (line.empty() || line[0] == '#') continue;
    ItemArguments arguments;
    // An opening brace alone decides the form, so one input may mix JSON lines and option lines.
    std::string refusal = line[0] == '{' ? fromJson(line, &arguments) : fromOptions(line, &arguments);
    Line parsed{number, {}};
    // Text of a line enters records as an argument would: control characters are refused.
    for (const std::string* value : {&arguments.site, &arguments.type, &arguments.key, &arguments.reportKind,
                                     &arguments.ackKind, &arguments.file, &arguments.text, &arguments.value}) {
      // The test for an empty refusal keeps the first reason. Without it, a later value in order
      // would overwrite the reason with an empty text and let the line through.
      if (refusal.empty()) refusal = controlCharacterIn(*value);
    }
    if (refusal.empty()) refusal = buildItem(arguments, &parsed.item);
    if (!refusal.empty()) {
      fail(kCommand, "line " + std::to_string(number) + ": " + refusal + "; nothing was queued");
      return false;
    }
    lines->push_back(parsed);
  }
  // getline ends the loop at the end of the input and on a read error alike. Without this test, an
  // input that broke off halfway would be queued up to that point.
  if (input.bad()) {
    fail(kCommand, "the input could not be read; nothing was queued");
    return false;
  }
  return true;
}

class Progress {
 public:
  explicit Progress(size_t total) : total_(total), shown_(total >= kProgressFrom && isatty(2)) {}
  void at(size_t done) {
    // The count is written over itself on every thousandth item and on the last: 5500 items show
    // 1000 to 5000 and then 5500.
    if (shown_ && (done % 1000 == 0 || done == total_))
      std::cerr << "\rqueued " << done << " of " << total_ << " items" << std::flush;
  }
  ~Progress() {
    if (shown_) std::cerr << "\n";
  }

 private:
  size_t total_;
  bool shown_;
};

}  // namespace

int runEnqueueBatch(const std::string& source) {
  std::string directory;
  if (!findDataDirectory(kCommand, &directory)) return 1;
  std::vector<Line> lines;
  if (source == "-") {
    if (!readLines(std::cin, &lines)) return 1;
  } else {
    std::ifstream file(source);
    if (!file) return fail(kCommand, "cannot read " + source);
    if (!readLines(file, &lines)) return 1;
  }
  // An input of nothing but blanks and comments is refused. The code below counts on at least one
  // item, for instance when it asks for the first and last positions.
  if (lines.empty()) return fail(kCommand, "no item in " + (source == "-" ? "the input" : source));

  // Every site, in site order, with the first line that names it; each must have a head.
  std::map<int32_t, size_t> sites;
  // emplace leaves an existing entry alone, so a site keeps the first line that names it. The map
  // is walked in ascending order, so two batches take their heads in the same order and cannot
  // each hold one the other wants next.
  for (const Line& line : lines) sites.emplace(line.item.siteNumber, line.number);
  if (const size_t fit = headsThatFit(); sites.size() > fit) {
    return fail(kCommand, "the input names " + std::to_string(sites.size()) +
                              " sites; at most " + std::to_string(fit) +
                              " fit in one batch here (each head is held open until the items are "
                              "committed): split the input; nothing was queued");
  }
  {
    Table heads(directory, "QHEAD.DBF");
    if (heads.openStatus() != STATUS_SUCCESS) return fail(kCommand, heads.describe(heads.openStatus()));
    // This pass over all the sites comes before any is marked, so a site that has no head and
    // cannot get one stops the batch while no head has been set pending by it.
    for (const auto& [site, number] : sites) {
      QueueHeadRecord head{};
      int32_t key = site;
      const int32_t status = heads.op(OP_GET_EQUAL, &head, sizeof head, &key);
      if (status == STATUS_KEY_NOT_FOUND) {
        // A site the site file lists whose head the purge removed: made again, as for one item.
        std::string refusal = remakeHead(heads, directory, site);
        if (refusal.empty()) refusal = commitWrites(directory);
        if (!refusal.empty()) {
          return fail(kCommand,
                      "line " + std::to_string(number) + ": " + refusal + "; nothing was queued");
        }
        std::cout << "site " << site << " had no head (the purge removes a silent site's head "
                  << "after the retention); made it again as " << siteFilePath(directory)
                  << " lists it\n";
        continue;
      }
      if (status != STATUS_SUCCESS) return fail(kCommand, heads.describe(status));
    }
  }

  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(kCommand, items.describe(items.openStatus()));
  // Each head pending and held until the items are committed; the handles release them at the end.
  std::vector<std::unique_ptr<Table>> heldHeads;
  // The states before and after marking, kept in site order for the lines printed at the end.
  std::vector<std::pair<int32_t, AddedItem>> marked;
  for (const auto& [site, number] : sites) {
    heldHeads.push_back(std::make_unique<Table>(directory, "QHEAD.DBF"));
    Table& heads = *heldHeads.back();
    if (heads.openStatus() != STATUS_SUCCESS) return fail(kCommand, heads.describe(heads.openStatus()));
    AddedItem added;
    if (markSitePending(kCommand, heads, site, SITE_OUTBOUND_PENDING, &added) != 0) return 1;
    marked.emplace_back(site, added);
  }

  // Beginning, ending and aborting a transaction concern no record or key; these two only fill the
  // parameters of op().
  int32_t scratch = 0;
  QueueItemRecord none{};
  int32_t status = items.op(OP_BEGIN_TRANSACTION, &none, sizeof none, &scratch);
  if (status != STATUS_SUCCESS) return fail(kCommand, items.describe(status) + "; nothing was queued");
  uint32_t first = 0, last = 0;
  {
    Progress progress(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Inserting from a copy leaves the checked line as it was, whatever op() does with its
      // buffer.
      QueueItemRecord item = lines[i].item;
      int32_t key = item.siteNumber;
      status = items.op(OP_INSERT, &item, sizeof item, &key);
      if (status != STATUS_SUCCESS) {
        // The abort drops the items already inserted: if the third fails, the first two go as
        // well. Its own result is not stored, so the message still gives the status of the insert.
        items.op(OP_ABORT_TRANSACTION, &none, sizeof none, &scratch);
        return fail(kCommand, "line " + std::to_string(lines[i].number) + ": " +
                                  items.describe(status) + "; nothing was queued");
      }
      if (i == 0) first = items.position();
      progress.at(i + 1);
      // This point lies after an insert and before the commit; the one further down lies after the
      // commit, while the heads are still held.
      QUEUE_CRASH_POINT("batch-item");
    }
    last = items.position();
  }
  status = items.op(OP_END_TRANSACTION, &none, sizeof none, &scratch);
  if (status != STATUS_SUCCESS) {
    items.op(OP_ABORT_TRANSACTION, &none, sizeof none, &scratch);
    return fail(kCommand, items.describe(status) + " at the commit; nothing was queued");
  }
  QUEUE_CRASH_POINT("batch-committed");
  for (auto& heads : heldHeads) heads->unlock();

  std::cout << "queued " << lines.size() << (lines.size() == 1 ? " item" : " items")
            << " (positions " << first << " to " << last << ") for " << sites.size()
            << (sites.size() == 1 ? " site" : " sites") << "\n";
  // Twelve sites give ten lines and then "(and 2 more sites", so a large batch does not flood the
  // terminal.
  constexpr size_t kSitesShown = 10;
  for (size_t i = 0; i < marked.size() && i < kSitesShown; ++i) {
    const auto& [site, added] = marked[i];
    std::cout << "site " << site << ": state " << siteStateText(added.previousState) << " -> "
              << siteStateText(added.newState) << "\n";
  }
  if (marked.size() > kSitesShown)
    std::cout << "(and " << marked.size() - kSitesShown << " more sites, each in state "
              << siteStateText(SITE_OUTBOUND_PENDING) << " now)\n";
  return 0;
}

}  // namespace queuectl
