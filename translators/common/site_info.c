/*
 * Turns a site's 100-byte information text into absolute folder paths, a flush mode and a bit mask
 * of requestable item types. The text is copied first, then cut up in place at ';', '=' and ','.
 * Pairs are collected by name before any is interpreted, so their order in the text does not
 * matter and dir= may come last. The first fault ends the parse with a one-line reason in the
 * caller's buffer.
 */
#include "site_info.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { SITE_INFO_SIZE = 100 };

/* Cuts trailing blanks by writing NULs into `text` and returns a pointer past the leading ones, so
   the buffer must be writable and must outlive the result. */
static char *trim(char *text) {
  while (*text == ' ' || *text == '\t') ++text;
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) text[--length] = '\0';
  return text;
}

/* Joins `base` and `path` into `out`; an absolute `path` stands alone. */
static int resolveFolder(const char *base, const char *path, char *out, char *error,
                         size_t errorCapacity, const char *name) {
  int written;
  if (path[0] == '/') {
    written = snprintf(out, SITE_FOLDER_CAPACITY, "%s", path);
  } else if (base[0] != '\0') {
    written = snprintf(out, SITE_FOLDER_CAPACITY, "%s/%s", base, path);
  } else {
    snprintf(error, errorCapacity, "%s=%s is relative and no dir= is given", name, path);
    return 1;
  }
  /* snprintf returns the length it needed, so a result of 256 or more means the path was cut; 255
     characters still fit. */
  if (written < 0 || written >= SITE_FOLDER_CAPACITY) {
    snprintf(error, errorCapacity, "%s path too long", name);
    return 1;
  }
  return 0;
}

int siteInfoRequestableType(long type) {
  switch (type) {
    case 1: case 3: case 4: case 5: case 8: case 11: case 13: return 1;
    default: return 0;
  }
}

/* requests=5,1: the item types, each once. */
static int parseRequests(char *list, SiteFolders *folders, char *error, size_t errorCapacity) {
  char *rest = list;
  while (rest != NULL) {
    char *separator = strchr(rest, ',');
    if (separator != NULL) *separator = '\0';
    char *entry = trim(rest);
    rest = separator != NULL ? separator + 1 : NULL;
    char *end = entry;
    /* The digit test keeps out signs and empty entries, so "5," is refused for its empty last
       entry. Five characters at most keep strtol from overflowing. */
    long type = entry[0] >= '0' && entry[0] <= '9' && strlen(entry) <= 5 ? strtol(entry, &end, 10)
                                                                         : -1;
    if (type < 0 || *end != '\0') {
      snprintf(error, errorCapacity, "requests: \"%s\" is not an item type", entry);
      return 1;
    }
    if (type == 2 || type == 9 || type == 12) {
      snprintf(error, errorCapacity,
               "requests: type %ld cannot be asked for: the queue keeps no key of it", type);
      return 1;
    }
    if (!siteInfoRequestableType(type)) {
      snprintf(error, errorCapacity, "requests: type %ld has no text form", type);
      return 1;
    }
    /* Types that get here are at most 13, so the shift stays inside the 32-bit mask. For "5,1" the
       mask ends as 0x22. */
    if (folders->requestTypes & (UINT32_C(1) << type)) {
      snprintf(error, errorCapacity, "requests: type %ld given twice", type);
      return 1;
    }
    folders->requestTypes |= UINT32_C(1) << type;
  }
  folders->requestsAllowed = 1;
  return 0;
}

int parseSiteInfo(const void *siteInfo, SiteFolders *folders, char *error, size_t errorCapacity) {
  char text[SITE_INFO_SIZE + 1];
  /* All 100 bytes are copied whatever the text's length, so the block must be that long. */
  memcpy(text, siteInfo, SITE_INFO_SIZE);
  text[SITE_INFO_SIZE] = '\0';
  memset(folders, 0, sizeof *folders);
  if (errorCapacity > 0) error[0] = '\0';

  /* The order matters: index 0 is the base, and 1 to 3 match `targets` below and double as default
     folder names. */
  static const char *const names[] = {"dir",   "outbox", "quarantine",
                                      "transfer", "flush", "requests"};
  enum { NAMES = 6, FLUSH = 4, REQUESTS = 5 };
  /* Left uninitialised; an entry may be read only when its `given` flag is set. */
  char values[NAMES][SITE_INFO_SIZE + 1];
  int given[NAMES] = {0, 0, 0, 0, 0, 0};

  char *rest = text;
  while (rest != NULL) {
    char *pair = rest;
    char *separator = strchr(rest, ';');
    if (separator != NULL) *separator = '\0';
    rest = separator != NULL ? separator + 1 : NULL;
    pair = trim(pair);
    /* Empty pairs are skipped, so a trailing ';' is fine and an empty text succeeds with no folder
       set. */
    if (pair[0] == '\0') continue;
    char *equals = strchr(pair, '=');
    if (equals == NULL) {
      snprintf(error, errorCapacity, "\"%s\" is not NAME=PATH", pair);
      return 1;
    }
    *equals = '\0';
    char *name = trim(pair);
    char *value = trim(equals + 1);
    int which = -1;
    for (int i = 0; i < NAMES; ++i) {
      if (strcmp(name, names[i]) == 0) which = i;
    }
    if (which < 0) {
      snprintf(error, errorCapacity, "unknown name \"%s\"", name);
      return 1;
    }
    if (given[which]) {
      snprintf(error, errorCapacity, "%s given twice", name);
      return 1;
    }
    if (value[0] == '\0') {
      snprintf(error, errorCapacity, which == REQUESTS ? "%s lists no type" : "%s has no path",
               name);
      return 1;
    }
    given[which] = 1;
    strcpy(values[which], value);
  }

  if (given[FLUSH]) {
    if (strcmp(values[FLUSH], "site") != 0 && strcmp(values[FLUSH], "item") != 0) {
      snprintf(error, errorCapacity, "flush is item or site, not \"%s\"", values[FLUSH]);
      return 1;
    }
    folders->flushPerSite = strcmp(values[FLUSH], "site") == 0;
  }
  if (given[REQUESTS] && parseRequests(values[REQUESTS], folders, error, errorCapacity) != 0) {
    return 1;
  }
  char base[SITE_FOLDER_CAPACITY] = "";
  /* The empty base makes a relative dir= fail. */
  if (given[0] && resolveFolder("", values[0], base, error, errorCapacity, "dir") != 0) return 1;
  char *targets[3] = {folders->outbox, folders->quarantine, folders->transfer};
  for (int i = 1; i < 4; ++i) {
    /* With only dir=/srv/q, outbox becomes /srv/q/outbox. With neither dir= nor its own pair, a
       folder stays empty, which callers read as not configured. */
    const char *path = given[i] ? values[i] : (base[0] != '\0' ? names[i] : NULL);
    if (path == NULL) continue;
    if (resolveFolder(base, path, targets[i - 1], error, errorCapacity, names[i]) != 0) return 1;
  }
  return 0;
}
