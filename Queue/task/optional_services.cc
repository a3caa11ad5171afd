#include "task/optional_services.h"

#include "modules.h"

HostExtras hostExtras;

namespace {

template <typename Service>
Service lookUp(const char *name) {
  return reinterpret_cast<Service>(GetProcAddress(hostExtras.library, name));
}

}  // namespace

void loadHostExtras() {
  unloadHostExtras();
  // The error text is not looked at: a host without the library is a host without extras.
  char errorText[80] = {};
  ModuleHandle library = nullptr;
  if (hostLoadModule(errorText, 40, HOST_EXTRAS_MODULE, &library) != 0 || library == nullptr)
    return;
  hostExtras.library = library;
  hostExtras.passBegins = lookUp<HostPassReport>("hostPassBegins");
  hostExtras.passEnds = lookUp<HostPassReport>("hostPassEnds");
  hostExtras.commitWrites = lookUp<HostCommitWrites>("hostCommitWrites");
}

void unloadHostExtras() {
  if (hostExtras.library != nullptr) hostUnloadModule(hostExtras.library);
  hostExtras = HostExtras{};
}

namespace {

// A commit of the task's writes failed since writesUndoneSinceAsked last looked.
bool commitFailedSinceAsked = false;

}  // namespace

int32_t commitTaskWrites() {
  const int32_t status = hostExtras.commitWrites != nullptr ? hostExtras.commitWrites() : 0;
  if (status != 0) commitFailedSinceAsked = true;
  return status;
}

bool writesUndoneSinceAsked() {
  const bool undone = commitTaskWrites() != 0 || commitFailedSinceAsked;
  commitFailedSinceAsked = false;
  return undone;
}
