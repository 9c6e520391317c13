// One instant for the ASN.1 records: the DER text (UTCTime or
// GeneralizedTime, as received) and seconds since 1970 plus microseconds.
// Conversions are computed in GMT with timegm/gmtime_r; the process time
// zone is never changed.
//
// The local text forms show the time in the process's zone as TZ gives it
// at the call (the system zone when TZ is unset) followed by the name of
// that same zone as the C library reports it ("14:00:00 CEST"), so the
// label always matches the time printed. The saved setting of
// initTimeZone/setSavedTimeZone is kept for callers that ask for it; it no
// longer labels the local forms. Month and day names follow the environment's time
// locale, read the first time a text is formatted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

class Buffer;

class TimeValue {
 public:
  static constexpr uint8_t kUtcTime = 23;
  static constexpr uint8_t kGeneralizedTime = 24;

  TimeValue();
  TimeValue* clone() const { return new TimeValue(*this); }
  // A new copy of t; null for null.
  static TimeValue* copyOf(const TimeValue* t) { return t ? t->clone() : nullptr; }

  static void initTimeZone();
  static void setSavedTimeZone(const char* text);
  static char* getSavedTimeZone();
  static TimeValue* now();
  static TimeValue* nowGeneralized();
  static time_t currentTime();

  // UTCTime for 1950-2049 (RFC 5280), GeneralizedTime outside that range.
  // -1 stores the "unset" text. False for an instant beyond year 9999.
  bool setUtcTime(time_t seconds);
  bool setGeneralizedTime(time_t seconds) { return setGeneralizedTimeMicro(seconds, 0); }
  bool setGeneralizedTimeMicro(time_t seconds, long micro);
  // Parsers: false (value unset, seconds -1) when the text is not a valid time.
  bool parseUtcTime(const char* text);
  // An xs:dateTime (XML Schema 3.2.7): YYYY-MM-DDThh:mm:ss, an optional
  // fraction, then Z, +hh:mm, -hh:mm (at most 14:00) or no zone, read as
  // UTC. 24:00:00 is the next day's 00:00:00. Years 0001-9999 (an instant
  // past 9999-12-31 is not read); stored as a GeneralizedTime. Blanks, tabs
  // and line ends around the form are passed over (the type's whiteSpace
  // "collapse"); none is read inside it.
  bool parseXmlDateTime(const char* text);
  // A PDF date (ISO 32000-1 7.9.4), the /M of a signature dictionary:
  // "D:YYYYMMDDHHmmSSOHH'mm'" where every field after the year may be left
  // off with all the fields after it (MM and DD then read as 01, the others
  // as 00). O, after SS only, is Z, + or -; after it HH, then an
  // apostrophe, then mm, then an apostrophe, each present only with the
  // ones before it (writers put the last apostrophe or leave it). Z takes
  // only a zero offset; no O is read as UTC. Another form (no "D:", a
  // field cut short, a second 60, anything after the form) is not read.
  // Stored as a GeneralizedTime.
  bool parsePdfDate(const char* text);
  // An HTTP date (RFC 9110 5.6.7) as a Last-Modified, Date or Expires
  // field carries it: the IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" and
  // the two obsolete forms a recipient must read, the rfc850-date
  // "Sunday, 06-Nov-94 08:49:37 GMT" and the asctime-date
  // "Sun Nov  6 08:49:37 1994". As the grammar writes them: names in their
  // case, one space where it has one, "GMT", the day name of that date, a
  // second up to 60 (a leap second: the next minute's first instant).
  // Nothing before or after the form (the field reader strips the field's
  // blanks). An rfc850 year is the one of now's century with those last two
  // digits, or of the century before when that lies more than 50 years
  // after now. Stored as setUtcTime stores the instant.
  bool parseHttpDate(const char* text, time_t now = currentTime());
  // An LDAP GeneralizedTime (RFC 4517 3.3.13) as modifyTimestamp carries
  // it: YYYYMMDDHH, then minutes and seconds each only after the one before
  // (a second 60 is the leap second), an optional fraction ("." or ",") of
  // the last field given, then Z or an offset +hh or +hhmm (or -). Stored
  // as a GeneralizedTime.
  bool parseLdapTime(const char* text);
  // A PKCS#11 CK_DATE of length bytes: exactly the eight digits YYYYMMDD
  // of a date that exists (years 0001-9999), at 00:00:00 UTC. Stored as a
  // GeneralizedTime.
  bool parseCkDate(const char* text, size_t length);
  // A time as a result document carries it: a DER text (UTCTime of 13
  // characters, GeneralizedTime with fraction or offset) or an xs:dateTime.
  bool parseText(const char* text);
  bool parseUtcDate(const char* text);
  bool parseGeneralizedTime(const char* text);
  bool parseGeneralizedDate(const char* text);
  bool addDate(int years, int months, int days) {
    return addDateTime(years, months, days, 0, 0, 0);
  }
  bool addTime(int hours, int minutes, int seconds) {
    return addDateTime(0, 0, 0, hours, minutes, seconds);
  }
  bool addDateTime(int years, int months, int days, int hours, int minutes, int seconds);
  void truncateToDay();

  char* getText() const;
  const char* getTextRef() const { return text_; }
  const char* getFraction() const { return fraction_; }
  time_t getSeconds() const { return seconds_; }
  long getMicroseconds() const { return microseconds_; }
  uint8_t getType() const { return type_; }

  uint8_t equals(const TimeValue& o) const;
  uint8_t notEquals(const TimeValue& o) const { return equals(o) ? 0 : 255; }
  uint8_t isAfter(const TimeValue& o) const;
  uint8_t isAfterOrEqual(const TimeValue& o) const;
  uint8_t isBefore(const TimeValue& o) const;
  uint8_t isBeforeOrEqual(const TimeValue& o) const;

  char* localDateText() const;
  char* localDateTextShort() const;
  char* localTimeText() const;
  char* gmtTimeText() const;
  char* localDateOnlyText() const;
  char* gmtDateOnlyText() const;
  char* toLocalString() const;
  char* toGmtDateTimeString() const;
  size_t formatGmt(char* buffer, size_t size, const char* format) const;
  size_t formatLocal(char* buffer, size_t size, const char* format) const;
  char* toGmtString(const char* format) const;
  char* toLocalFormatted(const char* format) const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  // The DER forms (X.690 11.7, 11.8): in Zulu, a UTCTime with its seconds.
  // decode reads them as RFC 5280 4.1.2.5 and RFC 5652 11.3 write them in
  // certificates, CRLs and signed attributes: a GeneralizedTime without a
  // fraction. decodeWithFraction also reads a GeneralizedTime's fraction
  // (a time-stamp token's genTime, RFC 3161 2.4.2; OCSP times). Another
  // form is refused (false, value unset), never read as another instant.
  bool decode(Buffer* b) { return decodeDer(b, false); }
  bool decodeWithFraction(Buffer* b) { return decodeDer(b, true); }

 private:
  int cmp(const TimeValue& o) const;
  void setUnsetText();
  void setFailed();
  bool setFromFields(uint8_t type, const struct tm& t, long offsetSeconds);
  bool parseCommon(const char* text, uint8_t type, bool utcShortForm, bool keepText);
  bool parseTime(const char* text, uint8_t type, size_t maxLength);
  bool parseDate(const char* text, uint8_t type, size_t dateDigits);
  bool readXmlDateTime(const char* text);
  bool readPdfDate(const char* text);
  bool readHttpDate(const char* text, time_t now);
  bool readLdapTime(const char* text);
  bool readCkDate(const char* text, size_t length);
  // The read value, or the failed GeneralizedTime.
  bool settle(bool read);
  bool writeGeneralized(time_t seconds, long micro);
  bool decodeDer(Buffer* b, bool fraction);
  size_t format(char* buffer, size_t size, const char* format, bool local, bool appendZone) const;
  char* formatNew(const char* fmt, bool local, bool withFraction, bool withZone) const;

  char text_[27];
  char fraction_[7];
  uint8_t type_;
  time_t seconds_;
  long microseconds_;
};
