// The LDAP client against a real slapd on loopback (testing/netfix/
// slapdfix.py), its answers compared with what ldapsearch writes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <memory>

#include "Buffer.h"
#include "LdapConnection.h"
#include "LdapMessage.h"
#include "testsupport.h"

using orvo::testing::FixtureProcess;
using orvo::testing::makePrivateTempDir;
using orvo::testing::readFile;
using orvo::testing::shellQuote;
using orvo::testing::sourceDir;
using orvo::testing::testPki;

namespace {

constexpr const char* kBase = "o=Orvo Test,c=IT";
constexpr const char* kCa = "cn=Orvo Test Root CA,o=Orvo Test,c=IT";

// Kept outside the class because the free function ldapsearch needs it too.
uint16_t gPort = 0;  // the running server's

struct Reply {
  std::vector<std::unique_ptr<LDAPMessage>> entries;
  // Stays at -1 when the search ends without a final result, which no server result code can
  // equal.
  int resultCode = -1;
};

class Slapd : public ::testing::Test {
 protected:
  // One server serves the whole suite; the connection is made anew for each test in SetUp.
  static void SetUpTestSuite() {
    server_ = new FixtureProcess(sourceDir() + "/testing/netfix/slapdfix.py", {testPki().dir},
                                 "SLAPD_URL");
    const std::string& url = server_->url();  // ldap://127.0.0.1:PORT/
    gPort = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    conn_ = std::make_unique<LDAPConnection>("127.0.0.1", gPort);
    conn_->setTimeout(10);
    ASSERT_EQ(conn_->connect(), 255);
  }

  // Anonymous v3 bind; the whole reply as it came.
  std::unique_ptr<LDAPMessage> bind() {
    BindRequest b;
    b.setVersion(3);
    b.setSimpleAuthentication("");
    LDAPMessage m;
    // Ids count up from 1 in each test, since each gets a fresh object with id_ at 0. The byte
    // comparison of the bind reply depends on that.
    m.setMessageID(++id_);
    m.setProtocolOp(&b);
    if (!conn_->sendMessage(m)) return nullptr;
    return conn_->receiveMessage();
  }

  Reply search(const char* base, uint8_t scope, const Filter& filter,
               const std::vector<std::string>& attributes) {
    SearchRequest s;
    s.setBaseObject(base);
    s.setScope(scope);
    s.setFilter(&filter);
    AttributeDescriptionList names;
    for (const auto& a : attributes) names.add(a.c_str());
    s.setAttributes(names);
    LDAPMessage m;
    m.setMessageID(++id_);
    m.setProtocolOp(&s);
    Reply r;
    if (!conn_->sendMessage(m)) return r;
    // The bound of 100 messages ends the loop even if the final result never comes.
    for (int i = 0; i < 100; ++i) {
      auto got = conn_->receiveMessage();
      // A lost connection, an undecodable reply or a foreign id ends the search with the entries
      // so far and resultCode still -1.
      if (!got || !got->getProtocolOp() || got->getMessageID() != id_) return r;
      const uint8_t tag = got->getProtocolOp()->getTag();
      // 0x65 closes the search and carries its result; 0x64 is an entry and is kept. Other
      // operations are passed over.
      if (tag == 0x65) {
        r.resultCode = static_cast<const LDAPResult*>(got->getProtocolOp())->getResultCode();
        return r;
      }
      if (tag == 0x64) r.entries.push_back(std::move(got));
    }
    return r;
  }

  static FixtureProcess* server_;
  std::unique_ptr<LDAPConnection> conn_;
  uint32_t id_ = 0;
};
FixtureProcess* Slapd::server_;

Filter present(const char* description) {
  Filter f;
  f.setTag(0x87);
  f.setPresent(description);
  return f;
}

Filter equality(const char* description, const char* value) {
  AttributeValueAssertion a;
  a.setAttributeDesc(description);
  a.setAssertionValue(value);
  Filter f;
  f.setTag(0xA3);
  f.setAttributeValueAssertion(a);
  return f;
}

// What `ldapsearch -tt` writes for each attribute: type -> file content.
std::map<std::string, std::string> ldapsearch(const std::string& base, const char* scope,
                                              const std::string& filter,
                                              const std::vector<std::string>& attributes) {
  // The directory is new for each call, so every file found in it comes from this search.
  const std::string dir = makePrivateTempDir("ldapsearch");
  std::string cmd = "ldapsearch -x -H ldap://127.0.0.1:" + std::to_string(gPort) + "/ -b " +
                    shellQuote(base) + " -s " + scope + " -tt -T " + shellQuote(dir) + " " +
                    shellQuote(filter);
  for (const auto& a : attributes) cmd += " " + shellQuote(a);
  std::map<std::string, std::string> out;
  // A failed ldapsearch gives an empty map, which the caller notices by comparing the number of
  // attributes.
  if (orvo::testing::run(cmd + " >/dev/null") != 0) return out;
  DIR* d = opendir(dir.c_str());
  // When the directory cannot be opened the loop does not run, and the map stays empty.
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;  // ldapsearch-TYPE-XXXXXX
    if (name.rfind("ldapsearch-", 0) != 0) continue;
    // The type lies between the 11 characters of "ldapsearch-" and the last dash, so a dash inside
    // the type does no harm. A second value of the same type would replace the first.
    out[name.substr(11, name.rfind('-') - 11)] = readFile(dir + "/" + name);
  }
  if (d) closedir(d);
  return out;
}

std::string value(const LDAPMessage& m, const std::string& type) {
  auto* e = dynamic_cast<const SearchResultEntry*>(m.getProtocolOp());
  const PartialAttribute* a = e ? e->getAttributes().find(type.c_str()) : nullptr;
  // Anything but exactly one value gives a marker naming the type, so a failed comparison tells
  // which attribute was absent.
  if (!a || a->getValues().size() != 1) return "<missing " + type + ">";
  return a->getValues().getValue(0)->getValue();
}

TEST_F(Slapd, AnonymousBindGetsSuccessInTheServersBytes) {
  auto reply = bind();
  ASSERT_TRUE(reply);
  Buffer b;
  reply->encode(&b);
  // The length 14 is given because the bytes contain zeros. They spell message id 1 and a bind
  // response with code 0 and two empty strings.
  EXPECT_EQ(std::string(b.getData(), b.getData() + b.getLength()),
            std::string("\x30\x0C\x02\x01\x01\x61\x07\x0A\x01\x00\x04\x00\x04\x00", 14));
}

TEST_F(Slapd, SearchesGiveWhatLdapsearchWrites) {
  ASSERT_TRUE(bind());
  const std::string crl = "certificateRevocationList;binary";
  struct Case {
    const char* name;
    const char* base;
    // Scope and filter are each given twice, as the client's value and as ldapsearch's text; both
    // must describe the same search or the comparison means nothing.
    uint8_t scope;
    const char* scopeText;
    Filter filter;
    const char* filterText;
    std::vector<std::string> attributes;
    const char* entry;
    const char* pkiFile;  // the value of the first attribute, "" for none
  } cases[] = {
      {"base, presence",
       kCa,
       0,
       "base",
       present("objectclass"),
       "(objectclass=*)",
       {crl, "modifyTimestamp"},
       kCa,
       "root-crl.der"},
      {"one level, equality",
       kBase,
       1,
       "one",
       equality("cn", "ROSSI MARIO"),
       "(cn=ROSSI MARIO)",
       {"userCertificate;binary"},
       "cn=ROSSI MARIO,o=Orvo Test,c=IT",
       "ds0.der"},
      {"subtree, equality, 700 KB",
       kBase,
       2,
       "sub",
       equality("cn", "Big CRL"),
       "(cn=Big CRL)",
       {crl},
       "cn=Big CRL,o=Orvo Test,c=IT",
       "big-crl.der"},
      {"subtree, presence of the CA certificate",
       kBase,
       2,
       "sub",
       present("cACertificate"),
       "(cACertificate=*)",
       {"cACertificate;binary"},
       kCa,
       "root.der"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one connection, and its Buffer may already have grown, so the capacity is
    // noted before each search.
    const uint32_t capacity = conn_->getBuffer()->getCapacity();
    Reply r = search(c.base, c.scope, c.filter, c.attributes);
    EXPECT_EQ(r.resultCode, 0);
    ASSERT_EQ(r.entries.size(), 1u);
    auto* e = dynamic_cast<const SearchResultEntry*>(r.entries[0]->getProtocolOp());
    EXPECT_EQ(e->getObjectName(), c.entry);
    auto expected = ldapsearch(c.base, c.scopeText, c.filterText, c.attributes);
    // Catches a failed ldapsearch before its missing values are compared.
    ASSERT_EQ(expected.size(), c.attributes.size());
    for (const auto& a : c.attributes) EXPECT_EQ(value(*r.entries[0], a), expected[a]) << a;
    // Comparing with the PKI file as well guards against both clients showing the same wrong
    // bytes.
    EXPECT_EQ(value(*r.entries[0], c.attributes[0]), readFile(testPki().path(c.pkiFile)));
    const uint32_t grown = conn_->getBuffer()->getCapacity();
    // The size is judged when the value could not fit in the old Buffer. The 200 bytes allow for
    // the names and headers around it.
    if (readFile(testPki().path(c.pkiFile)).size() > capacity) {
      EXPECT_LT(grown, readFile(testPki().path(c.pkiFile)).size() + 200);  // one growth, to fit
    }
  }
}

TEST_F(Slapd, TheServerNamesTheBinaryTypeAndReportsMissingEntries) {
  ASSERT_TRUE(bind());
  // The attribute is asked for without its option, yet the server answers under the name with
  // ";binary", so a lookup by the requested name would miss it.
  Reply r = search(kCa, 0, present("objectclass"), {"certificateRevocationList"});
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(value(*r.entries[0], "certificateRevocationList;binary"),
            readFile(testPki().path("root-crl.der")));

  // A base that does not exist is reported in the final result, not as a lost connection, so the
  // code is 32 and no entry comes.
  r = search("cn=Nobody,o=Orvo Test,c=IT", 0, present("objectclass"), {});
  EXPECT_EQ(r.resultCode, 32);  // noSuchObject
  EXPECT_TRUE(r.entries.empty());

  // Unbind has no response in LDAP. The send succeeds, and the null from the next receive is the
  // sign that the connection has ended.
  UnbindRequest u;
  LDAPMessage m;
  m.setMessageID(++id_);
  m.setProtocolOp(&u);
  EXPECT_EQ(conn_->sendMessage(m), 255);
  EXPECT_FALSE(conn_->receiveMessage());  // the server closes
}

}  // namespace
