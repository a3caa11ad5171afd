/* sites: the site directory as the queue task sees it.
 *
 * The directory knows every remote site: its reference number, its name and its first- and
 * second-stage translator modules. It keeps one selected site in its context. Implemented in sites/
 * on a site file; the task relies only on what is written here.
 */
#ifndef QUEUE_PLATFORM_SITES_H
#define QUEUE_PLATFORM_SITES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle from sitesInit, held by the task from start-up to shutdown. */
typedef struct SiteDirectory *SiteContext;

/* The per-site information block handed to a translator's dll_open_. The task never reads it. */
enum { SITE_INFO_SIZE = 100, MODULE_PATH_SIZE = 260 };
typedef struct SiteInfo {
  unsigned char bytes[SITE_INFO_SIZE];
} SiteInfo;

/* Reads the site directory. 0 on success. */
int32_t sitesInit(SiteContext *context);
void sitesRelease(SiteContext context);

/* Selects the site with this reference number. 0 on success; non-zero when the site is unknown. */
int32_t sitesSelect(SiteContext context, int32_t siteReference);

/* Copies the selected site's name, NUL-terminated, at most `capacity` characters (out has room for
 * capacity + 1 bytes). With no site selected the name is empty. */
void sitesName(SiteContext context, char *out, int32_t capacity);

/* Writes the NUL-terminated path of the selected site's first- or second-stage module into `path`
 * (MODULE_PATH_SIZE bytes) and fills `siteInfo`. An empty path means the site has no such module. */
void sitesFirstModule(SiteContext context, char *path, SiteInfo *siteInfo);
void sitesSecondModule(SiteContext context, char *path, SiteInfo *siteInfo);

#ifdef __cplusplus
}
#endif

#endif
