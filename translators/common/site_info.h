/* The folders a site's translator modules work in, read from the site's information text.
 *
 * The text is the site's `info` from the site file, handed to dll_open_ as the 100-byte SiteInfo
 * (at most 99 characters and a terminator). It is a list of NAME=PATH pairs separated by ';':
 *
 *   dir=/srv/queue/north;outbox=out;quarantine=/srv/queue/bad
 *
 *   dir          base folder; the other paths may be relative to it. With dir alone the folders
 *                default to dir/outbox, dir/quarantine and dir/transfer.
 *   outbox       where the first stage writes one text file per outbound item
 *   quarantine   where received files that cannot be read are kept for an operator
 *   transfer     where the second stage delivers ready files
 *   flush        "item" (default): each file is on disk before its item is reported; "site": the
 *                files of a stage are flushed together at its end and reported then
 *   requests     the item types a received file may ask to be sent back (its items in state 1),
 *                as numbers separated by ',': requests=5,1. Only types whose key or text the
 *                queue keeps can be listed: 1, 3, 4, 5, 8, 11, 13 (2, 9 and 12 keep no key, so
 *                such a request would name record 0, and the others have no text form). Without
 *                requests= a received file can ask for nothing.
 *
 * Spaces around names and values are ignored; a relative path without dir, an unknown name, a
 * name given twice or a pair without '=' makes the whole text invalid. The first and the second
 * stage get the same text, so one info line names every folder of the site.
 */
#ifndef TRANSLATORS_COMMON_SITE_INFO_H
#define TRANSLATORS_COMMON_SITE_INFO_H

#include <stddef.h>
#include <stdint.h>

enum { SITE_FOLDER_CAPACITY = 256 };

typedef struct SiteFolders {
  char outbox[SITE_FOLDER_CAPACITY];     /* empty: not configured */
  char quarantine[SITE_FOLDER_CAPACITY];
  char transfer[SITE_FOLDER_CAPACITY];
  int flushPerSite;                       /* flush=site */
  int requestsAllowed;                    /* requests= given */
  uint32_t requestTypes;                  /* bit t: a received item may ask for type t */
} SiteFolders;

/* 1 when `type` may be listed in requests=. */
int siteInfoRequestableType(long type);

/* Reads the folders from a SiteInfo block (at most 100 bytes, read up to its first NUL). 0 on
 * success; otherwise non-zero with a one-line reason in `error`. */
int parseSiteInfo(const void *siteInfo, SiteFolders *folders, char *error, size_t errorCapacity);

#endif
