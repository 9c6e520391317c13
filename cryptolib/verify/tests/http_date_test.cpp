// Server dates of CRLs: the three HTTP forms in any case, to the second,
// beside `date -u -d`; the HTTP client's stand-in for no date and junk give
// no time.
#include <gtest/gtest.h>

#include <string>

#include "HttpDate.h"
#include "testsupport.h"

namespace {

long dateOf(const std::string& text) {
  std::string out;
  orvo::testing::run("date -u -d " + orvo::testing::shellQuote(text) + " +%s", &out);
  return std::stol(out);
}

TEST(HttpDate, TheThreeFormsReadToTheSecond) {
  const struct {
    const char* text;
    const char* same;  // the instant for date(1)
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37"},
      {"sun, 06 nov 1994 08:49:37 gmt", "1994-11-06 08:49:37"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06 08:49:37"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06 08:49:37"},
      {"Thu, 01 Dec 2050 23:59:59 GMT", "2050-12-01 23:59:59"},  // not 1950
      {"Tuesday, 01-Mar-44 00:00:00 GMT", "2044-03-01 00:00:00"},
      {"  Fri, 29 Feb 2008 12:00:00 GMT  ", "2008-02-29 12:00:00"},
      {"SAT JAN  1 00:00:00 2000", "2000-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    time_t t = 0;
    ASSERT_TRUE(parseHttpDate(c.text, &t));
    EXPECT_EQ(static_cast<long>(t), dateOf(std::string(c.same) + " UTC"));
  }
}

TEST(HttpDate, NoDateAndJunkGiveNoTime) {
  for (const char* text :
       {"thu, 01 jan 1970 00:00:01 gmt", "Thu, 01 Jan 1970 00:00:00 GMT", "", "GMT",
        "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Nov 1994 08:49:37 GMT",
        "Sun, 29 Feb 2001 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 6 Nov 94 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 1994 extra", "1994-11-06T08:49:37Z"}) {
    time_t t = 7;
    EXPECT_FALSE(parseHttpDate(text, &t)) << text;
    EXPECT_EQ(t, 7);
  }
  EXPECT_FALSE(parseHttpDate(nullptr, nullptr));
}

}  // namespace
