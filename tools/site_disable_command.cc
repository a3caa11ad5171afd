// queuectl site disable N: the site keeps its head and items, and neither a pass nor the purge
// touches it until `site enable` (see disabled_site.h for how the unchanged task honours it).
#include <iostream>
#include <memory>
#include <string>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "disabled_site.h"
#include "names.h"
#include "queue_edit.h"
#include "table.h"
#include "work_states.h"

namespace queuectl {
namespace {

// The state is tested and changed in one editHead callback: an empty string from it means the
// change stands, any other text is the refusal shown to the user.
int runSiteDisable(const std::string& siteText) {
  const char* command = "site disable";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  int32_t site;
  std::string error;
  if (!parseInt32(siteText, "SITE", &site, &error)) return fail(command, error);
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  int16_t before = 0;
  std::string refusal = editHead(heads, site, [&](QueueHeadRecord& head) {
    // Kept for the messages after the edit, when the head already holds the disabled state.
    before = head.state;
    // Tested first, so that a state already encoded as disabled is not encoded again and gets a
    // message of its own.
    if (isDisabled(head.state)) return "site " + siteText + " is already disabled";
    if (head.state < 0 || head.state > kLargestRememberedState) {
      return "site " + siteText + " is in state " + std::to_string(head.state) +
             ", which a disabled head cannot remember (0 to 999)";
    }
    head.state = disabledState(head.state);
    // The real last activity is overwritten and not saved here, so enabling cannot bring it back
    // and counts from the current time.
    head.lastActivity = kNeverExpires;
    return std::string();
  });
  if (!refusal.empty()) return fail(command, refusal);
  std::cout << "site " << site << " disabled (was " << siteStateText(before)
            << "): no pass works it and the purge keeps it; queuectl site enable " << site
            << " resumes it\n";
  if (isPendingSite(before)) {
    std::cout << "note: a pass working the site at this moment still finishes it and sets its "
                 "state; queuectl site list shows whether it stayed disabled\n";
  }
  return 0;
}

// The option fills the shared string after this function has returned, so the returned function
// holds a share to keep it alive until the command runs.
std::function<int()> configureSiteDisable(CommandLine& line) {
  auto site = std::make_shared<std::string>();
  line.option("SITE", *site, "the site number").required();
  return [site] { return runSiteDisable(*site); };
}

const CommandRegistration registration{
    {"disable", "pause a site: its items stay, no pass works it, the purge keeps it",
     configureSiteDisable, "site"}};

}  // namespace
}  // namespace queuectl
