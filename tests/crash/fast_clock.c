/* A clock for the crash trials, preloaded into taskhost: the wall clock runs QUEUE_CLOCK_FACTOR
 * times as fast from the moment QUEUE_CLOCK_BASE (Unix seconds) on, so that the task's
 * five-minute scans and its purge, a minute after start, come within seconds of a trial. Every
 * run of a trial gets the same base, so the host clock never goes back across restarts. Waits
 * (the monotonic clock) are not touched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*ClockGetTime)(clockid_t, struct timespec *);

static ClockGetTime realClockGetTime;
static double factor = 1.0;
static double base;

static void setUp(void) {
  if (realClockGetTime != NULL) return;
  realClockGetTime = (ClockGetTime)dlsym(RTLD_NEXT, "clock_gettime");
  const char *wanted = getenv("QUEUE_CLOCK_FACTOR");
  const char *from = getenv("QUEUE_CLOCK_BASE");
  if (wanted != NULL) factor = atof(wanted);
  if (from != NULL) base = atof(from);
  if (factor <= 0) factor = 1.0;
}

__attribute__((constructor)) static void load(void) { setUp(); }

int clock_gettime(clockid_t clock, struct timespec *now) {
  setUp();
  int status = realClockGetTime(clock, now);
  if (status != 0 || factor == 1.0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE))
    return status;
  double real = (double)now->tv_sec + (double)now->tv_nsec / 1e9;
  double fast = real < base ? real : base + (real - base) * factor;
  now->tv_sec = (time_t)fast;
  now->tv_nsec = (long)((fast - (double)now->tv_sec) * 1e9);
  return 0;
}

time_t time(time_t *out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}

int gettimeofday(struct timeval *out, void *zone) {
  (void)zone;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != NULL) {
    out->tv_sec = now.tv_sec;
    out->tv_usec = now.tv_nsec / 1000;
  }
  return 0;
}
