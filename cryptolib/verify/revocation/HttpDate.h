// HTTP dates (RFC 9110 section 5.6.7) as servers send Last-Modified: the
// RFC 1123 form "Sun, 06 Nov 1994 08:49:37 GMT", the RFC 850 form
// "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years 00-49 are 20xx) and
// the asctime form "Sun Nov  6 08:49:37 1994", names in any case.
#pragma once

#include <ctime>

// True with the instant in *out; false for any other text, for a date that
// does not exist and for instants at or before 1970-01-01 00:00:01 (the
// HTTP client's stand-in for a reply without Last-Modified).
bool parseHttpDate(const char* text, time_t* out);
