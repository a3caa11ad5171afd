// The date library (datetime.h): broken-down time from the host clock, and the fixed-width date
// and time texts of the site line.
//
// dateText writes "MM/DD/YY" and timeText "HH:MM". Each field is two digits of the field's value
// (its absolute value modulo 100), so any DateTime, even one not from dateFromTime, gives exactly
// those widths. For a width other than 8 (5) the text is cut to `width` characters or filled with
// spaces up to it; a width of 0 or less writes nothing. Styles and flags other than 0 are not
// defined and are written as 0. The result is the number of characters written.
#include "datetime.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void twoDigits(int value, char* out) {
  int v = std::abs(value) % 100;
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

int32_t writeFitted(const char* text, int32_t length, char* out, int32_t width) {
  if (!out || width <= 0) return 0;
  int32_t copied = width < length ? width : length;
  std::memcpy(out, text, static_cast<size_t>(copied));
  if (width > copied) std::memset(out + copied, ' ', static_cast<size_t>(width - copied));
  return width;
}

}  // namespace

extern "C" {

int32_t dateFromTime(uint32_t time, int32_t local, DateTime* dateTime) {
  if (!dateTime) return 1;
  time_t seconds = static_cast<time_t>(time);
  struct tm parts;
  std::memset(&parts, 0, sizeof parts);
  if (!(local ? localtime_r(&seconds, &parts) : gmtime_r(&seconds, &parts))) return 1;
  dateTime->year = static_cast<int16_t>(parts.tm_year + 1900);
  dateTime->month = static_cast<int16_t>(parts.tm_mon + 1);
  dateTime->day = static_cast<int16_t>(parts.tm_mday);
  dateTime->hour = static_cast<int16_t>(parts.tm_hour);
  dateTime->minute = static_cast<int16_t>(parts.tm_min);
  dateTime->second = static_cast<int16_t>(parts.tm_sec);
  dateTime->weekday = static_cast<int16_t>(parts.tm_wday);
  dateTime->yearday = static_cast<int16_t>(parts.tm_yday);
  return 0;
}

int32_t dateText(const DateTime* dateTime, int32_t, int32_t, char* out, int32_t width) {
  char text[8] = {'0', '0', '/', '0', '0', '/', '0', '0'};
  if (dateTime) {
    twoDigits(dateTime->month, text);
    twoDigits(dateTime->day, text + 3);
    twoDigits(dateTime->year, text + 6);
  }
  return writeFitted(text, sizeof text, out, width);
}

int32_t timeText(const DateTime* dateTime, int32_t, char* out, int32_t width) {
  char text[5] = {'0', '0', ':', '0', '0'};
  if (dateTime) {
    twoDigits(dateTime->hour, text);
    twoDigits(dateTime->minute, text + 3);
  }
  return writeFitted(text, sizeof text, out, width);
}

}  // extern "C"
