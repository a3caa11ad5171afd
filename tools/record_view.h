// Queue heads and items decoded field by field, as text for people and as JSON for scripts.
#ifndef TOOLS_RECORD_VIEW_H
#define TOOLS_RECORD_VIEW_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "queue_translator.h"

namespace queuectl {

nlohmann::json headJson(const QueueHeadRecord& head);
std::string headText(const QueueHeadRecord& head);  // a block of lines, each ending in '\n'

nlohmann::json itemJson(uint32_t position, const QueueItemRecord& item);
std::string itemText(uint32_t position, const QueueItemRecord& item);

// The JSON text of a value, one line; bytes that are not UTF-8 become U+FFFD.
std::string jsonLine(const nlohmann::json& value);

}  // namespace queuectl

#endif
