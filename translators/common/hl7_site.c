/*
 * Turns a site's ';'-separated text of NAME=VALUE pairs into an Hl7Site. parseHl7SiteInfo sets the
 * defaults first, then cuts a local copy of the text into pairs in place. The pairs it knows are
 * read by parsePeer, parseParty, parseLater or directly in its loop; the others are collected and
 * handed to parseSiteInfo. The folder for refused messages is settled last, because it can depend
 * on a pair found anywhere in the text. The first bad pair ends the work with a reason in `error`
 * and may leave the Hl7Site partly filled.
 */
#include "hl7_site.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { SITE_INFO_SIZE = 100 };

/* Works in place: the result points into `text`, past its leading blanks, and trailing blanks are
   overwritten with NULs, so `text` must be writable. */
static char *trim(char *text) {
  while (*text == ' ' || *text == '\t') ++text;
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) text[--length] = '\0';
  return text;
}

static int copyName(char *out, const char *text, size_t length, const char *what, char *error,
                    size_t errorCapacity) {
  /* One byte is kept for the terminator: 47 characters fit, 48 are refused rather than cut short. */
  if (length >= HL7_NAME_CAPACITY) {
    snprintf(error, errorCapacity, "%s is longer than %d characters", what, HL7_NAME_CAPACITY - 1);
    return 1;
  }
  memcpy(out, text, length);
  out[length] = '\0';
  return 0;
}

/* APP^FACILITY, APP alone, or ^FACILITY. */
static int parseParty(const char *value, char *application, char *facility, const char *name,
                      char *error, size_t errorCapacity) {
  const char *caret = strchr(value, '^');
  /* LAB^MAIN has its caret at offset 3, so LAB is the application and MAIN the facility. ^MAIN
     gives length 0 and an empty application, which for from= also wipes the default QUEUE. */
  size_t applicationLength = caret != NULL ? (size_t)(caret - value) : strlen(value);
  if (copyName(application, value, applicationLength, name, error, errorCapacity) != 0) return 1;
  facility[0] = '\0';
  if (caret == NULL) return 0;
  if (strchr(caret + 1, '^') != NULL) {
    snprintf(error, errorCapacity, "%s=%s: give APP^FACILITY", name, value);
    return 1;
  }
  return copyName(facility, caret + 1, strlen(caret + 1), name, error, errorCapacity);
}

static int parsePeer(const char *value, Hl7Site *site, char *error, size_t errorCapacity) {
  /* The last colon parts host and port, so the colons inside an IPv6 address stay with the host. */
  const char *colon = strrchr(value, ':');
  if (colon == NULL || colon == value || colon[1] == '\0') {
    snprintf(error, errorCapacity, "peer=%s: give HOST:PORT", value);
    return 1;
  }
  char *end = NULL;
  long port = strtol(colon + 1, &end, 10);
  /* strtol stops at the first character that is no digit, so 2575x is caught by *end. A number too
     large for a long comes back as LONG_MAX and fails the range check. */
  if (*end != '\0' || port < 1 || port > 65535) {
    snprintf(error, errorCapacity, "peer=%s: the port is not a number from 1 to 65535", value);
    return 1;
  }
  size_t hostLength = (size_t)(colon - value);
  /* [::1]:2575 names an IPv6 address. */
  if (value[0] == '[' && hostLength >= 2 && value[hostLength - 1] == ']') {
    /* For [::1]:2575 the host length goes from 5 to 3, leaving ::1 without the brackets. */
    ++value;
    hostLength -= 2;
  }
  if (hostLength == 0 || hostLength >= sizeof site->host) {
    snprintf(error, errorCapacity, "peer=%s: bad host", value);
    return 1;
  }
  memcpy(site->host, value, hostLength);
  site->host[hostLength] = '\0';
  snprintf(site->port, sizeof site->port, "%ld", port);
  return 0;
}

/* later=AE,CE,AR,CR (any of them), or none. */
static int parseLater(const char *value, Hl7Site *site, char *error, size_t errorCapacity) {
  static const char *const codes[] = {"AE", "CE", "AR", "CR"};
  /* A given list replaces the default AE,CE instead of adding to it; with none, no code is left
     set. */
  site->laterCodes = 0;
  if (strcmp(value, "none") == 0) return 0;
  const char *at = value;
  for (;;) {
    const char *comma = strchr(at, ',');
    size_t length = comma != NULL ? (size_t)(comma - at) : strlen(at);
    int bit = 0;
    for (int i = 0; i < 4; ++i) {
      /* The order of `codes` must match the HL7_LATER_ bits: AR at index 2 gives 1 << 2 = 4,
         HL7_LATER_AR. */
      if (length == 2 && strncmp(at, codes[i], 2) == 0) bit = 1 << i;
    }
    /* Blanks and empty items are refused too: in "AE, CE" the second item has three characters,
       and "AE," ends with one of length 0. */
    if (bit == 0) {
      snprintf(error, errorCapacity, "later=%s: give AE, CE, AR or CR, ','-separated, or none",
               value);
      return 1;
    }
    site->laterCodes |= bit;
    if (comma == NULL) return 0;
    at = comma + 1;
  }
}

int parseHl7SiteInfo(const void *siteInfo, Hl7Site *site, char *error, size_t errorCapacity) {
  char text[SITE_INFO_SIZE + 1];
  /* Reads the full 100 bytes whatever the text's length, so `siteInfo` must be at least that
     large. The extra byte ends a text that fills the field. */
  memcpy(text, siteInfo, SITE_INFO_SIZE);
  text[SITE_INFO_SIZE] = '\0';
  memset(site, 0, sizeof *site);
  if (errorCapacity > 0) error[0] = '\0';
  strcpy(site->sendingApplication, "QUEUE");
  site->waitSeconds = 30;
  /* AE and CE say the receiver could not take the message now; AR and CR that it never will. */
  site->laterCodes = HL7_LATER_AE | HL7_LATER_CE;

  /* The pairs named here are taken out; the rest (folders) go to parseSiteInfo as they are. */
  static const char *const names[] = {"peer", "from", "to", "wait", "rejected", "later", "order"};
  /* The switch below goes by the index in `names`, so a new name needs its own case and a higher
     count here. */
  enum { NAMES = 7 };
  int given[NAMES] = {0};
  char folders[SITE_INFO_SIZE + 1] = "";
  char dir[SITE_INFO_SIZE + 1] = "";
  char rejected[SITE_INFO_SIZE + 1] = "";

  char *rest = text;
  while (rest != NULL) {
    char *pair = rest;
    char *separator = strchr(rest, ';');
    if (separator != NULL) *separator = '\0';
    rest = separator != NULL ? separator + 1 : NULL;
    pair = trim(pair);
    if (pair[0] == '\0') continue;
    char *equals = strchr(pair, '=');
    int which = -1;
    if (equals != NULL) {
      *equals = '\0';
      char *name = trim(pair);
      for (int i = 0; i < NAMES; ++i) {
        if (strcmp(name, names[i]) == 0) which = i;
      }
      if (which < 0 && strcmp(name, "dir") == 0) strcpy(dir, trim(equals + 1));
      *equals = '=';
    }
    if (which < 0) {
      /* Joined again with ';', never longer than the text it came from. */
      if (folders[0] != '\0') strcat(folders, ";");
      strcat(folders, pair);
      continue;
    }
    char *value = trim(equals + 1);
    if (given[which]) {
      snprintf(error, errorCapacity, "%s given twice", names[which]);
      return 1;
    }
    if (value[0] == '\0') {
      snprintf(error, errorCapacity, "%s has no value", names[which]);
      return 1;
    }
    given[which] = 1;
    int status = 0;
    switch (which) {
      case 0: status = parsePeer(value, site, error, errorCapacity); break;
      case 1:
        status = parseParty(value, site->sendingApplication, site->sendingFacility, "from", error,
                            errorCapacity);
        break;
      case 2:
        status = parseParty(value, site->receivingApplication, site->receivingFacility, "to",
                            error, errorCapacity);
        break;
      case 3: {
        char *end = NULL;
        long seconds = strtol(value, &end, 10);
        if (*end != '\0' || seconds < 1 || seconds > 600) {
          snprintf(error, errorCapacity, "wait=%s: give seconds from 1 to 600", value);
          status = 1;
        }
        site->waitSeconds = (int)seconds;
        break;
      }
      /* Only noted here: a relative path needs dir=, which may come later in the text. */
      case 4: strcpy(rejected, value); break;
      case 5: status = parseLater(value, site, error, errorCapacity); break;
      default:
        if (strcmp(value, "in-order") != 0 && strcmp(value, "go-on") != 0) {
          snprintf(error, errorCapacity, "order is in-order or go-on, not \"%s\"", value);
          status = 1;
        }
        site->goOn = strcmp(value, "go-on") == 0;
        break;
    }
    if (status != 0) return status;
  }

  /* The collected pairs are no longer than the text they came from, so they fit, and zeros fill
     the remainder. */
  char folderBlock[SITE_INFO_SIZE] = {0};
  memcpy(folderBlock, folders, strlen(folders));
  if (parseSiteInfo(folderBlock, &site->folders, error, errorCapacity) != 0) return 1;

  int written = 0;
  /* With dir=/srv/q, rejected=bad gives /srv/q/bad, and no rejected= gives /srv/q/rejected.
     Without either pair `written` stays 0 and the path stays empty. */
  if (rejected[0] == '/') {
    written = snprintf(site->rejected, sizeof site->rejected, "%s", rejected);
  } else if (rejected[0] != '\0' && dir[0] == '/') {
    written = snprintf(site->rejected, sizeof site->rejected, "%s/%s", dir, rejected);
  } else if (rejected[0] != '\0') {
    snprintf(error, errorCapacity, "rejected=%s is relative and no dir= is given", rejected);
    return 1;
  } else if (dir[0] == '/') {
    written = snprintf(site->rejected, sizeof site->rejected, "%s/rejected", dir);
  }
  /* snprintf returns the length the whole path would have had, which is how a cut path is noticed. */
  if (written < 0 || (size_t)written >= sizeof site->rejected) {
    snprintf(error, errorCapacity, "rejected path too long");
    return 1;
  }
  return 0;
}
