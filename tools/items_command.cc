// queuectl items [--site N]: the queue items of QREP.DBF, every field decoded.
#include <iostream>
#include <memory>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "record_view.h"
#include "table.h"

namespace queuectl {
namespace {

int runItems(const std::string& siteText, bool json) {
  std::string directory;
  if (!findDataDirectory("items", &directory)) return 1;
  int32_t site = 0;
  std::string error;
  if (!siteText.empty() && !parseInt32(siteText, "--site", &site, &error)) return fail("items", error);
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail("items", items.describe(items.openStatus()));

  nlohmann::json list = nlohmann::json::array();
  std::string text;
  QueueItemRecord item = {};
  int32_t key = site;
  int32_t status = siteText.empty() ? items.op(OP_GET_FIRST, &item, sizeof item, &key)
                                    : items.op(OP_GET_EQUAL, &item, sizeof item, &key);
  for (; status == STATUS_SUCCESS; status = items.op(OP_GET_NEXT, &item, sizeof item, &key)) {
    if (!siteText.empty() && item.siteNumber != site) break;
    uint32_t position = items.position();
    if (json) list.push_back(itemJson(position, item));
    else text += itemText(position, item);
  }
  if (status != STATUS_SUCCESS && status != STATUS_END_OF_FILE && status != STATUS_KEY_NOT_FOUND) {
    return fail("items", items.describe(status));
  }
  if (!siteText.empty() && list.empty() && text.empty()) {
    // No item is fine for a site that exists; for a number without a head it is a typing error.
    Table heads(directory, "QHEAD.DBF");
    QueueHeadRecord head = {};
    int32_t headKey = site;
    if (heads.op(OP_GET_EQUAL, &head, sizeof head, &headKey) == STATUS_KEY_NOT_FOUND) {
      return fail("items", "no site " + siteText + " in QHEAD.DBF");
    }
  }
  if (json) {
    std::cout << jsonLine(list) << "\n";
  } else if (text.empty()) {
    std::cout << (siteText.empty() ? "no item" : "no item for site " + siteText) << " in "
              << directory << "/QREP.DBF\n";
  } else {
    std::cout << text;
  }
  return 0;
}

std::function<int()> configureItems(CLI::App& app) {
  auto site = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  app.add_option("--site", *site, "only the items of this site");
  app.add_flag("--json", *json, "one JSON array");
  return [site, json] { return runItems(*site, *json); };
}

const CommandRegistration registration{
    {"items", "show the queue items of QREP.DBF (all, or one site's), field by field",
     configureItems}};

}  // namespace
}  // namespace queuectl
