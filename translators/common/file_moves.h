/* Placing files in a site's folders without ever replacing one that is already there.
 *
 * Another process (the site's pick-up, an operator) may be reading the folders at the same time,
 * so a file appears under its final name only once it is complete and on disk, and an existing
 * file of the same name is never overwritten: the next free name "<stem>-1<ext>", "<stem>-2<ext>",
 * ... is taken instead.
 */
#ifndef TRANSLATORS_COMMON_FILE_MOVES_H
#define TRANSLATORS_COMMON_FILE_MOVES_H

#include <stddef.h>

/* Result of the functions below besides 0 and errno values: the final path would be longer than
 * the caller allows. */
enum { FILE_PATH_TOO_LONG = -1 };

/* Creates `path` and any missing parent folders. 0 or an errno value. */
int makeFolders(const char *path);

/* Writes `length` bytes as a new file named `name` (or the next free name) in `folder`, flushed to
 * disk before it appears under that name. The final path, at most maxLength characters, goes to
 * `out` (capacity maxLength + 1). 0, FILE_PATH_TOO_LONG (nothing written) or an errno value. */
int writeNewFile(const char *folder, const char *name, const char *data, size_t length, char *out,
                 size_t maxLength);

/* Moves the file `from` into `folder` under `name` (or the next free name); across file systems it
 * is copied, flushed, and the original removed. The final path, at most maxLength characters,
 * goes to `out` (capacity maxLength + 1). 0, FILE_PATH_TOO_LONG (nothing moved) or an errno value
 * (`from` left where it was). */
int moveIntoFolder(const char *from, const char *folder, const char *name, char *out,
                   size_t maxLength);

/* The last path component of `path`. */
const char *baseName(const char *path);

#endif
