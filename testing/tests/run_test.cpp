// run(): a command of one program is started without a shell in between and
// means what /bin/sh makes of it; anything else still goes through the shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using orvo::testing::Redirection;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::SimpleCommand;
using orvo::testing::simpleCommand;

std::string Describe(const SimpleCommand& c) {
  std::string s;
  for (const std::string& a : c.argv) s += "[" + a + "]";
  for (const Redirection& r : c.redirections) {
    s += " " + std::to_string(r.fd);
    switch (r.kind) {
      case Redirection::Write: s += ">" + r.path; break;
      case Redirection::Append: s += ">>" + r.path; break;
      case Redirection::Read: s += "<" + r.path; break;
      case Redirection::Duplicate: s += ">&" + std::to_string(r.from); break;
    }
  }
  return s;
}

TEST(SimpleCommand, ReadsWordsAndRedirectionsAsTheShellDoes) {
  struct Case {
    std::string cmd;
    const char* want;  // nullptr: left to the shell
  } cases[] = {
      {"openssl version", "[openssl][version]"},
      {"  xmllint\t--noout  f.xml ", "[xmllint][--noout][f.xml]"},
      {"cat " + shellQuote("it's a file") + " x", "[cat][it's a file][x]"},
      {"a 'b c'd\\ e''", "[a][b cd e]"},
      {"xmllint --xpath 'count(//s[.=\"KO\"]) > 0' f 2>&1 >out.txt",
       "[xmllint][--xpath][count(//s[.=\"KO\"]) > 0][f] 2>&1 1>out.txt"},
      {"p 2>/dev/null <in >> 'log file' 3> x", "[p] 2>/dev/null 0<in 1>>log file 3>x"},
      {"openssl -config=a.cnf k=v", "[openssl][-config=a.cnf][k=v]"},
      {"/usr/bin/echo hi", "[/usr/bin/echo][hi]"},
      // Left to the shell.
      {"", nullptr},
      {"a && b", nullptr},
      {"a | b", nullptr},
      {"a; b", nullptr},
      {"a $HOME", nullptr},
      {"a \"b\"", nullptr},
      {"a `b`", nullptr},
      {"a *.pem", nullptr},
      {"a ~/x", nullptr},
      {"A=1 a", nullptr},
      {"cd /tmp", nullptr},
      {"echo -e x", nullptr},
      {"exec a", nullptr},
      {"a 'unclosed", nullptr},
      {"a >", nullptr},
      {"a 2>&", nullptr},
      {"a (b)", nullptr},
      {"a\nb", nullptr},
      {"a # note", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    SimpleCommand got;
    const bool simple = simpleCommand(c.cmd, &got);
    ASSERT_EQ(simple, c.want != nullptr);
    if (simple) {
      EXPECT_EQ(Describe(got), c.want);
    }
  }
}

TEST(SimpleCommand, RunsWithTheShellsStatusesAndStreams) {
  const std::string dir = orvo::testing::makePrivateTempDir("run");
  const std::string file = dir + "/out.txt";
  std::string out;
  // Redirections in their order: stderr to the captured stdout, stdout to
  // the file.
  EXPECT_EQ(run("sh -c 'echo out; echo err >&2' 2>&1 >" + shellQuote(file), &out), 0);
  EXPECT_EQ(out, "err\n");
  EXPECT_EQ(orvo::testing::readFile(file), "out\n");
  EXPECT_EQ(run("sh -c 'echo more' >>" + shellQuote(file)), 0);
  EXPECT_EQ(orvo::testing::readFile(file), "out\nmore\n");
  EXPECT_EQ(run("cat <" + shellQuote(file), &out), 0);
  EXPECT_EQ(out, "out\nmore\n");
  // Exit statuses and signals as through the shell.
  EXPECT_EQ(run("sh -c 'exit 3'"), 3);
  EXPECT_EQ(run("sh -c 'kill -TERM $$'"), 128 + 15);
  // What cannot start is the shell's to tell: 127, a redirection's failure 2.
  EXPECT_EQ(run("orvo-no-such-program-here 2>/dev/null"), 127);
  EXPECT_EQ(
      run("cat " + shellQuote(file) + " >" + shellQuote(dir + "/no/such/x") + " 2>/dev/null", &out),
      2);
  // The shell's own forms still run.
  EXPECT_EQ(run("echo a && echo b", &out), 0);
  EXPECT_EQ(out, "a\nb\n");
}

}  // namespace
