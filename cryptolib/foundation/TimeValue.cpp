/*
 * Keeps an instant as seconds since 1970 plus microseconds, beside its ASN.1 text (UTCTime or
 * GeneralizedTime) and the digits of its fraction, and converts it from and to several text forms.
 * The parsers check the fields, then setFromFields turns them into UTC seconds; most rewrite the
 * text from those seconds, while the ASN.1 ones keep or rebuild it from the input. A parser that
 * fails leaves a text of zeros and seconds_ at -1. Formatting and comparing work from the numbers
 * and the fraction, not from the text. The saved zone and the time locale are shared by the whole
 * process.
 */
#include "TimeValue.h"

#include "Buffer.h"
#include "HeapCopy.h"

#include <clocale>
#include <locale.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Both writers cut what they store to 20 characters, so it fits with its terminator.
char savedTimeZone[24] = "TZ=GMT";

// The name of the zone a local conversion used, as the C library reports
// it (CET, CEST, EST, UTC...); a numeric offset when it reports none.
std::string localZoneName(const struct tm& t) {
  if (t.tm_zone && *t.tm_zone) return t.tm_zone;
  long off = t.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that the divisions work on a positive number: -12600 gives 3
  // hours and 210 % 60 = 30 minutes, "-0330".
  if (off < 0) off = -off;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600 % 100, off / 60 % 60);
  return buf;
}

// The value of n decimal digits, -1 when one is no digit. Long runs (a
// fraction is only checked, never taken as one number) stop growing at nine
// digits instead of overflowing.
int digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    // The terminator is no digit either, so a text shorter than n stops here and nothing past its
    // end is read.
    if (p[i] < '0' || p[i] > '9') return -1;
    if (v < 100000000) v = v * 10 + (p[i] - '0');
  }
  return v;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must be 1 to 12; callers test the month before they get to this call.
int daysInMonth(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : d[m - 1];
}

enum class Mode { ParseUtc, ParseGeneralized, Decode };

// Starts out empty so that a format that fails early still leaves a readable text. The caller owns
// the array and frees it with delete[].
char* newText64() {
  char* s = new char[64];
  s[0] = 0;
  return s;
}
}  // namespace

TimeValue::TimeValue() : type_(kUtcTime), seconds_(0), microseconds_(0) {
  std::strcpy(text_, "700101000000Z");
  fraction_[0] = 0;
}

// An unset and an empty TZ both count as GMT.
void TimeValue::initTimeZone() {
  const char* tz = std::getenv("TZ");
  if (tz && *tz)
    std::snprintf(savedTimeZone, sizeof savedTimeZone, "TZ=%.17s", tz);
  else
    std::strcpy(savedTimeZone, "TZ=GMT");
}

namespace {
// The time locale of the environment (month and day names), read the first
// time a text is formatted with it: a process that formats none reads no
// locale file. Falls back to the C locale.
locale_t timeLocale() {
  // Made once, on first use, and kept until the process ends; a later change of the locale
  // variables has no effect on it.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

// Returns 0 when the result does not fit; the contents of out are then undefined, so callers must
// go by the count.
size_t formatTime(char* out, size_t size, const char* fmt, const struct tm* t) {
  const locale_t loc = timeLocale();
  return loc ? strftime_l(out, size, fmt, t, loc) : std::strftime(out, size, fmt, t);
}
}  // namespace

// The text is stored as given, so it has to bring its own "TZ="; null leaves the saved zone as it
// was.
void TimeValue::setSavedTimeZone(const char* text) {
  if (!text) return;
  std::snprintf(savedTimeZone, sizeof savedTimeZone, "%.20s", text);
}

char* TimeValue::getSavedTimeZone() { return foundation::copyText(savedTimeZone); }

time_t TimeValue::currentTime() { return time(nullptr); }

// The caller owns the new object.
TimeValue* TimeValue::now() {
  auto* t = new TimeValue();
  t->setUtcTime(currentTime());
  return t;
}

TimeValue* TimeValue::nowGeneralized() {
  auto* t = new TimeValue();
  t->setGeneralizedTime(currentTime());
  return t;
}

// The unset value keeps the type. It has the same seconds_ and microseconds_ as the failed value,
// so cmp finds the two equal and only the text tells them apart.
void TimeValue::setUnsetText() {
  std::strcpy(text_, "999999999999");
  fraction_[0] = 0;
  seconds_ = -1;
  microseconds_ = 0;
}

// Leaves type_ alone; a caller that wants a given type on failure sets it itself.
void TimeValue::setFailed() {
  std::strcpy(text_, "000000000000Z");
  fraction_[0] = 0;
  seconds_ = -1;
  microseconds_ = 0;
}

bool TimeValue::setUtcTime(time_t seconds) {
  // -1 stands for "no time" here, not for the last second of 1969.
  if (seconds == -1) {
    setUnsetText();
    return true;
  }
  struct tm t {};
  if (!gmtime_r(&seconds, &t)) return false;
  int year = t.tm_year + 1900;
  // Two year digits cover only 1950 to 2049, the range parseCommon reads them back into. A time in
  // 2050 is therefore handed on as a GeneralizedTime, which changes type_ as well.
  if (year < 1950 || year > 2049) return setGeneralizedTime(seconds);
  std::strftime(text_, sizeof text_, "%y%m%d%H%M%SZ", &t);
  type_ = kUtcTime;
  seconds_ = seconds;
  microseconds_ = 0;
  fraction_[0] = 0;
  return true;
}

// Takes -1 as unset. Parsers call writeGeneralized directly instead, so that a text naming that
// very second keeps its date.
bool TimeValue::setGeneralizedTimeMicro(time_t seconds, long micro) {
  if (seconds == -1) {
    setUnsetText();
    return true;
  }
  return writeGeneralized(seconds, micro);
}

// The GeneralizedTime of that instant (-1 too: 1969-12-31 23:59:59).
bool TimeValue::writeGeneralized(time_t seconds, long micro) {
  struct tm t {};
  if (!gmtime_r(&seconds, &t)) return false;
  int year = t.tm_year + 1900;
  if (year < 0 || year > 9999) return false;
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d%H%M%S", &t);
  // Some C libraries write a year below 1000 without leading zeros, and the copies below count on
  // 14 characters. Nothing has been assigned yet, so a refusal leaves the object unchanged.
  if (std::strlen(date) != 14) return false;
  type_ = kGeneralizedTime;
  seconds_ = seconds;
  // A value outside this range is dropped, not carried into the seconds; a caller with more than a
  // second has to carry it first, as readLdapTime does.
  if (micro >= 1 && micro <= 999999) {
    microseconds_ = micro;
    long v = micro;
    // Filled from the last digit back so that leading zeros stay: 50000 becomes "050000", and the
    // trim below makes it "05", a text ending in ".05Z".
    for (int i = 5; i >= 0; --i) {
      fraction_[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 6;
    while (n > 0 && fraction_[n - 1] == '0') --n;
    fraction_[n] = 0;
    std::string out = std::string(date) + "." + fraction_ + "Z";
    std::memcpy(text_, out.c_str(), out.size() + 1);
  } else {
    microseconds_ = 0;
    fraction_[0] = 0;
    std::memcpy(text_, date, 14);
    text_[14] = 'Z';
    text_[15] = 0;
  }
  return true;
}

namespace {
// A date and time of day as the fields setFromFields reads.
struct tm calendarFields(int year, int month, int day, int hour, int minute, int second) {
  // tm counts years from 1900 and months from 0, and setFromFields undoes both. The weekday and
  // the day of the year stay 0 because it does not read them.
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}
}  // namespace

namespace {
// Days from 1970-01-01 of a proleptic Gregorian date (fields validated).
int64_t daysFromCivil(int64_t year, int month, int day) {
  // The year is counted from March, which puts 29 February at its very end, so no month offset
  // depends on leap years.
  const int64_t y = year - (month < 3 ? 1 : 0);
  // Rounds down for negative years too: January of year 0 gives y = -1, era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t m = month;
  // (153 * n + 2) / 5 is the number of days before the n-th month after March: 31 for April (n =
  // 1), 61 for May (n = 2).
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4, yoe 369 and doy 306, so doe is
  // 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}
}  // namespace

// Checks no field and leaves the text, the fraction and the microseconds to the caller, which must
// have validated the date. A second of 60 simply runs into the next minute.
bool TimeValue::setFromFields(uint8_t type, const struct tm& in, long offsetSeconds) {
  const int64_t days = daysFromCivil(int64_t(in.tm_year) + 1900, in.tm_mon + 1, in.tm_mday);
  type_ = type;
  // The offset is subtracted because a zone ahead of UTC reaches an hour earlier: 12:00:00 at
  // +0200 is 43200 - 7200 = 36000, 10:00 UTC.
  seconds_ = static_cast<time_t>(days * 86400 + in.tm_hour * 3600 + in.tm_min * 60 + in.tm_sec -
                                 offsetSeconds);
  return true;
}

// Validates and converts a time text. keepText: 'text' keeps the input as
// it stands; otherwise it is rewritten with the fraction trimmed.
bool TimeValue::parseCommon(const char* in, uint8_t type, bool utcShortForm, bool keepText) {
  (void)utcShortForm;
  if (!in) return false;
  size_t len = std::strlen(in);
  // A kept text is copied whole into text_, so this bound also limits that copy.
  if (len == 0 || len > 26) return false;
  long offset = 0;
  // Without a zone, zpos is the whole length and zoneLen 0, and the time is read as UTC.
  size_t zpos = std::strcspn(in, "Z+-");
  size_t zoneLen = len - zpos;
  if (zoneLen) {
    if (zoneLen == 1 && in[zpos] == 'Z') {
    } else if ((in[zpos] == '+' || in[zpos] == '-') && zoneLen == 5) {
      int hh = digits(in + zpos + 1, 2), mm = digits(in + zpos + 3, 2);
      if (hh < 0 || mm < 0 || hh > 23 || mm > 59) return false;
      offset = (hh * 3600L + mm * 60L) * (in[zpos] == '-' ? -1 : 1);
    } else {
      return false;
    }
  }
  // In "20240131120000.5+0200" the zone starts at 16, so mainLen becomes 14 and fracLen 16 - 14 -
  // 1 = 1.
  size_t mainLen = zpos, fracLen = 0;
  const char* frac = nullptr;
  const char* dot = static_cast<const char*>(std::memchr(in, '.', zpos));
  if (dot) {
    if (type != kGeneralizedTime) return false;
    mainLen = static_cast<size_t>(dot - in);
    frac = dot + 1;
    fracLen = zpos - mainLen - 1;
    if (fracLen == 0 || digits(frac, static_cast<int>(fracLen)) < 0) return false;
  }
  // Six digits make microseconds; finer digits (time-stamp tokens carry
  // them) are read past, and a decoded text keeps them as received.
  const size_t usedFrac = fracLen < 6 ? fracLen : 6;
  int year = 0, pos = 0;
  if (type == kGeneralizedTime) {
    if (mainLen != 14) return false;
    year = digits(in, 4);
    pos = 4;
  } else {
    // A UTCTime may leave out its seconds: 10 digits are YYMMDDhhmm, 12 have the seconds as well.
    if (mainLen != 10 && mainLen != 12) return false;
    int yy = digits(in, 2);
    if (yy < 0) return false;
    // 49 is 2049 and 50 is 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    pos = 2;
  }
  int mo = digits(in + pos, 2), d = digits(in + pos + 2, 2);
  int h = digits(in + pos + 4, 2), mi = digits(in + pos + 6, 2);
  // Counted after the year, ten digits include seconds; a short UTCTime has eight and gets 0.
  int sec = mainLen - static_cast<size_t>(pos) >= 10 ? digits(in + pos + 8, 2) : 0;
  // These ranges also catch the -1 that digits gives for a non-digit. The month has to be tested
  // before daysInMonth uses it as an index.
  if (year < 1 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(year, mo) || h < 0 || h > 23 ||
      mi < 0 || mi > 59 || sec < 0 || sec > 59)
    return false;
  if (!setFromFields(type, calendarFields(year, mo, d, h, mi, sec), offset)) return false;
  long micro = 0;
  // Missing places count as zeros, so ".25" gives 250000.
  for (size_t i = 0; i < 6; ++i) micro = micro * 10 + (i < usedFrac ? frac[i] - '0' : 0);
  microseconds_ = micro;
  // "500" is trimmed to "5"; a fraction of zeros trims to nothing, and the rewritten text then
  // loses its dot too.
  size_t trimmed = usedFrac;
  while (trimmed > 0 && frac[trimmed - 1] == '0') --trimmed;
  if (keepText) {
    // The text keeps all its digits, while fraction_ holds six at most.
    std::memcpy(text_, in, len + 1);
    std::memcpy(fraction_, frac ? frac : "", usedFrac);
    fraction_[usedFrac] = 0;
  } else {
    size_t o = 0;
    std::memcpy(text_, in, mainLen);
    o = mainLen;
    if (trimmed) {
      text_[o++] = '.';
      std::memcpy(text_ + o, frac, trimmed);
      o += trimmed;
    }
    // The zone is copied as it was given: the text keeps "+0200" although seconds_ is already in
    // UTC.
    std::memcpy(text_ + o, in + zpos, zoneLen);
    o += zoneLen;
    text_[o] = 0;
    std::memcpy(fraction_, frac ? frac : "", trimmed);
    fraction_[trimmed] = 0;
  }
  return true;
}

// UTCTime texts are kept as they stand, GeneralizedTime texts rewritten
// with the fraction trimmed; a failure leaves the failed value of the type.
bool TimeValue::parseTime(const char* text, uint8_t type, size_t maxLength) {
  const bool utc = type == kUtcTime;
  // The length is checked apart from parseCommon because the limit depends on the type. The type
  // is set before setFailed, which would leave the old one.
  if (!text || std::strlen(text) > maxLength || !parseCommon(text, type, utc, utc)) {
    type_ = type;
    setFailed();
    return false;
  }
  // A text without a zone was read as UTC, so the Z makes it say so.
  if (!std::strpbrk(text_, "+-Z")) std::strcat(text_, "Z");
  return true;
}

// The first dateDigits characters as a date at midnight UTC; a failure
// leaves the failed value, the type as it was.
bool TimeValue::parseDate(const char* text, uint8_t type, size_t dateDigits) {
  // The length test comes first because the string is built from exactly dateDigits characters.
  // "240131" is parsed as "240131000000Z"; whatever follows the date is ignored.
  if (!text || std::strlen(text) < dateDigits ||
      !parseCommon((std::string(text, dateDigits) + "000000Z").c_str(), type, false,
                   type == kUtcTime)) {
    setFailed();
    return false;
  }
  return true;
}

// 17 is the longest form, twelve digits and a five-character offset such as +0100.
bool TimeValue::parseUtcTime(const char* text) { return parseTime(text, kUtcTime, 17); }

bool TimeValue::parseUtcDate(const char* text) { return parseDate(text, kUtcTime, 6); }

// Longer texts are refused by parseCommon.
bool TimeValue::parseGeneralizedTime(const char* text) {
  return parseTime(text, kGeneralizedTime, SIZE_MAX);
}

bool TimeValue::parseGeneralizedDate(const char* text) {
  return parseDate(text, kGeneralizedTime, 8);
}

bool TimeValue::readXmlDateTime(const char* in) {
  if (!in) return false;
  const size_t len = std::strlen(in);
  // Nineteen characters reach the end of the seconds, so the fixed positions read here and below
  // all lie inside the text.
  if (len < 19 || len > 64 || in[4] != '-' || in[7] != '-' || in[10] != 'T' || in[13] != ':' ||
      in[16] != ':')
    return false;
  const int year = digits(in, 4), mo = digits(in + 5, 2), d = digits(in + 8, 2);
  const int h = digits(in + 11, 2), mi = digits(in + 14, 2), sec = digits(in + 17, 2);
  size_t at = 19;
  long micro = 0;
  bool zeroFraction = true;
  if (in[at] == '.') {
    const size_t from = ++at;
    while (at < len && in[at] >= '0' && in[at] <= '9') {
      // Digits after the sixth are cut, not rounded, but still count for zeroFraction.
      if (at - from < 6) micro = micro * 10 + (in[at] - '0');
      if (in[at] != '0') zeroFraction = false;
      ++at;
    }
    if (at == from) return false;
    // Scales a short fraction up to microseconds: ".5" has one digit, and 5 becomes 500000.
    for (size_t n = at - from; n < 6; ++n) micro *= 10;
  }
  long offset = 0;
  const char* zone = in + at;
  if (std::strcmp(zone, "Z") == 0 || !*zone) {
  } else if ((zone[0] == '+' || zone[0] == '-') && std::strlen(zone) == 6 && zone[3] == ':') {
    const int zh = digits(zone + 1, 2), zm = digits(zone + 4, 2);
    // Offsets run up to 14:00 exactly; 14:01 is refused.
    if (zh < 0 || zm < 0 || zh > 14 || zm > 59 || (zh == 14 && zm != 0)) return false;
    offset = (zh * 3600L + zm * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return false;
  }
  // 24:00:00 (and no later) ends the day: the next day's first instant.
  const bool endOfDay = h == 24 && mi == 0 && sec == 0 && zeroFraction;
  if (year < 1 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(year, mo) || h < 0 ||
      (h > 23 && !endOfDay) || mi < 0 || mi > 59 || sec < 0 || sec > 59)
    return false;
  // Hour 24 needs no case of its own: 24 * 3600 seconds on top of 2024-12-31 is the start of
  // 2025-01-01.
  if (!setFromFields(kGeneralizedTime, calendarFields(year, mo, d, h, mi, sec), offset)) return false;
  // The text is written anew from the UTC seconds, so the offset of the input does not appear in
  // it.
  return writeGeneralized(seconds_, micro);
}

// The type's whiteSpace facet is "collapse": blanks, tabs and line ends
// around the form are the element's layout, not part of the time.
bool TimeValue::parseXmlDateTime(const char* text) {
  if (!text) return settle(false);
  const char* const kXmlSpace = " \t\n\r";
  const std::string s(text);
  const size_t first = s.find_first_not_of(kXmlSpace);
  if (first == std::string::npos) return settle(false);
  // The last non-blank character exists, since a first one was found above.
  return settle(readXmlDateTime(s.substr(first, s.find_last_not_of(kXmlSpace) + 1 - first).c_str()));
}

bool TimeValue::readPdfDate(const char* in) {
  if (!in || std::strncmp(in, "D:", 2) != 0) return false;
  const char* p = in + 2;
  // YYYY, then MM DD HH mm SS while digits follow.
  int fields[6] = {0, 1, 1, 0, 0, 0};
  // The year is the one field that must be there; "D:2024" keeps the defaults and means 1 January
  // at midnight.
  fields[0] = digits(p, 4);
  if (fields[0] < 0) return false;
  p += 4;
  int read = 1;
  // Fields come in pairs of digits, so a single digit left over makes digits fail.
  for (; read < 6 && *p >= '0' && *p <= '9'; ++read, p += 2) {
    fields[read] = digits(p, 2);
    if (fields[read] < 0) return false;
  }
  const int year = fields[0], mo = fields[1], d = fields[2], h = fields[3], mi = fields[4], sec = fields[5];
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(year, mo) || h > 23 || mi > 59 || sec > 59) return false;
  // O HH ' mm ', each only after the ones before it (O after SS).
  long offset = 0;
  // A zone is looked at only after all six fields. In "D:2024+01" the "+" stays unread and the
  // test for leftover text refuses it.
  if (read == 6 && (*p == 'Z' || *p == '+' || *p == '-')) {
    const char sign = *p++;
    int zh = 0, zm = 0;
    if (*p) {
      if ((zh = digits(p, 2)) < 0) return false;
      p += 2;
      if (*p == '\'') {
        ++p;
        if (*p) {
          if ((zm = digits(p, 2)) < 0) return false;
          p += 2;
          if (*p == '\'') ++p;
        }
      }
    }
    // Z may be followed by a zero offset, as in Z00'00', but by no other.
    if (zh > 23 || zm > 59 || (sign == 'Z' && (zh || zm))) return false;
    offset = (zh * 3600L + zm * 60L) * (sign == '-' ? -1 : 1);
  }
  if (*p) return false;
  if (!setFromFields(kGeneralizedTime, calendarFields(year, mo, d, h, mi, sec), offset)) return false;
  return writeGeneralized(seconds_, 0);
}

bool TimeValue::parsePdfDate(const char* text) { return settle(readPdfDate(text)); }

// Shared ending of the parsers that have a read function: success passes through, failure sets the
// failed value as a GeneralizedTime. This holds for HTTP dates too, although a date read there
// starts out as a UTCTime.
bool TimeValue::settle(bool read) {
  if (read) return true;
  type_ = kGeneralizedTime;
  setFailed();
  return false;
}

namespace {
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// In the order of tm_wday.
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// Reads a text from its start, a piece at a time; a piece not there leaves
// the cursor where it was.
struct Cursor {
  const char* p;
  // strncmp stops at the terminator, so a piece longer than the rest of the input just does not
  // match.
  bool text(const char* s) {
    const size_t n = std::strlen(s);
    if (std::strncmp(p, s, n) != 0) return false;
    p += n;
    return true;
  }
  // Takes exactly n digits or none: on " 6", number(2) gives -1 and stays on the blank.
  int number(int n) {
    const int v = digits(p, n);
    if (v >= 0) p += n;
    return v;
  }
  int name(const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
      if (text(names[i])) return i;
    return -1;
  }
  // hh:mm:ss
  bool clock(int* h, int* mi, int* sec) {
    // A failure part way leaves the cursor moved, so the caller has to give up then. Ranges are
    // the caller's to check.
    return (*h = number(2)) >= 0 && text(":") && (*mi = number(2)) >= 0 && text(":") &&
           (*sec = number(2)) >= 0;
  }
};
}  // namespace

bool TimeValue::readHttpDate(const char* in, time_t now) {
  if (!in || std::strlen(in) > 40) return false;
  Cursor c{in};
  int day = -1, mo = -1, year = -1, h = -1, mi = -1, sec = -1;
  // The long names must be tried first: "Sun" would also match the start of "Sunday", and the ", "
  // after it would then be missing.
  int wday = c.name(kLongDayNames, 7);
  if (wday >= 0) {  // rfc850-date
    int yy = -1;
    if (!(c.text(", ") && (day = c.number(2)) >= 0 && c.text("-") &&
          (mo = c.name(kMonthNames, 12)) >= 0 && c.text("-") && (yy = c.number(2)) >= 0 &&
          c.text(" ") && c.clock(&h, &mi, &sec) && c.text(" GMT")))
      return false;
    struct tm n {};
    if (!gmtime_r(&now, &n)) return false;
    const int nowYear = n.tm_year + 1900;
    // The two digits are placed in the century of now and moved back when that is over 50 years
    // ahead. With now in 2024, 94 gives 2094 and so 1994, while 70 stays 2070.
    year = nowYear - nowYear % 100 + yy;
    if (year > nowYear + 50) year -= 100;
  } else if ((wday = c.name(kDayNames, 7)) >= 0 && c.text(", ")) {  // IMF-fixdate
    if (!((day = c.number(2)) >= 0 && c.text(" ") && (mo = c.name(kMonthNames, 12)) >= 0 &&
          c.text(" ") && (year = c.number(4)) >= 0 && c.text(" ") && c.clock(&h, &mi, &sec) &&
          c.text(" GMT")))
      return false;
  } else if (wday >= 0 && c.text(" ")) {  // asctime-date: the day as 2DIGIT or SP DIGIT
    // The day name was read by the condition before, and its missing comma left the cursor in
    // place. In "Nov  6" the two-digit read fails on the blank, then the blank and one digit are
    // taken.
    if (!((mo = c.name(kMonthNames, 12)) >= 0 && c.text(" ") &&
          ((day = c.number(2)) >= 0 || (c.text(" ") && (day = c.number(1)) >= 0)) && c.text(" ") &&
          c.clock(&h, &mi, &sec) && c.text(" ") && (year = c.number(4)) >= 0))
      return false;
  } else {
    return false;
  }
  // The name's index, 0 to 11, becomes the month number 1 to 12.
  ++mo;
  if (*c.p || year < 1 || day < 1 || day > daysInMonth(year, mo) || h > 23 || mi > 59 || sec > 60)
    return false;
  const int64_t days = daysFromCivil(year, mo, day);
  // The 11 is 4, the index of Thursday, plus 7, which keeps negative days from giving a negative
  // weekday. Day -1 gives 10 % 7 = 3, a Wednesday.
  if (((days % 7 + 11) % 7) != wday) return false;  // 1970-01-01 was a Thursday
  if (!setFromFields(kUtcTime, calendarFields(year, mo, day, h, mi, sec), 0)) return false;
  // setUtcTime writes the text. It would store the second -1 as unset, so a date naming that
  // second is refused.
  return setUtcTime(seconds_) && seconds_ != -1;
}

bool TimeValue::parseHttpDate(const char* text, time_t now) { return settle(readHttpDate(text, now)); }

bool TimeValue::readLdapTime(const char* in) {
  const size_t len = in ? std::strlen(in) : 0;
  // The shortest form is ten digits, YYYYMMDDHH, and a zone of one character.
  if (len < 11 || len > 40) return false;
  const int year = digits(in, 4), mo = digits(in + 4, 2), d = digits(in + 6, 2), h = digits(in + 8, 2);
  if (year < 1 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(year, mo) || h < 0 || h > 23) return false;
  Cursor c{in + 10};
  int mi = 0, sec = 0;
  long unit = 3600;  // seconds of the last field given
  if (*c.p >= '0' && *c.p <= '9') {
    if ((mi = c.number(2)) < 0 || mi > 59) return false;
    unit = 60;
    if (*c.p >= '0' && *c.p <= '9') {
      if ((sec = c.number(2)) < 0 || sec > 60) return false;
      unit = 1;
    }
  }
  // The fraction of the last field, to the microsecond (nine digits kept,
  // the others only checked).
  int64_t micro = 0;
  if (*c.p == '.' || *c.p == ',') {
    ++c.p;
    int64_t numerator = 0, scale = 1;
    const char* from = c.p;
    for (; *c.p >= '0' && *c.p <= '9'; ++c.p)
      if (c.p - from < 9) {
        numerator = numerator * 10 + (*c.p - '0');
        scale *= 10;
      }
    if (c.p == from) return false;
    // The fraction belongs to the last field given: in "2024013112.5Z" it is 5 * 3600 * 1000000 /
    // 10 microseconds, 1800 seconds, so the time is 12:30.
    micro = numerator * unit * 1000000 / scale;
  }
  long offset = 0;
  // The zone is required here; an offset may give the hours alone, as in "+02".
  if (!c.text("Z")) {
    const char sign = *c.p;
    if (sign != '+' && sign != '-') return false;
    ++c.p;
    const int zh = c.number(2);
    const int zm = *c.p ? c.number(2) : 0;
    if (zh < 0 || zm < 0 || zh > 23 || zm > 59) return false;
    offset = (zh * 3600L + zm * 60L) * (sign == '-' ? -1 : 1);
  }
  if (*c.p) return false;
  if (!setFromFields(kGeneralizedTime, calendarFields(year, mo, d, h, mi, sec), offset)) return false;
  // A fraction of an hour or minute can hold whole seconds; they are carried over because
  // writeGeneralized takes less than a second of microseconds.
  return writeGeneralized(seconds_ + static_cast<time_t>(micro / 1000000), static_cast<long>(micro % 1000000));
}

bool TimeValue::parseLdapTime(const char* text) { return settle(readLdapTime(text)); }

bool TimeValue::readCkDate(const char* in, size_t length) {
  // The length comes from the caller and exactly eight characters are read, so the text needs no
  // terminator.
  if (!in || length != 8) return false;
  const int year = digits(in, 4), mo = digits(in + 4, 2), d = digits(in + 6, 2);
  if (year < 1 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(year, mo)) return false;
  if (!setFromFields(kGeneralizedTime, calendarFields(year, mo, d, 0, 0, 0), 0)) return false;
  return writeGeneralized(seconds_, 0);
}

bool TimeValue::parseCkDate(const char* text, size_t length) { return settle(readCkDate(text, length)); }

bool TimeValue::parseText(const char* text) {
  // Null still goes through a parser, so that the object ends up with the failed value.
  if (!text) return parseGeneralizedTime(text);
  const size_t len = std::strlen(text);
  if (len > 10 && text[4] == '-') return parseXmlDateTime(text);
  // Thirteen characters ending in Z are YYMMDDhhmmssZ. A UTCTime with an offset is not recognised
  // here and fails as a GeneralizedTime.
  if (len == 13 && text[12] == 'Z') return parseUtcTime(text);
  return parseGeneralizedTime(text);
}

bool TimeValue::addDateTime(int years, int months, int days, int hours, int minutes, int seconds) {
  if (seconds_ == -1) return false;
  struct tm t {};
  if (!gmtime_r(&seconds_, &t)) return false;
  t.tm_year += years;
  t.tm_mon += months;
  t.tm_mday += days;
  t.tm_hour += hours;
  t.tm_min += minutes;
  t.tm_sec += seconds;
  t.tm_isdst = 0;
  // timegm brings fields that are out of range back into the calendar: 2024-01-31 plus one month
  // is 31 February, which becomes 2 March.
  time_t s = timegm(&t);
  // The fraction is carried over unchanged; a UTCTime has none to pass on.
  if (type_ == kGeneralizedTime) return setGeneralizedTimeMicro(s, microseconds_);
  return setUtcTime(s);
}

void TimeValue::truncateToDay() {
  time_t s = seconds_ - seconds_ % 86400;
  if (type_ == kGeneralizedTime)
    setGeneralizedTime(s);
  else
    setUtcTime(s);
}

char* TimeValue::getText() const { return foundation::copyText(text_); }

// Neither type nor text is compared, so a UTCTime and a GeneralizedTime of the same instant are
// equal.
int TimeValue::cmp(const TimeValue& o) const {
  if (seconds_ != o.seconds_) return seconds_ < o.seconds_ ? -1 : 1;
  if (microseconds_ != o.microseconds_) return microseconds_ < o.microseconds_ ? -1 : 1;
  return 0;
}

uint8_t TimeValue::equals(const TimeValue& o) const { return cmp(o) == 0 ? 255 : 0; }
uint8_t TimeValue::isAfter(const TimeValue& o) const { return cmp(o) > 0 ? 255 : 0; }
uint8_t TimeValue::isAfterOrEqual(const TimeValue& o) const { return cmp(o) >= 0 ? 255 : 0; }
uint8_t TimeValue::isBefore(const TimeValue& o) const { return cmp(o) < 0 ? 255 : 0; }
uint8_t TimeValue::isBeforeOrEqual(const TimeValue& o) const { return cmp(o) <= 0 ? 255 : 0; }

// strftime with ".fraction" inserted after the first %S (else %T).
size_t TimeValue::format(char* buffer, size_t size, const char* fmt, bool local,
                         bool appendZone) const {
  if (!buffer || size == 0 || !fmt) return 0;
  buffer[0] = 0;
  struct tm t {};
  time_t s = seconds_;
  if (local) tzset();  // follow TZ as it is now, not as it was at the first conversion
  if (!(local ? localtime_r(&s, &t) : gmtime_r(&s, &t))) return 0;
  std::string f(fmt);
  std::string out;
  char tmp[256];
  size_t cut = std::string::npos;
  if (fraction_[0]) {
    // The fraction has to follow the seconds, and strftime knows no fractions, so the format is
    // split just after this specifier and its halves formatted apart.
    cut = f.find("%S");
    if (cut == std::string::npos) cut = f.find("%T");
  }
  if (cut != std::string::npos) {
    std::string head = f.substr(0, cut + 2), tail = f.substr(cut + 2);
    size_t n = formatTime(tmp, sizeof tmp, head.c_str(), &t);
    out.assign(tmp, n);
    out += ".";
    out += fraction_;
    n = tail.empty() ? 0 : formatTime(tmp, sizeof tmp, tail.c_str(), &t);
    out.append(tmp, n);
  } else {
    size_t n = formatTime(tmp, sizeof tmp, f.c_str(), &t);
    out.assign(tmp, n);
  }
  if (appendZone) {
    out += " ";
    out += local ? localZoneName(t) : "GMT";
  }
  // Cuts the text to the buffer; the length returned is that of the cut text.
  std::snprintf(buffer, size, "%s", out.c_str());
  return std::strlen(buffer);
}

size_t TimeValue::formatGmt(char* buffer, size_t size, const char* fmt) const {
  return format(buffer, size, fmt, false, false);
}

size_t TimeValue::formatLocal(char* buffer, size_t size, const char* fmt) const {
  return format(buffer, size, fmt, true, false);
}

char* TimeValue::formatNew(const char* fmt, bool local, bool withFraction, bool withZone) const {
  char* s = newText64();
  if (withFraction) {
    format(s, 64, fmt, local, withZone);
  } else {
    // format goes by fraction_ alone, so the fraction is cleared on a copy and this object stays
    // as it is.
    TimeValue copy(*this);
    copy.fraction_[0] = 0;
    copy.format(s, 64, fmt, local, withZone);
  }
  return s;
}

char* TimeValue::localDateText() const { return formatNew("%Y%m%d", true, false, false); }
char* TimeValue::localDateTextShort() const { return formatNew("%y%m%d", true, false, false); }
// Gives, for instance, "14:05:09.25 CET"; without a fraction the dot is left out too.
char* TimeValue::localTimeText() const { return formatNew("%H:%M:%S", true, true, true); }
char* TimeValue::gmtTimeText() const { return formatNew("%H:%M:%S", false, true, true); }
char* TimeValue::localDateOnlyText() const { return formatNew("%x", true, false, true); }
char* TimeValue::gmtDateOnlyText() const { return formatNew("%x", false, false, true); }
char* TimeValue::toLocalString() const { return formatNew("%x %H:%M:%S", true, true, true); }
char* TimeValue::toGmtDateTimeString() const { return formatNew("%x %H:%M:%S", false, true, true); }
char* TimeValue::toGmtString(const char* fmt) const { return formatNew(fmt, false, true, false); }
char* TimeValue::toLocalFormatted(const char* fmt) const {
  return formatNew(fmt, true, true, false);
}

// type_ doubles as the ASN.1 tag. The text goes out as it stands, so one kept by decodeDer is
// written with the same characters, finer digits included.
uint32_t TimeValue::getEncodedSize(Buffer* b) const { return b->sizeOfTaggedText(text_, type_); }

void TimeValue::encode(Buffer* b) const { b->writeTaggedText(text_, type_); }

bool TimeValue::decodeDer(Buffer* b, bool fraction) {
  uint8_t tag = 0;
  uint32_t len = 0;
  const uint8_t* p = nullptr;
  char text[27];
  // The header is checked before anything is read. A zero byte inside the value is refused because
  // the string functions used later would take it for the end.
  bool ok = b->peekHeader(&tag, &len) && (tag == kUtcTime || tag == kGeneralizedTime) &&
            len <= 26 && b->readTaggedOctetStringInPlace(&p, &len, tag) && p &&
            !std::memchr(p, 0, len);
  // Only forms ending in Z pass: 13 characters for UTCTime, 15 for GeneralizedTime. With a
  // fraction allowed, more than 16 means at least one digit between the dot and the Z.
  if (ok)
    ok = len > 0 && p[len - 1] == 'Z' &&
         (tag == kUtcTime ? len == 13 : len == 15 || (fraction && len > 16 && p[14] == '.'));
  if (ok) {
    // The value lies in the buffer without a terminator, so it is copied to get one; 26 characters
    // and the zero fill the array.
    std::memcpy(text, p, len);
    text[len] = 0;
    ok = parseCommon(text, tag, tag == kUtcTime, true);
  }
  if (!ok) {
    setFailed();
    return false;
  }
  return true;
}
