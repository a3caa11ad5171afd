// queuectl heads: every queue head of QHEAD.DBF, every field decoded.
#include <iostream>
#include <memory>

#include "command.h"
#include "data_dir.h"
#include "record_view.h"
#include "table.h"

namespace queuectl {
namespace {

int runHeads(bool json) {
  std::string directory;
  if (!findDataDirectory("heads", &directory)) return 1;
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail("heads", heads.describe(heads.openStatus()));
  nlohmann::json list = nlohmann::json::array();
  std::string text;
  QueueHeadRecord head = {};
  int32_t key = 0;
  // GET_FIRST sets the position that each GET_NEXT moves on from, so both calls share one key
  // buffer. On an empty table the first call already fails and the body never runs.
  int32_t status = heads.op(OP_GET_FIRST, &head, sizeof head, &key);
  for (; status == STATUS_SUCCESS; status = heads.op(OP_GET_NEXT, &head, sizeof head, &key)) {
    if (json) list.push_back(headJson(head));
    else text += headText(head);
  }
  // These two statuses mean the walk is complete, an empty table included. Nothing has been
  // printed yet, so a read error halfway through gives only the error and never a short list that
  // looks whole.
  if (status != STATUS_END_OF_FILE && status != STATUS_KEY_NOT_FOUND) {
    return fail("heads", heads.describe(status));
  }
  if (json) std::cout << jsonLine(list) << "\n";
  else std::cout << (text.empty() ? "no site in " + directory + "/QHEAD.DBF\n" : text);
  return 0;
}

std::function<int()> configureHeads(CommandLine& line) {
  auto json = std::make_shared<bool>(false);
  line.flag("--json", *json, "one JSON array");
  return [json] { return runHeads(*json); };
}

const CommandRegistration registration{
    {"heads", "show every site head of QHEAD.DBF, field by field", configureHeads}};

}  // namespace
}  // namespace queuectl
