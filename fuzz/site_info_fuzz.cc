// The translators' reader of the site information block on any 100 bytes: it reads up to the
// first NUL inside the block and never past it, and whatever it accepts names absolute folders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" {
#include "site_info.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the block's 100 bytes on the heap, so a read past them is caught.
  unsigned char *block = static_cast<unsigned char *>(std::malloc(100));
  std::memset(block, 0, 100);
  std::memcpy(block, data, size < 100 ? size : 100);
  SiteFolders folders;
  char error[48];
  int status = parseSiteInfo(block, &folders, error, sizeof error);
  std::free(block);
  if (status != 0) {
    if (std::memchr(error, '\0', sizeof error) == nullptr) std::abort();
    return 0;
  }
  for (const char *folder : {folders.outbox, folders.quarantine, folders.transfer}) {
    if (std::memchr(folder, '\0', SITE_FOLDER_CAPACITY) == nullptr) std::abort();
    if (folder[0] != '\0' && folder[0] != '/') std::abort();
  }
  return 0;
}
