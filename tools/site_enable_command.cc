// queuectl site enable N: a disabled site back in the state it had (its pending state when work
// was queued meanwhile), with the retention counted from now.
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

// Reverses the disable in one editHead callback; as there, a non-empty string from the callback is
// the refusal.
int runSiteEnable(const std::string& siteText) {
  const char* command = "site enable";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  int32_t site;
  std::string error;
  if (!parseInt32(siteText, "SITE", &site, &error)) return fail(command, error);
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  // Carries the restored state out of the callback for the message; it is read only when there was
  // no refusal.
  int16_t after = 0;
  std::string refusal = editHead(heads, site, [&](QueueHeadRecord& head) {
    if (!isDisabled(head.state)) {
      return "site " + siteText + " is not disabled (state " + siteStateText(head.state) + ")";
    }
    // The earlier state is worked out from the disabled state itself, so nothing else has to be
    // stored. It must be read before head.state is overwritten.
    after = stateBeforeDisable(head.state);
    head.state = after;
    // Disabling replaced this time with kNeverExpires; left so, the site would not go back to
    // ordinary retention.
    head.lastActivity = nowSeconds();
    return std::string();
  });
  if (!refusal.empty()) return fail(command, refusal);
  std::cout << "site " << site << " enabled: state " << siteStateText(after)
            << (isPendingSite(after) ? "; the next scan takes it up" : "") << "\n";
  return 0;
}

std::function<int()> configureSiteEnable(CommandLine& line) {
  auto site = std::make_shared<std::string>();
  line.option("SITE", *site, "the site number").required();
  return [site] { return runSiteEnable(*site); };
}

const CommandRegistration registration{
    {"enable", "resume a disabled site in the state it had", configureSiteEnable, "site"}};

}  // namespace
}  // namespace queuectl
