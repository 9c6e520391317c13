// Differential test of the verifier against OpenSSL, in the manner of the
// Frankencerts study: signed files (CAdES p7m, CAdES-T, a p7m with a time-stamp
// reply beside it or in an m7m, a TSD of a p7m, time-stamp tokens) built from
// the parts of good ones, their signer and authority certificates, CRLs,
// TSTInfo and signed attributes mutated and signed again by a PKI made here
// (keys of the test PKI), so every signature holds. Each file is judged in this
// process by the verifier's plain functions, as `orvo-cli verify` does (CRL
// checks on, CRLs downloaded from a local httpfix), and by OpenSSL's CMS_verify
// (CAdES) and TS_RESP_verify_token or TS_RESP_verify_response, whose
// X509_verify_cert runs with X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL,
// both at one instant (VerifyClock and X509_VERIFY_PARAM_set_time) over one CA
// store and one set of CRLs.
//
// A file the verifier calls valid and OpenSSL refuses is a failure, unless
// the mutations that make the difference (found by trying the case's
// mutations alone, then in pairs) are listed in kKnownDifferences with the
// reason. A file OpenSSL accepts and the verifier refuses is one too, unless
// one of them is listed in kStricterOnPurpose. An "open:" row that no file
// needed fails the run: its fault is fixed and the row must go.
//
//   verify_differential [--seed N] [--cases N] [--verbose]
//
// ORVO_DIFF_SEED and ORVO_DIFF_CASES are read when the options are absent;
// ORVO_DIFF_KEEP=DIR keeps the files and CRLs of each unlisted difference.
// Exit status 0 when every difference is listed, 1 otherwise, 2 when the
// set-up failed.
#include <fnmatch.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/rsa.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "VerificationFacade.h"
#include "VerifyClock.h"
#include "testsupport.h"

namespace {

using orvo::testing::readFile;
using orvo::testing::writeFile;

// ---- the known differences ---------------------------------------------------
//
// A difference is listed when the mutation found to cause it matches a row's
// pattern (fnmatch). "accepted:" rows are the verifier's own readings, kept
// on purpose; "open:" rows are faults being fixed elsewhere: remove the row
// when its fix is merged, and the test then guards the fix.
struct KnownDifference {
  const char* pattern;
  const char* reason;
};
constexpr KnownDifference kKnownDifferences[] = {
    // Signers of a stamped file are judged at the stamp's time (README:
    // "have their signers judged at the time of a stamp that verified");
    // OpenSSL judges every certificate at the verification time.
    {"*:signer.revoked-after-stamp.*", "accepted: a stamped signer is judged at the stamp's time"},
    {"*:signer.expired-after-stamp", "accepted: a stamped signer is judged at the stamp's time"},
    // A time-stamping authority revoked after the token's time for a reason
    // that leaves its earlier tokens good (README; RFC 3161 §4), or expired
    // after it.
    {"*:tsa.revoked-after-stamp.{unspecified,superseded,cessationOfOperation,affiliationChanged,certificateHold}",
     "accepted: an authority revoked after genTime for these reasons keeps its tokens"},
    {"*:tsa.expired-after-stamp", "accepted: an authority is judged at the token's genTime"},
    // The verifier reads the TSTInfo whose policy is a PolicyInformation
    // (its second layout); OpenSSL cannot decode it.
    {"*:tst.policy-information", "accepted: the verifier's second TSTInfo layout"},
    // Malformed but authentic, read as the verifier reads them: a signer's
    // signingTime given twice (every one is read and the latest judged), a
    // TSTInfo version other than 1 signed by the trusted authority.
    {"*:sig.signing-time-twice", "accepted: every signingTime is read, the latest judged"},
    {"*:tst.version-2", "accepted: malformed but authentic, TSTInfo read whatever its version"},
    // URLs compared as URLs: scheme and host without case (RFC 3986
    // §6.2.2.1); OpenSSL compares distribution point names byte for byte.
    {"*:crl.idp-scheme-case", "accepted: URL scheme and host compare without case"},
    {"*:crl.idp-same-url+*.cdp-scheme-case", "accepted: URL scheme and host compare without case"},
};

// Files OpenSSL accepts and the verifier refuses, on purpose: a good file
// refused is a fault too, so every such refusal names a row here. A
// refusal is explained when one of the mutations that make it matches.
constexpr KnownDifference kStricterOnPurpose[] = {
    {"*:signer.ku-{digitalSignature,absent}", "stricter: a signer needs the nonRepudiation key usage"},
    {"*:tsa.ku-{nonRepudiation,absent}", "stricter: an authority needs the digitalSignature key usage"},
    {"*:tsa.bc-ca{,-under-user-only-crl,-under-ca-only-crl}",
     "stricter: an authority's key is reserved for time-stamps (RFC 3161 §2.3): no CA's"},
    {"*:*.cdp-absent", "stricter: revocation is checked at the certificate's own distribution points"},
    {"*:crl.no-next-update", "stricter: a CRL without nextUpdate answers as an expired one"},
    {"*:crl.delta", "stricter: a delta CRL alone is no complete list"},
    {"*:crl.duplicate-serial.removeFromCRL-then-keyCompromise",
     "stricter: removeFromCRL belongs to delta CRLs; OpenSSL lets it hide a revocation"},
    {"*:tst.gentime-{future,before-tsa}", "stricter: a token dated after now or before its authority"},
    {"*:sig.signing-time-{after-stamp,future}", "stricter: a signingTime later than the signature's stamp"},
    {"*:sig.content-type-wrong", "stricter: the content-type attribute names the content (RFC 5652 §11.1)"},
    {"*:sig.ess-v1", "stricter: a signer's signing-certificate attribute must be version 2"},
    {"*:sig.version-{0,2}", "stricter: a SignedData of a version other than 1, 3 or 4 is refused, named"},
    {"*:sig.version-5", "stricter: a SignedData of a version other than 1, 3 or 4 is refused, named"},
    {"*:sig.rsa-pss", "stricter: an RSA-PSS signer is refused, named (\"Algoritmo di firma non supportato: RSA-PSS\")"},
};

// The row whose pattern (fnmatch, with one {a,b} group) matches
// "kind:tag"; null when none does. A combination of mutations ("a+b")
// matches only a pattern that names one.
const KnownDifference* findRow(const KnownDifference* rows, size_t count, const std::string& kind,
                               const std::string& tag) {
  const std::string key = kind + ":" + tag;
  for (size_t r = 0; r < count; ++r) {
    const std::string pattern = rows[r].pattern;
    if ((tag.find('+') == std::string::npos) != (pattern.find('+') == std::string::npos)) continue;
    const size_t open = pattern.find('{');
    std::vector<std::string> patterns;
    if (open == std::string::npos) {
      patterns.push_back(pattern);
    } else {
      const size_t close = pattern.find('}', open);
      const std::string head = pattern.substr(0, open), tail = pattern.substr(close + 1);
      const std::string list = pattern.substr(open + 1, close - open - 1);
      for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        patterns.push_back(head + list.substr(start, comma - start) + tail);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    for (const std::string& p : patterns)
      if (fnmatch(p.c_str(), key.c_str(), 0) == 0) return &rows[r];
  }
  return nullptr;
}

const KnownDifference* knownDifference(const std::string& kind, const std::string& tag) {
  return findRow(kKnownDifferences, std::size(kKnownDifferences), kind, tag);
}
// A refusal is explained when one of the tags of its cause is.
const KnownDifference* stricterOnPurpose(const std::string& kind, const std::string& cause) {
  for (size_t start = 0;;) {
    const size_t plus = cause.find('+', start);
    if (const KnownDifference* row =
            findRow(kStricterOnPurpose, std::size(kStricterOnPurpose), kind, cause.substr(start, plus - start)))
      return row;
    if (plus == std::string::npos) return nullptr;
    start = plus + 1;
  }
}

// ---- OpenSSL objects ---------------------------------------------------------
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

struct World;
extern World* gWorld;
void stopServer();

[[noreturn]] void die(const std::string& what) {
  std::fflush(stdout);
  stopServer();
  std::fprintf(stderr, "verify_differential: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

KeyPtr loadKey(const std::string& path) {
  BioPtr b(BIO_new_file(path.c_str(), "r"));
  if (!b) die("cannot read " + path);
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) die("no key in " + path);
  return k;
}

// The DER encoding of an OpenSSL object through its i2d function ("" when
// it fails).
template <typename T>
std::string encoded(int (*i2d)(const T*, unsigned char**), const T* object) {
  unsigned char* p = nullptr;
  const int n = i2d(object, &p);
  std::string out(reinterpret_cast<char*>(p), n > 0 ? n : 0);
  OPENSSL_free(p);
  return out;
}
std::string certDer(X509* x) { return encoded(i2d_X509, x); }

// OpenSSL's reason for the last failure, with its data (the certificate
// verify error's text).
std::string firstError() {
  const char* data = nullptr;
  int flags = 0;
  const unsigned long e = ERR_peek_last_error_all(nullptr, nullptr, nullptr, &data, &flags);
  char text[256] = "";
  if (e) ERR_error_string_n(e, text, sizeof text);
  std::string out = text;
  if (data && *data && (flags & ERR_TXT_STRING)) out += std::string(" (") + data + ")";
  ERR_clear_error();
  return out;
}

// ---- DER -------------------------------------------------------------------
std::string der(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  return out + content;
}
std::string derInteger(uint64_t v) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  } while (v);
  if (static_cast<uint8_t>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
  return der(0x02, bytes);
}
std::string derObject(const ASN1_OBJECT* o) { return encoded(i2d_ASN1_OBJECT, o); }
std::string derOid(const char* dotted) {
  ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
  if (!o) die(std::string("bad OID ") + dotted);
  const std::string out = derObject(o);
  ASN1_OBJECT_free(o);
  return out;
}
std::string utc(time_t t, const char* format) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// ---- the case plan -------------------------------------------------------------
// A p7m; a CAdES-T (the token an unsigned attribute of the signer); a
// time-stamp token over a document; a p7m with a time-stamp reply of its
// bytes beside it; the same two in an m7m; a TSD of a p7m.
enum class Kind { kP7m, kCadesT, kToken, kP7mTsr, kM7m, kTsd };
constexpr Kind kKinds[] = {Kind::kP7m, Kind::kCadesT, Kind::kToken, Kind::kP7mTsr, Kind::kM7m, Kind::kTsd};
const char* kindName(Kind k) {
  return k == Kind::kP7m      ? "p7m"
         : k == Kind::kCadesT ? "cades-t"
         : k == Kind::kToken  ? "token"
         : k == Kind::kP7mTsr ? "p7m-tsr"
         : k == Kind::kM7m    ? "m7m"
                              : "tsd";
}

struct Extension {
  Extension(int n, std::string v) : nid(n), value(std::move(v)) {}
  static Extension raw(std::string oid, std::string der, bool critical) {
    Extension e(NID_undef, "");
    e.rawOid = std::move(oid);
    e.rawValue = std::move(der);
    e.critical = critical;
    return e;
  }
  int nid = NID_undef;    // through X509V3_EXT_conf_nid with value
  std::string value;
  std::string rawOid;     // else a raw extension of this OID and DER value
  std::string rawValue;
  bool critical = false;  // raw extensions only (conf values say "critical,")
};

struct CertPlan {
  std::string issuerCa = "inter";  // "inter" or "look" (the look-alike CA)
  std::vector<std::pair<std::string, std::string>> subject;
  std::optional<std::string> issuerCn;  // replaces the issuer name's CN
  std::string serial;                   // bytes
  time_t notBefore = 0, notAfter = 0;
  std::vector<Extension> extensions;
};

struct Revocation {
  std::string serial;  // bytes
  time_t date = 0;
  int reason = -1;  // none
  std::optional<time_t> invalidity;
  bool unknownCritical = false;
};

struct CrlPlan {
  time_t thisUpdate = 0;
  std::optional<time_t> nextUpdate;
  std::vector<Revocation> entries;
  bool idp = false;
  std::optional<std::string> idpUrl;
  bool onlyUser = false, onlyCa = false, onlyAttr = false, indirect = false;
  int onlySomeReasonsBit = -1;
  bool unknownCritical = false, delta = false, duplicateAki = false;
  bool signedByOther = false;
  std::optional<std::string> issuerCn;
};

struct TokenPlan {
  int version = 1;
  bool policyInformation = false;
  time_t genTime = 0;
  bool fraction = false;
  std::optional<long> accuracySeconds = 1;
  std::optional<long> accuracyMillis;
  int replyStatus = 0;  // of the reply a p7m-tsr file has beside it
  int imprintNid = NID_sha256;
  bool imprintWrong = false;
  enum Ess { kOwnV2, kOwnV1, kOtherV2, kNone, kOwnV2Sha512 } ess = kOwnV2;
};

struct SignedPlan {
  time_t signingTime = 0;
  bool signingTimeGeneralized = false;
  enum ContentType { kData, kWrong, kAbsent } contentType = kData;
  bool digestWrong = false;
  bool digestTwice = false, signingTimeTwice = false;
  enum Ess { kOwnV2, kOwnV1, kOther, kNone } ess = kOwnV2;
  // The signer named by its subjectKeyIdentifier (CMS_USE_KEYID).
  bool keyId = false;
  // The signature in RSA-PSS padding.
  bool pss = false;
  // The SignedData's version as written, when set (no signature covers it).
  std::optional<int> envelopeVersion;
};

struct Plan {
  Kind kind = Kind::kP7m;
  CertPlan signer, tsa;
  // The CRLs of the two issuing CAs, each at its own URL.
  std::map<std::string, CrlPlan> crls;
  TokenPlan token;
  SignedPlan sig;
  std::string document;
  // A file verified before this one, whose CRL the verifier caches.
  bool primer = false;
};

// ---- the world: CAs, keys, server, clock -------------------------------------
// The CAs that issue the certificates of a file, each with its CRL.
constexpr const char* kIssuingCas[] = {"inter", "look", "sub"};

struct World {
  time_t t0 = 0;
  std::string dir, www, base;
  KeyPtr rootKey, interKey, lookKey, lookRootKey, subKey, signerKey, tsaKey, otherKey;
  // look: a CA whose name holds an exempted authority's; lookRoot: one
  // whose name holds the exempted CA's, sub: its CA, revoked by it.
  X509Ptr root, inter, look, lookRoot, sub;
  std::vector<std::string> fixedCrls;  // root's and lookRoot's
  std::unique_ptr<orvo::testing::FixtureProcess> server;
  int urls = 0, urlsAtStart = 0;

  std::string url(const std::string& file) const { return base + "/files/" + file; }
  X509* ca(const std::string& name) const {
    return name == "look" ? look.get() : name == "sub" ? sub.get() : inter.get();
  }
  EVP_PKEY* caKey(const std::string& name) const {
    return name == "look" ? lookKey.get() : name == "sub" ? subKey.get() : interKey.get();
  }
};

World* gWorld = nullptr;
void stopServer() {
  if (gWorld) gWorld->server.reset();
}
void startVerifier(World& w);
time_t fixedNow() { return gWorld->t0; }

X509_NAME* makeName(const std::vector<std::pair<std::string, std::string>>& parts) {
  X509_NAME* n = X509_NAME_new();
  for (const auto& [field, value] : parts)
    if (!X509_NAME_add_entry_by_txt(n, field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0))
      die("name " + field);
  return n;
}

// The name's common name replaced by cn, when one is given.
void replaceCommonName(X509_NAME* name, const std::optional<std::string>& cn) {
  if (!cn) return;
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i >= 0) X509_NAME_ENTRY_free(X509_NAME_delete_entry(name, i));
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn->data()),
                             static_cast<int>(cn->size()), -1, 0);
}

void setSerial(X509* x, const std::string& bytes) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
}

ASN1_INTEGER* asn1Serial(const std::string& bytes) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
  ASN1_INTEGER* i = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  return i;
}

X509_EXTENSION* rawExtension(const std::string& oid, bool critical, const std::string& value) {
  ASN1_OBJECT* o = OBJ_txt2obj(oid.c_str(), 1);
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, o, critical ? 1 : 0, s);
  ASN1_OBJECT_free(o);
  ASN1_OCTET_STRING_free(s);
  return e;
}

// A certificate of the plan issued by `issuer` (null: self-signed) with its key.
X509Ptr issueCertificate(const CertPlan& p, X509* issuer, EVP_PKEY* issuerKey, EVP_PKEY* key) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  setSerial(x.get(), p.serial);
  X509_NAME* subject = makeName(p.subject);
  X509_set_subject_name(x.get(), subject);
  X509_NAME* issuerName = issuer ? X509_NAME_dup(X509_get_subject_name(issuer)) : X509_NAME_dup(subject);
  replaceCommonName(issuerName, p.issuerCn);
  X509_set_issuer_name(x.get(), issuerName);
  X509_NAME_free(subject);
  X509_NAME_free(issuerName);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), p.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), p.notAfter);
  X509_set_pubkey(x.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const Extension& e : p.extensions) {
    if (e.rawOid.empty() && e.value.empty()) continue;  // dropped, then asked for again
    X509_EXTENSION* ext = e.rawOid.empty() ? X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value.c_str())
                                           : rawExtension(e.rawOid, e.critical, e.rawValue);
    if (!ext) die("extension " + e.value);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(x.get(), issuerKey, EVP_sha256())) die("certificate signature");
  return x;
}

std::string crlDer(X509_CRL* c) { return encoded(i2d_X509_CRL, c); }

CrlPtr makeCrl(const CrlPlan& p, X509* issuer, EVP_PKEY* key) {
  CrlPtr c(X509_CRL_new());
  X509_CRL_set_version(c.get(), 1);
  X509_NAME* name = X509_NAME_dup(X509_get_subject_name(issuer));
  replaceCommonName(name, p.issuerCn);
  X509_CRL_set_issuer_name(c.get(), name);
  X509_NAME_free(name);
  ASN1_TIME* t = ASN1_TIME_set(nullptr, p.thisUpdate);
  X509_CRL_set1_lastUpdate(c.get(), t);
  ASN1_TIME_free(t);
  if (p.nextUpdate) {
    t = ASN1_TIME_set(nullptr, *p.nextUpdate);
    X509_CRL_set1_nextUpdate(c.get(), t);
    ASN1_TIME_free(t);
  }
  for (const Revocation& r : p.entries) {
    X509_REVOKED* rev = X509_REVOKED_new();
    ASN1_INTEGER* serial = asn1Serial(r.serial);
    X509_REVOKED_set_serialNumber(rev, serial);
    ASN1_INTEGER_free(serial);
    t = ASN1_TIME_set(nullptr, r.date);
    X509_REVOKED_set_revocationDate(rev, t);
    ASN1_TIME_free(t);
    if (r.reason >= 0) {
      ASN1_ENUMERATED* e = ASN1_ENUMERATED_new();
      ASN1_ENUMERATED_set(e, r.reason);
      X509_REVOKED_add1_ext_i2d(rev, NID_crl_reason, e, 0, 0);
      ASN1_ENUMERATED_free(e);
    }
    if (r.invalidity) {
      ASN1_GENERALIZEDTIME* g = ASN1_GENERALIZEDTIME_set(nullptr, *r.invalidity);
      X509_REVOKED_add1_ext_i2d(rev, NID_invalidity_date, g, 0, 0);
      ASN1_GENERALIZEDTIME_free(g);
    }
    if (r.unknownCritical) {
      X509_EXTENSION* e = rawExtension("1.3.6.1.4.1.55555.9.2", true, der(0x05, ""));
      X509_REVOKED_add_ext(rev, e, -1);
      X509_EXTENSION_free(e);
    }
    X509_CRL_add0_revoked(c.get(), rev);
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, nullptr, nullptr, c.get(), 0);
  for (int i = 0; i < (p.duplicateAki ? 2 : 1); ++i) {
    X509_EXTENSION* aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
    if (!aki) die("CRL AKI");
    X509_CRL_add_ext(c.get(), aki, -1);
    X509_EXTENSION_free(aki);
  }
  ASN1_INTEGER* number = ASN1_INTEGER_new();
  ASN1_INTEGER_set(number, 1000 + gWorld->urls);
  X509_CRL_add1_ext_i2d(c.get(), NID_crl_number, number, 0, 0);
  if (p.delta) X509_CRL_add1_ext_i2d(c.get(), NID_delta_crl, number, 1, 0);
  ASN1_INTEGER_free(number);
  if (p.idp) {
    ISSUING_DIST_POINT* idp = ISSUING_DIST_POINT_new();
    if (p.idpUrl) {
      idp->distpoint = DIST_POINT_NAME_new();
      idp->distpoint->type = 0;
      idp->distpoint->name.fullname = GENERAL_NAMES_new();
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, p.idpUrl->data(), static_cast<int>(p.idpUrl->size()));
      GENERAL_NAME_set0_value(g, GEN_URI, s);
      sk_GENERAL_NAME_push(idp->distpoint->name.fullname, g);
    }
    idp->onlyuser = p.onlyUser ? 0xFF : 0;
    idp->onlyCA = p.onlyCa ? 0xFF : 0;
    idp->onlyattr = p.onlyAttr ? 0xFF : 0;
    idp->indirectCRL = p.indirect ? 0xFF : 0;
    if (p.onlySomeReasonsBit >= 0) {
      idp->onlysomereasons = ASN1_BIT_STRING_new();
      ASN1_BIT_STRING_set_bit(idp->onlysomereasons, p.onlySomeReasonsBit, 1);
    }
    X509_CRL_add1_ext_i2d(c.get(), NID_issuing_distribution_point, idp, 1, 0);
    ISSUING_DIST_POINT_free(idp);
  }
  if (p.unknownCritical) {
    X509_EXTENSION* e = rawExtension("1.3.6.1.4.1.55555.9.3", true, der(0x05, ""));
    X509_CRL_add_ext(c.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  if (!X509_CRL_sign(c.get(), p.signedByOther ? gWorld->otherKey.get() : key, EVP_sha256())) die("CRL signature");
  return c;
}

// ---- signed files ------------------------------------------------------------
std::string cmsDer(CMS_ContentInfo* cms) { return encoded(i2d_CMS_ContentInfo, cms); }

std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

bool replaceAttribute(CMS_SignerInfo* si, int nid, int type, const void* value, int length) {
  for (int i; (i = CMS_signed_get_attr_by_NID(si, nid, -1)) >= 0;) X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, i));
  return !value || CMS_signed_add1_attr_by_NID(si, nid, type, value, length) > 0;
}

// Signs the signer's signed attributes again with key, as they are now
// (CMS_SignerInfo_sign cannot sign twice): their DER SET, sorted as DER
// sorts a SET OF and as OpenSSL writes it, under RSA PKCS#1 v1.5 SHA-256.
bool resign(CMS_SignerInfo* si, EVP_PKEY* key) {
  std::vector<std::string> attributes;
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    attributes.push_back(encoded(i2d_X509_ATTRIBUTE, static_cast<const X509_ATTRIBUTE*>(CMS_signed_get_attr(si, i))));
    if (attributes.back().empty()) return false;
  }
  std::sort(attributes.begin(), attributes.end());
  std::string set;
  for (const std::string& a : attributes) set += a;
  set = der(0x31, set);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(set.data()), set.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(set.data()), set.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  return ok && ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), signature.data(), static_cast<int>(length)) == 1;
}

bool addEss(CMS_SignerInfo* si, bool v1, const EVP_MD* md, X509* named) {
  unsigned char* p = nullptr;
  int n = 0;
  if (v1) {
    ESS_SIGNING_CERT* sc = OSSL_ESS_signing_cert_new_init(named, nullptr, 0);
    n = i2d_ESS_SIGNING_CERT(sc, &p);
    ESS_SIGNING_CERT_free(sc);
  } else {
    ESS_SIGNING_CERT_V2* sc = OSSL_ESS_signing_cert_v2_new_init(md, named, nullptr, 0);
    n = i2d_ESS_SIGNING_CERT_V2(sc, &p);
    ESS_SIGNING_CERT_V2_free(sc);
  }
  const int nid = v1 ? NID_id_smime_aa_signingCertificate : NID_id_smime_aa_signingCertificateV2;
  const bool ok = n > 0 && CMS_signed_add1_attr_by_NID(si, nid, V_ASN1_SEQUENCE, p, n) > 0;
  OPENSSL_free(p);
  return ok;
}

// The DER ContentInfo of signed data with its SignedData's version (a
// one-octet INTEGER) set to version.
std::string withSignedDataVersion(std::string contentInfo, int version) {
  size_t at = 0;
  // Steps over the header at `at`: into the element.
  auto enter = [&] {
    const uint8_t first = static_cast<uint8_t>(contentInfo.at(at + 1));
    at += 2 + (first & 0x80 ? first & 0x7F : 0);
  };
  enter();                                                 // ContentInfo
  at += 2 + static_cast<uint8_t>(contentInfo.at(at + 1));  // contentType
  enter();                                                 // [0]
  enter();                                                 // SignedData
  if (contentInfo.at(at) == 0x02 && contentInfo.at(at + 1) == 0x01) contentInfo.at(at + 2) = static_cast<char>(version);
  return contentInfo;
}

// A SignedData over content by cert/key: signing time, signing-certificate
// attribute as asked, content type and message digest changed afterwards
// and signed again. Null when OpenSSL will not sign what the plan asks.
CmsPtr signContent(const std::string& content, int eContentNid, X509* cert, EVP_PKEY* key, time_t signingTime,
                   bool generalized, int essKind /* 0 own v2, 1 own v1, 2 other v2, 3 none, 4 own v2 sha512 */,
                   X509* other, SignedPlan::ContentType contentType, bool digestWrong, bool digestTwice = false,
                   bool signingTimeTwice = false, bool keyId = false, bool pss = false) {
  const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | (keyId ? CMS_USE_KEYID : 0);
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) return nullptr;
  if (eContentNid != NID_pkcs7_data && !CMS_set1_eContentType(cms.get(), OBJ_nid2obj(eContentNid))) return nullptr;
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert, key, EVP_sha256(),
                                       flags | (essKind == 0 ? CMS_CADES : 0) | (pss ? CMS_KEY_PARAM : 0));
  if (!si) return nullptr;
  // RSA-PSS padding: its parameters go into the signer's signatureAlgorithm.
  if (pss && EVP_PKEY_CTX_set_rsa_padding(CMS_SignerInfo_get0_pkey_ctx(si), RSA_PKCS1_PSS_PADDING) <= 0)
    return nullptr;
  ASN1_TIME* t = generalized ? ASN1_GENERALIZEDTIME_set(nullptr, signingTime) : ASN1_TIME_set(nullptr, signingTime);
  const bool timeOk = CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, t->type, t, -1) > 0;
  ASN1_TIME_free(t);
  if (!timeOk) return nullptr;
  if (essKind == 1 && !addEss(si, true, EVP_sha1(), cert)) return nullptr;
  if (essKind == 2 && !addEss(si, false, EVP_sha256(), other)) return nullptr;
  if (essKind == 4 && !addEss(si, false, EVP_sha512(), cert)) return nullptr;
  BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY)) return nullptr;
  if (contentType != SignedPlan::kData || digestWrong || digestTwice || signingTimeTwice) {
    if (digestTwice) {
      const std::string d = digest(EVP_sha256(), content);
      if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, d.data(),
                                      static_cast<int>(d.size())) <= 0)
        return nullptr;
    }
    if (signingTimeTwice) {
      ASN1_TIME* later = ASN1_TIME_set(nullptr, signingTime + 7200);
      const bool added = CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, later->type, later, -1) > 0;
      ASN1_TIME_free(later);
      if (!added) return nullptr;
    }
    if (contentType == SignedPlan::kWrong) {
      const int wrong = eContentNid == NID_pkcs7_data ? NID_id_smime_ct_TSTInfo : NID_pkcs7_data;
      if (!replaceAttribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(wrong), -1)) return nullptr;
    } else if (contentType == SignedPlan::kAbsent) {
      replaceAttribute(si, NID_pkcs9_contentType, 0, nullptr, 0);
    }
    if (digestWrong) {
      std::string d = digest(EVP_sha256(), content);
      d[0] = static_cast<char>(d[0] ^ 1);
      if (!replaceAttribute(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, d.data(), static_cast<int>(d.size())))
        return nullptr;
    }
    if (!resign(si, key)) return nullptr;
  }
  return cms;
}

std::string tstInfo(const TokenPlan& p, const std::string& imprintOf, uint64_t serial) {
  const EVP_MD* md = EVP_get_digestbynid(p.imprintNid);
  std::string hash = digest(md, imprintOf);
  if (p.imprintWrong) hash[hash.size() - 1] = static_cast<char>(hash.back() ^ 0x40);
  const std::string alg = der(0x30, derObject(OBJ_nid2obj(p.imprintNid)) + der(0x05, ""));
  std::string policy = derOid("1.3.6.1.4.1.55555.1.1");
  if (p.policyInformation) policy = der(0x30, policy);
  std::string accuracy;
  if (p.accuracySeconds || p.accuracyMillis)
    accuracy = der(0x30, (p.accuracySeconds ? derInteger(*p.accuracySeconds) : "") +
                             (p.accuracyMillis ? der(0x80, derInteger(*p.accuracyMillis).substr(2)) : ""));
  const std::string time = utc(p.genTime, "%Y%m%d%H%M%S") + (p.fraction ? ".5Z" : "Z");
  return der(0x30, derInteger(p.version) + policy + der(0x30, alg + der(0x04, hash)) + derInteger(serial) +
                       der(0x18, time) + accuracy);
}

// ---- one case built ----------------------------------------------------------
struct Built {
  Kind kind = Kind::kP7m;
  bool ok = false;
  std::string why;  // when not ok
  std::string file, second;
  std::string fileDer, documentBytes;
  std::string stampDer;  // the reply beside a p7m, a TSD's token
  std::string primerFile;  // verified first by the verifier alone
  std::vector<std::string> crlDers;
};

// The URL with its last path segment in capitals.
std::string pathUpperCase(std::string url) {
  for (size_t i = url.rfind('/'); i < url.size(); ++i)
    url[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(url[i])));
  return url;
}

Built build(const Plan& plan, const std::string& caseDir) {
  World& w = *gWorld;
  Built b;
  b.kind = plan.kind;
  // The URLs of this build: a fresh name for each CA's CRL.
  const int n = ++w.urls;
  std::map<std::string, std::string> crlUrl;
  for (const char* ca : kIssuingCas) crlUrl[ca] = w.url("u" + std::to_string(n) + "-" + ca + ".crl");
  auto withCdp = [&](CertPlan c) {
    for (Extension& e : c.extensions)
      if (e.nid == NID_crl_distribution_points && e.value.rfind("URI:", 0) == 0) {
        const std::string url = crlUrl[c.issuerCa];
        e.value = e.value == "URI:HTTP" ? "URI:HTTP" + url.substr(4) : "URI:" + url;
      }
    return c;
  };
  X509Ptr signer = issueCertificate(withCdp(plan.signer), w.ca(plan.signer.issuerCa), w.caKey(plan.signer.issuerCa),
                                    w.signerKey.get());
  X509Ptr tsa = issueCertificate(withCdp(plan.tsa), w.ca(plan.tsa.issuerCa), w.caKey(plan.tsa.issuerCa),
                                 w.tsaKey.get());
  for (const auto& [ca, p] : plan.crls) {
    CrlPlan q = p;
    if (q.idpUrl) {
      const std::string url = crlUrl[ca];
      if (*q.idpUrl == "same") q.idpUrl = url;
      else if (*q.idpUrl == "path-case")
        q.idpUrl = pathUpperCase(url);
      else if (*q.idpUrl == "scheme-case") {
        q.idpUrl = "HTTP" + url.substr(4);
      } else if (*q.idpUrl == "other") {
        q.idpUrl = w.url("u" + std::to_string(n) + "-elsewhere.crl");
      }
    }
    CrlPtr crl = makeCrl(q, w.ca(ca), w.caKey(ca));
    const std::string bytes = crlDer(crl.get());
    writeFile(w.www + "/u" + std::to_string(n) + "-" + ca + ".crl", bytes);
    b.crlDers.push_back(bytes);
  }

  if (plan.primer) {
    // Another signer of the CA whose distribution point differs from this
    // signer's in the path's case alone, its own CRL (revoking nothing,
    // its point named in it) served there: verified first, it puts that
    // CRL in the verifier's cache.
    const std::string primerUrl = pathUpperCase(crlUrl["inter"]);
    CertPlan primer = plan.signer;
    primer.issuerCa = "inter";
    primer.subject = {{"C", "IT"}, {"O", "Orvo Diff"}, {"CN", "VERDI ANNA " + std::to_string(n)}};
    primer.serial = "\x42" + primer.serial;
    for (Extension& e : primer.extensions)
      if (e.nid == NID_crl_distribution_points) e.value = "URI:" + primerUrl;
    X509Ptr cert = issueCertificate(primer, w.inter.get(), w.interKey.get(), w.signerKey.get());
    CrlPlan clean = plan.crls.at("inter");
    clean.entries.clear();
    clean.idp = true;
    clean.idpUrl = primerUrl;
    const std::string bytes = crlDer(makeCrl(clean, w.inter.get(), w.interKey.get()).get());
    writeFile(w.www + "/" + primerUrl.substr(primerUrl.rfind('/') + 1), bytes);
    b.crlDers.push_back(bytes);
    CmsPtr cms = signContent(plan.document, NID_pkcs7_data, cert.get(), w.signerKey.get(), plan.sig.signingTime,
                             false, 0, nullptr, SignedPlan::kData, false);
    if (!cms) {
      b.why = "primer not signed: " + firstError();
      return b;
    }
    b.primerFile = caseDir + "/primer.p7m";
    writeFile(b.primerFile, cmsDer(cms.get()));
  }

  b.documentBytes = plan.document;
  writeFile(caseDir + "/documento.txt", plan.document);
  const int essTsa = static_cast<int>(plan.token.ess);
  auto makeToken = [&](const std::string& imprintOf) -> std::string {
    const std::string info = tstInfo(plan.token, imprintOf, 0x4000 + static_cast<uint64_t>(n));
    // kOtherV2 names the signer's certificate instead of the authority's.
    CmsPtr token = signContent(info, NID_id_smime_ct_TSTInfo, tsa.get(), w.tsaKey.get(), plan.token.genTime, false,
                               essTsa, signer.get(), SignedPlan::kData, false);
    if (!token) return "";
    CMS_add1_cert(token.get(), w.inter.get());
    return cmsDer(token.get());
  };

  if (plan.kind == Kind::kToken) {
    b.fileDer = makeToken(plan.document);
    if (b.fileDer.empty()) {
      b.why = "token not signed: " + firstError();
      return b;
    }
    b.file = caseDir + "/marca.tst";
    b.second = caseDir + "/documento.txt";
    writeFile(b.file, b.fileDer);
    b.ok = true;
    return b;
  }
  const int essSigner = plan.sig.ess == SignedPlan::kOwnV2   ? 0
                        : plan.sig.ess == SignedPlan::kOwnV1 ? 1
                        : plan.sig.ess == SignedPlan::kOther ? 2
                                                             : 3;
  CmsPtr cms = signContent(plan.document, NID_pkcs7_data, signer.get(), w.signerKey.get(), plan.sig.signingTime,
                           plan.sig.signingTimeGeneralized, essSigner, w.inter.get(), plan.sig.contentType,
                           plan.sig.digestWrong, plan.sig.digestTwice, plan.sig.signingTimeTwice, plan.sig.keyId,
                           plan.sig.pss);
  if (!cms) {
    b.why = "envelope not signed: " + firstError();
    return b;
  }
  CMS_add1_cert(cms.get(), w.ca(plan.signer.issuerCa));
  if (plan.kind == Kind::kCadesT) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    const std::string token =
        makeToken(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)));
    if (token.empty()) {
      b.why = "token not signed: " + firstError();
      return b;
    }
    if (CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                      static_cast<int>(token.size())) <= 0) {
      b.why = "token not added";
      return b;
    }
  }
  b.fileDer = cmsDer(cms.get());
  if (plan.sig.envelopeVersion) b.fileDer = withSignedDataVersion(b.fileDer, *plan.sig.envelopeVersion);
  b.file = caseDir + "/documento.txt.p7m";
  writeFile(b.file, b.fileDer);
  if (plan.kind == Kind::kTsd || plan.kind == Kind::kP7mTsr || plan.kind == Kind::kM7m) {
    // A token over the p7m's bytes: in a TSD, else in a reply beside the
    // p7m or in an m7m.
    const std::string token = makeToken(b.fileDer);
    if (token.empty()) {
      b.why = "token not signed: " + firstError();
      return b;
    }
    if (plan.kind == Kind::kTsd) {
      // ContentInfo { timestampedData, [0] { v1, content, [0] { { token } } } }
      b.stampDer = token;
      b.file = caseDir + "/documento.txt.tsd";
      writeFile(b.file, der(0x30, derOid("1.2.840.113549.1.9.16.1.31") +
                                      der(0xA0, der(0x30, derInteger(1) + der(0x04, b.fileDer) +
                                                              der(0xA0, der(0x30, token))))));
    } else {
      // TimeStampResp { PKIStatusInfo { status }, token }
      b.stampDer = der(0x30, der(0x30, derInteger(static_cast<uint64_t>(plan.token.replyStatus))) + token);
      if (plan.kind == Kind::kP7mTsr) {
        b.second = b.file + ".tsr";
        writeFile(b.second, b.stampDer);
      } else {
        // The envelope and the reply as the two binary parts of a MIME file.
        b.file = caseDir + "/documento.txt.m7m";
        writeFile(b.file, "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"Orvo\"\r\n\r\n"
                          "--Orvo\r\nContent-Type: application/pkcs7-mime\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                              b.fileDer + "\r\n--Orvo\r\nContent-Type: application/timestamp\r\n\r\n" + b.stampDer +
                              "\r\n--Orvo--\r\n\r\n");
      }
    }
  }
  b.ok = true;
  return b;
}

// ---- the two judges ----------------------------------------------------------
struct Judgement {
  bool valid = false;
  std::string why;
};

Judgement ours(const Built& b) {
  Judgement j;
  if (!b.primerFile.empty()) verify::verifyAndReport(b.primerFile, "", false);
  verify::verifyAndReport(b.file, b.second, false);
  std::vector<std::string> lines;
  j.valid = verify::resultSummary(&lines) == verify::kVerdictValid;
  for (const std::string& l : lines)
    if (l.find(": KO") != std::string::npos || l.find("not valid") == 0) j.why += (j.why.empty() ? "" : "; ") + l;
  return j;
}

StorePtr opensslStore(const Built& b) {
  World& w = *gWorld;
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), w.root.get());
  X509_STORE_add_cert(store.get(), w.inter.get());
  X509_STORE_add_cert(store.get(), w.look.get());
  X509_STORE_add_cert(store.get(), w.lookRoot.get());
  X509_STORE_add_cert(store.get(), w.sub.get());
  std::vector<std::string> crls = b.crlDers;
  crls.insert(crls.end(), w.fixedCrls.begin(), w.fixedCrls.end());
  for (const std::string& bytes : crls) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()));
    if (c) {
      X509_STORE_add_crl(store.get(), c);
      X509_CRL_free(c);
    }
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), w.t0);
  ERR_clear_error();
  return store;
}

bool opensslToken(X509_STORE* store, const std::string& tokenDer, const std::string& data, std::string* why) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(tokenDer.data());
  PKCS7* token = d2i_PKCS7(nullptr, &p, static_cast<long>(tokenDer.size()));
  if (!token) {
    *why = "token: " + firstError();
    return false;
  }
  TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
  TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_DATA);
  TS_VERIFY_CTX_set_data(ctx, BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  X509_STORE_up_ref(store);
  TS_VERIFY_CTX_set_store(ctx, store);
  const bool ok = TS_RESP_verify_token(ctx, token) == 1;
  if (!ok) *why = "token: " + firstError();
  TS_VERIFY_CTX_free(ctx);
  PKCS7_free(token);
  return ok;
}

Judgement openssl(const Built& b) {
  Judgement j;
  StorePtr store = opensslStore(b);
  if (b.kind == Kind::kToken) {
    j.valid = opensslToken(store.get(), b.fileDer, b.documentBytes, &j.why);
    return j;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.fileDer.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(b.fileDer.size())));
  if (!cms) {
    j.why = "envelope: " + firstError();
    return j;
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY | CMS_CADES) != 1) {
    j.why = "envelope: " + firstError();
    return j;
  }
  if (b.kind == Kind::kP7mTsr || b.kind == Kind::kM7m) {
    const unsigned char* r = reinterpret_cast<const unsigned char*>(b.stampDer.data());
    TS_RESP* reply = d2i_TS_RESP(nullptr, &r, static_cast<long>(b.stampDer.size()));
    if (!reply) {
      j.why = "reply: " + firstError();
      return j;
    }
    TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
    TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_DATA);
    TS_VERIFY_CTX_set_data(ctx, BIO_new_mem_buf(b.fileDer.data(), static_cast<int>(b.fileDer.size())));
    X509_STORE_up_ref(store.get());
    TS_VERIFY_CTX_set_store(ctx, store.get());
    j.valid = TS_RESP_verify_response(ctx, reply) == 1;
    if (!j.valid) j.why = "reply: " + firstError();
    TS_VERIFY_CTX_free(ctx);
    TS_RESP_free(reply);
    return j;
  }
  if (b.kind == Kind::kTsd) {
    j.valid = opensslToken(store.get(), b.stampDer, b.fileDer, &j.why);
    return j;
  }
  // Every time-stamp token of the signer, over its signature value.
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  const std::string signature(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
  for (int i = -1; (i = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, i)) >= 0;) {
    X509_ATTRIBUTE* a = CMS_unsigned_get_attr(si, i);
    for (int k = 0; k < X509_ATTRIBUTE_count(a); ++k) {
      ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(a, k);
      if (!t || t->type != V_ASN1_SEQUENCE) {
        j.why = "token attribute not a SEQUENCE";
        return j;
      }
      const std::string tokenDer(reinterpret_cast<const char*>(t->value.sequence->data), t->value.sequence->length);
      if (!opensslToken(store.get(), tokenDer, signature, &j.why)) return j;
    }
  }
  j.valid = true;
  return j;
}

// ---- mutations -----------------------------------------------------------------
using Rng = std::mt19937_64;

struct Mutation {
  std::string tag;
  // The kinds it applies to: a bit per Kind.
  unsigned kinds;
  std::function<void(Plan&, Rng&)> apply;
};
constexpr unsigned kP7m = 1, kCadesT = 2, kToken = 4, kP7mTsr = 8, kM7m = 16, kTsd = 32,
                   kReplyBeside = kP7mTsr | kM7m, kSigned = kP7m | kCadesT | kReplyBeside | kTsd,
                   kSignerStamped = kCadesT | kReplyBeside | kTsd, kStamped = kSignerStamped | kToken, kAll = 63,
                   kDefault = 0x100;
unsigned kindBit(Kind k) { return 1u << static_cast<int>(k); }

constexpr const char* kReasonNames[] = {"unspecified",  "keyCompromise",   "cACompromise",
                                        "affiliationChanged", "superseded", "cessationOfOperation",
                                        "certificateHold"};

Extension& extensionOf(CertPlan& c, int nid) {
  for (Extension& e : c.extensions)
    if (e.nid == nid) return e;
  c.extensions.push_back(Extension(nid, ""));
  return c.extensions.back();
}
void dropExtension(CertPlan& c, int nid) {
  std::vector<Extension> kept;
  for (const Extension& e : c.extensions)
    if (e.nid != nid) kept.push_back(e);
  c.extensions = kept;
}

CertPlan& target(Plan& p, bool tsa) { return tsa ? p.tsa : p.signer; }
CrlPlan& crlOf(Plan& p, const CertPlan& c) { return p.crls[c.issuerCa]; }

// The latest instant a stamp may stand for: genTime + accuracy.
time_t stampUpper(const TokenPlan& t) {
  return t.genTime + (t.accuracySeconds ? *t.accuracySeconds : 0) + (t.accuracyMillis ? 1 : 0);
}

std::vector<Mutation> mutations() {
  std::vector<Mutation> m;
  // Certificate extensions, names and validity of the signer and the
  // time-stamping authority.
  for (const bool tsa : {false, true}) {
    const unsigned kinds = tsa ? kStamped : kSigned;
    const std::string who = tsa ? "tsa." : "signer.";
    // k: the kinds, kDefault for the target's, 0 for none.
    auto add = [&](const std::string& what, std::function<void(CertPlan&, Plan&, Rng&)> f, unsigned k = kDefault) {
      if (k == 0) return;
      m.push_back({who + what, k == kDefault ? kinds : k, [tsa, f](Plan& p, Rng& r) { f(target(p, tsa), p, r); }});
    };
    add("ku-digitalSignature", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_key_usage).value = "critical,digitalSignature"; });
    add("ku-nonRepudiation", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_key_usage).value = "critical,nonRepudiation"; });
    add("ku-keyEncipherment", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_key_usage).value = "critical,keyEncipherment"; });
    add("ku-keyCertSign", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_key_usage).value = "critical,keyCertSign,cRLSign"; });
    add("ku-absent", [](CertPlan& c, Plan&, Rng&) { dropExtension(c, NID_key_usage); });
    add("ku-not-critical", [](CertPlan& c, Plan&, Rng&) {
      Extension& e = extensionOf(c, NID_key_usage);
      if (e.value.rfind("critical,", 0) == 0) e.value = e.value.substr(9);
    });
    add("ku-twice", [](CertPlan& c, Plan&, Rng&) { c.extensions.push_back(extensionOf(c, NID_key_usage)); });
    add("eku-serverAuth", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_ext_key_usage).value = "serverAuth"; });
    add("eku-emailProtection", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_ext_key_usage).value = "emailProtection"; });
    add("eku-timeStamping", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_ext_key_usage).value = "critical,timeStamping"; });
    add("eku-timeStamping-not-critical", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_ext_key_usage).value = "timeStamping"; });
    add("eku-timeStamping-and-serverAuth",
        [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_ext_key_usage).value = "critical,timeStamping,serverAuth"; });
    add("eku-absent", [](CertPlan& c, Plan&, Rng&) { dropExtension(c, NID_ext_key_usage); });
    add("eku-twice", [](CertPlan& c, Plan&, Rng&) {
      if (extensionOf(c, NID_ext_key_usage).value.empty()) extensionOf(c, NID_ext_key_usage).value = "emailProtection";
      c.extensions.push_back(extensionOf(c, NID_ext_key_usage));
    });
    add("bc-ca", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_basic_constraints).value = "critical,CA:TRUE"; });
    // A CRL's scope follows the certificate's own cA flag (RFC 5280
    // §6.3.3(b)(2)), whatever place the certificate has in the path.
    add("bc-ca-under-user-only-crl", [](CertPlan& c, Plan& p, Rng&) {
      extensionOf(c, NID_basic_constraints).value = "critical,CA:TRUE";
      CrlPlan& crl = crlOf(p, c);
      crl.idp = crl.onlyUser = true;
    });
    add("bc-ca-under-ca-only-crl", [](CertPlan& c, Plan& p, Rng&) {
      extensionOf(c, NID_basic_constraints).value = "critical,CA:TRUE";
      CrlPlan& crl = crlOf(p, c);
      crl.idp = crl.onlyCa = true;
    });
    add("bc-twice", [](CertPlan& c, Plan&, Rng&) {
      extensionOf(c, NID_basic_constraints).value = "CA:FALSE";
      c.extensions.push_back(extensionOf(c, NID_basic_constraints));
    });
    add("aki-other-key", [](CertPlan& c, Plan&, Rng& r) {
      dropExtension(c, NID_authority_key_identifier);
      std::string id(20, '\0');
      for (char& ch : id) ch = static_cast<char>(r());
      c.extensions.push_back(Extension::raw("2.5.29.35", der(0x30, der(0x80, id)), false));
    });
    add("unknown-critical-extension", [](CertPlan& c, Plan&, Rng&) {
      c.extensions.push_back(Extension::raw("1.3.6.1.4.1.55555.9.1", der(0x05, ""), true));
    });
    add("cdp-absent", [](CertPlan& c, Plan&, Rng&) { dropExtension(c, NID_crl_distribution_points); });
    add("cdp-scheme-case", [](CertPlan& c, Plan&, Rng&) { extensionOf(c, NID_crl_distribution_points).value = "URI:HTTP"; });
    add("issuer-cn-case", [](CertPlan& c, Plan&, Rng&) {
      c.issuerCn = c.issuerCa == "look" ? "orvo diff calvane time stamping authority 3 lookalike ca"
                                        : "orvo diff intermediate ca";
    });
    add("issuer-cn-spaces", [](CertPlan& c, Plan&, Rng&) {
      c.issuerCn = c.issuerCa == "look" ? "Orvo Diff  Calvane Time Stamping Authority 3 Lookalike CA "
                                        : " Orvo  Diff Intermediate CA";
    });
    add("issuer-cn-other", [](CertPlan& c, Plan&, Rng&) { c.issuerCn = "Orvo Diff Other CA"; });
    add("subject-empty", [](CertPlan& c, Plan&, Rng&) { c.subject.clear(); });
    add("subject-two-cn", [](CertPlan& c, Plan&, Rng&) { c.subject.push_back({"CN", "BIANCHI LUCIA"}); });
    add("not-yet-valid", [](CertPlan& c, Plan&, Rng&) { c.notBefore = gWorld->t0 + 86400; });
    add("expired", [](CertPlan& c, Plan&, Rng&) { c.notAfter = gWorld->t0 - 3600; }, tsa ? 0 : kP7m);
    add("expired-before-stamp", [](CertPlan& c, Plan& p, Rng&) { c.notAfter = p.token.genTime - 3600; }, tsa ? kStamped : kSignerStamped);
    add("expired-after-stamp", [](CertPlan& c, Plan& p, Rng&) {
      c.notAfter = stampUpper(p.token) + (gWorld->t0 - stampUpper(p.token)) / 2;
    }, tsa ? kStamped : kSignerStamped);
    add("not-after-2050", [](CertPlan& c, Plan&, Rng&) { c.notAfter = 2556057600; /* 2051-01-01 */ });
    add("serial-negative", [](CertPlan& c, Plan&, Rng&) { c.serial[0] = static_cast<char>(c.serial[0] | 0x80); });
    add("serial-20-bytes", [](CertPlan& c, Plan&, Rng& r) {
      c.serial.resize(20);
      for (char& ch : c.serial) ch = static_cast<char>(r());
      c.serial[0] = static_cast<char>((c.serial[0] & 0x7F) | 0x40);
    });
    // Revocations of the certificate in its issuer's CRL.
    for (int reason : {0, 1, 4, 5, 3, 6, -1}) {
      const std::string name = reason < 0 ? "no-reason" : kReasonNames[reason];
      add("revoked." + name, [reason](CertPlan& c, Plan& p, Rng&) {
        crlOf(p, c).entries.push_back({c.serial, gWorld->t0 - 3600, reason, std::nullopt, false});
      }, tsa ? 0 : kP7m);
      add("revoked-before-stamp." + name, [reason](CertPlan& c, Plan& p, Rng&) {
        crlOf(p, c).entries.push_back({c.serial, p.token.genTime - 3600, reason, std::nullopt, false});
      }, tsa ? kStamped : kSignerStamped);
      add("revoked-after-stamp." + name, [reason](CertPlan& c, Plan& p, Rng&) {
        crlOf(p, c).entries.push_back({c.serial, stampUpper(p.token) + 600, reason, std::nullopt, false});
      }, tsa ? kStamped : kSignerStamped);
      // The stamp's accuracy reaches past the revocation (RFC 3161 §2.4.2).
      add("revoked-within-accuracy." + name, [reason](CertPlan& c, Plan& p, Rng&) {
        p.token.accuracySeconds = 3600;
        crlOf(p, c).entries.push_back({c.serial, p.token.genTime + 600, reason, std::nullopt, false});
      }, tsa ? kStamped : kSignerStamped);
      // Revoked after the stamp, but the key was compromised before it.
      add("revoked-after-stamp-invalid-before." + name, [reason](CertPlan& c, Plan& p, Rng&) {
        crlOf(p, c).entries.push_back({c.serial, stampUpper(p.token) + 600, reason, p.token.genTime - 3600, false});
      }, tsa ? kStamped : kSignerStamped);
    }
    add("revoked-entry-unknown-critical-extension", [](CertPlan& c, Plan& p, Rng&) {
      crlOf(p, c).entries.push_back({c.serial, gWorld->t0 - 3600, 4, std::nullopt, true});
    }, tsa ? 0 : kP7m);
  }
  // The look-alike of a name exempted from revocation checks; its signer
  // revoked before any stamp, so no road may call it valid.
  m.push_back({"signer.issuer-exempt-lookalike", kSigned, [](Plan& p, Rng&) {
                 p.signer.issuerCa = "look";
                 p.crls["look"].entries.push_back({p.signer.serial, p.token.genTime - 3600, 1, std::nullopt, false});
               }});
  // A CA revoked by its issuer, whose name holds the exempted CA's.
  m.push_back({"signer.issuer-exempt-lookalike-ca-revoked", kSigned, [](Plan& p, Rng&) { p.signer.issuerCa = "sub"; }});
  m.push_back({"signer.issuer-exempt-lookalike-unrevoked", kSigned, [](Plan& p, Rng&) { p.signer.issuerCa = "look"; }});

  // CRL entries and extensions: of the signer's issuer (for tokens, the
  // authority's).
  auto crlMutation = [&](const std::string& what, std::function<void(CrlPlan&, Plan&, Rng&)> f,
                         unsigned kinds = kAll) {
    m.push_back({"crl." + what, kinds, [f](Plan& p, Rng& r) {
                   const CertPlan& c = p.kind == Kind::kToken ? p.tsa : p.signer;
                   f(crlOf(p, c), p, r);
                 }});
  };
  auto subjectSerial = [](Plan& p) { return p.kind == Kind::kToken ? p.tsa.serial : p.signer.serial; };
  // One serial listed twice (RFC 5280 §5.1.2.6): a harmless first entry, a
  // fatal second one.
  crlMutation("duplicate-serial.hold-then-keyCompromise", [subjectSerial](CrlPlan& c, Plan& p, Rng&) {
    const time_t at = p.kind == Kind::kP7m ? gWorld->t0 + 3600 : stampUpper(p.token) + 600;
    c.entries.push_back({subjectSerial(p), at, 6, std::nullopt, false});
    c.entries.push_back({subjectSerial(p), at, 1, (p.kind == Kind::kP7m ? gWorld->t0 : p.token.genTime) - 3600, false});
  }, kStamped);
  crlMutation("duplicate-serial.superseded-then-keyCompromise", [subjectSerial](CrlPlan& c, Plan& p, Rng&) {
    const time_t at = stampUpper(p.token) + 600;
    c.entries.push_back({subjectSerial(p), at, 4, std::nullopt, false});
    c.entries.push_back({subjectSerial(p), p.token.genTime - 3600, 1, std::nullopt, false});
  }, kStamped);
  crlMutation("duplicate-serial.removeFromCRL-then-keyCompromise", [subjectSerial](CrlPlan& c, Plan& p, Rng&) {
    c.entries.push_back({subjectSerial(p), gWorld->t0 - 3600, 8, std::nullopt, false});
    c.entries.push_back({subjectSerial(p), gWorld->t0 - 3600, 1, std::nullopt, false});
  }, kP7m);
  crlMutation("other-serials", [](CrlPlan& c, Plan&, Rng& r) {
    const int count = 1 + static_cast<int>(r() % 40);
    for (int i = 0; i < count; ++i) {
      std::string s(1 + r() % 16, '\0');
      for (char& ch : s) ch = static_cast<char>(r());
      s[0] = static_cast<char>((s[0] & 0x7F) | 0x01);
      c.entries.push_back({s, gWorld->t0 - 86400, static_cast<int>(r() % 7), std::nullopt, false});
    }
  });
  crlMutation("expired", [](CrlPlan& c, Plan&, Rng&) {
    c.thisUpdate = gWorld->t0 - 2 * 86400;
    c.nextUpdate = gWorld->t0 - 3600;
  });
  crlMutation("not-yet-issued", [](CrlPlan& c, Plan&, Rng&) { c.thisUpdate = gWorld->t0 + 3600; });
  crlMutation("no-next-update", [](CrlPlan& c, Plan&, Rng&) { c.nextUpdate.reset(); });
  crlMutation("signed-by-other-key", [](CrlPlan& c, Plan&, Rng&) { c.signedByOther = true; });
  crlMutation("issuer-cn-case", [](CrlPlan& c, Plan& p, Rng&) {
    const CertPlan& s = p.kind == Kind::kToken ? p.tsa : p.signer;
    c.issuerCn = s.issuerCa == "look" ? "orvo diff calvane time stamping authority 3 lookalike ca"
                                      : "ORVO DIFF INTERMEDIATE CA";
  });
  crlMutation("issuer-cn-other", [](CrlPlan& c, Plan&, Rng&) { c.issuerCn = "Orvo Diff Other CA"; });
  crlMutation("unknown-critical-extension", [](CrlPlan& c, Plan&, Rng&) { c.unknownCritical = true; });
  crlMutation("unrelated-entry-unknown-critical-extension", [](CrlPlan& c, Plan&, Rng&) {
    c.entries.push_back({std::string("\x7A\x01", 2), gWorld->t0 - 86400, 1, std::nullopt, true});
  });
  crlMutation("delta", [](CrlPlan& c, Plan&, Rng&) { c.delta = true; });
  crlMutation("aki-twice", [](CrlPlan& c, Plan&, Rng&) { c.duplicateAki = true; });
  // The issuing distribution point: its scope and its name.
  crlMutation("idp-only-user", [](CrlPlan& c, Plan&, Rng&) { c.idp = c.onlyUser = true; });
  crlMutation("idp-only-ca", [](CrlPlan& c, Plan&, Rng&) { c.idp = c.onlyCa = true; });
  crlMutation("idp-only-attribute", [](CrlPlan& c, Plan&, Rng&) { c.idp = c.onlyAttr = true; });
  crlMutation("idp-only-keyCompromise", [](CrlPlan& c, Plan&, Rng&) { c.idp = true, c.onlySomeReasonsBit = 1; });
  crlMutation("idp-indirect", [](CrlPlan& c, Plan&, Rng&) { c.idp = c.indirect = true; });
  crlMutation("idp-same-url", [](CrlPlan& c, Plan&, Rng&) { c.idp = true, c.idpUrl = "same"; });
  // Two distribution points differing in the path's case are two CRLs
  // (RFC 3986 §6.2.2.1): the one cached for the other answers nothing.
  crlMutation("cache-slot-path-case", [](CrlPlan&, Plan& p, Rng&) {
    p.primer = true;
    p.signer.issuerCa = "inter";
    CrlPlan& c = p.crls["inter"];
    c.idp = true, c.idpUrl = "same";
    c.entries.push_back({p.signer.serial, gWorld->t0 - 3600, 1, std::nullopt, false});
  }, kP7m);
  crlMutation("idp-path-case", [](CrlPlan& c, Plan&, Rng&) { c.idp = true, c.idpUrl = "path-case"; });
  crlMutation("idp-scheme-case", [](CrlPlan& c, Plan&, Rng&) { c.idp = true, c.idpUrl = "scheme-case"; });
  crlMutation("idp-other-url", [](CrlPlan& c, Plan&, Rng&) { c.idp = true, c.idpUrl = "other"; });

  // TSTInfo fields and the token's signing-certificate attribute.
  auto tst = [&](const char* tag, std::function<void(TokenPlan&)> f) {
    m.push_back({tag, kStamped, [f](Plan& p, Rng&) { f(p.token); }});
  };
  tst("tst.accuracy-absent", [](TokenPlan& t) { t.accuracySeconds.reset(); });
  tst("tst.accuracy-hour", [](TokenPlan& t) { t.accuracySeconds = 3600; });
  tst("tst.accuracy-millis", [](TokenPlan& t) { t.accuracySeconds.reset(), t.accuracyMillis = 500; });
  tst("tst.gentime-future", [](TokenPlan& t) { t.genTime = gWorld->t0 + 3600; });
  tst("tst.gentime-fraction", [](TokenPlan& t) { t.fraction = true; });
  tst("tst.gentime-before-tsa", [](TokenPlan& t) { t.genTime = gWorld->t0 - 4 * 86400; });
  tst("tst.imprint-wrong", [](TokenPlan& t) { t.imprintWrong = true; });
  tst("tst.imprint-sha1", [](TokenPlan& t) { t.imprintNid = NID_sha1; });
  tst("tst.imprint-sha512", [](TokenPlan& t) { t.imprintNid = NID_sha512; });
  tst("tst.version-2", [](TokenPlan& t) { t.version = 2; });
  tst("tst.policy-information", [](TokenPlan& t) { t.policyInformation = true; });
  tst("tst.ess-v1", [](TokenPlan& t) { t.ess = TokenPlan::kOwnV1; });
  tst("tst.ess-other-certificate", [](TokenPlan& t) { t.ess = TokenPlan::kOtherV2; });
  tst("tst.ess-absent", [](TokenPlan& t) { t.ess = TokenPlan::kNone; });
  tst("tst.ess-sha512", [](TokenPlan& t) { t.ess = TokenPlan::kOwnV2Sha512; });

  // The signer's signed attributes.
  auto sig = [&](const char* tag, std::function<void(Plan&)> f, unsigned kinds = kSigned) {
    m.push_back({tag, kinds, [f](Plan& p, Rng&) { f(p); }});
  };
  sig("sig.signing-time-future", [](Plan& p) { p.sig.signingTime = gWorld->t0 + 86400; });
  sig("sig.signing-time-before-certificate", [](Plan& p) { p.sig.signingTime = gWorld->t0 - 10 * 86400; });
  sig("sig.signing-time-after-stamp", [](Plan& p) { p.sig.signingTime = p.token.genTime + 3600; }, kSignerStamped);
  // The reply's status: granted with modifications carries a token as
  // granted does (RFC 3161 §2.4.2); a rejection carries none to trust.
  m.push_back({"tsr.status-grantedWithMods", kReplyBeside, [](Plan& p, Rng&) { p.token.replyStatus = 1; }});
  m.push_back({"tsr.status-rejection", kReplyBeside, [](Plan& p, Rng&) { p.token.replyStatus = 2; }});
  sig("sig.signing-time-generalized", [](Plan& p) { p.sig.signingTimeGeneralized = true; });
  sig("sig.content-type-wrong", [](Plan& p) { p.sig.contentType = SignedPlan::kWrong; });
  sig("sig.content-type-absent", [](Plan& p) { p.sig.contentType = SignedPlan::kAbsent; });
  sig("sig.message-digest-wrong", [](Plan& p) { p.sig.digestWrong = true; });
  sig("sig.message-digest-twice", [](Plan& p) { p.sig.digestTwice = true; });
  sig("sig.signing-time-twice", [](Plan& p) { p.sig.signingTimeTwice = true; });
  sig("sig.ess-v1", [](Plan& p) { p.sig.ess = SignedPlan::kOwnV1; });
  sig("sig.ess-other-certificate", [](Plan& p) { p.sig.ess = SignedPlan::kOther; });
  sig("sig.ess-absent", [](Plan& p) { p.sig.ess = SignedPlan::kNone; });
  // How the signer is named and the SignedData's version beside it (RFC
  // 5652 §5.1 asks 3 for a subjectKeyIdentifier signer; no signature
  // covers the number).
  sig("sig.keyid", [](Plan& p) { p.sig.keyId = true; });
  // A signature algorithm with parameters (RSA-PSS): the signer is read and
  // refused by its algorithm.
  sig("sig.rsa-pss", [](Plan& p) { p.sig.pss = true; });
  for (int version : {0, 1, 2, 3, 4, 5}) {
    static const char* const kTags[] = {"sig.version-0", "sig.version-1", "sig.version-2",
                                        "sig.version-3", "sig.version-4", "sig.version-5"};
    sig(kTags[version], [version](Plan& p) { p.sig.envelopeVersion = version; });
  }
  return m;
}

// The good file of a kind: everything valid at t0.
Plan basePlan(Kind kind, Rng& r, int index) {
  World& w = *gWorld;
  Plan p;
  p.kind = kind;
  p.document = "documento " + std::to_string(index) + "\n";
  auto serial = [&r] {
    std::string s(8 + r() % 8, '\0');
    for (char& ch : s) ch = static_cast<char>(r());
    s[0] = static_cast<char>((s[0] & 0x7F) | 0x10);
    return s;
  };
  const std::string cdp = "URI:";  // completed with the build's URL
  p.signer.subject = {{"C", "IT"}, {"O", "Orvo Diff"}, {"CN", "ROSSI MARIO " + std::to_string(index)}};
  p.signer.serial = serial();
  p.signer.notBefore = w.t0 - 2 * 86400;
  p.signer.notAfter = w.t0 + 3 * 365 * 86400L;
  p.signer.extensions = {{NID_basic_constraints, "CA:FALSE"},
                         {NID_key_usage, "critical,nonRepudiation"},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid:always"},
                         {NID_crl_distribution_points, cdp}};
  p.tsa.subject = {{"C", "IT"}, {"O", "Orvo Diff"}, {"CN", "Orvo Diff TSA " + std::to_string(index)}};
  p.tsa.serial = serial();
  p.tsa.notBefore = w.t0 - 3 * 86400;
  p.tsa.notAfter = w.t0 + 5 * 365 * 86400L;
  p.tsa.extensions = {{NID_basic_constraints, "CA:FALSE"},
                      {NID_key_usage, "critical,digitalSignature"},
                      {NID_ext_key_usage, "critical,timeStamping"},
                      {NID_subject_key_identifier, "hash"},
                      {NID_authority_key_identifier, "keyid:always"},
                      {NID_crl_distribution_points, cdp}};
  for (const char* ca : kIssuingCas) {
    CrlPlan& c = p.crls[ca];
    c.thisUpdate = w.t0 - 600;
    c.nextUpdate = w.t0 + 86400;
  }
  p.token.genTime = w.t0 - 3 * 3600;
  p.sig.signingTime = kind == Kind::kP7m ? w.t0 - 600 : p.token.genTime - 60;
  return p;
}

struct Case {
  Kind kind;
  std::vector<std::pair<size_t, uint64_t>> mutations;  // index into the table, seed
};

Plan planOf(const Case& c, const std::vector<Mutation>& table, int index, uint64_t seed) {
  Rng r(seed);
  Plan p = basePlan(c.kind, r, index);
  for (const auto& [i, s] : c.mutations) {
    Rng mr(s);
    table[i].apply(p, mr);
  }
  return p;
}

// The tags of a case's mutations in order of name, joined by "+": the
// name of a combination, whatever order it was drawn in.
std::string sortedTags(const Case& c, const std::vector<Mutation>& table) {
  std::vector<std::string> tags;
  for (const auto& m : c.mutations) tags.push_back(table[m.first].tag);
  std::sort(tags.begin(), tags.end());
  std::string out;
  for (const std::string& t : tags) out += (out.empty() ? "" : "+") + t;
  return out;
}

// ---- what a file means -------------------------------------------------------
//
// A revocation or an expiry is placed against the stamp by the mutation
// that makes it ("revoked-after-stamp", "expired-before-stamp"), but a later
// one may move the stamp across it: a shorter accuracy, another genTime. A
// file is judged by where its dates fall once every mutation is applied:
// each such tag is replaced by the one that names the dates as built, and a
// change of accuracy that only moved the stamp's bound goes with it.

bool placesAgainstStamp(const std::string& tag) {
  for (const char* family : {".revoked-before-stamp.", ".revoked-within-accuracy.", ".revoked-after-stamp.",
                             ".revoked-after-stamp-invalid-before."})
    if (tag.find(family) != std::string::npos) return true;
  for (const std::string end : {".expired-before-stamp", ".expired-after-stamp"})
    if (tag.size() > end.size() && tag.compare(tag.size() - end.size(), end.size(), end) == 0) return true;
  return false;
}

// Where the certificate's own revocation or expiry falls against the stamp
// of the plan, named as the mutation that would place it there; empty when
// it cannot be told (no entry, or several).
std::string placement(const Plan& p, const std::string& who, bool revocation) {
  const CertPlan& c = who == "tsa" ? p.tsa : p.signer;
  const time_t gen = p.token.genTime, upper = stampUpper(p.token);
  if (!revocation) {
    if (c.notAfter < gen) return who + ".expired-before-stamp";
    if (c.notAfter > upper && c.notAfter < gWorld->t0) return who + ".expired-after-stamp";
    return {};
  }
  const auto crl = p.crls.find(c.issuerCa);
  if (crl == p.crls.end()) return {};
  const Revocation* entry = nullptr;
  for (const Revocation& e : crl->second.entries)
    if (e.serial == c.serial) {
      if (entry) return {};
      entry = &e;
    }
  if (!entry || entry->unknownCritical) return {};
  const std::string reason = entry->reason < 0 ? "no-reason" : kReasonNames[entry->reason];
  if (entry->date < gen) return who + ".revoked-before-stamp." + reason;
  if (entry->date <= upper) return who + ".revoked-within-accuracy." + reason;
  if (entry->invalidity && *entry->invalidity <= upper) return who + ".revoked-after-stamp-invalid-before." + reason;
  return who + ".revoked-after-stamp." + reason;
}

// The case's tags with its placements read from the plan as built, sorted
// and joined by "+"; the plain tags when nothing changed.
std::string meaningOf(const Case& c, const std::vector<Mutation>& table, const Plan& p) {
  std::vector<std::string> tags, accuracy;
  bool placed = false;
  for (const auto& m : c.mutations) {
    const std::string& tag = table[m.first].tag;
    if (tag.rfind("tst.accuracy-", 0) == 0) {
      accuracy.push_back(tag);
      continue;
    }
    if (!placesAgainstStamp(tag)) {
      tags.push_back(tag);
      continue;
    }
    const std::string who = tag.substr(0, tag.find('.'));
    const std::string reading = placement(p, who, tag.find(".revoked-") != std::string::npos);
    placed = placed || !reading.empty();
    tags.push_back(reading.empty() ? tag : reading);
  }
  if (!placed) tags.insert(tags.end(), accuracy.begin(), accuracy.end());
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  std::string out;
  for (const std::string& t : tags) out += (out.empty() ? "" : "+") + t;
  return out;
}

struct Outcome {
  bool built = false;
  Judgement ours, openssl;
  std::string why;
};

Outcome runCase(const Case& c, const std::vector<Mutation>& table, int index, uint64_t seed, const std::string& dir) {
  Outcome o;
  if (gWorld->urls - gWorld->urlsAtStart >= 100) startVerifier(*gWorld);
  const Built b = build(planOf(c, table, index, seed), dir);
  if (!b.ok) {
    o.why = b.why;
    return o;
  }
  o.built = true;
  o.ours = ours(b);
  o.openssl = openssl(b);
  return o;
}

uint64_t argOrEnv(int argc, char** argv, const char* option, const char* env, uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], option) == 0) return std::strtoull(argv[i + 1], nullptr, 0);
  if (const char* v = std::getenv(env); v && *v) return std::strtoull(v, nullptr, 0);
  return fallback;
}

// The verifier as `orvo-cli verify` sets it up, over a new CA list and an
// empty CRL cache: its cache keeps a bounded number of CRL URLs, and every
// build serves its CRLs at new ones.
void startVerifier(World& w) {
  const std::string trust = w.dir + "/trust";
  std::remove((trust + "/crlCache").c_str());
  if (verify::initLibrary(trust.c_str(), nullptr, nullptr, 2) != 1) die("the verifier could not be set up");
  if (!verify::loadCaList(w.dir + "/cas.der")) die("the CA list was not taken");
  verify::setCrlCheckPkcs7(1);
  verify::setCrlCheckTimeStamp(1);
  verify::setCaCrlCheck(1);
  verify::setResultDiscarded();
  w.urlsAtStart = w.urls;
}

void setUpWorld(World& w) {
  w.t0 = std::time(nullptr);
  w.dir = orvo::testing::makePrivateTempDir("differential");
  w.www = w.dir + "/www";
  if (orvo::testing::run("mkdir -p " + orvo::testing::shellQuote(w.www) + " " +
                         orvo::testing::shellQuote(w.dir + "/trust") + " " +
                         orvo::testing::shellQuote(w.dir + "/case")) != 0)
    die("cannot make the work folders");
  const orvo::testing::Pki& pki = orvo::testing::testPki();
  w.rootKey = loadKey(pki.path("root.key"));
  w.interKey = loadKey(pki.path("inter.key"));
  w.lookKey = loadKey(pki.path("cns0.key"));
  w.lookRootKey = loadKey(pki.path("far.key"));
  w.subKey = loadKey(pki.path("expired.key"));
  w.signerKey = loadKey(pki.path("ds0.key"));
  w.tsaKey = loadKey(pki.path("tsa.key"));
  w.otherKey = loadKey(pki.path("enc.key"));
  w.server = std::make_unique<orvo::testing::FixtureProcess>(
      orvo::testing::sourceDir() + "/testing/netfix/httpfix.py",
      std::vector<std::string>{"--root", w.www}, "HTTP_URL");
  w.base = w.server->url();
  while (!w.base.empty() && w.base.back() == '/') w.base.pop_back();

  CertPlan root;
  root.subject = {{"C", "IT"}, {"O", "Orvo Diff"}, {"CN", "Orvo Diff Root CA"}};
  root.serial = "\x01";
  root.notBefore = w.t0 - 10 * 86400;
  root.notAfter = w.t0 + 20 * 365 * 86400L;
  root.extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}};
  w.root = issueCertificate(root, nullptr, w.rootKey.get(), w.rootKey.get());
  auto ca = [&](const std::string& cn, const std::string& serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                const std::string& crl, const char* pathLength) {
    CertPlan c = root;
    c.subject = {{"C", "IT"}, {"O", "Orvo Diff"}, {"CN", cn}};
    c.serial = serial;
    c.extensions = {{NID_basic_constraints, std::string("critical,CA:TRUE,pathlen:") + pathLength},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                    {NID_subject_key_identifier, "hash"},
                    {NID_authority_key_identifier, "keyid:always"},
                    {NID_crl_distribution_points, "URI:" + w.url(crl)}};
    return issueCertificate(c, issuer, issuerKey, key);
  };
  w.inter = ca("Orvo Diff Intermediate CA", "\x02", w.interKey.get(), w.root.get(), w.rootKey.get(), "root.crl", "0");
  w.look = ca("Orvo Diff Calvane Time Stamping Authority 3 Lookalike CA", "\x03", w.lookKey.get(), w.root.get(),
              w.rootKey.get(), "root.crl", "0");
  w.lookRoot = ca("Orvo Diff TI Firma Digitale CA Root Lookalike", "\x04", w.lookRootKey.get(), w.root.get(),
                  w.rootKey.get(), "root.crl", "1");
  w.sub = ca("Orvo Diff Sub CA", "\x05", w.subKey.get(), w.lookRoot.get(), w.lookRootKey.get(), "lookroot.crl", "0");
  CrlPlan crl;
  crl.thisUpdate = w.t0 - 3600;
  crl.nextUpdate = w.t0 + 30 * 86400;
  w.fixedCrls.push_back(crlDer(makeCrl(crl, w.root.get(), w.rootKey.get()).get()));
  writeFile(w.www + "/root.crl", w.fixedCrls.back());
  crl.entries.push_back({"\x05", w.t0 - 86400, 1, std::nullopt, false});  // sub, keyCompromise
  w.fixedCrls.push_back(crlDer(makeCrl(crl, w.lookRoot.get(), w.lookRootKey.get()).get()));
  writeFile(w.www + "/lookroot.crl", w.fixedCrls.back());

  VerifyClock::setSource(fixedNow);
  writeFile(w.dir + "/cas.der", certDer(w.root.get()) + certDer(w.inter.get()) + certDer(w.look.get()) +
                                    certDer(w.lookRoot.get()) + certDer(w.sub.get()));
  startVerifier(w);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t seed = argOrEnv(argc, argv, "--seed", "ORVO_DIFF_SEED", 72);
  const uint64_t cases = argOrEnv(argc, argv, "--cases", "ORVO_DIFF_CASES", 50);
  bool verbose = false;
  for (int i = 1; i < argc; ++i) verbose = verbose || std::strcmp(argv[i], "--verbose") == 0;

  World world;
  gWorld = &world;
  // The server stops with the program, else by itself well after a run
  // of that many files would have ended.
  setUpWorld(world);
  const std::vector<Mutation> table = mutations();
  const std::string caseDir = world.dir + "/case";

  // The good file of each kind is valid for both judges, or nothing below
  // means anything.
  for (const Kind kind : kKinds) {
    const Outcome o = runCase(Case{kind, {}}, table, -1, seed, caseDir);
    if (!o.built || !o.ours.valid || !o.openssl.valid)
      die(std::string("the good ") + kindName(kind) + " file is not valid: verifier " + o.ours.why + "; OpenSSL " +
          o.openssl.why + o.why);
  }

  // First every mutation alone on each kind it applies to, then `cases`
  // files of one to three mutations drawn from the seed.
  std::vector<std::pair<Case, uint64_t>> plan;
  Rng master(seed);
  for (size_t i = 0; i < table.size(); ++i)
    for (const Kind kind : kKinds)
      if (table[i].kinds & kindBit(kind)) plan.push_back({Case{kind, {{i, master()}}}, master()});
  // A revocation placed within the stamp's accuracy, then the accuracy
  // shortened past it: the file is judged by where its dates fall (an
  // authority held after its token keeps it; one compromised does not).
  auto indexOf = [&](const std::string& tag) {
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i].tag == tag) return i;
    die("no mutation " + tag);
  };
  for (const char* revoked : {"tsa.revoked-within-accuracy.certificateHold", "tsa.revoked-within-accuracy.keyCompromise"})
    for (const char* accuracy : {"tst.accuracy-absent", "tst.accuracy-millis"})
      for (const Kind kind : kKinds)
        if (table[indexOf(revoked)].kinds & table[indexOf(accuracy)].kinds & kindBit(kind))
          plan.push_back({Case{kind, {{indexOf(revoked), master()}, {indexOf(accuracy), master()}}}, master()});
  const size_t sweep = plan.size();
  for (uint64_t n = 0; n < cases; ++n) {
    const uint64_t caseSeed = master();
    Rng r(caseSeed);
    Case c;
    c.kind = kKinds[r() % std::size(kKinds)];
    const int count = 1 + static_cast<int>(r() % 3);
    std::vector<size_t> applicable;
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i].kinds & kindBit(c.kind)) applicable.push_back(i);
    std::set<size_t> chosen;
    for (int k = 0; k < count; ++k) {
      const size_t i = applicable[r() % applicable.size()];
      if (chosen.insert(i).second) c.mutations.push_back({i, r()});
    }
    plan.push_back({c, caseSeed});
  }

  // The files and CRLs of an unlisted difference, kept when asked.
  auto keep = [&](size_t index) {
    const char* dir = std::getenv("ORVO_DIFF_KEEP");
    if (!dir || !*dir) return;
    const std::string to = std::string(dir) + "/case-" + std::to_string(index);
    orvo::testing::run("mkdir -p " + orvo::testing::shellQuote(to) + " && cp -r " +
                       orvo::testing::shellQuote(caseDir) + "/. " + orvo::testing::shellQuote(world.www) + " " +
                       orvo::testing::shellQuote(to));
  };
  int built = 0, unbuilt = 0, bothValid = 0, bothRefused = 0, listed = 0, failures = 0;
  std::map<std::string, int> stricter;  // mutation -> files only the verifier refused
  std::map<std::string, int> listedRows;
  std::map<const KnownDifference*, int> rowUse;
  for (size_t index = 0; index < plan.size(); ++index) {
    const auto& [c, caseSeed] = plan[index];
    const Outcome o = runCase(c, table, static_cast<int>(index), caseSeed, caseDir);
    const std::string tags = sortedTags(c, table);
    if (!o.built) {
      ++unbuilt;
      if (verbose) std::printf("case %zu %s %s: not built (%s)\n", index, kindName(c.kind), tags.c_str(), o.why.c_str());
      continue;
    }
    ++built;
    if (verbose)
      std::printf("case %zu %s %s: verifier %s%s%s, OpenSSL %s%s%s\n", index, kindName(c.kind), tags.c_str(),
                  o.ours.valid ? "valid" : "not valid", o.ours.valid ? "" : " - ", o.ours.why.c_str(),
                  o.openssl.valid ? "valid" : "not valid", o.openssl.valid ? "" : " - ", o.openssl.why.c_str());
    if (verbose) std::fflush(stdout);
    if (o.ours.valid == o.openssl.valid) {
      (o.ours.valid ? bothValid : bothRefused)++;
      continue;
    }
    // Which mutations make the difference: one alone, else two, else all
    // of them (their tags sorted).
    std::string cause = sortedTags(c, table);
    Case causeCase = c;
    std::vector<Case> smaller;
    for (const auto& m : c.mutations) smaller.push_back(Case{c.kind, {m}});
    for (size_t i = 0; c.mutations.size() > 2 && i < c.mutations.size(); ++i)
      for (size_t k = i + 1; k < c.mutations.size(); ++k)
        smaller.push_back(Case{c.kind, {c.mutations[i], c.mutations[k]}});
    for (const Case& part : smaller) {
      if (c.mutations.size() == 1) break;
      const Outcome a = runCase(part, table, static_cast<int>(index), caseSeed, caseDir);
      if (a.built && a.ours.valid == o.ours.valid && a.openssl.valid == o.openssl.valid) {
        cause = sortedTags(part, table);
        causeCase = part;
        break;
      }
    }
    // Valid for the verifier alone: a listed reading or an open fault;
    // refused by it alone: a refusal on purpose. The mutations' names
    // first, then what their dates mean in the file as built.
    const Kind kind = c.kind;  // Debian's clang captures no structured binding in a lambda
    auto rowFor = [&](const std::string& tags) {
      return o.ours.valid ? knownDifference(kindName(kind), tags) : stricterOnPurpose(kindName(kind), tags);
    };
    std::string key = std::string(kindName(c.kind)) + ":" + cause;
    const KnownDifference* row = rowFor(cause);
    if (!row) {
      const std::string meaning = meaningOf(causeCase, table, planOf(causeCase, table, static_cast<int>(index), caseSeed));
      if (meaning != cause) {
        key += " (as built: " + meaning + ")";
        row = rowFor(meaning);
      }
    }
    if (row) {
      ++rowUse[row];
      ++listed;
      (o.ours.valid ? listedRows : stricter)[std::string(row->reason) + " <- " + key]++;
      continue;
    }
    ++failures;
    std::printf("DIFFERENCE case %zu (seed %llu): %s: %s\n", index, static_cast<unsigned long long>(seed),
                key.c_str(),
                (o.ours.valid ? "the verifier says valid, OpenSSL refuses: " + o.openssl.why
                              : "the verifier refuses what OpenSSL accepts: " + o.ours.why)
                    .c_str());
    keep(index);
  }
  std::printf("seed %llu: %zu files (%zu set ones, %llu drawn): %d built (%d valid for both, %d refused by "
              "both), %d not built\n",
              static_cast<unsigned long long>(seed), plan.size(), sweep, static_cast<unsigned long long>(cases), built,
              bothValid, bothRefused, unbuilt);
  std::printf("listed differences: %d\nvalid for the verifier alone:\n", listed);
  for (const auto& [row, n] : listedRows) std::printf("  %4d  %s\n", n, row.c_str());
  std::printf("refused by the verifier only, on purpose:\n");
  for (const auto& [tag, n] : stricter) std::printf("  %4d  %s\n", n, tag.c_str());
  // Every mutation ran alone above: an "open:" row no file needed is a fault
  // fixed, and the row must go so that the test guards the fix.
  int stale = 0;
  std::vector<const KnownDifference*> rows;
  for (const KnownDifference& row : kKnownDifferences) rows.push_back(&row);
  for (const KnownDifference& row : kStricterOnPurpose) rows.push_back(&row);
  for (const KnownDifference* r : rows) {
    const KnownDifference& row = *r;
    if (rowUse.count(&row)) continue;
    // Rows of combinations are drawn by chance; single mutations all ran.
    const bool open = std::strncmp(row.reason, "open:", 5) == 0 && !std::strchr(row.pattern, '+');
    std::printf("%s row no file needed: %s (%s)%s\n", open ? "STALE" : "unused", row.pattern, row.reason,
                open ? ": its fault looks fixed, remove the row" : "");
    stale += open ? 1 : 0;
  }
  std::printf("unlisted differences: %d\n", failures);
  VerifyClock::setSource(nullptr);
  return failures || stale ? 1 : 0;
}
