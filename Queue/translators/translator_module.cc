// Loading, opening and closing a site's translator module, and finding its entry points.
//
// Every failure that a module's owner has to act on (a file that does not load, a module that
// refuses to open, a missing dll_open_ or dll_close_) is posted as one status record whose text
// names the module and ends with the site line. postStatus keeps only the last 128 characters of a
// text, so a line that does not fit the report buffer is shortened at the front of its pieces,
// never at its end.
#include "translators/translator_module.h"

#include <cstdio>
#include <cstring>

#include "modules.h"
#include "queue_translator.h"
#include "task/status.h"

namespace {

constexpr int kLoadErrorSize = 80;
constexpr int32_t kLoadErrorCapacity = 40;  // what the host may write, terminator included
constexpr uint32_t kModuleFileNameSize = 80;
constexpr size_t kReportSize = 256;
constexpr size_t kReportLimit = kReportSize - 1;

// The module services' own code for "a module's initialisation routine failed": a module that
// loaded but whose dll_open_ refused.
constexpr int32_t kModuleInitFailed = 1114;

// Task-wide buffers: the run phase allocates nothing.
char loadError[kLoadErrorSize];
char moduleFileName[kModuleFileNameSize];
char reportText[kReportSize];

// ---- Report texts ------------------------------------------------------------------------------

// One piece of a report line: a literal that is never cut, or a variable text (path, reason, file
// name, site line) that may be shortened from its front to a leading "..." and its last
// characters. `floor` is the length down to which it is cut before the next piece is touched.
struct Piece {
  const char *text;
  size_t length;  // characters shown
  size_t full;    // characters of the text
  size_t floor;   // 0: a literal
};

constexpr char kCutMarker[] = "...";
constexpr size_t kCutMarkerLength = sizeof kCutMarker - 1;

Piece literal(const char *text) {
  size_t length = std::strlen(text);
  return Piece{text, length, length, 0};
}

Piece variable(const char *text, size_t floor) {
  size_t length = std::strlen(text);
  return Piece{text, length, length, floor};
}

// Shortens the variable pieces, in the order given in `cutOrder`, until the whole line fits the
// report buffer: first each down to its floor, then each down to the bare marker.
void fitPieces(Piece *pieces, int count, const int *cutOrder, int cutCount) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].length;
  if (total <= kReportLimit) return;
  size_t excess = total - kReportLimit;
  for (int round = 0; round < 2 && excess > 0; ++round) {
    for (int k = 0; k < cutCount && excess > 0; ++k) {
      Piece &piece = pieces[cutOrder[k]];
      size_t floor = round == 0 ? piece.floor : kCutMarkerLength;
      if (piece.length <= floor) continue;
      size_t cut = piece.length - floor;
      if (cut > excess) cut = excess;
      piece.length -= cut;
      excess -= cut;
    }
  }
}

// Writes the pieces into the report buffer; a shortened piece shows as "..." and its tail.
const char *assemble(const Piece *pieces, int count) {
  size_t used = 0;
  auto put = [&used](const char *text, size_t length) {
    if (length > kReportLimit - used) length = kReportLimit - used;
    std::memcpy(reportText + used, text, length);
    used += length;
  };
  for (int i = 0; i < count; ++i) {
    const Piece &piece = pieces[i];
    if (piece.length == piece.full) {
      put(piece.text, piece.full);
    } else {
      put(kCutMarker, kCutMarkerLength);
      size_t tail = piece.length - kCutMarkerLength;
      put(piece.text + piece.full - tail, tail);
    }
  }
  reportText[used] = '\0';
  return reportText;
}

// Floors for the first round of cutting: enough of a path or file name to show the file itself,
// enough of a reason to read it, and the whole of any site line the passes build.
constexpr size_t kPathFloor = 40;
constexpr size_t kReasonFloor = 24;
constexpr size_t kNameFloor = 16;
constexpr size_t kSiteLineFloor = 64;

// "<prefix><%s><middle><%s><suffix> %s": the shape of the load and open reports, with the site
// line optional. The first text is cut first, then the second, then the site line.
const char *twoFieldReport(const char *prefix, const char *first, size_t firstFloor,
                           const char *middle, const char *second, size_t secondFloor,
                           const char *suffix, const char *siteLine) {
  Piece pieces[7] = {literal(prefix),  variable(first, firstFloor),
                     literal(middle),  variable(second, secondFloor),
                     literal(suffix),  literal(" "),
                     Piece{}};
  int count = 5;
  if (siteLine) {
    pieces[6] = variable(siteLine, kSiteLineFloor);
    count = 7;
  }
  const int cutOrder[] = {1, 3, 6};
  fitPieces(pieces, count, cutOrder, siteLine ? 3 : 2);
  return assemble(pieces, count);
}

// "can't load <%s>: <%s> %s" and "can't load <%s>: <%s>".
const char *loadReport(const char *path, const char *reason, const char *siteLine) {
  return twoFieldReport("can't load <", path, kPathFloor, ">: <", reason, kReasonFloor, ">",
                        siteLine);
}

// "error loading, unloading dll <%s>: <%s> %s" and its form without the site line.
const char *openReport(const char *path, const char *reason, const char *siteLine) {
  return twoFieldReport("error loading, unloading dll <", path, kPathFloor, ">: <", reason,
                        kReasonFloor, ">", siteLine);
}

// "can't run <%s> in %s %s" and "can't run <%s> in %s". The file name is cut first.
const char *runReport(const char *name, const char *fileName, const char *siteLine) {
  Piece pieces[6] = {literal("can't run <"), variable(name, kNameFloor), literal("> in "),
                     variable(fileName, kPathFloor), literal(" "), Piece{}};
  int count = 4;
  if (siteLine) {
    pieces[5] = variable(siteLine, kSiteLineFloor);
    count = 6;
  }
  const int cutOrder[] = {3, 1, 5};
  fitPieces(pieces, count, cutOrder, siteLine ? 3 : 2);
  return assemble(pieces, count);
}

// "can't close: %s bad module handle" and "can't close bad module handle".
const char *closeReport(const char *siteLine) {
  if (!siteLine) return "can't close bad module handle";
  Piece pieces[3] = {literal("can't close: "), variable(siteLine, kSiteLineFloor),
                     literal(" bad module handle")};
  const int cutOrder[] = {1};
  fitPieces(pieces, 3, cutOrder, 1);
  return assemble(pieces, 3);
}

}  // namespace

int32_t resolveEntry(ModuleHandle module, const char *name, void **entry, int32_t report,
                     const char *siteLine) {
  *entry = GetProcAddress(module, name);
  if (*entry) return 1;
  // Taken at once: the file name query below may change the last error.
  uint32_t error = GetLastError();
  if (report) {
    moduleFileName[0] = '\0';
    GetModuleFileNameA(module, moduleFileName, kModuleFileNameSize);
    postStatus(kTaskName, errorCode(kEntryLookupBase, static_cast<int32_t>(error)),
               runReport(name, moduleFileName, siteLine));
  }
  return 0;
}

int32_t loadTranslator(const char *path, SiteInfo *siteInfo, ModuleHandle *module,
                       uint32_t *context, const char *siteLine) {
  // Zeroed before every load and handed over with half its size, so the reason stays terminated
  // whatever the host writes.
  std::memset(loadError, 0, sizeof loadError);
  int32_t status = hostLoadModule(loadError, kLoadErrorCapacity, path, module);
  if (status != 0) {
    postStatus(kTaskName, errorCode(kModuleLoaderBase, status),
               loadReport(path, loadError, siteLine));
    return 0;
  }

  void *entry = nullptr;
  if (resolveEntry(*module, "dll_open_", &entry, 1, siteLine)) {
    int32_t opened = reinterpret_cast<DllOpenEntry>(entry)(siteInfo, context);
    if (opened == 0) return 1;
    // A refusal is the module's own verdict on its site information; the module is not open, so
    // dll_close_ is not called.
    char reason[48];
    std::snprintf(reason, sizeof reason, "dll_open_ returned %d", static_cast<int>(opened));
    postStatus(kTaskName, errorCode(kModuleLoaderBase, kModuleInitFailed),
               openReport(path, reason, siteLine));
  }
  // A missing dll_open_ has been reported by the lookup.
  hostUnloadModule(*module);
  *module = nullptr;
  return 0;
}

int32_t closeTranslator(ModuleHandle module, uint32_t context, const char *siteLine) {
  if (!module) {
    postStatus(kTaskName, errorCode(kModuleLoaderBase, static_cast<int32_t>(GetLastError())),
               closeReport(siteLine));
    return 0;
  }
  void *entry = nullptr;
  if (resolveEntry(module, "dll_close_", &entry, 1, siteLine))
    reinterpret_cast<DllCloseEntry>(entry)(context);
  hostUnloadModule(module);
  return 1;
}
