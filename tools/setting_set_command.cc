// queuectl setting set NAME VALUE: a setting of DEFAULTS.DBF (for instance the retention in days,
// "queue:parms1"), added or changed under the record's lock.
#include <iostream>
#include <memory>
#include <string>

#include "Queue/store/reference_records.h"
#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "names.h"
#include "table.h"

namespace queuectl {
namespace {

// The settings the queue task reads. Any other name is most likely a typing error that the task
// would never see, so it needs --force.
const char* const kKnownSettings[] = {"queue:parms1"};

// The purge pass's retention: it scans a leading number and takes 4 days for anything else, so a
// value that is not a plain whole number would be silently misread.
std::string checkRetention(const std::string& value, bool force) {
  int64_t days;
  if (!parseWhole(value, 0, INT32_MAX, &days) || value[0] == '-') {
    return "queue:parms1 is the purge's retention in whole days (such as 7); \"" + value +
           "\" is not one";
  }
  if (static_cast<uint64_t>(days) * 86400u >= nowSeconds()) {
    return "a retention of " + value + " days reaches back before 1970, where the purge's "
           "32-bit time arithmetic wraps; give fewer days";
  }
  if (days == 0 && !force) {
    return "a retention of 0 days purges every site, with its items and files, at the next purge "
           "(within 5 minutes); give --force to set it";
  }
  return "";
}

int runSettingSet(const std::string& name, const std::string& value, bool force) {
  const char* command = "setting set";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  DefaultsRecord record = {};
  if (name.empty() || name.size() > sizeof record.settingName) {
    return fail(command, "NAME must be 1 to 40 characters");
  }
  if (value.size() > sizeof record.settingValue) {
    return fail(command, "VALUE is " + std::to_string(value.size()) + " characters; at most 80 fit");
  }
  bool known = false;
  for (const char* setting : kKnownSettings) known |= name == setting;
  if (!known && !force) {
    return fail(command, "\"" + name + "\" is no setting the queue task reads (it reads "
                             "queue:parms1); give --force to set it all the same");
  }
  if (name == "queue:parms1") {
    std::string refusal = checkRetention(value, force);
    if (!refusal.empty()) return fail(command, refusal);
  }
  Table settings(directory, "DEFAULTS.DBF");
  if (settings.openStatus() != STATUS_SUCCESS) {
    return fail(command, settings.describe(settings.openStatus()));
  }
  // Twice at most: another task may insert the same name between our look and our insert.
  for (int attempt = 0; attempt < 2; ++attempt) {
    putField(record.settingName, sizeof record.settingName, name);
    char key[sizeof record.settingName];
    std::copy(record.settingName, record.settingName + sizeof key, key);
    int32_t status = settings.lockedRead(OP_GET_EQUAL, &record, sizeof record, key);
    if (status == STATUS_SUCCESS) {
      std::string previous = fieldText(record.settingValue, sizeof record.settingValue);
      putField(record.settingValue, sizeof record.settingValue, value);
      status = settings.op(OP_UPDATE, &record, sizeof record, key);
      if (status != STATUS_SUCCESS) return fail(command, settings.describe(status));
      const std::string uncommitted = commitWrites(directory);
      if (!uncommitted.empty()) return fail(command, uncommitted + "; " + name + " is as it was");
      std::cout << name << " = " << value << " (was " << previous << ")\n";
      return 0;
    }
    if (status != STATUS_KEY_NOT_FOUND) return fail(command, settings.describe(status));
    putField(record.settingValue, sizeof record.settingValue, value);
    status = settings.op(OP_INSERT, &record, sizeof record, key);
    if (status == STATUS_SUCCESS) {
      const std::string uncommitted = commitWrites(directory);
      if (!uncommitted.empty()) return fail(command, uncommitted + "; " + name + " was not set");
      std::cout << name << " = " << value << " (new)\n";
      return 0;
    }
    if (status != STATUS_DUPLICATE_KEY) return fail(command, settings.describe(status));
  }
  return fail(command, "DEFAULTS.DBF: " + name + " keeps changing in another task; try again");
}

std::function<int()> configureSettingSet(CommandLine& line) {
  auto name = std::make_shared<std::string>();
  auto value = std::make_shared<std::string>();
  auto force = std::make_shared<bool>(false);
  line.option("NAME", *name, "the setting's name, e.g. queue:parms1 (at most 40 characters)")
      .required();
  line.option("VALUE", *value, "its value (at most 80 characters)").required();
  line.flag("--force", *force, "set a name the task does not read, or a retention of 0 days");
  return [name, value, force] { return runSettingSet(*name, *value, *force); };
}

const CommandRegistration registration{
    {"set", "add or change a setting of DEFAULTS.DBF", configureSettingSet, "setting"}};

}  // namespace
}  // namespace queuectl
