/* Carries messages over a stream socket, each framed by a start byte, an end byte and a carriage
   return. mllpConnect opens a non-blocking socket, mllpSend writes one frame, and mllpReceive
   feeds what arrives to mllpFramerPush, which keeps the content in the framer's buffer between
   calls. Each of the three socket functions turns its timeout into a single deadline that waitFor
   checks, so slow progress never extends it. A framer needs mllpFramerInit before its first use
   and mllpFramerFree after its last. */
#define _POSIX_C_SOURCE 200809L
#include "mllp.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

void mllpFramerInit(MllpFramer *framer, size_t limit) {
  memset(framer, 0, sizeof *framer);
  framer->limit = limit;
}

void mllpFramerFree(MllpFramer *framer) {
  free(framer->data);
  framer->data = NULL;
  framer->capacity = 0;
  mllpFramerReset(framer);
}

/* The buffer stays allocated for the next frame; only the parsing state and the length are
   cleared. */
void mllpFramerReset(MllpFramer *framer) {
  framer->length = 0;
  framer->inside = 0;
  framer->sawEnd = 0;
}

int mllpFramerInside(const MllpFramer *framer) { return framer->inside; }

static int keep(MllpFramer *framer, char c) {
  if (framer->length >= framer->limit) return MLLP_TOO_LONG;
  /* Room for this byte and for the terminator written at the frame's end. Capacity doubles from
     4096 but stops at limit + 1: with a limit of 5000 it goes from 4096 to 5001. */
  if (framer->length + 2 > framer->capacity) {
    size_t wanted = framer->capacity == 0 ? 4096 : framer->capacity * 2;
    if (wanted > framer->limit + 1) wanted = framer->limit + 1;
    if (wanted < framer->length + 2) wanted = framer->length + 2;
    char *grown = realloc(framer->data, wanted);
    if (grown == NULL) return MLLP_TOO_LONG;
    framer->data = grown;
    framer->capacity = wanted;
  }
  framer->data[framer->length++] = c;
  return 0;
}

/* Takes bytes until a frame ends, an error occurs or the input runs out; `used` tells how many
   were consumed, so bytes after a finished frame are left to the caller. Bytes ahead of a start
   byte are skipped. A finished frame returns its content length, which may be 0. After an error
   the framer is still inside the frame and needs mllpFramerReset. */
long mllpFramerPush(MllpFramer *framer, const char *bytes, size_t count, size_t *used) {
  for (size_t i = 0; i < count; ++i) {
    unsigned char c = (unsigned char)bytes[i];
    if (!framer->inside) {
      if (c == MLLP_START) {
        /* A new frame: the previous one's content is given up only now. */
        framer->inside = 1;
        framer->length = 0;
      }
      continue;
    }
    if (framer->sawEnd) {
      if (c != MLLP_CARRIAGE_RETURN) {
        *used = i + 1;
        return MLLP_BROKEN;
      }
      *used = i + 1;
      if (framer->data == NULL) {
        /* An empty frame: nothing was kept yet. */
        framer->data = malloc(1);
        if (framer->data == NULL) return MLLP_TOO_LONG;
        framer->capacity = 1;
      }
      framer->data[framer->length] = '\0'; /* keep() always leaves room for it */
      framer->inside = 0;
      framer->sawEnd = 0;
      return (long)framer->length;
    }
    if (c == MLLP_END) {
      framer->sawEnd = 1;
      continue;
    }
    if (c == MLLP_START) {
      *used = i + 1;
      return MLLP_BROKEN;
    }
    if (keep(framer, (char)c) != 0) {
      *used = i + 1;
      return MLLP_TOO_LONG;
    }
  }
  *used = count;
  return MLLP_MORE;
}

/* The monotonic clock does not jump when the system time is set, so deadlines hold. */
static long long nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int waitFor(int fd, short events, long long deadline) {
  for (;;) {
    long long left = deadline - nowMs();
    if (left <= 0) return MLLP_TIMEOUT;
    struct pollfd entry = {fd, events, 0};
    /* The cap keeps the value within an int; when a capped wait runs out, the loop goes round
       again. A socket error or hang-up also makes poll return above 0, and the caller's next
       socket call then reports it. */
    int ready = poll(&entry, 1, (int)(left > 1000000 ? 1000000 : left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return MLLP_IO;
    if (ready > 0) return 0;
  }
}

int mllpSend(int fd, const char *message, size_t length, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  /* One write for the whole frame: a peer that takes the first read as the whole answer (some
   * do) then still gets all of it. */
  char *frame = malloc(length + 3);
  if (frame == NULL) return MLLP_IO;
  frame[0] = MLLP_START;
  memcpy(frame + 1, message, length);
  frame[length + 1] = MLLP_END;
  frame[length + 2] = MLLP_CARRIAGE_RETURN;
  size_t done = 0;
  int status = 0;
  while (done < length + 3 && status == 0) {
    status = waitFor(fd, POLLOUT, deadline);
    if (status != 0) break;
    /* MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
       end the process. A short send is normal; the loop goes on from `done`. */
    ssize_t sent = send(fd, frame + done, length + 3 - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      status = errno == EPIPE || errno == ECONNRESET ? MLLP_CLOSED : MLLP_IO;
      break;
    }
    done += (size_t)sent;
  }
  free(frame);
  return status;
}

long mllpReceive(int fd, MllpFramer *framer, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  char block[4096];
  /* Drops whatever an earlier call left, including the content of the last answer, so the caller
     must be done with it. */
  mllpFramerReset(framer);
  for (;;) {
    int status = waitFor(fd, POLLIN, deadline);
    if (status != 0) return status;
    /* Looked at first and taken only up to the frame's end: what follows (the next answer, a
     * repeated one) stays in the socket for the next call. */
    ssize_t got = recv(fd, block, sizeof block, MSG_DONTWAIT | MSG_PEEK);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? MLLP_CLOSED : MLLP_IO;
    }
    if (got == 0) return MLLP_CLOSED;
    size_t used = 0;
    long result = mllpFramerPush(framer, block, (size_t)got, &used);
    /* The bytes looked at are there to take: nobody else reads the socket. */
    size_t taken = 0;
    /* If 300 bytes were peeked and the frame ends at 200, only 200 are taken here. Overwriting
       `block` does no harm, since the framer has already copied the content. */
    while (taken < used) {
      ssize_t n = recv(fd, block, used - taken, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return MLLP_IO;
      taken += (size_t)n;
    }
    if (result != MLLP_MORE) return result;
  }
}

int mllpConnect(const char *host, const char *port, int timeoutMs, char *error, size_t capacity) {
  struct addrinfo hints, *found = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int status = getaddrinfo(host, port, &hints, &found);
  if (status != 0) {
    snprintf(error, capacity, "cannot resolve %s: %s", host, gai_strerror(status));
    return -1;
  }
  /* All addresses share this deadline: one that never answers can use up the time of those after
     it. */
  long long deadline = nowMs() + timeoutMs;
  int fd = -1;
  snprintf(error, capacity, "no address for %s", host);
  for (struct addrinfo *at = found; at != NULL; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      snprintf(error, capacity, "socket: %s", strerror(errno));
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = connect(fd, at->ai_addr, at->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      /* The socket becomes writable whether the connection succeeded or failed; SO_ERROR tells
         which. */
      result = waitFor(fd, POLLOUT, deadline);
      if (result == 0) {
        int failure = 0;
        socklen_t length = sizeof failure;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
        if (failure != 0) {
          errno = failure;
          result = -1;
        }
      } else if (result == MLLP_TIMEOUT) {
        errno = ETIMEDOUT;
      }
    }
    if (result == 0) break;
    /* Each failed address overwrites the text, so the caller sees the last failure. After a
       success the text means nothing. */
    snprintf(error, capacity, "cannot connect to %s:%s: %s", host, port, strerror(errno));
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

const char *mllpResultText(long result) {
  switch (result) {
    case MLLP_TOO_LONG: return "frame too long";
    case MLLP_BROKEN: return "broken frame";
    case MLLP_TIMEOUT: return "no answer within the time limit";
    case MLLP_CLOSED: return "connection closed";
    case MLLP_IO: return "connection failed";
    default: return "incomplete frame";
  }
}
