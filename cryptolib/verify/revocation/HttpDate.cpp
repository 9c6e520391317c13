/*
 * Turns an HTTP date text into a time_t with a small cursor that steps over the text field by
 * field. parseHttpDate passes over the weekday name without comparing it with the date, then picks
 * the form from what follows: a comma leads to RFC 850 or RFC 1123, a blank to asctime. The fields
 * collect in a struct tm, which must pass valid before timegm converts it, and *out is written
 * only on success.
 */
#include "HttpDate.h"

#include <strings.h>

#include <cstring>

namespace {

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};

// A cursor over NUL-terminated text. A step that fails may leave p moved, as number does after one
// digit of two, so a caller that tries another form must restore p itself.
struct Reader {
  const char* p;
  bool blanks() {
    const char* s = p;
    while (*p == ' ') ++p;
    return p != s;
  }
  bool literal(char c) {
    if (*p != c) return false;
    ++p;
    return true;
  }
  // Exactly n digits (n = 0: one or two).
  bool number(int n, int* v) {
    int count = 0, value = 0;
    const int most = n ? n : 2;
    while (count < most && *p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      ++p;
      ++count;
    }
    if (count == 0 || (n && count != n)) return false;
    *v = value;
    return true;
  }
  bool month(int* m) {
    for (int i = 0; i < 12; ++i)
      if (strncasecmp(p, kMonths[i], 3) == 0) {
        p += 3;
        *m = i;
        return true;
      }
    return false;
  }
  bool word() {
    const char* s = p;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) ++p;
    return p != s;
  }
  bool clock(struct tm* t) {
    return number(2, &t->tm_hour) && literal(':') && number(2, &t->tm_min) && literal(':') &&
           number(2, &t->tm_sec);
  }
  bool gmt() { return strncasecmp(p, "gmt", 3) == 0 && (p += 3, true); }
  bool end() {
    while (*p == ' ') ++p;
    return *p == 0;
  }
};

// tm_mon must already be 0 to 11, as month leaves it, because it indexes kDays. Second 60 passes
// as a leap second.
bool valid(const struct tm& t) {
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60 || t.tm_mday < 1) return false;
  if (t.tm_mday > kDays[t.tm_mon]) return false;
  const int year = t.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(t.tm_mon == 1 && t.tm_mday == 29 && !leap);
}

}  // namespace

bool parseHttpDate(const char* text, time_t* out) {
  if (!text || !out) return false;
  struct tm t {};
  int year = 0;
  Reader r{text};
  r.blanks();
  if (!r.word()) return false;
  bool ok = false;
  if (r.literal(',')) {
    r.blanks();
    const char* dayStart = r.p;
    if (r.number(2, &t.tm_mday) && r.literal('-')) {  // RFC 850
      ok = r.month(&t.tm_mon) && r.literal('-') && r.number(2, &year) && r.blanks() &&
           r.clock(&t) && r.blanks() && r.gmt() && r.end();
      year += year < 50 ? 2000 : 1900;
    } else {  // RFC 1123
      // In "06 Nov 1994" the first try has read 06 and stopped at the blank instead of '-', so the
      // day is read again from its start.
      r.p = dayStart;
      ok = r.number(2, &t.tm_mday) && r.blanks() && r.month(&t.tm_mon) && r.blanks() &&
           r.number(4, &year) && r.blanks() && r.clock(&t) && r.blanks() && r.gmt() && r.end();
    }
  } else if (r.blanks()) {  // asctime
    ok = r.month(&t.tm_mon) && r.blanks() && r.number(0, &t.tm_mday) && r.blanks() &&
         r.clock(&t) && r.blanks() && r.number(4, &year) && r.end();
  }
  if (!ok) return false;
  t.tm_year = year - 1900;
  if (!valid(t)) return false;
  // timegm would carry 30 February over into March, which is why valid runs first. Its failure
  // value -1 is caught by the next test.
  const time_t v = timegm(&t);
  if (v <= 1) return false;
  *out = v;
  return true;
}
