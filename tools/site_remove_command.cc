// queuectl site remove N: the site's items with their files, then its head; after a listing of
// what goes and a confirmation (or --yes).
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "disabled_site.h"
#include "names.h"
#include "queue_edit.h"
#include "queue_read.h"
#include "sites/site_file.h"
#include "table.h"
#include "work_states.h"

namespace queuectl {
namespace {

struct SiteRemoveArguments {
  std::string site;
  bool yes = false;
};

// Works in two rounds: the first reads without a lock, to refuse early and to list what would go;
// the second locks the head, reads again and deletes. Until the second round nothing has been
// changed, so each earlier way out leaves the site as it was.
int runSiteRemove(const SiteRemoveArguments& arguments) {
  const char* command = "site remove";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  int32_t site;
  std::string error;
  if (!parseInt32(arguments.site, "SITE", &site, &error)) return fail(command, error);
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));

  QueueHeadRecord head = {};
  int32_t key = site;
  int32_t status = heads.op(OP_GET_EQUAL, &head, sizeof head, &key);
  if (status == STATUS_KEY_NOT_FOUND) return fail(command, "no site " + arguments.site + " in QHEAD.DBF");
  if (status != STATUS_SUCCESS) return fail(command, heads.describe(status));
  if (isPendingSite(head.state)) {
    return fail(command, "site " + arguments.site + " is in state " + siteStateText(head.state) +
                             ": a pass may be working it; disable it first (queuectl site "
                             "disable " + arguments.site + ")");
  }
  std::vector<StoredItem> siteItems;
  if (!readItems(items, site, false, &siteItems, &error)) return fail(command, error);

  if (!arguments.yes) {
    // Without a terminal there is nobody to ask, so the command refuses instead of taking an
    // answer from a pipe or waiting for one.
    if (!isatty(STDIN_FILENO)) {
      return fail(command, "removing site " + arguments.site + " with its " +
                               std::to_string(siteItems.size()) +
                               " items and their files needs a confirmation: give --yes");
    }
    std::cout << "site " << site << " (state " << siteStateText(head.state) << ", last activity "
              << timeText(head.lastActivity) << ") and its " << siteItems.size() << " items:\n";
    for (const StoredItem& stored : siteItems) {
      std::cout << "  item " << stored.position << " " << itemTypeText(stored.record.type)
                << ", state " << itemStateText(stored.record.state);
      for (const std::string& file : itemFiles(stored.record)) std::cout << ", " << file;
      std::cout << "\n";
    }
    std::cout << "remove them? type yes: " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    // Only the exact word passes. "y", "YES", an empty line or the end of input leave everything
    // in place.
    if (answer != "yes") return fail(command, "not confirmed; nothing was removed");
  }

  // The head stays locked while the items go, so no other task queues to the site meanwhile, and
  // it goes last: a kill half way leaves a head whose remaining items a second remove finds.
  status = heads.lockedRead(OP_GET_EQUAL, &head, sizeof head, &key);
  if (status != STATUS_SUCCESS) return fail(command, heads.describe(status) + " (head of site " + arguments.site + ")");
  // The state was last read before the question, which may have stood unanswered for a long time.
  // It is tested again now that the head is locked.
  if (isPendingSite(head.state)) {
    heads.unlock();
    return fail(command, "site " + arguments.site + " changed to state " + siteStateText(head.state) + " meanwhile; nothing was removed");
  }
  // The first list only served the question. Items may have come or gone since, so deletion goes
  // by a fresh list read under the lock.
  siteItems.clear();
  if (!readItems(items, site, false, &siteItems, &error)) return fail(command, error);
  for (const StoredItem& stored : siteItems) {
    // Receives the record as it was deleted. The message and the file removal below need it, since
    // the table no longer has it.
    QueueItemRecord deleted;
    std::string refusal =
        deleteItem(items, stored.position, [](QueueItemRecord&) { return std::string(); }, &deleted);
    if (!refusal.empty()) {
      heads.unlock();
      return fail(command, refusal + "; the site and its remaining items are still there");
    }
    std::cout << "removed item " << stored.position << " (" << itemTypeText(deleted.type)
              << ", state " << itemStateText(deleted.state) << ")";
    // The files go after their record. A stop between the two leaves files without an item, not an
    // item that points to files already gone.
    for (const std::string& done : removeItemFiles(deleted)) std::cout << "; " << done;
    std::cout << "\n";
  }
  key = site;
  status = heads.op(OP_DELETE, &head, sizeof head, &key);
  // The writes are committed only when the delete succeeded; either way an empty string means
  // success.
  std::string failed = status != STATUS_SUCCESS ? heads.describe(status) : commitWrites(directory);
  if (!failed.empty()) {
    heads.unlock();
    return fail(command, failed + " (head of site " + arguments.site + "); its items are gone");
  }
  std::cout << "removed site " << site << " from QHEAD.DBF";
  // Just a hint after the work is done: a site file that cannot be read is passed over without
  // failing the command. The file lists sites by reference, not by number, so the comparison uses
  // the copy of the head read before it was deleted.
  std::vector<sites::Site> known;
  if (sites::readSiteFile(siteFilePath(directory), &known, &error)) {
    for (const sites::Site& entry : known) {
      if (entry.reference == head.siteReference) {
        std::cout << "; " << siteFilePath(directory) << " still lists reference "
                  << entry.reference << " (\"" << entry.name
                  << "\"): remove its [[site]] there and restart taskhost, or queue to it again to "
                     "make a new head";
      }
    }
  }
  std::cout << "\n";
  return 0;
}

// The options are stored into `arguments` after this function has returned. Both the shared
// pointer and its copy in the returned function are there for that: the latter keeps the fields
// alive until the command runs.
std::function<int()> configureSiteRemove(CommandLine& line) {
  auto arguments = std::make_shared<SiteRemoveArguments>();
  line.option("SITE", arguments->site, "the site number").required();
  line.flag("--yes,-y", arguments->yes, "do not ask");
  return [arguments] { return runSiteRemove(*arguments); };
}

// Constructed at program start, which is what registers the command. The last field places it
// under "site", so it is called as "site remove".
const CommandRegistration registration{
    {"remove", "remove a site's head, its items and their files (asks first, or --yes)",
     configureSiteRemove, "site"}};

}  // namespace
}  // namespace queuectl
