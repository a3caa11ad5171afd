/* MLLP: HL7 messages over a TCP stream, each framed as 0x0B, the message, 0x1C 0x0D, and answered
 * by an acknowledgement message framed the same way.
 *
 * The framer takes bytes as they arrive and hands out whole frames; the blocking helpers run one
 * exchange under a time limit. Bytes outside a frame (line noise, a peer's keep-alive) are skipped.
 */
#ifndef TRANSLATORS_COMMON_MLLP_H
#define TRANSLATORS_COMMON_MLLP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MLLP_START = 0x0B, MLLP_END = 0x1C, MLLP_CARRIAGE_RETURN = 0x0D };

/* Results besides a length or 0. */
enum {
  MLLP_MORE = -1,     /* framer: the frame is not complete yet */
  MLLP_TOO_LONG = -2, /* the frame is longer than the limit */
  MLLP_BROKEN = -3,   /* a start inside a frame, or 0x1C not followed by 0x0D */
  MLLP_TIMEOUT = -4,  /* the time limit passed */
  MLLP_CLOSED = -5,   /* the peer closed the connection */
  MLLP_IO = -6        /* a system error; errno says which */
};

typedef struct MllpFramer {
  char *data;       /* the frame's content, allocated */
  size_t length;    /* bytes of content so far */
  size_t capacity;  /* allocated */
  size_t limit;     /* longest content accepted */
  int inside;       /* a start byte was seen */
  int sawEnd;       /* the last byte was 0x1C */
} MllpFramer;

void mllpFramerInit(MllpFramer *framer, size_t limit);
void mllpFramerFree(MllpFramer *framer);
/* Forgets a frame, complete or not, to take the next. */
void mllpFramerReset(MllpFramer *framer);
/* 1 when a frame has started and is not complete. */
int mllpFramerInside(const MllpFramer *framer);

/* Takes bytes until a frame is complete. `*used` is set to the bytes taken; the rest belongs to
 * the next frame. Returns the content length of a complete frame (content in framer->data,
 * terminated, until the next frame starts), MLLP_MORE, MLLP_TOO_LONG or MLLP_BROKEN (the framer
 * must then be reset). */
long mllpFramerPush(MllpFramer *framer, const char *bytes, size_t count, size_t *used);

/* Sends `message` in one frame, waiting at most `timeoutMs` for the socket. 0, MLLP_TIMEOUT,
 * MLLP_CLOSED or MLLP_IO. Never raises SIGPIPE. */
int mllpSend(int fd, const char *message, size_t length, int timeoutMs);

/* Reads the next frame within `timeoutMs`. Returns its length, or MLLP_TIMEOUT, MLLP_CLOSED
 * (also when the peer closed in the middle of a frame), MLLP_TOO_LONG, MLLP_BROKEN, MLLP_IO.
 * Bytes after the frame's end stay in the socket for the next call. */
long mllpReceive(int fd, MllpFramer *framer, int timeoutMs);

/* Connects to `host`:`port` within `timeoutMs`. A socket, or -1 with a reason in `error`. */
int mllpConnect(const char *host, const char *port, int timeoutMs, char *error, size_t capacity);

/* A text for one of the results above. */
const char *mllpResultText(long result);

#ifdef __cplusplus
}
#endif

#endif
