/*
 * Derives the folder from the running program's path: /opt/q/bin/queuectl gives /opt/q/lib/queue
 * if libtext_translator.so is there, else /opt/q/lib; an unreadable link gives the fixed path.
 */
#include "module_folder.h"

#include <filesystem>

namespace queuectl {

std::string translatorFolder() {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return "/usr/lib/queue";
  fs::path prefix = self.parent_path().parent_path();
  if (fs::exists(prefix / "lib" / "queue" / "libtext_translator.so", error))
    return (prefix / "lib" / "queue").lexically_normal().string();
  return (prefix / "lib").lexically_normal().string();
}

}  // namespace queuectl
