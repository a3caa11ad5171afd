#include "queue_edit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "queue_read.h"

namespace queuectl {
namespace {

int32_t lockItem(Table& items, uint32_t position, QueueItemRecord* item) {
  *item = {};
  std::memcpy(item, &position, sizeof position);  // get direct takes the position from here
  int32_t scratch = 0;
  return items.lockedRead(OP_GET_DIRECT, item, sizeof *item, &scratch);
}

std::string itemMissing(Table& items, uint32_t position, int32_t status) {
  if (status == STATUS_KEY_NOT_FOUND || status == STATUS_NO_RECORD_AT_POSITION) {
    return "no item " + std::to_string(position) + " in QREP.DBF";
  }
  return items.describe(status) + " (item " + std::to_string(position) + ")";
}

}  // namespace

std::string editHead(Table& heads, int32_t site, const HeadEdit& edit) {
  QueueHeadRecord head = {};
  int32_t key = site;
  int32_t status = heads.lockedRead(OP_GET_EQUAL, &head, sizeof head, &key);
  if (status == STATUS_KEY_NOT_FOUND) return "no site " + std::to_string(site) + " in QHEAD.DBF";
  if (status != STATUS_SUCCESS) {
    return heads.describe(status) + " (head of site " + std::to_string(site) + ")";
  }
  std::string refusal = edit(head);
  if (!refusal.empty()) {
    heads.unlock();
    return refusal;
  }
  key = site;
  status = heads.op(OP_UPDATE, &head, sizeof head, &key);
  if (status != STATUS_SUCCESS) {
    heads.unlock();
    return heads.describe(status) + " (head of site " + std::to_string(site) + ")";
  }
  return "";
}

std::string deleteHead(Table& heads, int32_t site, const HeadEdit& check) {
  QueueHeadRecord head = {};
  int32_t key = site;
  int32_t status = heads.lockedRead(OP_GET_EQUAL, &head, sizeof head, &key);
  if (status == STATUS_KEY_NOT_FOUND) return "no site " + std::to_string(site) + " in QHEAD.DBF";
  if (status != STATUS_SUCCESS) {
    return heads.describe(status) + " (head of site " + std::to_string(site) + ")";
  }
  std::string refusal = check(head);
  if (!refusal.empty()) {
    heads.unlock();
    return refusal;
  }
  status = heads.op(OP_DELETE, &head, sizeof head, &key);
  if (status != STATUS_SUCCESS) {
    heads.unlock();
    return heads.describe(status) + " (head of site " + std::to_string(site) + ")";
  }
  return "";
}

std::string editItem(Table& items, uint32_t position, const ItemCheck& edit) {
  QueueItemRecord item;
  int32_t status = lockItem(items, position, &item);
  if (status != STATUS_SUCCESS) return itemMissing(items, position, status);
  std::string refusal = edit(item);
  if (!refusal.empty()) {
    items.unlock();
    return refusal;
  }
  int32_t scratch = 0;
  status = items.op(OP_UPDATE, &item, sizeof item, &scratch);
  if (status != STATUS_SUCCESS) {
    items.unlock();
    return items.describe(status) + " (item " + std::to_string(position) + ")";
  }
  return "";
}

std::string deleteItem(Table& items, uint32_t position, const ItemCheck& check,
                       QueueItemRecord* deleted) {
  QueueItemRecord item;
  int32_t status = lockItem(items, position, &item);
  if (status != STATUS_SUCCESS) return itemMissing(items, position, status);
  std::string refusal = check(item);
  if (!refusal.empty()) {
    items.unlock();
    return refusal;
  }
  int32_t scratch = 0;
  status = items.op(OP_DELETE, &item, sizeof item, &scratch);
  if (status != STATUS_SUCCESS) {
    items.unlock();
    return items.describe(status) + " (item " + std::to_string(position) + ")";
  }
  *deleted = item;
  return "";
}

std::vector<std::string> removeItemFiles(const QueueItemRecord& item) {
  std::vector<std::string> done;
  for (const std::string& path : itemFiles(item)) {
    if (std::remove(path.c_str()) == 0) done.push_back("removed " + path);
    else if (errno == ENOENT) done.push_back(path + " was already gone");
    else done.push_back("cannot remove " + path + ": " + std::strerror(errno));
  }
  return done;
}

}  // namespace queuectl
