/*
 * Makes a lost head again after two lookups, the reference in the site file and then the whole
 * head table, and returns each failure as text for the caller to show.
 */
#include "site_head.h"

#include <vector>

#include "data_dir.h"
#include "names.h"
#include "queue_translator.h"
#include "sites/site_file.h"

namespace queuectl {

std::string remakeHead(Table& heads, const std::string& directory, int32_t site) {
  const std::string missing = "no site " + std::to_string(site) + " in QHEAD.DBF";
  std::vector<sites::Site> known;
  std::string error;
  if (!sites::readSiteFile(siteFilePath(directory), &known, &error)) {
    return missing + " (add it with queuectl site add)";
  }
  const sites::Site* listed = nullptr;
  for (const sites::Site& entry : known) {
    if (entry.reference == site) listed = &entry;
  }
  if (listed == nullptr) return missing + " (add it with queuectl site add)";
  QueueHeadRecord head = {};
  int32_t key = 0;
  // Walks all heads because the reference may sit under another site number, which a lookup by
  // `site` would not show.
  for (int32_t status = heads.op(OP_GET_FIRST, &head, sizeof head, &key); status == STATUS_SUCCESS;
       status = heads.op(OP_GET_NEXT, &head, sizeof head, &key)) {
    if (head.siteReference == site) {
      return missing + "; reference " + std::to_string(site) + " belongs to site " +
             std::to_string(head.siteNumber);
    }
  }
  // The walk used this record as its read buffer, so it is cleared of the last head's bytes.
  head = {};
  head.siteNumber = site;
  head.state = 0;
  head.siteReference = site;
  putField(head.taskName, sizeof head.taskName, "QUEUECTL");
  head.lastActivity = nowSeconds();
  key = site;
  int32_t status = heads.op(OP_INSERT, &head, sizeof head, &key);
  // A duplicate key means another task inserted the head after the walk, which serves as well.
  if (status != STATUS_SUCCESS && status != STATUS_DUPLICATE_KEY) {
    return heads.describe(status) + " (making the head of site " + std::to_string(site) + " again)";
  }
  return "";
}

}  // namespace queuectl
