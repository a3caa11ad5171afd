/*
 * Turns a head or item record into JSON or into an indented block of text. Both item forms decode
 * the payload through payloadJson, so a new item type is added there; payloadText then renders
 * those fields in its own order and falls back to raw bytes when there are none. Fixed-size fields
 * are read with a length limit, since a full one has no terminating zero.
 */
#include "record_view.h"

#include <cstring>
#include <sstream>

#include "names.h"

namespace queuectl {
namespace {

using nlohmann::json;

// Two lower-case digits per byte, high half first: the byte 0x1f gives "1f".
std::string hex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// The bytes up to the last one that is not zero; the rest of a field is rarely worth showing.
size_t usedLength(const uint8_t* bytes, size_t length) {
  while (length > 0 && bytes[length - 1] == 0) --length;
  // Zeros between used bytes are kept: 01 00 02 00 00 has a used length of 3.
  return length;
}

// Says so when zeros were cut off: 01 00 02 00 00 becomes "010002 (then zero)", and a field of
// zeros only becomes "(zero)".
std::string bytesText(const uint8_t* bytes, size_t length) {
  size_t used = usedLength(bytes, length);
  return used == 0 ? "(zero)" : hex(bytes, used) + (used < length ? " (then zero)" : "");
}

// Stops at the first zero or at the capacity, so a field filled to its last byte is not read past
// its end.
std::string cText(const uint8_t* bytes, size_t capacity) {
  const char* text = reinterpret_cast<const char*>(bytes);
  return std::string(text, strnlen(text, capacity));
}

// Copied with memcpy because a payload field may lie at an unaligned offset, such as the key at
// offset 2 of an acknowledgement. The bytes are taken in the machine's own order.
int32_t int32At(const uint8_t* bytes) {
  int32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
int16_t int16At(const uint8_t* bytes) {
  int16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// A null name means the number is unknown: the number is still written and the "Name" field is
// left out, so readers of the JSON must not count on it.
void putNamed(json& out, const char* field, int32_t number, const char* name) {
  out[field] = number;
  if (name) out[std::string(field) + "Name"] = name;
}

// The payload fields the item's type defines.
json payloadJson(const QueueItemRecord& item) {
  // Starts as an empty object rather than null, so a type without a case gives {} and payloadText
  // can ask it for fields.
  json out = json::object();
  const uint8_t* p = item.payload;
  switch (item.type) {
    case ITEM_SAMPLE_REPORT:
    case ITEM_CUMULATIVE_REPORT:
    case ITEM_SAMPLE_REPORT_2:
    case ITEM_CUMULATIVE_REPORT_2:
      out["key"] = int32At(p);
      putNamed(out, "reportKind", int16At(p + 4), reportKindName(int16At(p + 4)));
      break;
    case ITEM_SAMPLE_DOWNLOAD:
    case ITEM_PATIENT_DOWNLOAD:
      out["key"] = int32At(p);
      break;
    case ITEM_TOKEN_FILE:
      out["path"] = cText(p, 80);
      out["text"] = cText(p + 80, 80);
      break;
    case ITEM_TRANSLATED_FILE:
      out["text"] = cText(p, ITEM_PAYLOAD_SIZE);
      break;
    case ITEM_ACKNOWLEDGEMENT:
      putNamed(out, "ackKind", int16At(p), ackKindName(int16At(p)));
      out["key"] = int32At(p + 2);
      break;
    default:
      break;
  }
  return out;
}

// Builds one line from the decoded fields, for example: key 7, report kind 2. A known name follows
// its number in brackets.
std::string payloadText(const QueueItemRecord& item) {
  json fields = payloadJson(item);
  std::ostringstream text;
  const char* separator = "";
  // This list fixes the order in the text and also limits it: a field that payloadJson gains stays
  // out of the text until it is named here.
  for (const char* field : {"ackKind", "key", "reportKind", "path", "text"}) {
    if (!fields.contains(field)) continue;
    text << separator;
    separator = ", ";
    if (std::strcmp(field, "ackKind") == 0) text << "ack kind ";
    else if (std::strcmp(field, "reportKind") == 0) text << "report kind ";
    else text << field << " ";
    if (fields[field].is_string()) {
      text << "\"" << fields[field].get<std::string>() << "\"";
    } else {
      // Every listed field that is not a string is an integer, and 64 bits hold each width used.
      text << fields[field].get<int64_t>();
      std::string name = std::string(field) + "Name";
      if (fields.contains(name)) text << " (" << fields[name].get<std::string>() << ")";
    }
  }
  std::string decoded = text.str();
  // Nothing was decoded for this type, so the raw bytes are shown instead.
  return decoded.empty() ? bytesText(item.payload, ITEM_PAYLOAD_SIZE) : decoded;
}

}  // namespace

json headJson(const QueueHeadRecord& head) {
  json out;
  out["site"] = head.siteNumber;
  putNamed(out, "state", head.state, siteStateName(head.state));
  out["reference"] = int32_t{head.siteReference};  // packed: copy, never bind
  // Hex of the whole field, trailing zeros included, so its length is constant; headText shortens
  // the same bytes.
  out["headerInfo"] = hex(head.headerInfo, sizeof head.headerInfo);
  out["taskName"] = fieldText(head.taskName, sizeof head.taskName);
  out["lastActivity"] = uint32_t{head.lastActivity};
  out["lastActivityText"] = timeText(head.lastActivity);
  out["queueInfo"] = hex(head.queueInfo, sizeof head.queueInfo);
  return out;
}

std::string headText(const QueueHeadRecord& head) {
  std::ostringstream text;
  text << "site " << head.siteNumber << ": state " << siteStateText(head.state) << "\n"
       << "  reference      " << head.siteReference << "\n"
       << "  task           " << fieldText(head.taskName, sizeof head.taskName) << "\n"
       << "  last activity  " << timeText(head.lastActivity) << " (" << head.lastActivity
       << ")\n"
       << "  header info    " << bytesText(head.headerInfo, sizeof head.headerInfo) << "\n"
       << "  queue info     " << bytesText(head.queueInfo, sizeof head.queueInfo) << "\n";
  return text.str();
}

json itemJson(uint32_t position, const QueueItemRecord& item) {
  json out;
  out["position"] = position;
  out["site"] = item.siteNumber;
  putNamed(out, "type", item.type, itemTypeName(item.type));
  putNamed(out, "state", item.state, itemStateName(item.state));
  out["created"] = item.created;
  out["createdText"] = timeText(item.created);
  out["filePath"] = std::string(item.filePath, strnlen(item.filePath, sizeof item.filePath));
  out["value"] = item.value;
  out["payload"] = payloadJson(item);
  // Given beside the decoded fields for every type, without the trailing zeros; a payload of zeros
  // gives an empty string.
  out["payloadHex"] = hex(item.payload, usedLength(item.payload, ITEM_PAYLOAD_SIZE));
  return out;
}

std::string itemText(uint32_t position, const QueueItemRecord& item) {
  std::ostringstream text;
  std::string file(item.filePath, strnlen(item.filePath, sizeof item.filePath));
  text << "item " << position << ": site " << item.siteNumber << ", type "
       << itemTypeText(item.type) << ", state " << itemStateText(item.state) << "\n"
       << "  created  " << timeText(item.created) << "\n"
       << "  file     " << (file.empty() ? "(none)" : file) << "\n"
       << "  value    " << item.value << "\n"
       << "  payload  " << payloadText(item) << "\n";
  return text.str();
}

// With its default handler, dump throws on text that is not valid UTF-8, and the records'
// character fields can hold any bytes.
std::string jsonLine(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace queuectl
