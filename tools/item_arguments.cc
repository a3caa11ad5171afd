/*
 * Turns option texts into a queue item record, or into a reason for refusing them. buildItem
 * clears the record, checks the site and the type, and then leaves the rest to buildPayload, where
 * a bit mask for the type decides which options are needed, allowed or refused. An empty text
 * stands for an option that was not given, and an empty reason means success. After a refusal the
 * record may be half filled, so it is usable only when the reason is empty.
 */
#include "item_arguments.h"

#include <cstring>
#include <filesystem>

#include "arguments.h"
#include "names.h"

namespace queuectl {
namespace {

// The payload fields each type carries; a type not listed carries none.
enum Field { kKey = 1, kReportKind = 2, kAckKind = 4, kFile = 8, kText = 16 };

// The type may be given as a bare number, so values without a case do arrive here. They get mask
// 0: the item is accepted with an empty payload, and any payload option is refused.
unsigned fieldsOf(uint16_t type) {
  switch (type) {
    case ITEM_SAMPLE_REPORT:
    case ITEM_CUMULATIVE_REPORT:
    case ITEM_SAMPLE_REPORT_2:
    case ITEM_CUMULATIVE_REPORT_2: return kKey | kReportKind;
    case ITEM_SAMPLE_DOWNLOAD:
    case ITEM_PATIENT_DOWNLOAD: return kKey;
    case ITEM_TOKEN_FILE: return kFile | kText;
    case ITEM_TRANSLATED_FILE: return kText;
    case ITEM_ACKNOWLEDGEMENT: return kAckKind | kKey;
    default: return 0;
  }
}
// kText is left out on purpose: a missing --text is accepted and leaves its part of the payload
// zero.
constexpr unsigned kRequired = kKey | kReportKind | kAckKind | kFile;

// Fills the payload from the arguments. Empty, or the reason for refusing.
std::string buildPayload(const ItemArguments& arguments, uint16_t type, QueueItemRecord* item) {
  const unsigned fields = fieldsOf(type);
  const struct {
    Field field;
    const std::string& given;
    const char* option;
  } options[] = {{kKey, arguments.key, "--key"},
                 {kReportKind, arguments.reportKind, "--report-kind"},
                 {kAckKind, arguments.ackKind, "--ack-kind"},
                 {kFile, arguments.file, "--file"},
                 {kText, arguments.text, "--text"}};
  // Both directions are checked before a payload byte is written. An acknowledgement has the mask
  // 4 | 1 = 5: --file (8) is not in it, so giving that option is refused, while --key (1) is in it
  // and also required, so leaving it out is refused.
  for (const auto& option : options) {
    bool carried = (fields & option.field) != 0;
    if (!carried && !option.given.empty()) {
      return std::string(option.option) + " does not apply to type " + itemTypeText(type);
    }
    if (carried && (kRequired & option.field) && option.given.empty()) {
      return "type " + itemTypeText(type) + " needs " + option.option;
    }
  }

  std::string error;
  uint8_t* payload = item->payload;
  if (fields & kKey) {
    int32_t key;
    if (!parseInt32(arguments.key, "--key", &key, &error)) return error;
    // The key fills bytes 0 to 3, or bytes 2 to 5 in an acknowledgement, whose two-byte kind comes
    // first. Offset 2 need not be aligned for an int32_t, hence memcpy.
    std::memcpy(payload + ((fields & kAckKind) ? 2 : 0), &key, sizeof key);
  }
  if (fields & kReportKind) {
    int16_t kind;
    if (!parseReportKind(arguments.reportKind, &kind)) {
      return "--report-kind \"" + arguments.reportKind +
             "\" is not interim, inquiry, final or a number from -32768 to 32767";
    }
    // The kind follows the four-byte key, in bytes 4 and 5.
    std::memcpy(payload + 4, &kind, sizeof kind);
  }
  if (fields & kAckKind) {
    int16_t kind;
    if (!parseAckKind(arguments.ackKind, &kind)) {
      return "--ack-kind \"" + arguments.ackKind +
             "\" is not patient, sample or a number from -32768 to 32767";
    }
    std::memcpy(payload, &kind, sizeof kind);
  }
  if (fields & kFile) {
    // The task and the translators resolve the path from their own working directory.
    std::error_code ignored;
    std::string path = std::filesystem::absolute(arguments.file, ignored).lexically_normal().string();
    // The limit applies to the absolute path, not to what was typed: a 10-character name in a
    // directory of 75 characters makes 86 and is refused. At 79 the last byte of the 80-byte field
    // keeps the zero that buildItem put there.
    if (path.size() > 79) {
      return "--file " + path + " is " + std::to_string(path.size()) +
             " characters; at most 79 fit";
    }
    std::memcpy(payload, path.data(), path.size());
  }
  if (fields & kText) {
    // A token file's text starts behind the 80-byte path field; a translated file's text has the
    // whole payload.
    const size_t offset = type == ITEM_TOKEN_FILE ? 80 : 0;
    const size_t capacity = type == ITEM_TOKEN_FILE ? 80 : ITEM_PAYLOAD_SIZE;
    // Equality is refused too, so that one zero byte remains after the text: with a capacity of
    // 80, 79 fit and 80 do not.
    if (arguments.text.size() >= capacity) {
      return "--text is " + std::to_string(arguments.text.size()) + " characters; at most " +
             std::to_string(capacity - 1) + " fit for type " + itemTypeText(type);
    }
    std::memcpy(payload + offset, arguments.text.data(), arguments.text.size());
  }
  return "";
}

}  // namespace

void addItemOptions(CommandLine& line, ItemArguments& arguments, bool required) {
  CommandLine::Option site = line.option("--site", arguments.site, "the site number");
  CommandLine::Option type = line.option(
      "--type", arguments.type,
      "the item type: a number, or sample-report, cumulative-report, sample-download, "
      "token-file, patient-download, translated-file, acknowledgement, file-request, "
      "sample-report-2, cumulative-report-2, test-file");
  // `enqueue` passes false because --from can take the place of both options; buildItem still
  // refuses an item that lacks either.
  if (required) {
    site.required();
    type.required();
  }
  line.option("--key", arguments.key, "the sample or patient number (types 1, 2, 3, 5, 9, 11, 12)");
  line.option("--report-kind", arguments.reportKind,
              "interim, inquiry, final or a number (types 1, 2, 11, 12)");
  line.option("--ack-kind", arguments.ackKind, "patient, sample or a number (type 9)");
  line.option("--file", arguments.file, "the token file's path, at most 79 characters (type 4)");
  line.option("--text", arguments.text, "the description text (types 4 and 8)");
  line.option("--value", arguments.value, "the item's value field (default 0)");
}

// A field added to ItemArguments must be added to this list as well, or `enqueue --from` would
// ignore that option without a word.
bool anyItemOption(const ItemArguments& a) {
  for (const std::string* given :
       {&a.site, &a.type, &a.key, &a.reportKind, &a.ackKind, &a.text, &a.file, &a.value})
    if (!given->empty()) return true;
  return false;
}

std::string buildItem(const ItemArguments& arguments, QueueItemRecord* item) {
  *item = QueueItemRecord{};
  std::string error;
  if (arguments.site.empty()) return "--site is required";
  if (arguments.type.empty()) return "--type is required";
  if (!parseInt32(arguments.site, "--site", &item->siteNumber, &error)) return error;
  if (!parseItemType(arguments.type, &item->type)) {
    return "unknown type \"" + arguments.type +
           "\" (a number from 0 to 65535, or a name such as sample-report)";
  }
  item->state = ITEM_QUEUED;
  item->created = nowSeconds();
  // Without --value the field keeps the zero from the clearing above.
  if (!arguments.value.empty() && !parseInt16(arguments.value, "--value", &item->value, &error)) {
    return error;
  }
  return buildPayload(arguments, item->type, item);
}

}  // namespace queuectl
