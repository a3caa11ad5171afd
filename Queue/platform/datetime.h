/* datetime: the date library as the queue task sees it. Local time. */
#ifndef QUEUE_PLATFORM_DATETIME_H
#define QUEUE_PLATFORM_DATETIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A broken-down date and time, owned by the caller; at most 40 bytes. */
typedef struct DateTime {
  int16_t year;    /* four digits */
  int16_t month;   /* 1 to 12 */
  int16_t day;     /* 1 to 31 */
  int16_t hour;    /* 0 to 23 */
  int16_t minute;  /* 0 to 59 */
  int16_t second;  /* 0 to 60 */
  int16_t weekday; /* 0 Sunday to 6 */
  int16_t yearday; /* 0 to 365 */
} DateTime;

/* Converts seconds of the host clock; `local` 1 gives local time, 0 UTC. Returns 0. */
int32_t dateFromTime(uint32_t time, int32_t local, DateTime *dateTime);

/* Writes the date as "MM/DD/YY", exactly `width` characters (8), no terminator. Style and flags 0
 * are the only ones defined. Returns the characters written. */
int32_t dateText(const DateTime *dateTime, int32_t style, int32_t flags, char *out, int32_t width);

/* Writes the time of day as "HH:MM", exactly `width` characters (5), no terminator. */
int32_t timeText(const DateTime *dateTime, int32_t style, char *out, int32_t width);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(DateTime) <= 40, "DateTime fits the caller's 40 bytes");
#else
_Static_assert(sizeof(DateTime) <= 40, "DateTime fits the caller's 40 bytes");
#endif

#endif
