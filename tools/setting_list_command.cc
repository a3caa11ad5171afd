// queuectl setting list: every setting of DEFAULTS.DBF.
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>

#include "Queue/store/reference_records.h"
#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "record_view.h"
#include "table.h"

namespace queuectl {
namespace {

// Walks DEFAULTS.DBF from its first record to its last, collects name and value pairs, then prints
// them as one JSON array or as aligned lines. Printing waits until the walk has ended well, so a
// read error midway gives a failure and no partial list.
int runSettingList(bool json) {
  const char* command = "setting list";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  Table settings(directory, "DEFAULTS.DBF");
  if (settings.openStatus() != STATUS_SUCCESS) {
    return fail(command, settings.describe(settings.openStatus()));
  }
  nlohmann::json list = nlohmann::json::array();
  std::vector<std::pair<std::string, std::string>> rows;
  DefaultsRecord record = {};
  char key[sizeof record.settingName] = {};
  int32_t status = settings.op(OP_GET_FIRST, &record, sizeof record, key);
  // The same key buffer goes to every call, from the first read through each step to the next
  // record.
  for (; status == STATUS_SUCCESS; status = settings.op(OP_GET_NEXT, &record, sizeof record, key)) {
    rows.emplace_back(fieldText(record.settingName, sizeof record.settingName),
                      fieldText(record.settingValue, sizeof record.settingValue));
  }
  // Both statuses mean there is nothing more to read, so an empty table is no error.
  if (status != STATUS_END_OF_FILE && status != STATUS_KEY_NOT_FOUND) {
    return fail(command, settings.describe(status));
  }
  // Handled before the empty case, so --json yields an array even without settings.
  if (json) {
    for (const auto& [name, value] : rows) list.push_back({{"name", name}, {"value", value}});
    std::cout << jsonLine(list) << "\n";
    return 0;
  }
  if (rows.empty()) {
    std::cout << "no setting in " << directory << "/DEFAULTS.DBF (the purge keeps sites 4 days)\n";
    return 0;
  }
  for (const auto& [name, value] : rows) {
    // 24 is a minimum width: a longer name is printed whole and pushes its value to the right.
    std::cout << std::left << std::setw(24) << name << " " << value << "\n";
  }
  return 0;
}

std::function<int()> configureSettingList(CommandLine& line) {
  auto json = std::make_shared<bool>(false);
  line.flag("--json", *json, "one JSON array");
  return [json] { return runSettingList(*json); };
}

const CommandRegistration registration{
    {"list", "list every setting of DEFAULTS.DBF", configureSettingList, "setting"}};

}  // namespace
}  // namespace queuectl
