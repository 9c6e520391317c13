// CRLs from a directory: an anonymous LDAPv3 bind, a search for the CRL
// attribute and modifyTimestamp (again with ";binary" when the first finds
// none), and the server's time of a CRL alone.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Buffer.h"
#include "CertificateStore.h"
#include "Crl.h"
#include "CrlSerialIndex.h"
#include "LdapConnection.h"
#include "LdapFilter.h"
#include "LdapMessage.h"
#include "LdapUrl.h"
#include "StoreTables.h"
#include "TimeValue.h"
#include "VerifyClock.h"

namespace {

// At most this many messages are read for one search.
constexpr int kMaxSearchMessages = 4096;

std::string withoutBinary(const std::string& type) {
  const size_t at = type.find(";binary");
  return at == std::string::npos ? type : type.substr(0, at);
}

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
    bound_ = op && reply->getMessageID() == id_ && op->getTag() == 0x61 &&
             static_cast<const LDAPResult*>(op)->getResultCode() == 0;
    return bound_;
  }

  // Every (type, value) of every entry found; false when the search does
  // not end with a successful SearchResultDone.
  bool search(const LdapUrl& url, uint8_t scope, const std::vector<std::string>& attributes,
              const std::function<void(const std::string&, const std::string&)>& each) {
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
      auto got = conn_.receiveMessage();
      const LDAPOperation* op = got ? got->getProtocolOp() : nullptr;
      if (!op || got->getMessageID() != id_) return false;
      if (op->getTag() == 0x65) return static_cast<const LDAPResult*>(op)->getResultCode() == 0;
      const auto* entry = dynamic_cast<const SearchResultEntry*>(op);
      if (!entry) continue;
      const PartialAttributeList& list = entry->getAttributes();
      for (size_t k = 0; k < list.size(); ++k) {
        const PartialAttribute* a = list.getAttribute(k);
        for (size_t v = 0; v < a->getValues().size(); ++v)
          each(a->getType(), a->getValues().getValue(v)->getValue());
      }
    }
    return false;
  }

 private:
  bool send(const LDAPOperation& op) {
    LDAPMessage m;
    m.setMessageID(++id_);
    m.setProtocolOp(&op);
    return conn_.sendMessage(m) != 0;
  }

  // Bounds the next operation by the time left before the deadline; false
  // when none is left.
  bool withinDeadline() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                            std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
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

TimeValue* generalizedTime(const std::string& text) {
  auto t = std::make_unique<TimeValue>();
  return t->parseGeneralizedTime(text.c_str()) ? t.release() : nullptr;
}

}  // namespace

bool CertificateStore::fetchCrlLdap(const std::string& url, FetchedCrl* out, TimeValue** sourceTime) {
  LdapUrl u;
  if (!parseLdapUrl(url, &u)) return false;
  logCode(7, 4696, "Inizio recupero CRL via LDAP");
  LdapSession session(u, storeTables().networkTimeout, storeTables().crlFetchDeadlineMs);
  FetchedCrl best;
  std::unique_ptr<TimeValue> modified;
  if (session.bind()) {
    std::string attribute = withoutBinary(u.attribute);
    const bool binaryAsked = u.attribute.find(";binary") != std::string::npos;
    for (int round = 0; round < 2 && !best.crl; ++round) {
      if (round == 1 && binaryAsked) break;
      const std::string asked = round == 0 ? u.attribute : attribute + ";binary";
      session.search(u, u.scope, {asked, "modifyTimestamp"},
                     [&](const std::string& type, const std::string& value) {
                       if (type == "modifyTimestamp") {
                         modified.reset(generalizedTime(value));
                         return;
                       }
                       if (strcasecmp(withoutBinary(type).c_str(), attribute.c_str()) != 0) return;
                       if (value.empty() || value.size() > UINT32_MAX) return;
                       // As over HTTP: the signature before the list.
                       FetchedCrl got;
                       got.file = CrlBytes::copyOf(reinterpret_cast<const uint8_t*>(value.data()),
                                                   static_cast<uint32_t>(value.size()));
                       got.crl = crlToCheck(got.file, &got.body);
                       uint32_t ca = 0, cert = 0;
                       if (!got.crl || !verifyCrl(got.crl.get(), &ca, &cert)) return;
                       if (best.crl && !got.crl->getTBSCertListRef()->getThisUpdateRef()->isAfter(
                                           *best.crl->getTBSCertListRef()->getThisUpdateRef()))
                         return;
                       best = std::move(got);
                     });
    }
  }
  logCode(7, 4697, "Fine recupero CRL via LDAP");
  if (!best.crl) return false;
  *out = std::move(best);
  if (sourceTime) *sourceTime = modified ? modified.release() : VerifyClock::nowValue();
  return true;
}

TimeValue* CertificateStore::ldapCrlTimestamp(const std::string& url) {
  LdapUrl u;
  if (!parseLdapUrl(url, &u)) return nullptr;
  logCode(7, 4700, "Inizio richiesta timestamp CRL via LDAP");
  LdapSession session(u, storeTables().networkTimeout, storeTables().crlFetchDeadlineMs);
  std::unique_ptr<TimeValue> modified;
  LdapUrl base = u;
  base.filterName.clear();
  if (session.bind())
    session.search(base, 0, {"modifyTimestamp"},
                   [&](const std::string& type, const std::string& value) {
                     if (type == "modifyTimestamp") modified.reset(generalizedTime(value));
                   });
  logCode(7, 4701, "Fine richiesta timestamp CRL via LDAP");
  return modified.release();
}
