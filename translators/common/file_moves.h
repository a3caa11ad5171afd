/* Placing files in a site's folders so that a kill at any moment leaves either the whole file or
 * nothing under its name.
 *
 * Another process (the site's pick-up, an operator) may be reading the folders at the same time,
 * so a file appears under its final name only once it is complete and on disk: it is written
 * under a hidden temporary name ".<name>.<pid>.part", flushed, renamed or linked into place, and
 * the folder flushed after that. Temporary files of a process that was killed stay behind until
 * removeStaleParts clears them.
 */
#ifndef TRANSLATORS_COMMON_FILE_MOVES_H
#define TRANSLATORS_COMMON_FILE_MOVES_H

#include <stddef.h>

/* Result of the functions below besides 0 and errno values: the final path would be longer than
 * the caller allows. */
enum { FILE_PATH_TOO_LONG = -1 };

/* Creates `path` and any missing parent folders. 0 or an errno value. */
int makeFolders(const char *path);

/* Writes `length` bytes as the file `name` in `folder`, replacing a file of that name: a repeat of
 * the same work overwrites its own earlier output instead of adding a second copy. The file and
 * the folder are flushed to disk before it returns. The final path, at most maxLength characters,
 * goes to `out` (capacity maxLength + 1). 0, FILE_PATH_TOO_LONG (nothing written) or an errno
 * value (nothing left under either name). */
int writeFileReplacing(const char *folder, const char *name, const char *data, size_t length,
                       char *out, size_t maxLength);

/* The first half of writeFileReplacing, for a caller that flushes many files at once: writes
 * `length` bytes under the hidden temporary name of `name` in `folder` and starts its write-back
 * without waiting for it. The open descriptor goes to `fdOut`: the caller flushes the file through
 * it (fsync), closes it, renames the file into place and flushes the folder. The temporary path
 * goes to `partOut` (capacity partCapacity), the final path, at most maxLength characters, to
 * `out`. 0, FILE_PATH_TOO_LONG (nothing written) or an errno value (nothing left). */
int writePartFile(const char *folder, const char *name, const char *data, size_t length,
                  char *partOut, size_t partCapacity, char *out, size_t maxLength, int *fdOut);

/* Gives the file `from` a second name, `name` in `folder`, never replacing a file already there
 * (EEXIST then): a hard link, or across file systems a flushed copy. `from` stays. The folder is
 * flushed. The final path, at most maxLength characters, goes to `out`. 0, FILE_PATH_TOO_LONG or
 * an errno value (nothing made). */
int placeCopy(const char *from, const char *folder, const char *name, char *out, size_t maxLength);

/* 1 when the two paths name the same file or files of the same bytes, 0 when they differ, or a
 * negative errno value when one cannot be read. */
int sameContent(const char *first, const char *second);

/* Flushes a folder's entries (new, renamed and removed names) to disk. 0 or an errno value; a file
 * system that cannot flush a folder counts as done. */
int syncFolder(const char *folder);

/* The folder part of `path` ("." for a bare name, "/" for a name in the root). */
void folderOf(const char *path, char *folder, size_t capacity);

/* Removes the temporary files ".<prefix>*.part" that killed writers left in `folder`. The number
 * removed. */
int removeStaleParts(const char *folder, const char *prefix);

/* Moves the file `from` into `folder` under `name`, or the next free name "<stem>-1<ext>", ...,
 * never replacing a file; across file systems it is copied, flushed, and the original removed.
 * Both folders are flushed, the new name before the old one goes, so that neither a kill nor a
 * power cut afterwards finds the file under both names or under neither. The final path, at most maxLength characters, goes to `out` (capacity maxLength + 1). 0, FILE_PATH_TOO_LONG (nothing moved) or an errno value
 * (`from` left where it was). */
int moveIntoFolder(const char *from, const char *folder, const char *name, char *out,
                   size_t maxLength);

/* The last path component of `path`. */
const char *baseName(const char *path);

#endif
