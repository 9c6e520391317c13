// Server dates of CRLs: the three HTTP forms, to the second, beside
// `date -u -d`. The forms the reader refuses are in the time reader's own
// table (values_test).
#include <gtest/gtest.h>

#include <string>

#include "TimeValue.h"
#include "testsupport.h"

namespace {

long dateOf(const std::string& text) {
  std::string out;
  orvo::testing::run("date -u -d " + orvo::testing::shellQuote(text) + " +%s", &out);
  return std::stol(out);
}

TEST(HttpDate, TheThreeFormsReadToTheSecond) {
  // An rfc850 year as read on 2026-12-17.
  const time_t now = 1797465600;
  const struct {
    const char* text;
    const char* same;  // the instant for date(1)
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06 08:49:37"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06 08:49:37"},
      {"Sun Nov 06 08:49:37 1994", "1994-11-06 08:49:37"},
      {"Thu, 01 Dec 2050 23:59:59 GMT", "2050-12-01 23:59:59"},  // not 1950
      {"Tuesday, 01-Mar-44 00:00:00 GMT", "2044-03-01 00:00:00"},
      {"Sunday, 01-Mar-76 00:00:00 GMT", "2076-03-01 00:00:00"},    // 50 years ahead at most
      {"Tuesday, 01-Mar-77 00:00:00 GMT", "1977-03-01 00:00:00"},   // else the century before
      {"Fri, 29 Feb 2008 12:00:00 GMT", "2008-02-29 12:00:00"},
      {"Sat Jan  1 00:00:00 2000", "2000-01-01 00:00:00"},
      {"Thu, 01 Jan 1970 00:00:01 GMT", "1970-01-01 00:00:01"},  // once a stand-in for none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TimeValue t;
    ASSERT_TRUE(t.parseHttpDate(c.text, now));
    EXPECT_EQ(static_cast<long>(t.getSeconds()), dateOf(std::string(c.same) + " UTC"));
  }
}

}  // namespace
