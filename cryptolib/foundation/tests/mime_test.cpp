// MimeReader: the m7m layout the signing layer writes, files made by
// Python's email package, the reader's own edge cases and hostile files.
#include "Base64.h"
#include "Buffer.h"
#include "MimeReader.h"
#include "TestUtil.h"
#include "testsupport.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using testutil::Bytes;
using testutil::content;
using testutil::str;

namespace {

// Copies owned by the test, so they can be compared after the reader has moved on or, for
// readAll's own reader, has been destroyed.
struct Part {
  std::string body;
  bool base64 = false;
  std::string firstHeader;  // slot 0 of the part's header block
};

std::string writeTemp(const std::string& name, const std::string& bytes) {
  std::string p = testutil::path(name);
  testutil::writeText(p, bytes);
  return p;
}

// What the calling thread has read so far through read(2) and its kin,
// as the kernel counts it: calls made and bytes returned. The count is
// taken by another thread, so taking it reads nothing on this one.
struct ReadCount {
  uint64_t calls = 0, bytes = 0;
  static ReadCount now() {
    // Asked for before the helper thread starts: inside the lambda it would name the helper, whose
    // reads are not wanted here.
    const long tid = orvo::testing::threadId();
    ReadCount c;
    // The helper reads the file under /proc, so those reads go on its own account and not on the
    // measured thread's. It writes c by reference, which works because join() waits for it before
    // c is returned.
    std::thread([&] {
      std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
      std::string key;
      uint64_t value = 0;
      // A line such as "rchar: 4292" splits into the key "rchar:", colon included, and the number
      // 4292. If the file cannot be opened the loop does not run and both counts stay 0.
      while (io >> key >> value) {
        if (key == "syscr:") c.calls = value;
        if (key == "rchar:") c.bytes = value;
      }
    }).join();
    return c;
  }
  // Must run on the thread that took 'before', since the counts belong to one thread.
  static ReadCount since(const ReadCount& before) {
    const ReadCount after = now();
    return {after.calls - before.calls, after.bytes - before.bytes};
  }
};

// Every part the reader finds, in order (at most 'limit').
std::vector<Part> readAll(const std::string& file, MimeReader* reader = nullptr, int limit = 10) {
  MimeReader local;
  MimeReader& r = reader ? *reader : local;
  r.open(file.c_str());
  std::vector<Part> parts;
  while (static_cast<int>(parts.size()) < limit && r.nextPart()) {
    Part p;
    // An empty name is used to get at the first header line. A null result becomes "", because a
    // std::string must not be built from a null pointer.
    const char* h = r.findHeader("");
    p.firstHeader = h ? h : "";
    // A new Buffer for this part, because readPart appends to what the buffer already holds.
    Buffer b;
    // 255 is the reader's yes. EXPECT is needed here, as ASSERT leaves by a plain return and does
    // not compile in a function that returns a vector.
    EXPECT_EQ(r.readPart(&b), 255);
    p.body = str(content(b));
    // Asked after the body has been read, because the flag can come from the body's first
    // characters ("MII") as well as from a header.
    p.base64 = r.isBase64() != 0;
    parts.push_back(p);
  }
  return parts;
}

// The m7m layout the signing layer writes (envelope path P, time-stamp text T).
std::string m7m(const std::string& envelope, const std::string& stamp,
                const std::string& path = "/tmp/a.p7m") {
  const std::string q = "\"" + path + "\"";
  // The CRLF in front of a "--Orvo" line belongs to the separator, so an envelope that ends in its
  // own line break must keep that one. The CRLF after the closing "--Orvo--" line is left over as
  // the body of a third part, which the tests count.
  return "Mime-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"Orvo\"\r\n"
         "\r\n"
         "--Orvo\r\n"
         "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=" +
         q +
         "\r\n"
         "Content-Transfer-Encoding: binary\r\n"
         "Content-Disposition: attachment; filename=" +
         q +
         "\r\n"
         "Content-Description: Signed envelope\r\n"
         "\r\n" +
         envelope +
         "\r\n--Orvo\r\n"
         "Content-Type: application/timestamp; name=" +
         q +
         "\r\n"
         "Content-Transfer-Encoding: binary\r\n"
         "Content-Disposition: attachment; filename=" +
         q +
         "\r\n"
         "Content-Description: Timestamp\r\n"
         "\r\n" +
         stamp +
         "\r\n"
         "--Orvo--\r\n"
         "\r\n";
}

std::string randomString(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The shifts and xors below turn a state of 0 into 0 again, without end; adding 1 makes seed 0
  // start from 1 instead.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace

TEST(MimeReaderM7m, PartsAreTheEnvelopeAndTheStampText) {
  // An envelope made by openssl, with line breaks and dashes inside.
  const std::string d = "'" + testutil::tempDir() + "'";
  orvo::testing::seededKey(testutil::tempDir(), "m7m", "ec:P-256");
  ASSERT_EQ(
      testutil::run("cd " + d +
                    " && openssl req -x509 -key m7m.key -set_serial 0x7E1 "
                    "-out c.pem -subj /CN=m7m -days 1 && printf 'doc' > doc.txt && "
                    "openssl cms -sign -in doc.txt -signer c.pem -inkey m7m.key -outform DER -out "
                    "env.p7m -nodetach"),
      0);
  std::string envelope = str(testutil::readFile(testutil::path("env.p7m")));
  ASSERT_GT(envelope.size(), 100u);
  // Three near misses of "--Orvo" at the start of a line: a single dash, a marker one letter
  // short, and one with a blank after the dashes. They must stay in the body.
  envelope += "\r\n-\n--Orv\r\n-- Orvo\n";
  envelope += randomString(3000, 7);
  // The second stamp begins with "MII", which marks it as Base64 although its header says binary.
  // The third is empty, so the blank line after the headers is followed at once by the separator's
  // CRLF.
  struct {
    std::string stamp;
    bool base64;
  } cases[] = {{"XYZ", false}, {"MIIBOjADAgEAMIIBMQYJKoZIhvcNAQcCoIIBIjCCAR4=", true}, {"", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    std::string file = writeTemp("a.m7m", m7m(envelope, c.stamp));
    MimeReader r;
    auto parts = readAll(file, &r);
    EXPECT_STREQ(r.getVersion(), "1.0");
    EXPECT_STREQ(r.getMarker(), "--Orvo");
    ASSERT_GE(parts.size(), 2u);
    // Compared with == inside EXPECT_TRUE so that a failure prints two sizes instead of thousands
    // of binary bytes.
    EXPECT_TRUE(parts[0].body == envelope) << parts[0].body.size() << " vs " << envelope.size();
    EXPECT_FALSE(parts[0].base64);
    EXPECT_EQ(parts[0].firstHeader.rfind("Content-Type: application/pkcs7-mime", 0), 0u);
    EXPECT_EQ(parts[1].body, c.stamp);
    EXPECT_EQ(parts[1].base64, c.base64);
    // The closing line gives one more, empty-headed part: the file's last CRLF.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].firstHeader, "");
    EXPECT_EQ(parts[2].body, "\r\n");
  }
}

TEST(MimeReaderM7m, BothPartsAppendToOneBuffer) {
  std::string file = writeTemp("b.m7m", m7m("0\x82\x01\x02 body", "MII stamp"));
  MimeReader r;
  r.open(file.c_str());
  Buffer b;
  b.setData(reinterpret_cast<const uint8_t*>("old"), 3);
  ASSERT_EQ(r.nextPart(), 255);
  ASSERT_EQ(r.readPart(&b), 255);
  ASSERT_EQ(r.nextPart(), 255);
  ASSERT_EQ(r.readPart(&b), 255);
  EXPECT_EQ(str(content(b)), std::string("old0\x82\x01\x02 bodyMII stamp"));
  EXPECT_EQ(r.isBase64(), 255);
}

// Reading forward, a line "--Orvo" inside the envelope ends the first part
// there: the envelope comes out cut short and no longer decodes, so the
// check downstream fails rather than reading other bytes as the envelope.
TEST(MimeReaderM7m, EnvelopeHoldingTheBoundaryLineComesOutCutShort) {
  // The length 4 is given because the third byte is NUL, where a plain C string would end. The
  // header announces 0x0020, that is 32, bytes of content.
  const std::string head("\x30\x82\x00\x20", 4);
  // The content adds up to those 32 bytes: 3 for "abc", 2 for CRLF, 6 for "--Orvo", 2 for CRLF and
  // 19 for the filler. Uncut, header and content agree.
  std::string envelope = head + "abc\r\n--Orvo\r\n" + std::string(19, 'x');
  std::string file = writeTemp("c.m7m", m7m(envelope, "XYZ"));
  auto parts = readAll(file);
  ASSERT_GE(parts.size(), 1u);
  EXPECT_EQ(parts[0].body, head + "abc");
  Buffer der;
  der.setData(reinterpret_cast<const uint8_t*>(parts[0].body.data()),
              static_cast<uint32_t>(parts[0].body.size()));
  uint32_t len = 0;
  // Seven bytes are left, 4 of header and 3 of content, against the 32 announced, so the header
  // must be refused.
  EXPECT_FALSE(der.readSequenceHeader(&len));
}

// Runs each file through the reader twice, once copying the bodies and once locating them. A
// closing line acts as one more boundary, so whatever follows it is a part too: "b" in the row
// with blanks and dashes, an empty body where the file ends there. A file without a closing line,
// as in the row about M at the end, has no such extra part.
TEST(MimeReaderEdges, Table) {
  struct Case {
    const char* name;
    std::string file;
    std::string marker;
    std::vector<std::string> bodies;
    std::vector<bool> base64;
  } cases[] = {
      {"boundary on the next header line",
       "Mime-Version: 1.0\nContent-Type: multipart/mixed;\n  "
       "boundary=\"XyZ\"\n\n--XyZ\n\nbody\n--XyZ--\n",
       "--XyZ",
       {"body", ""},
       {false, false}},
      {"dash line that is no boundary stays",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\n-a\n--XyZa\n--Xy\n- "
       "--XyZ\n-\nend\n--XyZ--",
       "--XyZ",
       {"-a\n--XyZa\n--Xy\n- --XyZ\n-\nend", ""},
       {false, false}},
      {"CR LF before the boundary is removed, one line break only",
       "Content-Type: multipart/mixed; "
       "boundary=XyZ\r\n\r\n--XyZ\r\n\r\nbody\r\n\r\n--XyZ\r\n\r\nx\r\n--XyZ--\r\n",
       "--XyZ",
       {"body\r\n", "x", ""},
       {false, false, false}},
      {"body beginning with MII is Base64",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\nContent-Type: "
       "application/timestamp\n\nMIIabc\n--XyZ--\n",
       "--XyZ",
       {"MIIabc", ""},
       {true, false}},
      {"Base64 by its header, any case",
       "content-type: Multipart/Mixed; BOUNDARY=XyZ\n\n--XyZ\nCONTENT-TRANSFER-ENCODING:  "
       "BASE64\n\nAAAA\n--XyZ--\n",
       "--XyZ",
       {"AAAA", ""},
       {true, false}},
      {"M without a boundary at the end is not Base64",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\nMIIabc\n",
       "--XyZ",
       {"MIIabc\n"},
       {false}},
      {"closing line with blanks and dashes",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ \t\n\na\n--XyZ \t--\nb",
       "--XyZ",
       {"a", "b"},
       {false, false}},
      {"empty line before the first boundary",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n\n--XyZ\n\nbody\n--XyZ--\n",
       "--XyZ",
       {},
       {}},
      {"preamble line before the first boundary is skipped",
       "Content-Type: multipart/mixed; boundary=XyZ\n\nThis is a "
       "preamble\n--XyZ\n\nbody\n--XyZ--\n",
       "--XyZ",
       {"body", ""},
       {false, false}},
      {"unquoted boundary ends at a semicolon",
       "Content-Type: multipart/mixed; boundary=XyZ; charset=x\n\n--XyZ\n\nbody\n--XyZ--\n",
       "--XyZ",
       {"body", ""},
       {false, false}},
      {"unquoted boundary ends at a blank",
       "Content-Type: multipart/mixed; boundary=XyZ (comment)\n\n--XyZ\n\nbody\n--XyZ--\n",
       "--XyZ",
       {"body", ""},
       {false, false}},
      {"binary body with NUL bytes and lone CR",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\n" + std::string("\0\r\0-\r-\n", 7) +
           "--XyZ--",
       "--XyZ",
       {std::string("\0\r\0-\r-", 6), ""},
       {false, false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = writeTemp("edge.eml", c.file);
    MimeReader r;
    auto parts = readAll(file, &r);
    EXPECT_EQ(r.getMarker(), c.marker);
    ASSERT_EQ(parts.size(), c.bodies.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].body, c.bodies[i]) << i;
      EXPECT_EQ(parts[i].base64, c.base64[i]) << i;
    }
    // Located in the file instead of read: the same bodies and flags.
    MimeReader located;
    located.open(file.c_str());
    size_t i = 0;
    for (; located.nextPart(); ++i) {
      uint64_t offset = 0, length = 0;
      ASSERT_EQ(located.locatePart(&offset, &length), 255);
      ASSERT_LT(i, c.bodies.size());
      // Checked first because substr throws for an offset past the end and quietly shortens a
      // length that runs over.
      ASSERT_LE(offset + length, c.file.size());
      EXPECT_EQ(c.file.substr(offset, length), c.bodies[i]) << i;
      EXPECT_EQ(located.isBase64() != 0, c.base64[i]) << i;
    }
    EXPECT_EQ(i, c.bodies.size());
  }
}

TEST(MimeReaderEdges, PartHeadersAreFoundByName) {
  std::string file =
      writeTemp("h.eml",
                "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n"
                "Content-Type: text/plain\nContent-Disposition: attachment\n\nx\n--XyZ--\n");
  MimeReader r;
  r.open(file.c_str());
  ASSERT_EQ(r.nextPart(), 255);
  // The name is matched without regard to case, and the whole line comes back in its own spelling.
  EXPECT_STREQ(r.findHeader("content-disposition"), "Content-Disposition: attachment");
  EXPECT_EQ(r.findHeader("Content-Transfer-Encoding"), nullptr);
  EXPECT_EQ(r.findHeader(nullptr), nullptr);
}

// Multipart files from Python's email package, with Base64 parts: each
// part, decoded, equals what the package itself decodes.
TEST(MimeReaderPython, Base64PartsDecodeToThePayloads) {
  const std::string dir = testutil::tempDir();
  const std::string script = testutil::path("mk.py");
  // The sizes sit on edges of the encoding: nothing at all, one byte with padding, and 57 bytes,
  // which fill a 76-character line exactly, against 58, which spill into a second. The fixed seed
  // keeps the payloads the same from run to run. The script writes the file to be read and one
  // decoded payload per part, and prints the number of payloads.
  testutil::writeText(
      script,
      "import sys, os, random\n"
      "from email.mime.multipart import MIMEMultipart\n"
      "from email.mime.application import MIMEApplication\n"
      "from email import message_from_bytes\n"
      "d = sys.argv[1]\n"
      "random.seed(5)\n"
      "m = MIMEMultipart()\n"
      "sizes = [0, 1, 57, 58, 1000, 70000]\n"
      "for n in sizes:\n"
      "    m.attach(MIMEApplication(bytes(random.getrandbits(8) for _ in range(n))))\n"
      "raw = m.as_bytes()\n"
      "open(os.path.join(d, 'py.eml'), 'wb').write(raw)\n"
      "for i, p in enumerate(message_from_bytes(raw).get_payload()):\n"
      "    open(os.path.join(d, 'py.%d' % i), 'wb').write(p.get_payload(decode=True))\n"
      "print(len(sizes))\n");
  std::string out;
  ASSERT_EQ(testutil::run("/usr/bin/python3 '" + script + "' '" + dir + "'", &out), 0);
  const size_t count = std::stoul(out);
  MimeReader r;
  auto parts = readAll(dir + "/py.eml", &r, 20);
  EXPECT_STREQ(r.getVersion(), "1.0");
  ASSERT_EQ(parts.size(), count + 1);  // the closing line's empty part
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(parts[i].base64);
    Bytes want = testutil::readFile(dir + "/py." + std::to_string(i));
    uint32_t n = 0;
    // The returned array belongs to the caller and is released with delete[] once copied. A null
    // result is taken as no bytes, so for the payload of size 0 null and an empty array compare
    // alike.
    uint8_t* got =
        base64Decode(parts[i].body.data(), static_cast<uint32_t>(parts[i].body.size()), &n);
    Bytes decoded = got ? Bytes(got, got + n) : Bytes();
    delete[] got;
    EXPECT_TRUE(decoded == want) << decoded.size() << " vs " << want.size();
  }
}

// Hostile files: every field stays within its bounds, nothing runs on
// without end, and what is no boundary stays in the body byte for byte.
TEST(MimeReaderHostile, Table) {
  // 70 characters is the longest boundary MIME allows. With the two dashes it makes a marker of
  // 72; one character more and the reader must take no marker at all, hence length 0.
  const std::string b70(70, 'b'), b71(71, 'b');
  const std::string longLine(5000, 'h');
  std::string twelve;
  // Twelve lines do no harm inside a part, but placed above the Content-Type line they push it to
  // thirteenth, where the reader no longer finds the boundary.
  for (int i = 0; i < 12; ++i) twelve += "X-Header-" + std::to_string(i) + ": v\n";
  struct Case {
    const char* name;
    std::string file;
    // Counts the two dashes, so 5 stands for "--XyZ". A 0 means that no boundary was accepted, and
    // those rows expect no parts.
    uint32_t markerLength;
    std::vector<std::string> bodies;
  } cases[] = {
      {"no boundary", "Content-Type: multipart/mixed\n\n--\n\nbody\n--\n", 0, {}},
      {"empty boundary", "Content-Type: multipart/mixed; boundary=\"\"\n\n--\n\nbody\n", 0, {}},
      {"unclosed quote", "Content-Type: multipart/mixed; boundary=\"XyZ\n\n--XyZ\n\nbody\n", 0, {}},
      {"boundary of 70 characters",
       "Content-Type: multipart/mixed; boundary=\"" + b70 + "\"\n\n--" + b70 + "\n\nbody\n--" +
           b70 + "--\n",
       72,
       {"body", ""}},
      {"boundary of 71 characters",
       "Content-Type: multipart/mixed; boundary=\"" + b71 + "\"\n\n--" + b71 + "\n\nbody\n--" +
           b71 + "--\n",
       0,
       {}},
      {"5,000-character header lines",
       "Content-Type: multipart/mixed; boundary=XyZ\n" + longLine + "\n\n--XyZ\nX-A: " + longLine +
           "\n\nbody\n--XyZ--\n",
       5,
       {"body", ""}},
      {"12 header lines in a part",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n" + twelve + "\nbody\n--XyZ--\n",
       5,
       {"body", ""}},
      {"12 header lines at the top",
       twelve + "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\nbody\n--XyZ--\n",
       0,
       {}},
      {"boundary line plus 4,000 blanks",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\nbody\n--XyZ" +
           std::string(4000, ' ') + "\n\nnext\n--XyZ--\n",
       5,
       {"body", "next", ""}},
      {"boundary plus 4,000 blanks and a letter stays in the body",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\nbody\n--XyZ" +
           std::string(4000, ' ') + "x\n--XyZ--\n",
       5,
       {"body\n--XyZ" + std::string(4000, ' ') + "x", ""}},
      {"a lone dash line",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\n-\n-\n--\n---XyZ\n--XyZ--\n",
       5,
       {"-\n-\n--\n---XyZ", ""}},
      {"end of file in the top header", "Content-Type: multipart/mixed; boundary=XyZ", 5, {}},
      {"end of file in a part header",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\nX-A: b",
       5,
       {""}},
      {"end of file in a body",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\nbody",
       5,
       {"body"}},
      {"end of file in a boundary test",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\nbody\n--X",
       5,
       {"body\n--X"}},
      {"end of file after a boundary",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\nbody\n--XyZ",
       5,
       {"body", ""}},
      {"end of file after a CR",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\nbody\n--XyZ\r",
       5,
       {"body", ""}},
      {"end of file after one dash",
       "Content-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\n\nbody\n--XyZ-",
       5,
       {"body\n--XyZ-"}},
      {"empty file", "", 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = writeTemp("hostile.eml", c.file);
    MimeReader r;
    const ReadCount before = ReadCount::now();
    auto parts = readAll(file, &r);
    const ReadCount reads = ReadCount::since(before);
    // Each byte read once, and the end of the file seen and kept: no
    // going back, no asking again and again at the end.
    EXPECT_EQ(reads.bytes, c.file.size());
    // A read at the end of the file returns no bytes and so cannot show in the byte total; the
    // number of calls reveals it. A file with 3 parts may use up to 10 calls.
    EXPECT_LE(reads.calls, 4 + 2 * parts.size()) << "read calls";
    EXPECT_EQ(r.getMarkerLength(), c.markerLength);
    EXPECT_EQ(std::strlen(r.getMarker()), c.markerLength);
    ASSERT_EQ(parts.size(), c.bodies.size());
    for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].body, c.bodies[i]) << i;
    EXPECT_LT(std::strlen(r.getVersion()), MimeReader::kVersionCapacity);
  }
}

TEST(MimeReaderHostile, LongLinesAreCutAndTheVersionToo) {
  const std::string longLine(5000, 'h');
  std::string file = writeTemp(
      "long.eml", "Mime-Version: " + std::string(300, '9') +
                      "\nContent-Type: multipart/mixed; boundary=XyZ\n\n--XyZ\nX-A: " + longLine +
                      "\r\n\nbody\n--XyZ--\n");
  MimeReader r;
  r.open(file.c_str());
  EXPECT_EQ(std::string(r.getVersion()), std::string(79, '9'));
  ASSERT_EQ(r.nextPart(), 255);
  // Asked with its colon here, while other tests leave the colon out: the text is matched against
  // the start of the line.
  const char* h = r.findHeader("X-A:");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::strlen(h), MimeReader::kLineCapacity - 1);
}

TEST(MimeReaderHostile, NoFileMeansNoParts) {
  MimeReader r;
  EXPECT_EQ(r.open(testutil::path("missing.m7m").c_str()), 0);
  EXPECT_EQ(r.nextPart(), 0);
  Buffer b;
  EXPECT_EQ(r.readPart(&b), 0);
  EXPECT_EQ(b.getLength(), 0u);
  EXPECT_EQ(r.open(nullptr), 0);
}

// A file grown past what a Buffer can hold is refused before anything is
// read into the buffer; so is a part that would take the buffer past 32
// bits, or past what its storage can be grown to (the allocation fails).
TEST(MimeReaderHostile, PartTooLargeForTheBufferIsRefusedAtOnce) {
  const std::string text = m7m("0\x03\x02\x01\x00", "XYZ");
  const uint32_t bodyAt = static_cast<uint32_t>(text.find("0\x03"));
  // The part is judged by what is left of the file. At 5G that alone exceeds 32 bits. At
  // 4294967295 bytes the rest is 4294967295 - bodyAt: with bodyAt + 1 bytes held the sum is
  // 4294967296, one too many for 32 bits, and with bodyAt - 10 held it is 4294967285, which fits
  // but cannot be allocated.
  struct {
    const char* size;
    uint32_t held;  // bytes already in the buffer
  } cases[] = {{"5G", 4}, {"4294967295", bodyAt + 1}, {"4294967295", bodyAt - 10}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " " + std::to_string(c.held));
    std::string file = writeTemp("huge.m7m", text);
    // truncate lengthens the file without writing the new bytes, so the row is quick in spite of
    // its size.
    ASSERT_EQ(testutil::run("truncate -s " + std::string(c.size) + " '" + file + "'"), 0);
    MimeReader r;
    r.open(file.c_str());
    ASSERT_EQ(r.nextPart(), 255);
    const std::string held(c.held, 'k');
    Buffer b;
    b.setData(reinterpret_cast<const uint8_t*>(held.data()), c.held);
    const ReadCount before = ReadCount::now();
    EXPECT_EQ(r.readPart(&b), 0);
    // Refused before the part is read: no more than one read ahead of it.
    EXPECT_LT(ReadCount::since(before).bytes, 1u << 20);
    EXPECT_TRUE(str(content(b)) == held);
    unlink(file.c_str());
  }
}

// Parts larger than the reader's own read buffer, with boundary-like bytes
// across its edges.
TEST(MimeReaderLarge, BodiesSpanningManyReads) {
  std::string envelope = randomString(300000, 3);
  // The 9 characters replace 9 others, so the size stays 300000. They go in at 65530, 131066,
  // 196602 and 262138 and lie across the envelope's multiples of 65536. The single dash after the
  // marker makes the line no boundary, so it must come back in the body.
  for (size_t at = 65530; at < envelope.size(); at += 65536) envelope.replace(at, 9, "\n--Orvo-\n");
  std::string file = writeTemp("large.m7m", m7m(envelope, "MIIlarge"));
  auto parts = readAll(file);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].body == envelope);
  EXPECT_EQ(parts[1].body, "MIIlarge");
  EXPECT_TRUE(parts[1].base64);
}
