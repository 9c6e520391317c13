// XmlDocument: building, serialising (judged by xmllint), navigation, and
// parsing of hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Buffer.h"
#include "Name.h"
#include "TestUtil.h"
#include "XmlDocument.h"

using testutil::Bytes;

namespace {

struct XmlText {
  char* p;
  explicit XmlText(char* s) : p(s) {}
  ~XmlText() { xmlFreeText(p); }
  std::string str() const { return p ? p : "(null)"; }
};

std::string xmllint(const std::string& args, const std::string& text, int* status = nullptr) {
  static int n = 0;
  std::string file = testutil::path("lint-" + std::to_string(++n) + ".xml");
  testutil::writeText(file, text);
  std::string out;
  int rc = testutil::run("xmllint " + args + " '" + file + "'", &out);
  if (status) *status = rc;
  return out;
}

bool wellFormed(const std::string& text) {
  int rc = -1;
  xmllint("--noout --nonet", text, &rc);
  return rc == 0;
}

uint8_t parseText(XmlDocument& d, const std::string& text) {
  Buffer b;
  b.setData(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return d.parseBuffer(&b);
}

// ASCII text in UTF-16, with its byte-order mark when asked.
std::string utf16(const std::string& ascii, bool little, bool mark) {
  std::string out = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
  for (char c : ascii) {
    out += little ? std::string(1, c) + '\0' : std::string(1, '\0') + c;
  }
  return out;
}

// The values the output must carry: markup characters, U+00E8, U+0159.
const char kHard[] = "a & b < c > d \" e \xC3\xA8 \xC5\x99";

}  // namespace

TEST(XmlDocument, BuiltDocumentsAreWellFormedAndCanonicallyStable) {
  XmlDocument d;
  ASSERT_EQ(d.openElement("verifica"), 255);
  d.setAttribute("versione", "1.0 \xE8");  // Latin-1
  d.addComment("run -- check -");
  d.addTextElement("testo", kHard);
  d.addIntegerElement("numero", -9000000000LL);
  d.addHexElement("codice", 0x1436);
  d.openElement("firmatario");
  d.addText(kHard);
  d.addIntegerText(4294967295u);
  d.addHexText(0xABCDEF01u);
  d.setHexAttribute("id", 7);
  d.closeElement();
  d.addEmptyElement("vuoto");
  for (bool unindented : {false, true}) {
    SCOPED_TRACE(unindented);
    std::string text = d.dump(unindented);
    EXPECT_TRUE(wellFormed(text)) << text;
    EXPECT_NE(text.find("4294967295ABCDEF01"), std::string::npos);
    EXPECT_NE(text.find("-9000000000"), std::string::npos);
    EXPECT_NE(text.find("<codice>00001436</codice>"), std::string::npos);
    XmlDocument again;
    ASSERT_EQ(parseText(again, text), 255);
    std::string redump = again.dump(unindented);
    EXPECT_EQ(xmllint("--c14n", redump), xmllint("--c14n", text));
    EXPECT_FALSE(xmllint("--c14n", text).empty());
  }
}

// A document that is only built is held without libxml2; its text must be
// byte for byte what libxml2 writes for the same tree (the result document's
// readers depend on it). Each case is built twice: one copy is written as
// built, the other is first turned into a libxml2 tree (getDocument).
TEST(XmlDocument, BuiltTreeIsWrittenAsLibxml2WritesIt) {
  const std::vector<std::function<void(XmlDocument&)>> cases = {
      [](XmlDocument&) {},
      [](XmlDocument& d) { d.addComment("alone before any root"); },
      [](XmlDocument& d) { d.addEmptyElement("only"); },
      [](XmlDocument& d) { d.addTextElement("only", ""); },
      [](XmlDocument& d) {
        d.openElement("aubade");
        d.setAttribute("release", "3.3.15");
        d.addComment("diritti riservati");
        d.addComment("autore -- e - ");
        d.setAttribute("controlloCACRL", "abilitato");
        d.openElement("signedData");
        d.setUtf8Attribute("filename", "/tmp/a \"b\" <c> & d\te\nf\rg \xC3\xA8\xE2\x82\xAC\xF0\x9F\x98\x80.p7m");
        d.openElement("signer");
        d.setAttribute("cadesCompliant", "true");
        d.addTextElement("serial", "0A1B");
        d.openElement("subject");
        d.addTextElement("CN", "Mario Rossi \xC3\xA8 <x> & \"q\" \r\n\t end");
        d.addTextElement("O", "");
        d.closeElement();
        d.addTextElement("certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
        d.openElement("signedAttributes");
        d.addEmptyElement("messageDigest");
        d.addTextElement("signingTime", "250101120000Z");
        d.closeElement();
        d.addTextElement("status", "OK");
        d.closeElement();
        d.openElement("mixed");
        d.addText("text then ");
        d.addEmptyElement("inner");
        d.addText(" and more");
        d.addComment("in mixed content");
        d.closeElement();
        d.closeElement();
        d.addComment("after the files");
        d.closeElement();
        d.addComment("after the root");
      },
      [](XmlDocument& d) {
        // Deeper than libxml2's indentation goes (30 levels).
        d.openElement("r");
        for (int i = 0; i < 40; ++i) {
          d.openElement("n");
          d.addComment("c");
        }
        d.addTextElement("leaf", "x");
      },
      [](XmlDocument& d) {
        // A built document joined to another, and a parsed one (as a
        // server's answer joins).
        d.openElement("aubade");
        d.openElement("signedData");
        d.closeElement();
        XmlDocument stamp, parsed;
        stamp.openElement("timeStamp");
        stamp.addTextElement("status", "OK \xC3\xA8");
        stamp.addComment("note");
        d.appendDocument(&stamp);
        Buffer b;
        const std::string text = "<answer code=\"1\"><status>KO</status><!--c--> <x/></answer>";
        b.setData(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
        ASSERT_EQ(parsed.parseBuffer(&b), 255);
        d.appendDocument(&parsed);
      },
      [](XmlDocument& d) {
        d.openElement("root");
        d.openElement("signer");
        d.addTextElement("status", "OK");
        d.findChild("status");
        d.insertTextElementBefore("errorMessage", "before");
        d.replaceText("KO");
        d.gotoRoot();
        d.addIntegerElement("n", -5);
        d.addHexElement("h", 0xBEEF);
        d.setHexAttribute("id", 0x1A);
        d.setAttribute("empty", nullptr);
        d.setAttribute("id", "replaced \xE8");
      },
      [](XmlDocument& d) {
        // Elements written with their text, then given more under them:
        // text (it joins), a child, a comment, an element with its text,
        // or their text replaced.
        d.openElement("r");
        d.addTextElement("a", "first");
        d.findChild("a");
        d.addText(" joined <&>");
        d.openElement("inner");
        d.closeElement();
        d.addText("after");
        d.gotoRoot();
        d.addTextElement("b", "x");
        d.findChild("b");
        d.addComment("after the text");
        d.gotoRoot();
        d.addTextElement("c", "old");
        d.findChild("c");
        d.replaceText("new");
        d.addText(" and more");
        d.gotoRoot();
        d.addTextElement("e", "");
        d.findChild("e");
        d.addTextElement("f", "in e");
        d.findChild("f");
        d.insertTextElementBefore("g", "before f");
        d.gotoRoot();
        d.addTextElement("h", "");
        d.findChild("h");
        d.replaceText("");
      },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    for (bool unindented : {true, false}) {
      SCOPED_TRACE(std::to_string(i) + (unindented ? " unindented" : " indented"));
      XmlDocument built, viaLibxml;
      cases[i](built);
      cases[i](viaLibxml);
      ASSERT_NE(viaLibxml.getDocument(), nullptr);
      const std::string expected = viaLibxml.dump(unindented);
      EXPECT_EQ(std::string(built.dump(unindented)), expected);
      if (i > 1) {
        EXPECT_TRUE(wellFormed(expected)) << expected;
      }
      // The cursor's calls read the same tree either way.
      for (XmlDocument* d : {&built, &viaLibxml}) d->gotoRoot();
      EXPECT_EQ(built.findNode("CN"), viaLibxml.findNode("CN"));
      EXPECT_EQ(XmlText(built.getText()).str(), XmlText(viaLibxml.getText()).str());
      EXPECT_EQ(XmlText(built.getDescendantAttribute("signedData", "filename")).str(),
                XmlText(viaLibxml.getDescendantAttribute("signedData", "filename")).str());
      XmlDocument::ElementView a, b;
      bool cutA = false, cutB = false;
      EXPECT_EQ(built.viewRoot(&a, 8, &cutA), viaLibxml.viewRoot(&b, 8, &cutB));
      EXPECT_EQ(cutA, cutB);
      EXPECT_EQ(a.children().size(), b.children().size());
      EXPECT_EQ(a.attributes(), b.attributes());
      EXPECT_EQ(a.text(), b.text());
    }
  }
}

// A document written in pieces is the text dump gives, byte for byte,
// whichever tree holds it; a piece refused stops the writing.
TEST(XmlDocument, TextWrittenInPiecesIsTheDump) {
  const auto build = [](XmlDocument& d) {
    d.openElement("aubade");
    d.addComment("records");
    for (int i = 0; i < 4000; ++i) {
      d.openElement("countersigner");
      d.setAttribute("cadesCompliant", i % 2 ? "true" : "false");
      d.addTextElement("serial", std::to_string(i).c_str());
      d.openElement("signedAttributes");
      d.addEmptyElement("messageDigest");
      d.addTextElement("signingTimeText", "<250101120000Z> & \xC3\xA8");
      d.closeElement();
      d.addTextElement("status", "OK");
      d.closeElement();
    }
  };
  for (bool viaLibxml : {false, true}) {
    for (bool unindented : {true, false}) {
      SCOPED_TRACE(std::string(viaLibxml ? "libxml2's tree" : "built tree") + (unindented ? " unindented" : " indented"));
      XmlDocument d;
      build(d);
      if (viaLibxml) {
        ASSERT_NE(d.getDocument(), nullptr);
      }
      std::vector<size_t> pieces;
      std::string written;
      ASSERT_TRUE(d.writeText(unindented, [&](std::string_view piece) {
        pieces.push_back(piece.size());
        written += piece;
        return true;
      }));
      if (!viaLibxml) {
        EXPECT_GT(pieces.size(), 4u);
        for (size_t n : pieces) EXPECT_LT(n, 128u * 1024);
      }
      EXPECT_EQ(written, std::string(d.dump(unindented)));
      // The dump made, the same text comes whole.
      std::string again;
      ASSERT_TRUE(d.writeText(unindented, [&](std::string_view piece) {
        again += piece;
        return true;
      }));
      EXPECT_EQ(again, written);
      if (viaLibxml) continue;
      XmlDocument refused;
      build(refused);
      int calls = 0;
      EXPECT_FALSE(refused.writeText(unindented, [&](std::string_view) { return ++calls < 2; }));
      EXPECT_EQ(calls, 2);
    }
  }
}

// Items written once for a key and added again by it (the certificate of
// one signer in each of its records) read, write and change as if written
// each time: each document is built once with addRepeated and once
// writing every item, then changed through the cursor the same way.
TEST(XmlDocument, RepeatedItemsAreAsIfWrittenEachTime) {
  const auto build = [](XmlDocument& d, bool repeated) {
    d.openElement("aubade");
    for (int i = 0; i < 3; ++i) {
      d.openElement(i == 1 ? "countersigner" : "signer");
      for (const std::string key : {"a", "b", "a"}) {
        const auto items = [&] {
          d.addTextElement("serial", key.c_str());
          d.openElement("subject");
          d.addTextElement("CN", ("Rossi " + key).c_str());
          d.addComment("c");
          d.closeElement();
          d.addEmptyElement("certificate");
        };
        if (repeated)
          d.addRepeated(key, items);
        else
          items();
      }
      // Text joins its neighbours: never held, written again each time.
      for (const char* text : {"t", "u"}) {
        if (repeated)
          d.addRepeated("text", [&] { d.addText(text); });
        else
          d.addText(text);
      }
      d.addTextElement("status", "OK");
      d.closeElement();
    }
  };
  const std::vector<std::function<void(XmlDocument&)>> changes = {
      [](XmlDocument&) {},
      [](XmlDocument& d) {
        d.gotoRoot();
        d.findChild("countersigner");
        d.findChild("status");
        d.replaceText("KO");
        d.insertTextElementBefore("errorMessage", "e");
      },
      [](XmlDocument& d) {
        // Into the second record's copy of the items: the others stay.
        d.gotoRoot();
        d.findChild("countersigner");
        d.findDescendant("CN");
        d.findNext("CN");
        d.replaceText("changed");
        d.setAttribute("x", "1");
      },
      [](XmlDocument& d) {
        d.gotoRoot();
        d.findChild("signer");
        d.findChild("serial");
        d.replaceText("0");
        d.gotoRoot();
        d.findNode("subject");
        d.pushPosition();
        d.addTextElement("O", "o");
        d.popPositionTop();
      },
      [](XmlDocument& d) {
        XmlDocument outer;
        outer.openElement("outer");
        outer.appendDocument(&d);
        d.gotoRoot();
        d.appendDocument(&outer);
      },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    XmlDocument repeated, written, viaLibxml;
    build(repeated, true);
    build(written, false);
    build(viaLibxml, true);
    changes[i](repeated);
    changes[i](written);
    ASSERT_NE(viaLibxml.getDocument(), nullptr);
    changes[i](viaLibxml);
    for (bool unindented : {true, false}) {
      const std::string expected = written.dump(unindented);
      EXPECT_EQ(std::string(repeated.dump(unindented)), expected);
      EXPECT_EQ(std::string(viaLibxml.dump(unindented)), expected);
    }
    XmlDocument::ElementView a, b;
    bool cutA = false, cutB = false;
    ASSERT_TRUE(repeated.viewRoot(&a, 3, &cutA));
    ASSERT_TRUE(written.viewRoot(&b, 3, &cutB));
    EXPECT_EQ(cutA, cutB);
    // Each record's items, and the texts of their subjects.
    const auto shape = [](const XmlDocument::ElementView& root) {
      std::string out;
      for (const auto& record : root.children()) {
        out += record.name() + "(";
        for (const auto& item : record.children()) {
          out += item.name() + " ";
          if (const auto subject = item.name() == "subject" ? item.child("CN") : std::nullopt)
            out += subject->text() + " ";
        }
        out += ")";
      }
      return out;
    };
    EXPECT_EQ(shape(a), shape(b));
    for (XmlDocument* d : {&repeated, &written}) {
      d->gotoRoot();
      d->findChild("countersigner");
    }
    EXPECT_EQ(XmlText(repeated.getDescendantText("CN")).str(), XmlText(written.getDescendantText("CN")).str());
  }
}

TEST(XmlDocument, SetAttributeTakesLatin1) {
  XmlDocument d;
  d.openElement("a");
  d.setAttribute("v", "\xE8");
  XmlText v(d.getAttribute("v"));
  EXPECT_EQ(testutil::hex(reinterpret_cast<const uint8_t*>(v.p), std::strlen(v.p)), "C3 A8");
  // UTF-8 input is read as Latin-1: each byte becomes a character.
  d.setAttribute("w", "\xC3\xA8");
  XmlText w(d.getAttribute("w"));
  EXPECT_EQ(w.str(), "\xC3\x83\xC2\xA8");
  d.setAttribute("n", nullptr);
  EXPECT_EQ(XmlText(d.getAttribute("n")).str(), "");
}

TEST(XmlDocument, NamesTextsAndCommentsStayWellFormed) {
  XmlDocument d;
  d.openElement("r");
  for (const char* bad : {"", "1abc", "a b", "a<b", "Common Name", "x\xC3"}) {
    EXPECT_EQ(d.openElement(bad), 0) << bad;
    EXPECT_EQ(d.addTextElement(bad, "x"), 0) << bad;
    EXPECT_EQ(d.setAttribute(bad, "x"), 0) << bad;
  }
  d.addTextElement("t", "ok\x01\xFF\xC3\x28 \xED\xA0\x80 end");
  // Continuation bytes without a lead, and a lead byte no character has.
  d.addTextElement("u", "\xAD\xB2 \xC1\xBF \xC3\xA9");
  d.addComment("a--b---");
  d.closeElement();
  EXPECT_EQ(d.openElement("second"), 0);  // one root only
  EXPECT_EQ(d.addTextElement("second", "x"), 0);
  std::string text = d.dump(false);
  EXPECT_TRUE(wellFormed(text)) << text;
  // Written in the escapes of the one writer of shown text, which read
  // back whole.
  EXPECT_NE(text.find("ok\\u0001\\xFF\\xC3( \\xED\\xA0\\x80 end"), std::string::npos) << text;
  EXPECT_NE(text.find("<u>\\xAD\\xB2 \\xC1\\xBF \xC3\xA9</u>"), std::string::npos) << text;
  EXPECT_EQ(text.find("second"), std::string::npos);
}

TEST(XmlDocument, CursorAndPositions) {
  XmlDocument d;
  EXPECT_EQ(d.addTextElement("root", "x"), 255);  // becomes the root and current
  EXPECT_STREQ(d.getCurrentName(), "root");
  d.addTextElement("child", "y");
  EXPECT_STREQ(d.getCurrentName(), "root");
  d.openElement("inner");
  d.closeElement();
  EXPECT_STREQ(d.getCurrentName(), "root");
  d.pushPosition();
  d.findChild("child");
  d.pushPosition();
  EXPECT_EQ(d.popPosition("nothere"), 0);
  EXPECT_STREQ(d.getCurrentName(), "child");
  EXPECT_EQ(d.popPosition("root"), 255);
  EXPECT_STREQ(d.getCurrentName(), "root");
  EXPECT_EQ(d.popPositionTop(), 0);  // both entries went with "root"
}

TEST(XmlDocument, WrittenElementsChangeInPlace) {
  XmlDocument d;
  d.openElement("root");
  d.openElement("signer");
  d.addTextElement("serial", "01");
  d.addTextElement("status", "OK");
  d.addEmptyElement("countersigner");
  d.closeElement();
  EXPECT_EQ(d.replaceText("x"), 0);  // the root
  d.pushPosition();
  ASSERT_EQ(d.findChild("signer"), 255);
  ASSERT_EQ(d.findChild("status"), 255);
  EXPECT_EQ(d.insertTextElementBefore("bad name", "x"), 0);
  EXPECT_EQ(d.insertTextElementBefore("errorMessage", "a < b"), 255);
  EXPECT_EQ(d.replaceText("KO"), 255);
  EXPECT_EQ(d.popPositionTop(), 255);
  EXPECT_STREQ(d.getCurrentName(), "root");
  EXPECT_EQ(std::string(d.dump(true)),
            "<?xml version=\"1.0\"?>\n<root><signer><serial>01</serial>"
            "<errorMessage>a &lt; b</errorMessage><status>KO</status><countersigner/></signer></root>\n");
}

TEST(XmlDocument, NavigationFindsByLocalName) {
  XmlDocument d;
  ASSERT_EQ(
      parseText(d,
                "<a xmlns:p='urn:x'><b><c k='1'>one</c></b><p:c k='2'>two &amp; <i>x</i></p:c>"
                "<d/><c k='3'>three</c></a>"),
      255);
  EXPECT_STREQ(d.getCurrentName(), "a");
  EXPECT_EQ(d.findChild("c"), 255);
  EXPECT_EQ(XmlText(d.getAttribute("k")).str(), "2");
  EXPECT_EQ(XmlText(d.getText()).str(), "two & ");
  EXPECT_EQ(d.findNext("c"), 255);
  EXPECT_EQ(XmlText(d.getAttribute("k")).str(), "3");
  EXPECT_EQ(d.findNext("c"), 0);
  EXPECT_EQ(XmlText(d.getAttribute("k")).str(), "3");
  d.gotoRoot();
  EXPECT_EQ(d.findDescendant("a"), 0);
  EXPECT_EQ(d.findNode("a"), 255);
  EXPECT_EQ(XmlText(d.getDescendantText("c")).str(), "one");
  EXPECT_EQ(XmlText(d.getDescendantAttribute("c", "k")).str(), "1");
  EXPECT_EQ(d.getDescendantText("zz"), nullptr);
  EXPECT_STREQ(d.getCurrentName(), "a");
  EXPECT_EQ(d.findDescendant("i"), 255);
  EXPECT_EQ(std::string(d.dumpNode(true)), "<i>x</i>");
}

TEST(XmlDocument, DumpFollowsChangesAndParsesReplaceTheDocument) {
  XmlDocument d;
  d.openElement("a");
  std::string first = d.dump(true);
  d.addEmptyElement("b");
  std::string second = d.dump(true);
  EXPECT_NE(first, second);
  EXPECT_NE(second.find("<b/>"), std::string::npos);
  d.pushPosition();
  ASSERT_EQ(d.parseChunk("<x><y/></x>", 11, true), 255);
  EXPECT_EQ(d.popPositionTop(), 0);  // the stack went with the old document
  EXPECT_NE(std::string(d.dump(true)).find("<x><y/></x>"), std::string::npos);
  ASSERT_EQ(d.parseChunk("<z/>", 4, true), 255);  // the parser context is reused
  EXPECT_STREQ(d.getCurrentName(), "z");
  ASSERT_EQ(d.parseChunk("<q/>", 3, true), 0);
  EXPECT_STREQ(d.getCurrentName(), "z");  // a failed parse keeps the document
  EXPECT_EQ(d.parseChunk("<r>", 3, true), 0);
  EXPECT_EQ(d.parseChunk("<a/", 3, true), 0);  // shorter than four bytes: parsed whole
  EXPECT_NE(d.getErrorCode(), 0);
}

TEST(XmlDocument, HostileInputIsRefusedCleanlyAndEarly) {
  // A listener that must never see a connection.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::string secret = testutil::path("secret.txt");
  testutil::writeText(secret, "TOPSECRET");

  std::string laughs = "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY l0 'ha'>";
  for (int i = 1; i < 12; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " '" + std::string(10, '&') + "'>";  // placeholder
  laughs = "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY l0 'ha'>";
  for (int i = 1; i < 12; ++i) {
    std::string body;
    for (int k = 0; k < 10; ++k) body += "&l" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY l" + std::to_string(i) + " '" + body + "'>";
  }
  laughs += "]><l>&l11;</l>";

  const std::vector<std::string> hostile = {
      "<!DOCTYPE a><a/>",
      "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM 'file://" + secret + "'>]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM '" + secret + "'>]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM '" + url + "/e'>]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM '" + url + "/p'> %p;]><a/>",
      "<!DOCTYPE a [<!ENTITY % p '<!ENTITY e \"x\">'> %p;]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM '" + url + "/a.dtd'><a/>",
      "<!DOCTYPE a PUBLIC '-//x//y' '" + url + "/b.dtd'><a>&e;</a>",
      laughs,
      "<a>&e;</a>",  // undeclared entity
      "<a xmlns:xi='http://www.w3.org/2001/XInclude'><xi:include href='" + secret +
          "' parse='text'/></a>",
      "<a/><b/>",         // second root
      "<a>\xFF\xFE</a>",  // not UTF-8
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text.substr(0, 80));
    XmlDocument d;
    uint8_t r = parseText(d, text);
    XmlDocument c;
    uint8_t rc = c.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true);
    std::string file = testutil::path("hostile.xml");
    testutil::writeText(file, text);
    XmlDocument f;
    uint8_t rf = f.parseFile(file.c_str());
    bool doctype = text.find("<!DOCTYPE") != std::string::npos;
    if (doctype || !wellFormed(text)) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(rf, 0);
    }
    if (doctype) {
      // Refused at the DOCTYPE itself, before any declaration in it is
      // read: no entity is ever expanded, however many it defines.
      EXPECT_STREQ(d.getErrorMessage(), "DOCTYPE not allowed");
      EXPECT_STREQ(c.getErrorMessage(), "DOCTYPE not allowed");
      EXPECT_STREQ(f.getErrorMessage(), "DOCTYPE not allowed");
    } else if (wellFormed(text)) {
      // Well-formed without DTD (XInclude is not processed): the secret stays out.
      EXPECT_EQ(r, 255);
      EXPECT_EQ(std::string(d.dump(true)).find("TOPSECRET"), std::string::npos);
    }
  }
  // The same DOCTYPEs in UTF-16, where no byte scan finds "<!DOCTYPE".
  for (const std::string& text : hostile) {
    if (text.find("<!DOCTYPE") == std::string::npos) continue;
    for (const bool little : {true, false}) {
      SCOPED_TRACE(text.substr(0, 80) + (little ? " UTF-16LE" : " UTF-16BE"));
      const std::string wide = utf16(text, little, true);
      XmlDocument d, c, f;
      EXPECT_EQ(parseText(d, wide), 0);
      EXPECT_STREQ(d.getErrorMessage(), "DOCTYPE not allowed");
      EXPECT_EQ(c.parseChunk(wide.data(), static_cast<uint32_t>(wide.size()), true), 0);
      EXPECT_STREQ(c.getErrorMessage(), "DOCTYPE not allowed");
      const std::string file = testutil::path("hostile16.xml");
      testutil::writeText(file, wide);
      EXPECT_EQ(f.parseFile(file.c_str()), 0);
      EXPECT_STREQ(f.getErrorMessage(), "DOCTYPE not allowed");
    }
  }
  // An http:// "path" is a file name like any other.
  XmlDocument u;
  EXPECT_EQ(u.parseFile((url + "/doc.xml").c_str()), 0);
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the parser reached the network";
  close(lfd);
}

// The encoding forms XML 1.0 lets a document take, with the attribute
// count and the refusals kept in each: UTF-16 in either byte order, with
// its byte-order mark or declared without it, UTF-8 with its mark, an
// 8-bit encoding declared. Encodings whose markup a byte scan cannot
// follow (UTF-7, UCS-4) are refused, and so is a UTF-16 document that
// declares an 8-bit encoding.
TEST(XmlDocument, EncodingForms) {
  auto attributes = [](int n) {
    std::string a = "<a";
    for (int i = 0; i < n; ++i) a += " x" + std::to_string(i) + "='1'";
    return a + "/>";
  };
  // Bytes "<=" a thousand times: U+3D3C in UTF-16LE, U+3C3D in UTF-16BE.
  std::string lookalike;
  for (int i = 0; i < 1000; ++i) lookalike += "\x3C\x3D";
  const std::string decl16 = "<?xml version='1.0' encoding='UTF-16'?>";
  struct Row {
    std::string what, bytes;
    const char* error;  // null: read
  } rows[] = {
      {"UTF-16LE with its mark", utf16(decl16 + "<a k='v'>t</a>", true, true), nullptr},
      {"UTF-16BE with its mark", utf16(decl16 + "<a k='v'>t</a>", false, true), nullptr},
      {"UTF-16LE declared", utf16("<?xml version='1.0' encoding='UTF-16LE'?><a>t</a>", true, false), nullptr},
      {"UTF-16BE declared", utf16("<?xml version='1.0' encoding='UTF-16BE'?><a>t</a>", false, false), nullptr},
      {"UTF-8 with its mark", "\xEF\xBB\xBF<a>t</a>", nullptr},
      {"ISO-8859-1", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE8</a>", nullptr},
      {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?><a>\x80</a>", nullptr},
      {"Shift_JIS", "<?xml version='1.0' encoding='Shift_JIS'?><a>\x82\xA0</a>", nullptr},
      {"EBCDIC declared", "<?xml version='1.0' encoding='IBM037'?><a/>", "encoding not allowed"},
      {"UTF-16, 256 attributes", utf16(attributes(256), true, true), nullptr},
      {"UTF-16, 257 attributes", utf16(attributes(257), true, true), "too many attributes"},
      {"UTF-16BE, 257 attributes", utf16(attributes(257), false, true), "too many attributes"},
      {"UTF-16LE text of \"<=\" bytes",
       std::string("\xFF\xFE<\0a\0>\0", 8) + lookalike + std::string("<\0/\0a\0>\0", 8), nullptr},
      {"UTF-16BE text of \"<=\" bytes",
       std::string("\xFE\xFF\0<\0a\0>", 8) + lookalike + std::string("\0<\0/\0a\0>", 8), nullptr},
      {"UTF-7", "<?xml version='1.0' encoding='UTF-7'?><a>+ADw-b/+AD4-</a>", "encoding not allowed"},
      {"UTF-16 declaring Latin-1", utf16("<?xml version='1.0' encoding='ISO-8859-1'?><a/>", true, true),
       "encoding not allowed"},
      {"UCS-4", std::string("\0\0\0<\0\0\0a\0\0\0/\0\0\0>", 16), "encoding not supported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    XmlDocument d, c, f;
    const uint8_t want = row.error ? 0 : 255;
    EXPECT_EQ(parseText(d, row.bytes), want);
    EXPECT_EQ(c.parseChunk(row.bytes.data(), static_cast<uint32_t>(row.bytes.size()), true), want);
    const std::string file = testutil::path("encoded.xml");
    testutil::writeText(file, row.bytes);
    EXPECT_EQ(f.parseFile(file.c_str()), want);
    if (row.error) {
      EXPECT_STREQ(d.getErrorMessage(), row.error);
      EXPECT_STREQ(c.getErrorMessage(), row.error);
      EXPECT_STREQ(f.getErrorMessage(), row.error);
    } else {
      ASSERT_TRUE(d.gotoRoot());
      EXPECT_STREQ(d.getCurrentName(), "a");
    }
  }
}

TEST(XmlDocument, LimitsAndFileKinds) {
  std::string many = "<a";
  for (int i = 0; i < 257; ++i) many += " x" + std::to_string(i) + "='1'";
  many += "/>";
  std::string enough = "<a";
  for (int i = 0; i < 256; ++i) enough += " x" + std::to_string(i) + "='1'";
  enough += "/>";
  XmlDocument d;
  EXPECT_EQ(parseText(d, many), 0);
  EXPECT_EQ(parseText(d, enough), 255);
  // Many "=" outside start tags, and ">" inside values, are no attributes.
  std::string lookalikes = "<a k='>=====' l=\"'>\"><!-- " + std::string(1000, '=') +
                           " --><![CDATA[" + std::string(1000, '=') + "]]><?pi " +
                           std::string(1000, '=') + "?>" + std::string(1000, '=') + "</a>";
  EXPECT_EQ(parseText(d, lookalikes), 255);
  // Attributes are counted in the bytes before the parser sees the tag (its
  // duplicate check is quadratic in them): a tag cut after its 257th
  // attribute, which the parser alone would refuse only for its missing
  // end, is refused for its attributes; so is one with very many.
  std::string cut = many.substr(0, many.size() - 2);
  for (const std::string& text : {cut, cut + " y='1'", many}) {
    EXPECT_EQ(parseText(d, text), 0);
    EXPECT_STREQ(d.getErrorMessage(), "too many attributes");
    XmlDocument c;
    EXPECT_EQ(c.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true), 0);
    EXPECT_STREQ(c.getErrorMessage(), "too many attributes");
  }
  // A comment, instruction, CDATA section or value whose end falls across
  // two feed pieces (the first four bytes go alone): the count starts again
  // after it, wherever the cut is.
  const size_t boundary = 4 + XmlDocument::kFeedPiece;
  const std::pair<std::string, std::string> constructs[] = {
      {"<!--", "-->"}, {"<?pi ", "?>"}, {"<![CDATA[", "]]>"}, {"<v k='", "'/>"}};
  for (const auto& [open, close] : constructs) {
    for (size_t cut = 0; cut <= close.size(); ++cut) {
      SCOPED_TRACE(open + " cut " + std::to_string(cut));
      std::string text = "<r>";
      text += std::string(boundary - cut - 8 - open.size() - text.size(), 'x');
      text += open + std::string(8, '=') + close;
      EXPECT_EQ(parseText(d, text + many + "</r>"), 0);
      if (cut == 1) {
        EXPECT_EQ(parseText(d, text + enough + "</r>"), 255);
      }
    }
  }
  // One tag with very many attributes costs no quadratic time.
  std::string huge = "<a";
  for (int i = 0; i < 300000; ++i) huge += " x" + std::to_string(i) + "='1'";
  huge += "/>";
  EXPECT_EQ(parseText(d, huge), 0);
  EXPECT_STREQ(d.getErrorMessage(), "too many attributes");

  // Several feed pieces.
  std::string big = "<r>";
  while (big.size() < 3 * XmlDocument::kFeedPiece) big += "<e k='v'>text &amp; more</e>";
  big += "</r>";
  std::string file = testutil::path("big.xml");
  testutil::writeText(file, big);
  EXPECT_EQ(d.parseFile(file.c_str()), 255);
  EXPECT_EQ(parseText(d, big), 255);

  EXPECT_EQ(d.parseFile(testutil::tempDir().c_str()), 0);
  std::string fifo = testutil::path("fifo");
  mkfifo(fifo.c_str(), 0600);
  EXPECT_EQ(d.parseFile(fifo.c_str()), 0);
  EXPECT_EQ(d.parseFile("/nonexistent/x.xml"), 0);
  EXPECT_NE(std::string(d.getErrorMessage()).find("/nonexistent/x.xml"), std::string::npos);
  std::string empty = testutil::path("empty.xml");
  testutil::writeText(empty, "");
  EXPECT_EQ(d.parseFile(empty.c_str()), 0);
}

TEST(XmlDocument, NamesAppendAsElements) {
  const char* const oids[] = {"2.5.4.6", "2.5.4.10", "2.5.4.3"};
  const char* const keys[] = {"C", "O", "CN"};
  const char* const labels[] = {"C", "Organizzazione", "Common Name"};
  Bytes der = testutil::unhex(
      "30 4B 31 0B 30 09 06 03 55 04 06 13 02 49 54 31 0D 30 0B 06 03 55 04 0A 0C 04 41 63 6D 65 "
      "31 19 30 17 06 03 55 04 03 0C 10 61 20 26 20 3C 62 3E 20 22 63 22 20 C3 A8 C5 99 "
      "31 12 30 10 06 03 55 04 61 0C 09 56 41 54 49 54 2D 31 3C 32");
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  Name n;
  ASSERT_TRUE(n.decode(&b));
  XmlDocument d;
  d.openElement("issuer");
  n.appendToXml(oids, labels, 3, &d);
  std::string text = d.dump(false);
  EXPECT_TRUE(wellFormed(text)) << text;
  EXPECT_NE(text.find("<C>IT</C>"), std::string::npos);
  EXPECT_NE(text.find("<Organizzazione>Acme</Organizzazione>"), std::string::npos);
  // A label that is no XML name, and an unknown type, take the oid form.
  EXPECT_NE(text.find("<oid value=\"2.5.4.3\">a &amp; &lt;b&gt; \"c\" \xC3\xA8\xC5\x99</oid>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<oid value=\"2.5.4.97\">VATIT-1&lt;2</oid>"), std::string::npos);
  (void)keys;
}
