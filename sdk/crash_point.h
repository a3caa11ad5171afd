/* Named crash points: places where a test may have the process killed outright, to prove that
 * what it leaves on disk is sound. A build configured with -DQUEUE_CRASH_POINTS=ON compiles them
 * in; every other build compiles each point to nothing.
 *
 *   QUEUE_CRASH_POINT("text-written");      in C or C++, wherever a statement may stand
 *
 * The process that reaches a point named by the environment variable QUEUE_CRASH_POINT raises
 * SIGKILL there, as a power cut or `kill -9` would end it: no destructor, no atexit, no flush.
 * "NAME" kills at the first time the point is reached, "NAME:N" at the N-th (counted per process
 * and per point). Before dying it writes one line "crash point NAME:N" on standard error, so that a
 * log shows where the process ended.
 *
 * Plain C99 and the C library only: the queue module, the translators and the tools include it
 * alike. Names are short, lower case, words joined by '-'. */
#ifndef QUEUE_CRASH_POINT_H
#define QUEUE_CRASH_POINT_H

#ifdef QUEUE_CRASH_POINTS

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts this hit of point `name` in *hits and kills the process when the environment names it
 * with that count. Reads the environment on every hit, so a test may set it after start-up. */
static inline void queueCrashPointReached(const char *name, unsigned long *hits) {
  unsigned long hit = __atomic_add_fetch(hits, 1UL, __ATOMIC_SEQ_CST);
  const char *wanted = getenv("QUEUE_CRASH_POINT");
  if (wanted == NULL) return;
  size_t length = strlen(name);
  if (strncmp(wanted, name, length) != 0) return;
  unsigned long nth = 1;
  if (wanted[length] == ':') {
    char *end = NULL;
    nth = strtoul(wanted + length + 1, &end, 10);
    if (end == wanted + length + 1 || *end != '\0') return;
  } else if (wanted[length] != '\0') {
    return;
  }
  if (hit != nth) return;
  fprintf(stderr, "crash point %s:%lu\n", name, hit);
  raise(SIGKILL);
}

/* One counter per point in the code, so "NAME:N" counts the hits of that line. */
#define QUEUE_CRASH_POINT(name)                      \
  do {                                               \
    static unsigned long queueCrashPointHits_ = 0;   \
    queueCrashPointReached((name), &queueCrashPointHits_); \
  } while (0)

#else

#define QUEUE_CRASH_POINT(name) ((void)0)

#endif

#endif
