// queuectl receive FILE --site N: a file received from a site, queued for the inbound pass: a copy
// in <data>/inbound/<site>/, an item of type 8 in state 11 naming it, and the head in state 20
// (or left in state 2, whose pass hands the site on to the inbound pass).
//
// The copy is made while the site's head is locked, just before the item is inserted. A receive
// killed between the two leaves a copy that no item names; the next receive for the site, under
// the same lock, removes such copies, so none is ever taken for a file still being queued.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "arguments.h"
#include "command.h"
#include "crash_point.h"
#include "data_dir.h"
#include "names.h"
#include "queue_ops.h"
#include "table.h"

namespace queuectl {
namespace {

namespace fs = std::filesystem;

struct ReceiveArguments {
  std::string file, site;
};

// Copies `from` to the new file `to` (never replacing one) and flushes it to disk, so the item
// never names a file that a crash left half written. 0 or an errno value; EEXIST when `to` exists.
int copyNewFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY);
  if (in < 0) return errno;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (out < 0) {
    int status = errno;
    close(in);
    return status;
  }
  char block[65536];
  int status = 0;
  for (;;) {
    ssize_t got = read(in, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) status = errno;
    if (got <= 0) break;
    for (ssize_t done = 0; done < got && status == 0;) {
      ssize_t written = write(out, block + done, static_cast<size_t>(got - done));
      if (written < 0 && errno != EINTR) status = errno;
      if (written > 0) done += written;
    }
    if (status != 0) break;
  }
  if (status == 0 && fsync(out) != 0) status = errno;
  if (close(out) != 0 && status == 0) status = errno;
  close(in);
  if (status != 0) unlink(to.c_str());
  return status;
}

// The folder `name` in the folder `parent`, created when missing and opened without following a
// link in its place. -1 with errno.
int openOwnFolder(int parent, const std::string& name) {
  if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// <data>/inbound/<site>, made when missing. Neither folder is taken through a link: whoever can
// write the data directory could otherwise point the removal of orphan copies at a folder of
// someone else's. -1 with *error.
int openInbound(const std::string& directory, const fs::path& folder, int32_t site,
                std::string* error) {
  const int data = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int inbound = data < 0 ? -1 : openOwnFolder(data, "inbound");
  const int opened = inbound < 0 ? -1 : openOwnFolder(inbound, std::to_string(site));
  const int failure = errno;
  if (inbound >= 0) close(inbound);
  if (data >= 0) close(data);
  if (opened < 0) {
    *error = "cannot open " + folder.string() + ": " + std::strerror(failure) +
             (failure == ELOOP || failure == ENOTDIR ? " (a symbolic link is not followed)" : "");
  }
  return opened;
}

// Removes the files of the site's inbound folder (open as `folderFd`) that no item of the site
// names: copies left by a receive that was stopped before it queued them. Runs with the site's
// head locked, which every receive holds from its copy to its insert. Empty, or the reason for
// refusing.
std::string removeOrphanCopies(const std::string& directory, int32_t site, const fs::path& folder,
                               int folderFd) {
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return items.describe(items.openStatus());
  std::set<std::string> named;
  QueueItemRecord item = {};
  int32_t key = site;
  int32_t status = items.op(OP_GET_EQUAL, &item, sizeof item, &key);
  while (status == STATUS_SUCCESS && item.siteNumber == site) {
    named.insert(std::string(item.filePath, strnlen(item.filePath, sizeof item.filePath)));
    status = items.op(OP_GET_NEXT, &item, sizeof item, &key);
  }
  if (status != STATUS_SUCCESS && status != STATUS_KEY_NOT_FOUND && status != STATUS_END_OF_FILE) {
    return items.describe(status) + " (items of site " + std::to_string(site) + ")";
  }
  DIR* listing = fdopendir(dup(folderFd));
  if (listing == nullptr) return "cannot list " + folder.string() + ": " + std::strerror(errno);
  while (const dirent* entry = readdir(listing)) {
    const std::string path = (folder / entry->d_name).string();
    struct stat info;
    if (fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || named.count(path)) {
      continue;
    }
    if (unlinkat(folderFd, entry->d_name, 0) == 0) {
      std::cout << "removed " << path
                << ": a copy that no item names, left by a receive that did not finish\n";
    }
  }
  closedir(listing);
  return "";
}

// The copy's path: the file's own name in the site's inbound folder, or "<stem>-N<ext>" when that
// is taken. Empty with the reason in *error.
std::string copyIntoInbound(const std::string& file, const fs::path& folder, std::string* error) {
  const fs::path name = fs::path(file).filename();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path candidate = folder / name;
    if (attempt > 0) {
      candidate = folder / (name.stem().string() + "-" + std::to_string(attempt) +
                            name.extension().string());
    }
    const std::string path = candidate.string();
    if (path.size() > 79) {
      *error = "the copy " + path + " would be " + std::to_string(path.size()) +
               " characters; the queue keeps at most 79 (use a shorter file name or data directory)";
      return "";
    }
    int status = copyNewFile(file, path);
    if (status == 0) return path;
    if (status != EEXIST) {
      *error = "cannot copy " + file + " to " + path + ": " + std::strerror(status);
      return "";
    }
  }
  *error = "no free name for " + name.string() + " in " + folder.string();
  return "";
}

int runReceive(const ReceiveArguments& arguments) {
  const char* command = "receive";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  std::string error;
  QueueItemRecord item = {};
  if (!parseInt32(arguments.site, "--site", &item.siteNumber, &error)) return fail(command, error);
  struct stat info;
  if (stat(arguments.file.c_str(), &info) != 0) {
    return fail(command, "cannot read " + arguments.file + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return fail(command, arguments.file + " is not a file");
  if (access(arguments.file.c_str(), R_OK) != 0) {
    return fail(command, "cannot read " + arguments.file + ": " + std::strerror(errno));
  }
  item.type = ITEM_TRANSLATED_FILE;
  item.state = ITEM_INBOUND_FILE;
  item.created = nowSeconds();
  const std::string description = "received " + fs::path(arguments.file).filename().string();
  std::memcpy(item.payload, description.data(),
              std::min(description.size(), sizeof item.payload - 1));

  const fs::path folder = fs::path(directory) / "inbound" / std::to_string(item.siteNumber);
  std::string copy;
  auto prepare = [&](QueueItemRecord* record) -> std::string {
    std::string reason;
    const int folderFd = openInbound(directory, folder, item.siteNumber, &reason);
    if (folderFd < 0) return reason;
    reason = removeOrphanCopies(directory, item.siteNumber, folder, folderFd);
    close(folderFd);
    if (!reason.empty()) return reason;
    copy = copyIntoInbound(arguments.file, folder, &reason);
    if (copy.empty()) return reason;
    QUEUE_CRASH_POINT("receive-copied");
    std::memcpy(record->filePath, copy.data(), copy.size());
    return "";
  };
  auto undo = [&] {
    if (!copy.empty()) unlink(copy.c_str());
  };
  AddedItem added;
  if (addItemAndMarkSite(command, directory, item, SITE_INBOUND_PENDING, prepare, undo, &added) != 0) {
    return 1;
  }
  std::cout << "received " << arguments.file << " for site " << item.siteNumber << " as item "
            << added.position << " (" << copy << "); site " << item.siteNumber << ": state "
            << siteStateText(added.previousState) << " -> " << siteStateText(added.newState)
            << "\n";
  return 0;
}

std::function<int()> configureReceive(CommandLine& line) {
  auto arguments = std::make_shared<ReceiveArguments>();
  line.option("FILE", arguments->file, "the received file (it is copied, not moved)").required();
  line.option("--site", arguments->site, "the site it came from").required();
  return [arguments] { return runReceive(*arguments); };
}

const CommandRegistration registration{
    {"receive",
     "queue a received file for the inbound pass: a copy in <data>/inbound/<site>/, an item of "
     "type 8 in state 11, the site in state 20",
     configureReceive}};

}  // namespace
}  // namespace queuectl
