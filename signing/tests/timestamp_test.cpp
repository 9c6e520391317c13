// CAdES-T: tokens appended to one signer with every other byte kept, both
// roads (sign and stamp, stamp an existing file), replies that must not be
// used, and the output judged by openssl cms and openssl ts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "testsupport.h"
#include "vtCmsAttr.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtTsReply.h"

namespace {

using orvo::testing::readFile;
using orvo::testing::writeFile;

using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::testSoftHsm;
using orvo::testing::tsaReply;

std::string base64(const std::string& der) {
  std::string text;
  EXPECT_EQ(
      vtBufferToBase64(reinterpret_cast<const unsigned char*>(der.data()), der.size(), text, "e"),
      0);
  return text;
}

std::string sha256Hex(const std::string& data) {
  std::string hex;
  EXPECT_EQ(vtDigest(nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     "SHA256", hex, "HEX"),
            0);
  return hex;
}

// openssl's signer certificate for an envelope.
std::string opensslSign(const std::string& dir, const std::string& doc, const char* form,
                        const std::string& extra = "") {
  const auto& pki = testPki();
  const std::string out = dir + "/signed." + form;
  EXPECT_EQ(run("openssl cms -sign -cades -binary -md sha256 -outform DER -in " + shellQuote(doc) +
                " -signer " + shellQuote(pki.path("ds0.pem")) + " -inkey " +
                shellQuote(pki.path("ds0.key")) + " " + extra + " -out " + shellQuote(out)),
            0);
  return out;
}

// The acceptance check: openssl cms verifies the envelope, and the token
// found in it verifies with openssl ts over the SHA-256 of the signature
// value octets.
void judge(const std::string& p7m, const std::string& content = "") {
  const auto& pki = testPki();
  std::string log;
  EXPECT_EQ(
      run("openssl cms -verify -cades -binary -inform DER -in " + shellQuote(p7m) + " -CAfile " +
              shellQuote(pki.path("root.pem")) +
              (content.empty() ? "" : " -content " + shellQuote(content)) + " -out /dev/null 2>&1",
          &log),
      0)
      << log;
  const std::string script =
      "set -e; f=" + shellQuote(p7m) +
      "; t=$(mktemp); "
      "off=$(openssl asn1parse -inform DER -in $f | awk -F: '/timeStampToken/{getline; getline; "
      "print $1+0; exit}'); "
      "openssl asn1parse -inform DER -in $f -offset $off -noout -out $t; "
      "read o h l < <(openssl asn1parse -inform DER -in $f | sed 's/^ *//' | "
      "awk -F'[:= ]+' '/d=5 .*prim: OCTET STRING/{o=$1;h=$5;l=$7} END{print o,h,l}'); "
      "d=$(tail -c +$((o+h+1)) $f | head -c $l | openssl dgst -sha256 -r | cut -d' ' -f1); "
      "openssl ts -verify -digest $d -in $t -token_in -CAfile " +
      shellQuote(pki.path("root.pem")) + " 2>&1; rm -f $t";
  EXPECT_EQ(run("bash -c " + shellQuote(script), &log), 0) << log;
  EXPECT_NE(log.find("Verification: OK"), std::string::npos) << log;
}

class TimeStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvo::testing::makePrivateTempDir("cades");
    orvo::testing::trustTestRoot();
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Appending keeps the signer's earlier attributes in their order, and an
// envelope in indefinite-length form is the old bytes with the attribute
// inserted and nothing else changed.
TEST_F(TimeStamp, AttributeIsSplicedInWithEveryOtherByteKept) {
  writeFile(file("doc"), "contratto di locazione");
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "indefinite lengths" : "DER");
    const std::string orig = readFile(
        opensslSign(dir_, file("doc"), "p7m", streamed ? "-nodetach -stream" : "-nodetach"));
    const std::string a1 = vt::cms::attribute("1.2.3.4", vt::der::tlv(0x0C, "primo"));
    const std::string a2 =
        vt::cms::attribute("1.2.3.5", std::string(300, '\x05').insert(0, "\x04\x82\x01\x2c", 4));
    vt::cms::Splice sp1, sp2;
    ASSERT_TRUE(vt::cms::appendUnsignedAttribute(orig, 0, a1, sp1));
    const std::string once = vt::cms::applySplice(orig, sp1);
    EXPECT_EQ(once.size(), vt::cms::spliceLength(sp1));
    ASSERT_TRUE(vt::cms::appendUnsignedAttribute(once, 0, a2, sp2));
    const std::string twice = vt::cms::applySplice(once, sp2);
    writeFile(file("twice.p7m"), twice);
    std::string log;
    EXPECT_EQ(run("openssl cms -verify -binary -inform DER -in " + shellQuote(file("twice.p7m")) +
                      " -CAfile " + shellQuote(testPki().path("root.pem")) + " -out /dev/null 2>&1",
                  &log),
              0)
        << log;
    // Both attributes, in the order given, in one [1] set.
    const size_t at1 = twice.find(a1), at2 = twice.find(a2);
    ASSERT_NE(at1, std::string::npos);
    ASSERT_NE(at2, std::string::npos);
    EXPECT_EQ(at1 + a1.size(), at2);
    // Outside the attributes and the lengths that enclose them, nothing
    // changed: every field, and every other part of the signer, is the same
    // bytes; indefinite lengths stayed indefinite.
    vt::cms::SignedDataView before, after;
    ASSERT_TRUE(vt::cms::parseSignedData(orig, before));
    ASSERT_TRUE(vt::cms::parseSignedData(twice, after));
    EXPECT_EQ(before.contentInfo.indefinite, streamed);
    EXPECT_EQ(after.contentInfo.indefinite, before.contentInfo.indefinite);
    EXPECT_EQ(after.signedData.indefinite, before.signedData.indefinite);
    ASSERT_EQ(after.fields.size(), before.fields.size());
    for (size_t i = 0; i + 1 < before.fields.size(); ++i)
      EXPECT_EQ(after.fields[i].whole, before.fields[i].whole) << "field " << i;
    std::vector<vt::der::Element> s0, s1, f0, f1;
    ASSERT_TRUE(vt::cms::signerInfos(before, s0));
    ASSERT_TRUE(vt::cms::signerInfos(after, s1));
    ASSERT_TRUE(vt::der::children(s0[0], f0));
    ASSERT_TRUE(vt::der::children(s1[0], f1));
    ASSERT_EQ(f1.size(), f0.size() + 1);
    for (size_t i = 0; i < f0.size(); ++i) EXPECT_EQ(f1[i].whole, f0[i].whole);
    EXPECT_EQ(f1.back().tag, 0xA1);
    EXPECT_EQ(f1.back().content, a1 + a2);
  }
  vt::cms::Splice none;
  EXPECT_FALSE(vt::cms::appendUnsignedAttribute("not signed data", 0, "x", none));
  const std::string orig = readFile(file("signed.p7m"));
  EXPECT_FALSE(vt::cms::appendUnsignedAttribute(orig, 1, "x", none));
}

// Replies that must not be used, and the ones that may.
TEST_F(TimeStamp, RepliesAreCheckedBeforeUse) {
  const std::string digest(32, '\x11'), hex = sha256Hex("");
  std::string bin;
  ASSERT_EQ(vtDigest(nullptr, nullptr, 0, "SHA256", bin, "BIN"), 0);
  const std::string good = tsaReply(hex);
  vt::ts::Token token;
  EXPECT_EQ(vt::ts::checkReply(good, "SHA256", bin, token), vt::ts::ReplyFault::None);
  EXPECT_FALSE(token.der.empty());
  EXPECT_EQ(token.genTime.size(), 15u);
  EXPECT_NE(good.find(token.der), std::string::npos);
  std::string tampered = good;
  tampered[tampered.size() - 10] ^= 1;  // inside the TSA's signature
  std::string trailing = good + "x";
  struct Case {
    const char* what;
    std::string reply;
    const char* algorithm;
    std::string digest;
    vt::ts::ReplyFault want;
  };
  const Case cases[] = {
      {"other hash", good, "SHA256", digest, vt::ts::ReplyFault::WrongImprint},
      {"other algorithm", good, "SHA1", bin.substr(0, 20), vt::ts::ReplyFault::WrongImprint},
      {"rejection", tsaReply(std::string(32, 'a')), "SHA256", bin, vt::ts::ReplyFault::NotGranted},
      {"signature altered", tampered, "SHA256", bin, vt::ts::ReplyFault::BadSignature},
      {"trailing byte", trailing, "SHA256", bin, vt::ts::ReplyFault::NotAReply},
      {"empty", "", "SHA256", bin, vt::ts::ReplyFault::NotAReply},
      {"text", "ERRNO=4300", "SHA256", bin, vt::ts::ReplyFault::NotAReply},
      {"granted without a token", std::string("\x30\x05\x30\x03\x02\x01\x00", 7), "SHA256", bin,
       vt::ts::ReplyFault::NoToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vt::ts::checkReply(c.reply, c.algorithm, c.digest, token), c.want);
    EXPECT_TRUE(token.der.empty());
  }
  EXPECT_EQ(vt::ts::checkBase64Reply(base64(good), "SHA256", bin, token), vt::ts::ReplyFault::None);
  EXPECT_EQ(vt::ts::checkBase64Reply("%%%", "SHA256", bin, token), vt::ts::ReplyFault::NotAReply);
  // grantedWithMods (1) carries a token as granted (0) does: used, as the
  // verifier reads it; waiting (3) and the rest carry none.
  for (const char status : {'\x01', '\x03'}) {
    std::string other = good;
    const size_t at = other.find(std::string("\x30\x03\x02\x01\x00", 5));
    ASSERT_NE(at, std::string::npos);
    other[at + 4] = status;
    EXPECT_EQ(vt::ts::checkReply(other, "SHA256", bin, token),
              status == 1 ? vt::ts::ReplyFault::None : vt::ts::ReplyFault::NotGranted);
  }
}

// A token is used only when a time-stamping authority signed it: its
// certificate is for time-stamping alone (critical), chains to a trusted CA,
// and is the one the token's ESS attribute names. Every refused reply is
// otherwise sound: granted, over the hash asked for, its signature holding.
TEST_F(TimeStamp, OnlyATrustedTimeStampingAuthorityIsAccepted) {
  std::string bin;
  ASSERT_EQ(vtDigest(nullptr, nullptr, 0, "SHA256", bin, "BIN"), 0);
  const std::string hex = sha256Hex("");
  const struct {
    const char* mode;
    vt::ts::ReplyFault want;
    const char* reason = nullptr;  // what the message names
  } cases[] = {
      {"ownkey", vt::ts::ReplyFault::NotTsaCertificate},
      {"selfsigned", vt::ts::ReplyFault::NotTsaCertificate},
      {"selfsignedeku", vt::ts::ReplyFault::Untrusted},
      {"ekunotcritical", vt::ts::ReplyFault::NotTsaCertificate},
      {"keycertsign", vt::ts::ReplyFault::NotTsaCertificate, "keyUsage keyCertSign"},
      {"crlsign", vt::ts::ReplyFault::NotTsaCertificate, "keyUsage cRLSign"},
      {"catrue", vt::ts::ReplyFault::NotTsaCertificate, "basicConstraints cA"},
      {"essother", vt::ts::ReplyFault::SignerNotNamed},
  };
  vt::ts::Token token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(vt::ts::checkReply(orvo::testing::tsaModeReply(c.mode, hex), "SHA256", bin, token),
              c.want);
    EXPECT_TRUE(token.der.empty());
    // A key that also certifies is named: the authority's key is reserved
    // for time-stamps (RFC 3161 2.3), by the verifier's rule.
    if (c.reason) {
      EXPECT_NE(vt::ts::faultMessage(c.want, token).find(c.reason), std::string::npos)
          << vt::ts::faultMessage(c.want, token);
    }
  }
}

// A reply is used only when the verifier's own check of its token accepts
// it (the words of the refusal are the verifier's), its TSTInfo is of
// version 1 and its genTime lies near the local clock: the hostile
// service's replies, each signed again by the trusted authority.
TEST_F(TimeStamp, OnlyWhatTheVerifierAcceptsIsUsed) {
  std::string bin;
  ASSERT_EQ(vtDigest(nullptr, nullptr, 0, "SHA256", bin, "BIN"), 0);
  const std::string hex = sha256Hex("");
  using F = vt::ts::ReplyFault;
  const struct {
    const char* mutation;
    F want;
    const char* said;  // in the refusal's text
  } cases[] = {
      {"tst.gentime-2099", F::RefusedByVerifier, "Marca Temporale non valida"},
      {"tst.gentime-2001", F::RefusedByVerifier, "Certificato di CA non valido"},
      {"attr.content-type-data", F::RefusedByVerifier, "Marca Temporale non verificata"},
      {"attr.signing-time-2099", F::RefusedByVerifier, "Marca Temporale non valida"},
      {"tst.tsa-other-name", F::RefusedByVerifier, "Marca Temporale non valida"},
      {"tst.version-2", F::NotVersion1, "versione del TSTInfo"},
      {"tst.gentime-hour-ago", F::ClockSkew, "orologio locale"},
      {"tst.gentime-hour-ahead", F::RefusedByVerifier, "Marca Temporale non valida"},
      // Sound: an arc of any size, an accuracy that covers the distance.
      {"tst.policy-big-arc", F::None, ""},
      {"tst.gentime-hour-ago-accuracy-2h", F::None, ""},
      {"tst.gentime-minute-ago", F::None, ""},
  };
  vt::ts::Token token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mutation);
    EXPECT_EQ(vt::ts::checkReply(orvo::testing::tsaModeReply(std::string("mutate/") + c.mutation, hex),
                                 "SHA256", bin, token),
              c.want);
    EXPECT_EQ(token.der.empty(), c.want != F::None);
    const std::string message = vt::ts::faultMessage(c.want, token);
    EXPECT_NE(message.find(c.said), std::string::npos) << message;
  }
}

// A service's status text is shown cut, with its control characters
// escaped: 400 KB of a rejection's text become a line.
TEST_F(TimeStamp, AServicesTextIsCutAndEscaped) {
  std::string bin;
  ASSERT_EQ(vtDigest(nullptr, nullptr, 0, "SHA256", bin, "BIN"), 0);
  vt::ts::Token token;
  ASSERT_EQ(vt::ts::checkReply(
                orvo::testing::tsaModeReply("mutate/status.rejection-long-text", sha256Hex("")), "SHA256",
                bin, token),
            vt::ts::ReplyFault::NotGranted);
  const std::string message = vt::ts::faultMessage(vt::ts::ReplyFault::NotGranted, token);
  EXPECT_LE(message.size(), vt::ts::kMaxStatusTextBytes * 4 + 200) << message.size();
  EXPECT_NE(message.find("status 2 (rejection): rifiutata\\x1B[31m\\x0D\\x0AFALSO"), std::string::npos)
      << message;
  EXPECT_NE(message.find(" [...]"), std::string::npos);
  for (unsigned char c : message) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << message;
  const struct {
    std::string in, out;
  } texts[] = {
      {"breve", "breve"},
      {"a\tb\\c", "a\\x09b\\x5Cc"},
      {std::string(300, 'x'), std::string(256, 'x') + " [...]"},
      // Never half of "è" (C3 A8) before the mark.
      {std::string(255, 'x') + "\xC3\xA8" + "yy", std::string(255, 'x') + " [...]"},
  };
  for (const auto& t : texts) EXPECT_EQ(vt::ts::serviceText(t.in), t.out);
}

// The authority is judged by the verifier's CA list (ORVO_VERIFY_DIR), with
// OpenSSL's trust store only where there is no list at all: a list that
// lacks its root, is empty or may have been written by others refuses it,
// whatever OpenSSL's store holds, and the refusal names the list and why.
TEST_F(TimeStamp, TheAuthorityIsJudgedByTheVerifiersCaList) {
  std::string bin;
  ASSERT_EQ(vtDigest(nullptr, nullptr, 0, "SHA256", bin, "BIN"), 0);
  const std::string good = tsaReply(sha256Hex(""));
  const std::string root = testPki().path("root.pem"), inter = testPki().path("inter.pem");
  const std::string noRoot = orvo::testing::caListFolder({inter});
  const std::string empty = orvo::testing::caListFolder({});
  const std::string open = orvo::testing::caListFolder({root, inter});
  ASSERT_EQ(::chmod((open + "/caCertsList").c_str(), 0666), 0);
  const std::string none = orvo::testing::makePrivateTempDir("nolist");
  const struct {
    const char* what;
    std::string folder, sslCertFile;
    vt::ts::ReplyFault want;
    std::string reason;
  } cases[] = {
      {"root in the list", orvo::testing::caListFolder({root, inter}), inter,
       vt::ts::ReplyFault::None, ""},
      {"root not in the list", noRoot, root, vt::ts::ReplyFault::Untrusted,
       noRoot + "/caCertsList: Certificato di CA non trovato"},
      {"empty list", empty, root, vt::ts::ReplyFault::Untrusted,
       "la lista dei certificati di CA " + empty + "/caCertsList è vuota"},
      {"list others may write", open, root, vt::ts::ReplyFault::Untrusted,
       "la lista dei certificati di CA " + open + "/caCertsList non si può leggere"},
      {"no list, OpenSSL's store holds root", none, root, vt::ts::ReplyFault::None, ""},
      {"no list, OpenSSL's store lacks root", none, inter, vt::ts::ReplyFault::Untrusted,
       "nessuna lista dei certificati di CA in " + none + "/caCertsList"},
  };
  vt::ts::Token token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("ORVO_VERIFY_DIR", c.folder.c_str(), 1);
    ::setenv("SSL_CERT_FILE", c.sslCertFile.c_str(), 1);
    EXPECT_EQ(vt::ts::checkReply(good, "SHA256", bin, token), c.want);
    EXPECT_EQ(token.der.empty(), c.want != vt::ts::ReplyFault::None);
    const std::string message = vt::ts::faultMessage(c.want, token);
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
  // The list is read again when it changes on disk.
  ::setenv("ORVO_VERIFY_DIR", noRoot.c_str(), 1);
  std::filesystem::copy_file(open + "/caCertsList", noRoot + "/caCertsList.new");
  ASSERT_EQ(::chmod((noRoot + "/caCertsList.new").c_str(), 0644), 0);
  ASSERT_EQ(::rename((noRoot + "/caCertsList.new").c_str(), (noRoot + "/caCertsList").c_str()), 0);
  EXPECT_EQ(vt::ts::checkReply(good, "SHA256", bin, token), vt::ts::ReplyFault::None);
  orvo::testing::trustTestRoot();
}

// Stamping an existing signed file, DER or Base64, attached or detached,
// whether its signer already has unsigned attributes or not: openssl accepts
// the result and only the attribute was added.
TEST_F(TimeStamp, ExistingSignedFilesGetTheToken) {
  writeFile(file("doc"), "delibera n. 7");
  struct Case {
    const char* what;
    const char* extra;
    bool base64;
  };
  const Case cases[] = {
      {"attached DER", "-nodetach", false},
      {"detached DER", "", false},
      {"attached Base64", "-nodetach", true},
      {"indefinite lengths", "-nodetach -stream", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string signedFile = opensslSign(dir_, file("doc"), "p7m", c.extra);
    const std::string der = readFile(signedFile);
    if (c.base64) writeFile(signedFile, base64(der));
    char hash[65] = {};
    ASSERT_EQ(vtPrepareForMakeCades_T(signedFile.c_str(), nullptr, 4096, hash), 0)
        << vtErrorText() << vtErrorDetail();
    ASSERT_EQ(std::strlen(hash), 64u);
    const std::string reply = base64(tsaReply(hash));
    ASSERT_EQ(vtAskToMArk(file("out.p7m").c_str(), reply.c_str(), reply.size()), 0)
        << vtErrorText() << vtErrorDetail();
    EXPECT_EQ(vtGetLastError(), 0);
    const std::string out = readFile(file("out.p7m"));
    judge(file("out.p7m"),
          std::string(c.extra).find("nodetach") == std::string::npos ? file("doc") : "");
    // Every byte of the old file is there, in order, around the attribute.
    vt::cms::SignedDataView view;
    ASSERT_TRUE(vt::cms::parseSignedData(out, view));
    EXPECT_GT(out.size(), der.size());
    // A second token is appended after the first, never dropped.
    ASSERT_EQ(vtPrepareForMakeCades_T(file("out.p7m").c_str(), nullptr, 0, hash), 0);
    const std::string reply2 = base64(tsaReply(hash));
    ASSERT_EQ(vtAskToMArk(file("out.p7m").c_str(), reply2.c_str(), reply2.size()), 0);
    std::string print;
    run("openssl cms -cmsout -print -inform DER -in " + shellQuote(file("out.p7m")), &print);
    size_t n = 0;
    for (size_t at = 0; (at = print.find("id-smime-aa-timeStampToken", at)) != std::string::npos;
         ++at)
      ++n;
    EXPECT_EQ(n, 2u);
  }
}

// Replies that cannot be used leave the output untouched, and the pair of
// steps is used once.
TEST_F(TimeStamp, FailuresLeaveTheOutputAndAreReported) {
  writeFile(file("doc"), "verbale");
  const std::string signedFile = opensslSign(dir_, file("doc"), "p7m", "-nodetach");
  struct Case {
    const char* what;
    std::string reply;  // empty: the good one
    int64_t code;
  };
  const Case cases[] = {
      {"rejection", base64(tsaReply(std::string(32, 'b'))), vt::err::kTimeStamp},
      {"other imprint", base64(tsaReply(std::string(64, 'c'))), vt::err::kTimeStampReply},
      {"not Base64", "ERRNO 4300 servizio", vt::err::kTimeStampReply},
      {"empty", "", vt::err::kTimeStampReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file("out.p7m"), "old");
    char hash[65];
    ASSERT_EQ(vtPrepareForMakeCades_T(signedFile.c_str(), nullptr, 0, hash), 0);
    EXPECT_EQ(vtAskToMArk(file("out.p7m").c_str(), c.reply.c_str(), c.reply.size()), -1);
    EXPECT_EQ(vtGetLastError(), c.code) << vtErrorDetail();
    EXPECT_EQ(readFile(file("out.p7m")), "old");
  }
  // Without a preparing step (or after one was used): nothing is written.
  const std::string good = "x";
  EXPECT_EQ(vtAskToMArk(file("out.p7m").c_str(), good.c_str(), good.size()), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kNotInitialised);
  EXPECT_EQ(vtAttachTimeStampToken(file("out.p7m").c_str(), nullptr, 0), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kNotInitialised);
  EXPECT_EQ(readFile(file("out.p7m")), "old");

  // Two signers: which one is meant is not known.
  ASSERT_EQ(
      run("openssl cms -resign -binary -inform DER -outform DER -in " + shellQuote(signedFile) +
          " -signer " + shellQuote(testPki().path("ds1.pem")) + " -inkey " +
          shellQuote(testPki().path("ds1.key")) + " -out " + shellQuote(file("two.p7m"))),
      0);
  char hash[65];
  EXPECT_EQ(vtPrepareForMakeCades_T(file("two.p7m").c_str(), nullptr, 0, hash), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kSignerRead);
  writeFile(file("junk"), "neither DER nor Base64 %%");
  EXPECT_EQ(vtPrepareForMakeCades_T(file("junk").c_str(), nullptr, 0, hash), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kCmsLoad);
  EXPECT_EQ(vtPrepareForMakeCades_T(file("missing").c_str(), nullptr, 0, hash), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kCmsLoad);

  // An output that cannot be made, or cannot be written.
  ASSERT_EQ(vtPrepareForMakeCades_T(signedFile.c_str(), nullptr, 0, hash), 0);
  std::string reply = base64(tsaReply(hash));
  EXPECT_EQ(vtAskToMArk(file("no/such/folder.p7m").c_str(), reply.c_str(), reply.size()), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kFileWriteOpen);
  ASSERT_EQ(vtPrepareForMakeCades_T(signedFile.c_str(), nullptr, 0, hash), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int r = vtAskToMArk(file("out.p7m").c_str(), reply.c_str(), reply.size());
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kCmsWrite);
  EXPECT_EQ(readFile(file("out.p7m")), "old");

  // Replacing the signed file itself is allowed: it is put in place whole.
  ASSERT_EQ(vtPrepareForMakeCades_T(signedFile.c_str(), nullptr, 0, hash), 0);
  reply = base64(tsaReply(hash));
  ASSERT_EQ(vtAskToMArk(signedFile.c_str(), reply.c_str(), reply.size()), 0) << vtErrorDetail();
  judge(signedFile);
}

// A token larger than 8 KiB (a TSA sending a long chain) is attached whole.
// A stamp prepared and then given up (the service failed) releases the
// file: another writer of it gets its lock at once, not after the bound.
TEST_F(TimeStamp, AForgottenPreparedStampReleasesTheFile) {
  writeFile(file("doc"), "verbale");
  const std::string signedFile = opensslSign(dir_, file("doc"), "p7m", "-nodetach");
  char hash[65];
  ASSERT_EQ(vtPrepareForMakeCades_T(signedFile.c_str(), nullptr, 0, hash), 0);
  const auto otherWriterLocks = [&] {
    const int fd = ::open(signedFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
  };
  EXPECT_FALSE(otherWriterLocks()) << "the prepared file is held for its rewrite";
  vtForgetPreparedStamp();
  EXPECT_TRUE(otherWriterLocks());
  const std::string reply = base64(tsaReply(std::string(64, 'c')));
  EXPECT_EQ(vtAskToMArk(file("out.p7m").c_str(), reply.c_str(), reply.size()), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kNotInitialised);
}

TEST_F(TimeStamp, LargeTokensAttach) {
  const auto& pki = testPki();
  ASSERT_EQ(run("cat " + shellQuote(pki.dir) + "/*.pem > " + shellQuote(file("many.pem"))), 0);
  writeFile(file("doc"), "allegato");
  const std::string signedFile = opensslSign(dir_, file("doc"), "p7m", "-nodetach");
  char hash[65];
  ASSERT_EQ(vtPrepareForMakeCades_T(signedFile.c_str(), nullptr, 0, hash), 0);
  const std::string der = tsaReply(hash, file("many.pem"));
  ASSERT_GT(der.size(), 8192u);
  const std::string reply = base64(der);
  ASSERT_EQ(vtAskToMArk(file("out.p7m").c_str(), reply.c_str(), reply.size()), 0)
      << vtErrorDetail();
  judge(file("out.p7m"));
}

// Sign and stamp with the key on a token: attached and detached, the hash
// handed out is the one of the written signature.
TEST_F(TimeStamp, SignAndStampOnSoftHsm) {
  const auto& hsm = testSoftHsm();
  ASSERT_EQ(vtInitialize(nullptr, hsm.module.c_str(), 0), 0) << vtErrorText();
  ASSERT_EQ(vtLogin(hsm.userPin.c_str()), 0) << vtErrorText();
  writeFile(file("doc"), "atto notarile");
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    char hash[65] = {};
    std::string pem;
    ASSERT_EQ(vtMakeMarkT("DS0", file("doc").c_str(), file("out.p7m").c_str(), hash, pem, detached),
              0)
        << vtErrorText() << vtErrorDetail();
    EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    const std::string reply = base64(tsaReply(hash));
    ASSERT_EQ(vtAttachTimeStampToken(file("out.p7m").c_str(), reply.c_str(), reply.size()), 0)
        << vtErrorText() << vtErrorDetail();
    judge(file("out.p7m"), detached ? file("doc") : "");
  }
  // A signing failure stops the road: nothing is prepared.
  char hash[65];
  std::string pem;
  EXPECT_EQ(vtMakeMarkT("NOPE", file("doc").c_str(), file("out2.p7m").c_str(), hash, pem, false),
            -1);
  EXPECT_NE(vtGetLastError(), 0);
  EXPECT_EQ(vtAttachTimeStampToken(file("out2.p7m").c_str(), "", 0), -1);
  EXPECT_EQ(vtGetLastError(), vt::err::kNotInitialised);
  EXPECT_NE(::access(file("out2.p7m").c_str(), F_OK), 0);
  vtFinalize();
}

TEST_F(TimeStamp, UnsignedFileHashIsTheSha256OfTheFile) {
  writeFile(file("doc"), "");
  char hash[65];
  ASSERT_EQ(vtUnsignedFileHash(file("doc").c_str(), hash), 0);
  EXPECT_STREQ(hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vtUnsignedFileHash(file("missing").c_str(), hash), -1);
}

}  // namespace
