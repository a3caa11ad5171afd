/* mllp_delivery: a second-stage translator module that sends every ready HL7 message of a site to
 * the site's remote system over MLLP and records its acknowledgement. See README.md. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_moves.h"
#include "er7.h"
#include "hl7_site.h"
#include "mllp.h"
#include "queue_translator.h"

/* Item states this module reports besides ITEM_DELIVERED. DO NOT CHANGE: stored in QREP.DBF. */
enum {
  MLLP_REJECTED = 40,    /* the remote system answered AE or AR (or the file is not a message) */
  MLLP_FILE_MISSING = 41 /* the ready file is gone and was never delivered (as file_delivery's) */
};

enum {
  MAX_OPEN = 8,
  MAX_MESSAGE = 1 << 20, /* bytes of one ready file */
  MAX_ANSWER = 1 << 16   /* bytes of one acknowledgement */
};

typedef struct Site {
  int used;
  Hl7Site info;
  ItemStatusCallback report;
  int connection;   /* -1: none yet */
  int unreachable;  /* a transport failure this stage: the rest of the items wait */
  MllpFramer answer;
} Site;

static Site sites[MAX_OPEN];

static Site *siteOf(uint32_t context) {
  if (context == 0 || context > MAX_OPEN || !sites[context - 1].used) return NULL;
  return &sites[context - 1];
}

static void disconnect(Site *site) {
  if (site->connection >= 0) close(site->connection);
  site->connection = -1;
}

int32_t dll_open_(void *siteInfo, uint32_t *context) {
  Hl7Site info;
  char error[160];
  if (siteInfo == NULL || context == NULL) return 1;
  if (parseHl7SiteInfo(siteInfo, &info, error, sizeof error) != 0) {
    fprintf(stderr, "mllp_delivery: site info: %s\n", error);
    return 1;
  }
  if (info.host[0] == '\0' || info.rejected[0] == '\0') {
    fprintf(stderr, "mllp_delivery: site info needs peer=HOST:PORT and rejected= (or dir=)\n");
    return 1;
  }
  for (uint32_t i = 0; i < MAX_OPEN; ++i) {
    if (sites[i].used) continue;
    memset(&sites[i], 0, sizeof sites[i]);
    sites[i].used = 1;
    sites[i].info = info;
    sites[i].connection = -1;
    mllpFramerInit(&sites[i].answer, MAX_ANSWER);
    *context = i + 1;
    return 0;
  }
  fprintf(stderr, "mllp_delivery: more than %d sites open\n", MAX_OPEN);
  return 1;
}

int32_t dll_close_(uint32_t context) {
  Site *site = siteOf(context);
  if (site == NULL) return 0;
  disconnect(site);
  mllpFramerFree(&site->answer);
  site->used = 0;
  return 0;
}

int32_t set_callback(uint32_t context, ItemStatusCallback callback, const char *siteLine) {
  (void)siteLine;
  Site *site = siteOf(context);
  if (site != NULL) site->report = callback;
  return 0;
}

int32_t xlate_complete(uint32_t context, const char *siteLine) {
  (void)siteLine;
  Site *site = siteOf(context);
  if (site != NULL) disconnect(site);
  return 0;
}

static int readMessageFile(const char *path, char **text, size_t *length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info;
  int status = fstat(fd, &info) != 0 ? errno : 0;
  if (status == 0 && (!S_ISREG(info.st_mode) || info.st_size > MAX_MESSAGE)) status = EFBIG;
  char *buffer = status == 0 ? malloc((size_t)info.st_size + 1) : NULL;
  if (status == 0 && buffer == NULL) status = ENOMEM;
  size_t got = 0;
  while (status == 0 && got < (size_t)info.st_size) {
    ssize_t n = read(fd, buffer + got, (size_t)info.st_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = errno;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  if (status != 0) {
    free(buffer);
    return status;
  }
  buffer[got] = '\0';
  *text = buffer;
  *length = got;
  return 0;
}

/* The answer to one message: 'A' accepted, 'R' refused (with the remote's text), or 0 with the
 * reason the answer could not be taken as one (a transport fault: nothing is concluded). */
typedef struct Answer {
  char verdict;
  char text[512];
} Answer;

static void appendText(char *text, size_t capacity, const char *separator, const char *piece) {
  size_t at = strlen(text);
  if (at + 1 < capacity) snprintf(text + at, capacity - at, "%s%s", separator, piece);
}

static void readAnswer(const char *ack, size_t length, const char *controlId, Answer *answer) {
  Er7Message message;
  Er7Span msa = {NULL, 0};
  answer->verdict = 0;
  if (er7Open(&message, ack, length) != 0 || !er7FindSegment(&message, "MSA", &msa)) {
    snprintf(answer->text, sizeof answer->text, "the answer is not an HL7 acknowledgement");
    return;
  }
  if (!er7Equals(&message, er7GetField(&message, msa, 2), controlId)) {
    snprintf(answer->text, sizeof answer->text, "the answer acknowledges another message");
    return;
  }
  Er7Span code = er7GetField(&message, msa, 1);
  int accepted = er7Equals(&message, code, "AA") || er7Equals(&message, code, "CA");
  int refused = er7Equals(&message, code, "AE") || er7Equals(&message, code, "AR") ||
                er7Equals(&message, code, "CE") || er7Equals(&message, code, "CR");
  if (!accepted && !refused) {
    snprintf(answer->text, sizeof answer->text, "the answer has no known acknowledgement code");
    return;
  }
  answer->verdict = accepted ? 'A' : 'R';
  /* What the remote says: the code, MSA-3, and each ERR's text (ERR-3.2) and message (ERR-8). */
  er7Unescape(&message, code, answer->text, sizeof answer->text);
  char piece[200];
  if (er7Unescape(&message, er7GetField(&message, msa, 3), piece, sizeof piece) > 0) {
    appendText(answer->text, sizeof answer->text, ": ", piece);
  }
  Er7Span err = {NULL, 0};
  while (er7FindSegment(&message, "ERR", &err)) {
    Er7Span pieces[2] = {er7GetComponent(&message, er7GetField(&message, err, 3), 2),
                         er7GetField(&message, err, 8)};
    for (int i = 0; i < 2; ++i) {
      if (er7Unescape(&message, pieces[i], piece, sizeof piece) > 0) {
        appendText(answer->text, sizeof answer->text, "; ", piece);
      }
    }
  }
}

/* One exchange on the site's connection: the message out, its answer in. 0 with the answer in
 * site->answer, or an MLLP result. */
static long exchange(Site *site, const char *text, size_t length, char *error, size_t capacity) {
  const int waitMs = site->info.waitSeconds * 1000;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int reused = site->connection >= 0;
    if (!reused) {
      site->connection =
          mllpConnect(site->info.host, site->info.port, waitMs, error, capacity);
      if (site->connection < 0) return MLLP_IO;
    }
    long result = mllpSend(site->connection, text, length, waitMs);
    if (result == 0) result = mllpReceive(site->connection, &site->answer, waitMs);
    if (result >= 0) return 0;
    disconnect(site);
    snprintf(error, capacity, "%s:%s: %s", site->info.host, site->info.port,
             mllpResultText(result));
    /* A remote system may close a connection that waited between items: one new one is tried
     * before the site counts as unreachable. */
    if (!(reused && result == MLLP_CLOSED)) return result;
  }
  return MLLP_CLOSED;
}

/* A refused message kept in the rejected folder goes back to the ready name its item still holds,
 * for good: both folders are flushed. */
static int putBack(const Site *site, const char *kept, const char *path) {
  if (rename(kept, path) != 0) return errno;
  char folder[4096];
  folderOf(path, folder, sizeof folder);
  syncFolder(folder);
  syncFolder(site->info.rejected);
  return 0;
}

/* Keeps a refused message and the remote's answer in the rejected folder, where the item's
 * report leaves them for an operator: the task deletes the file the item names. */
static int keepRejected(Site *site, const char *path, const char *why, const char *ack,
                        size_t ackLength, char *kept, size_t keptCapacity) {
  int status = makeFolders(site->info.rejected);
  if (status == 0) {
    status = moveIntoFolder(path, site->info.rejected, baseName(path), kept, keptCapacity - 1);
  }
  if (status != 0) return status;
  size_t noteCapacity = strlen(why) + ackLength + 64;
  char *note = malloc(noteCapacity);
  if (note == NULL) return ENOMEM;
  int length = snprintf(note, noteCapacity, "refused: %s\n", why);
  for (size_t i = 0; i < ackLength && (size_t)length + 2 < noteCapacity; ++i) {
    note[length++] = ack[i] == '\r' ? '\n' : ack[i];
  }
  note[length++] = '\n';
  char noteName[300], notePath[4096];
  snprintf(noteName, sizeof noteName, "%s.answer.txt", baseName(kept));
  status = writeFileReplacing(site->info.rejected, noteName, note, (size_t)length, notePath,
                          sizeof notePath - 1);
  free(note);
  if (status != 0) {
    putBack(site, kept, path); /* nothing of the refusal half kept: the item stays as it was */
    return status == FILE_PATH_TOO_LONG ? ENAMETOOLONG : status;
  }
  return 0;
}

static void reject(Site *site, uint32_t position, const char *path, const char *why,
                   const char *ack, size_t ackLength) {
  char kept[4096];
  int status = keepRejected(site, path, why, ack, ackLength, kept, sizeof kept);
  if (status != 0) {
    fprintf(stderr, "mllp_delivery: %s refused (%s), left ready: cannot keep it in %s: %s\n", path,
            why, site->info.rejected, strerror(status));
    return;
  }
  if (site->report(position, MLLP_REJECTED, NULL) == ITEM_STATUS_NOT_RECORDED) {
    /* Not recorded: the item still names the ready file, so put it back there, and take the
     * answer away with it; the message is sent again at the site's next delivery. */
    char note[4096 + 16];
    snprintf(note, sizeof note, "%s.answer.txt", kept);
    if (putBack(site, kept, path) != 0) {
      fprintf(stderr, "mllp_delivery: %s refused, not recorded, and left at %s\n", path, kept);
      return;
    }
    unlink(note);
    return;
  }
  fprintf(stderr, "mllp_delivery: %s refused: %s; kept as %s\n", path, why, kept);
}

/* 1 when the refused message and its answer are in the rejected folder under the item's name. */
static int alreadyRejected(const Site *site, const char *path) {
  char kept[4096], note[4096];
  snprintf(kept, sizeof kept, "%s/%s", site->info.rejected, baseName(path));
  snprintf(note, sizeof note, "%s/%s.answer.txt", site->info.rejected, baseName(path));
  return access(kept, F_OK) == 0 && access(note, F_OK) == 0;
}

int32_t xlate2(uint32_t context, uint32_t position, char *filePath, const char *itemLine) {
  (void)itemLine;
  Site *site = siteOf(context);
  if (site == NULL || site->report == NULL || filePath == NULL || filePath[0] == '\0') return 0;
  /* The path lies in the task's item buffer, which the report below replaces. */
  char path[ITEM_FILE_PATH_SIZE];
  size_t pathLength = strnlen(filePath, sizeof path - 1);
  memcpy(path, filePath, pathLength);
  path[pathLength] = '\0';
  if (site->unreachable) return 0;

  char *text = NULL;
  size_t length = 0;
  int status = readMessageFile(path, &text, &length);
  if (status == ENOENT && alreadyRejected(site, path)) {
    /* Killed between keeping a refused message and its report: the refusal stands. */
    site->report(position, MLLP_REJECTED, NULL);
    return 0;
  }
  if (status == ENOENT) {
    /* Nothing is left to send, now or later. */
    fprintf(stderr, "mllp_delivery: %s is gone; item %lu gets state %d\n", path,
            (unsigned long)position, MLLP_FILE_MISSING);
    site->report(position, MLLP_FILE_MISSING, NULL);
    return 0;
  }
  if (status != 0) {
    fprintf(stderr, "mllp_delivery: %s left ready: %s\n", path, strerror(status));
    return 0;
  }
  Er7Message message;
  Er7Span header = {NULL, 0};
  char controlId[64] = "";
  if (er7Open(&message, text, length) == 0 && er7NextSegment(&message, &header)) {
    er7Unescape(&message, er7GetField(&message, header, 10), controlId, sizeof controlId);
  }
  if (controlId[0] == '\0') {
    reject(site, position, path, "not an HL7 message with a control id; not sent", "", 0);
    free(text);
    return 0;
  }

  char error[200] = "";
  long result = exchange(site, text, length, error, sizeof error);
  free(text);
  if (result != 0) {
    /* Nothing is known of this message: it stays ready, and so do the rest of the site's. */
    site->unreachable = 1;
    fprintf(stderr, "mllp_delivery: %s left ready: %s\n", path, error);
    return 0;
  }
  Answer answer;
  readAnswer(site->answer.data, site->answer.length, controlId, &answer);
  if (answer.verdict == 0) {
    disconnect(site);
    site->unreachable = 1;
    fprintf(stderr, "mllp_delivery: %s left ready: %s\n", path, answer.text);
    return 0;
  }
  if (answer.verdict == 'R') {
    reject(site, position, path, answer.text, site->answer.data, site->answer.length);
    return 0;
  }
  /* Delivered: the task deletes the ready file. Not recorded, the item stays ready and is sent
   * again under the same control id, by which the remote system knows it. */
  site->report(position, ITEM_DELIVERED, NULL);
  return 0;
}
