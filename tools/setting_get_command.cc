// queuectl setting get NAME: one setting of DEFAULTS.DBF.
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

// Looks up one record of DEFAULTS.DBF by its exact name and prints the value, bare or as a JSON
// object. The name is checked against the field's width, laid out as a key by putField, and used
// for a single keyed read. Failures go through fail, so standard output carries nothing but the
// value.
int runSettingGet(const std::string& name, bool json) {
  const char* command = "setting get";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  DefaultsRecord record = {};
  if (name.empty() || name.size() > sizeof record.settingName) {
    return fail(command, "NAME must be 1 to 40 characters");
  }
  Table settings(directory, "DEFAULTS.DBF");
  if (settings.openStatus() != STATUS_SUCCESS) {
    return fail(command, settings.describe(settings.openStatus()));
  }
  // The key takes the same fixed-width form as the stored name, so it is built in the record's own
  // field.
  putField(record.settingName, sizeof record.settingName, name);
  // A separate copy, because the read is given record as its buffer.
  char key[sizeof record.settingName];
  std::copy(record.settingName, record.settingName + sizeof key, key);
  int32_t status = settings.op(OP_GET_EQUAL, &record, sizeof record, key);
  // A name that is absent gets its own message, apart from table errors.
  if (status == STATUS_KEY_NOT_FOUND) return fail(command, "no setting " + name + " in DEFAULTS.DBF");
  if (status != STATUS_SUCCESS) return fail(command, settings.describe(status));
  const std::string value = fieldText(record.settingValue, sizeof record.settingValue);
  if (json) std::cout << jsonLine({{"name", name}, {"value", value}}) << "\n";
  else std::cout << value << "\n";
  return 0;
}

std::function<int()> configureSettingGet(CommandLine& line) {
  auto name = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  line.option("NAME", *name, "the setting's name").required();
  line.flag("--json", *json, "one JSON object");
  return [name, json] { return runSettingGet(*name, *json); };
}

const CommandRegistration registration{
    {"get", "show a setting of DEFAULTS.DBF", configureSettingGet, "setting"}};

}  // namespace
}  // namespace queuectl
