// CRLs from a directory: an anonymous LDAPv3 bind, a search for the CRL
// attribute and modifyTimestamp (again with ";binary" when the first finds
// none), and the server's time of a CRL alone.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Buffer.h"
#include "CertificateStore.h"
#include "Crl.h"
#include "CrlSerialIndex.h"
#include "HttpClient.h"
#include "LdapConnection.h"
#include "LdapFilter.h"
#include "LdapMessage.h"
#include "LdapUrl.h"
#include "NetInterrupt.h"
#include "StoreTables.h"
#include "TimeValue.h"
#include "VerifyClock.h"

namespace {

// At most this many messages are read for one search.
constexpr int kMaxSearchMessages = 4096;
// Values of other attributes than the CRL's are held up to this size; a
// longer one is dropped unread.
constexpr uint64_t kMaxTextValue = 64u << 10;

std::string withoutBinary(const std::string& type) {
  const size_t at = type.find(";binary");
  return at == std::string::npos ? type : type.substr(0, at);
}

// The values of a search's entries as they arrive: a value of the CRL
// attribute goes to a scratch file of its own, as an HTTP body does, and is
// handed on mapped; any other value of at most kMaxTextValue bytes is
// handed on as text.
class SearchValues : public LDAPConnection::EntrySink {
 public:
  using Crl = std::function<void(const std::shared_ptr<const CrlBytes>&)>;
  using Text = std::function<void(const std::string&, const std::string&)>;
  SearchValues(std::string crlAttribute, Crl crl, Text text)
      : crlAttribute_(std::move(crlAttribute)), crl_(std::move(crl)), text_(std::move(text)) {}
  ~SearchValues() override { closeFile(); }
  SearchValues(const SearchValues&) = delete;
  SearchValues& operator=(const SearchValues&) = delete;

  bool begin(const std::string& type, uint64_t length) override {
    closeFile();
    type_ = type;
    value_.clear();
    if (!crlAttribute_.empty() && strcasecmp(withoutBinary(type).c_str(), crlAttribute_.c_str()) == 0) {
      if (length == 0 || length > http::kMaxObject) return false;
      fd_ = openCrlScratchFile();
      total_ = length;
      written_ = 0;
      return fd_ >= 0;
    }
    return length <= kMaxTextValue;
  }
  bool take(const uint8_t* bytes, size_t n) override {
    if (fd_ < 0) {
      value_.append(reinterpret_cast<const char*>(bytes), n);
      return true;
    }
    if (n > total_ - written_ || !writeCrlScratchFile(fd_, bytes, n)) return false;
    written_ += n;
    return true;
  }
  void end() override {
    if (fd_ < 0) {
      text_(type_, value_);
      return;
    }
    std::shared_ptr<const CrlBytes> bytes =
        written_ == total_ ? CrlBytes::mapFile(fd_, static_cast<uint32_t>(total_)) : nullptr;
    closeFile();
    if (bytes) crl_(bytes);
  }

 private:
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string crlAttribute_;
  Crl crl_;
  Text text_;
  std::string type_, value_;
  int fd_ = -1;
  uint64_t total_ = 0, written_ = 0;
};

// One LDAP exchange, bounded by the time-out per operation and by one
// deadline for the whole of it (the CRL fetch deadline).
class LdapSession {
 public:
  LdapSession(const LdapUrl& url, int timeout, long long budgetMs)
      : conn_(url.host.c_str(), static_cast<uint32_t>(url.port)),
        timeout_(timeout),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs)) {
    conn_.setTimeout(timeout);
  }
  ~LdapSession() {
    if (!bound_) return;
    UnbindRequest u;
    send(u);
    conn_.close();
  }
  LdapSession(const LdapSession&) = delete;
  LdapSession& operator=(const LdapSession&) = delete;

  bool bind() {
    if (!withinDeadline() || !conn_.connect()) return false;
    BindRequest b;
    b.setVersion(3);
    b.setName("");
    b.setSimpleAuthentication("");
    if (!send(b) || !withinDeadline()) return false;
    auto reply = conn_.receiveMessage();
    const LDAPOperation* op = reply ? reply->getProtocolOp() : nullptr;
    if (!op || reply->getMessageID() != id_ || op->getTag() != 0x61) return refused(reply != nullptr, 0);
    const uint32_t code = static_cast<const LDAPResult*>(op)->getResultCode();
    bound_ = code == 0;
    return bound_ || refused(true, code, "accesso anonimo rifiutato");
  }

  // Every value of every entry found, to `values` as it arrives; false
  // when the search does not end with a successful SearchResultDone.
  bool search(const LdapUrl& url, uint8_t scope, const std::vector<std::string>& attributes,
              SearchValues& values) {
    SearchRequest s;
    s.setBaseObject(url.dn.c_str());
    s.setScope(scope);
    Filter f;
    if (url.filterName.empty()) {
      f.setTag(0x87);
      f.setPresent("objectclass");
    } else {
      AttributeValueAssertion a;
      a.setAttributeDesc(url.filterName.c_str());
      a.setAssertionValue(url.filterValue.c_str());
      f.setTag(0xA3);
      f.setAttributeValueAssertion(a);
    }
    s.setFilter(&f);
    AttributeDescriptionList names;
    for (const std::string& a : attributes) names.add(a.c_str());
    s.setAttributes(names);
    if (!send(s)) return false;
    for (int i = 0; i < kMaxSearchMessages; ++i) {
      if (!withinDeadline()) return false;
      auto got = conn_.receiveMessage(values);
      const LDAPOperation* op = got ? got->getProtocolOp() : nullptr;
      if (!op || got->getMessageID() != id_) return refused(got != nullptr, 0);
      if (op->getTag() != 0x65) continue;
      const uint32_t code = static_cast<const LDAPResult*>(op)->getResultCode();
      // noSuchObject (RFC 4511 §4.1.9): the point names no entry.
      return code == 0 || refused(true, code, code == 32 ? "voce LDAP inesistente" : "ricerca LDAP rifiutata");
    }
    return refused(true, 0);
  }

 private:
  bool send(const LDAPOperation& op) {
    LDAPMessage m;
    m.setMessageID(++id_);
    m.setProtocolOp(&op);
    return conn_.sendMessage(m) != 0;
  }

  // A reply that ends the exchange, noted in words (net::noteFailure):
  // the server's result code and what it refused, or a reply that is no
  // answer; a failure the connection noted already (a time-out, the
  // server gone) is kept. Always false.
  static bool refused(bool replied, uint32_t code, const char* what = nullptr) {
    if (what)
      net::noteFailure(std::string(what) + " (codice " + std::to_string(code) + ")");
    else if (replied || net::lastFailure().empty())
      net::noteFailure(replied ? "risposta LDAP non valida" : "nessuna risposta dal server");
    return false;
  }

  // Bounds the next operation by the time left before the deadline; false
  // (noted as a time-out) when none is left.
  bool withinDeadline() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                            std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      net::noteFailure("tempo scaduto");
      return false;
    }
    // Whole seconds, at least one (0 would mean no limit).
    const long long seconds = (left + 999) / 1000;
    conn_.setTimeout(static_cast<int>(timeout_ > 0 && timeout_ < seconds ? timeout_ : std::min(seconds, 1LL << 30)));
    return true;
  }

  LDAPConnection conn_;
  int timeout_;
  std::chrono::steady_clock::time_point deadline_;
  uint32_t id_ = 0;
  bool bound_ = false;
};

// A modifyTimestamp value: an LDAP GeneralizedTime. *unreadable is set
// when it is not one.
std::unique_ptr<TimeValue> ldapTime(const std::string& text, bool* unreadable) {
  auto t = std::make_unique<TimeValue>();
  if (text.find('\0') == std::string::npos && t->parseLdapTime(text.c_str())) return t;
  *unreadable = true;
  return nullptr;
}

}  // namespace

bool CertificateStore::fetchCrlLdap(const std::string& url, FetchedCrl* out, TimeValue** sourceTime) {
  LdapUrl u;
  if (!parseLdapUrl(url, &u)) {
    net::noteFailure("URL LDAP non valido");
    fetchNotMade_ = true;
    return false;
  }
  logCode(7, 4696, "Inizio recupero CRL via LDAP");
  LdapSession session(u, storeTables().networkTimeout, storeTables().crlFetchDeadlineMs);
  FetchedCrl best;
  std::string refusal;  // why a CRL of the entry was not taken
  std::unique_ptr<TimeValue> modified;
  bool unreadable = false;
  if (session.bind()) {
    std::string attribute = withoutBinary(u.attribute);
    const bool binaryAsked = u.attribute.find(";binary") != std::string::npos;
    for (int round = 0; round < 2 && !best.crl; ++round) {
      if (round == 1 && binaryAsked) break;
      const std::string asked = round == 0 ? u.attribute : attribute + ";binary";
      SearchValues values(
          attribute,
          [&](const std::shared_ptr<const CrlBytes>& file) {
            // As over HTTP: the signature before the list.
            FetchedCrl got;
            got.file = file;
            got.crl = crlToCheck(got.file, &got.body);
            uint32_t ca = 0, cert = 0;
            if (!got.crl || !verifyCrl(got.crl.get(), &ca, &cert)) {
              refusal = crlRefusal(got.crl != nullptr);
              return;
            }
            if (best.crl && !got.crl->getTBSCertListRef()->getThisUpdateRef()->isAfter(
                                *best.crl->getTBSCertListRef()->getThisUpdateRef()))
              return;
            best = std::move(got);
          },
          [&](const std::string& type, const std::string& value) {
            if (type == "modifyTimestamp") modified = ldapTime(value, &unreadable);
          });
      session.search(u, u.scope, {asked, "modifyTimestamp"}, values);
    }
  }
  logCode(7, 4697, "Fine recupero CRL via LDAP");
  if (!best.crl) {
    // The search ended well and gave no CRL that verifies: the entry has
    // none (the one it has, refused for its content or signature, is
    // named by the store).
    if (net::lastFailure().empty()) net::noteFailure(refusal.empty() ? "nessuna CRL nella voce LDAP" : refusal);
    return false;
  }
  *out = std::move(best);
  // The search time stands for a time the entry does not give; one it
  // gives that cannot be read is no time.
  if (sourceTime) *sourceTime = modified ? modified.release() : unreadable ? nullptr : VerifyClock::nowValue();
  return true;
}

TimeValue* CertificateStore::ldapCrlTimestamp(const std::string& url, bool* unreadable) {
  LdapUrl u;
  if (!parseLdapUrl(url, &u)) return nullptr;
  logCode(7, 4700, "Inizio richiesta timestamp CRL via LDAP");
  LdapSession session(u, storeTables().networkTimeout, storeTables().crlFetchDeadlineMs);
  std::unique_ptr<TimeValue> modified;
  LdapUrl base = u;
  base.filterName.clear();
  SearchValues values({}, [](const std::shared_ptr<const CrlBytes>&) {},
                      [&](const std::string& type, const std::string& value) {
                        if (type == "modifyTimestamp") modified = ldapTime(value, unreadable);
                      });
  if (session.bind()) session.search(base, 0, {"modifyTimestamp"}, values);
  logCode(7, 4701, "Fine richiesta timestamp CRL via LDAP");
  return modified.release();
}
