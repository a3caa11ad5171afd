/* mllp_delivery: a second-stage translator module that sends every ready HL7 message of a site to
 * the site's remote system over MLLP and records its acknowledgement. See README.md. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "file_moves.h"
#include "er7.h"
#include "hl7_site.h"
#include "mllp.h"
#include "queue_translator.h"
#include "vantor.h"

/* Item states this module reports besides ITEM_DELIVERED. DO NOT CHANGE: stored in QREP.DBF. */
enum {
  MLLP_REJECTED = 40,    /* the remote system refused it for good (AR, CR, or a code the site
                          * information does not name in later=), or the file is not a message */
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
  MllpFramer answer;
  /* This stage's messages left ready for a later pass, said in one line at its end. */
  unsigned leftReady;
  unsigned notSent;      /* items not sent at all because the rest of the stage waits */
  const char *restWaits; /* why nothing more is sent this stage; NULL: the stage goes on */
  int unanswered;        /* messages in a row the remote system did not answer in time */
  uint32_t firstPosition;
  long firstAge;         /* seconds since the item was queued; -1: not known */
  char firstPath[ITEM_FILE_PATH_SIZE];
  char firstWhy[400];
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

/* Seconds since the item was queued (its `created`, read from QREP.DBF without a lock as any
 * reader does), or -1 when that cannot be told. Asked only for a message left ready, once per
 * stage. */
static long itemAge(uint32_t position) {
  KeyHandle keys[8];
  uint8_t block[POSITION_BLOCK_SIZE];
  char path[4096];
  snprintf(path, sizeof path, "%sQREP.DBF", hostDataDirectory());
  memset(keys, 0, sizeof keys);
  memset(block, 0, sizeof block);
  if (hostOpenTable(keys, path, 0, block) != STATUS_SUCCESS) return -1;
  QueueItemRecord item;
  memset(&item, 0, sizeof item);
  memcpy(&item, &position, sizeof position); /* get direct takes the position there */
  uint8_t key[64] = {0};
  uint16_t length = sizeof item;
  int32_t status = hostRecordOp(OP_GET_DIRECT, block, &item, &length, key, 0, keys[0]);
  length = 0;
  hostRecordOp(OP_CLOSE, block, NULL, &length, NULL, 0, 0);
  if (status != STATUS_SUCCESS || item.created == 0) return -1;
  uint32_t now = hostNow();
  return now >= item.created ? (long)(now - item.created) : 0;
}

/* One line at the end of a stage that left messages ready: the first of them (the item that holds
 * up the rest when they wait), its age, and what became of the rest. */
static void sayLeftReady(Site *site) {
  if (site->leftReady == 0) return;
  char age[40] = "age not known";
  if (site->firstAge >= 0) snprintf(age, sizeof age, "%ld s old", site->firstAge);
  char rest[200];
  if (site->restWaits != NULL) {
    snprintf(rest, sizeof rest, "%u left ready, %u not sent: %s", site->leftReady,
             site->notSent, site->restWaits);
  } else {
    snprintf(rest, sizeof rest, "%u left ready, the rest of the stage went on (order=go-on)",
             site->leftReady);
  }
  fprintf(stderr, "mllp_delivery: %s left ready: %s; item %lu, %s; %s\n", site->firstPath,
          site->firstWhy, (unsigned long)site->firstPosition, age, rest);
  site->leftReady = 0;
}

/* Reasons why nothing more is sent in a stage. */
static const char PEER_DOWN[] = "nothing more goes to the site's system in this stage";
static const char NOT_ANSWERING[] =
    "two messages in a row not answered: nothing more goes to the site's system in this stage";

/* A message that may go later: no report, the item keeps state 6 and its file for a later pass.
 * `stop` says why nothing more can be sent this stage; NULL: order=in-order holds the rest of the
 * stage back behind it, order=go-on does not. */
static void leaveReady(Site *site, uint32_t position, const char *path, const char *why,
                       const char *stop) {
  if (site->leftReady++ == 0) {
    site->firstPosition = position;
    site->firstAge = itemAge(position);
    snprintf(site->firstPath, sizeof site->firstPath, "%s", path);
    snprintf(site->firstWhy, sizeof site->firstWhy, "%s", why);
  }
  if (site->restWaits != NULL) return;
  if (stop != NULL) {
    site->restWaits = stop;
  } else if (!site->info.goOn) {
    site->restWaits = "the rest of the stage waits for it (order=in-order)";
  }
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
  sayLeftReady(site);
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
  if (site == NULL) return 0;
  disconnect(site);
  sayLeftReady(site);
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

/* The answer to one message: 'A' accepted, 'R' refused for good, 'L' to be sent again later
 * (both with the remote's text), 'O' an answer to another message; or 0 with the reason the
 * answer could not be taken as one (the remote system is out of step: nothing is concluded). */
typedef struct Answer {
  char verdict;
  char text[512];
} Answer;

static void appendText(char *text, size_t capacity, const char *separator, const char *piece) {
  size_t at = strlen(text);
  if (at + 1 < capacity) snprintf(text + at, capacity - at, "%s%s", separator, piece);
}

static void readAnswer(const Site *site, const char *ack, size_t length, const char *controlId,
                       Answer *answer) {
  Er7Message message;
  Er7Span msa = {NULL, 0};
  answer->verdict = 0;
  if (er7Open(&message, ack, length) != 0 || !er7FindSegment(&message, "MSA", &msa)) {
    snprintf(answer->text, sizeof answer->text, "the answer is not an HL7 acknowledgement");
    return;
  }
  if (!er7Equals(&message, er7GetField(&message, msa, 2), controlId)) {
    answer->verdict = 'O';
    snprintf(answer->text, sizeof answer->text, "the answer acknowledges another message");
    return;
  }
  Er7Span code = er7GetField(&message, msa, 1);
  static const struct {
    const char *code;
    int later; /* its HL7_LATER_ bit; 0: accepted */
  } codes[] = {{"AA", 0}, {"CA", 0}, {"AE", HL7_LATER_AE}, {"CE", HL7_LATER_CE},
               {"AR", HL7_LATER_AR}, {"CR", HL7_LATER_CR}};
  int known = -1;
  for (int i = 0; i < 6; ++i) {
    if (er7Equals(&message, code, codes[i].code)) known = i;
  }
  if (known < 0) {
    snprintf(answer->text, sizeof answer->text, "the answer has no known acknowledgement code");
    return;
  }
  answer->verdict = codes[known].later == 0                         ? 'A'
                    : (site->info.laterCodes & codes[known].later) ? 'L'
                                                                   : 'R';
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

static long long monotonicMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* One exchange on the site's connection: the message out, and in the answer that acknowledges
 * it. Answers to other messages (one the remote system sent twice, a late one) are passed over
 * until `wait` runs out, so that none is taken for this message's. 0 with the answer in *answer,
 * or an MLLP result with the reason in `error`. */
static long exchange(Site *site, const char *text, size_t length, const char *controlId,
                     Answer *answer, char *error, size_t capacity) {
  const int waitMs = site->info.waitSeconds * 1000;
  int discarded = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int reused = site->connection >= 0;
    if (!reused) {
      site->connection =
          mllpConnect(site->info.host, site->info.port, waitMs, error, capacity);
      if (site->connection < 0) return MLLP_IO;
    }
    long result = mllpSend(site->connection, text, length, waitMs);
    const long long deadline = monotonicMs() + waitMs;
    while (result == 0) {
      const long long left = deadline - monotonicMs();
      long got = left > 0 ? mllpReceive(site->connection, &site->answer, (int)left) : MLLP_TIMEOUT;
      if (got < 0) {
        result = got;
        break;
      }
      readAnswer(site, site->answer.data, site->answer.length, controlId, answer);
      if (answer->verdict != 'O') return 0;
      ++discarded;
    }
    disconnect(site);
    snprintf(error, capacity, "%s:%s: %s", site->info.host, site->info.port,
             mllpResultText(result));
    if (result == MLLP_TIMEOUT) {
      char seconds[24];
      snprintf(seconds, sizeof seconds, "(wait=%d)", site->info.waitSeconds);
      appendText(error, capacity, " ", seconds);
    }
    if (discarded > 0) {
      char note[96];
      snprintf(note, sizeof note, "%d answer%s that acknowledge%s another message discarded",
               discarded, discarded == 1 ? "" : "s", discarded == 1 ? "s" : "");
      appendText(error, capacity, "; ", note);
    }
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
    char reason[400];
    snprintf(reason, sizeof reason, "refused (%s), but cannot be kept in %s: %s", why,
             site->info.rejected, strerror(status));
    leaveReady(site, position, path, reason, NULL);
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
  if (site->restWaits != NULL) {
    ++site->notSent;
    return 0;
  }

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
  if (status == EFBIG) {
    /* No later pass makes it smaller. */
    reject(site, position, path, "not a regular file of at most 1 MiB; not sent", "", 0);
    return 0;
  }
  if (status != 0) {
    leaveReady(site, position, path, strerror(status), NULL);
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

  char error[300] = "";
  Answer answer;
  long result = exchange(site, text, length, controlId, &answer, error, sizeof error);
  free(text);
  if (result == MLLP_TIMEOUT) {
    /* The remote system may be stuck on this one message. Two in a row: it answers nothing. */
    ++site->unanswered;
    const char *stop = site->unanswered >= 2 ? NOT_ANSWERING : NULL;
    leaveReady(site, position, path, error, stop);
    return 0;
  }
  if (result != 0) {
    /* No connection, or it broke: nothing is known of this message. */
    leaveReady(site, position, path, error, PEER_DOWN);
    return 0;
  }
  site->unanswered = 0;
  if (answer.verdict == 0) {
    /* Out of step with the remote system: nothing more is sent to it this stage. */
    disconnect(site);
    leaveReady(site, position, path, answer.text, PEER_DOWN);
    return 0;
  }
  if (answer.verdict == 'L') {
    char why[600];
    snprintf(why, sizeof why, "to be sent again, the site's system answered %s", answer.text);
    leaveReady(site, position, path, why, NULL);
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
