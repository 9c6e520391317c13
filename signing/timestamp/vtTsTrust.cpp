#include "vtTsTrust.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/x509_vfy.h>

#include "Base64.h"
#include "Buffer.h"
#include "CaPathChecker.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "CryptoDevice.h"
#include "MessageTable.h"
#include "PKCS11Module.h"
#include "ResultDocument.h"
#include "RevocationItems.h"
#include "SignerStatusCheck.h"
#include "SoftToken.h"
#include "TimeStampTokenCheck.h"
#include "VerificationEngine.h"
#include "VerifyFolder.h"
#include "vtOpenSsl.h"

namespace vt::ts {

namespace {

constexpr const char* kTimeStamping = "1.3.6.1.5.5.7.3.8";

// The verifier's crypto device (the built-in software token, slot 0) and a
// store over it, made once per process; the CA list they read is the
// process-wide one the verifier shares.
struct Verifier {
  Verifier() {
    CertificateStore::initStoreTables();
    installSoftToken();
    module = std::make_unique<PKCS11Module>();
    module->C_Initialize();
    device = std::make_unique<CryptoDevice>(module.get());
    opened = device->openSession(0, nullptr, 0) == 255;
    store = std::make_unique<CertificateStore>(device.get(), &lock);
  }
  std::unique_ptr<PKCS11Module> module;
  std::unique_ptr<CryptoDevice> device;
  Semaphore lock{0, 1};
  std::unique_ptr<CertificateStore> store;
  bool opened = false;
  // The list file last loaded here: it is read again only when it changed,
  // so a list the verifier holds in memory is otherwise left as it is.
  std::string loadedPath;
  struct stat loaded {};
};

std::mutex& verifierLock() {
  static std::mutex m;
  return m;
}

Verifier& verifier() {
  static Verifier* v = new Verifier();  // lives as long as the process
  return *v;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// The signer's path to a CA of OpenSSL's default trust store, revocation
// not checked.
bool systemTrusts(X509* signer, STACK_OF(X509) * carried) {
  StorePtr store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  return store && ctx && X509_STORE_set_default_paths(store.get()) == 1 &&
         X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried) == 1 &&
         X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_TIMESTAMP_SIGN) == 1 &&
         X509_verify_cert(ctx.get()) == 1;
}

std::string codeText(int32_t code) {
  const char* t = code >= 0 ? messageText(static_cast<uint32_t>(code)) : nullptr;
  return std::string(t && *t ? t : "controllo non concluso") + " (" + std::to_string(code) + ")";
}

// The CA list at `path` (present) in the verifier's store, read again only
// when the file changed. Under verifierLock.
bool loadList(Verifier& v, const std::string& path, const struct stat& st, std::string* why) {
  if (!v.opened) {
    *why = "il dispositivo crittografico del verificatore non è disponibile";
    return false;
  }
  if (v.loadedPath != path || !sameFile(v.loaded, st)) {
    if (v.store->loadCaList(path.c_str()) != 255) {
      v.loadedPath.clear();
      *why = "la lista dei certificati di CA " + path +
             " non si può leggere (link simbolico, scrivibile da altri utenti, di un altro "
             "utente o non valida)";
      return false;
    }
    v.loadedPath = path;
    v.loaded = st;
  }
  return true;
}

// The signer against the CA list at `path` (present). Under verifierLock.
bool listTrusts(X509* signer, const std::string& path, const struct stat& st, std::string* why) {
  Verifier& v = verifier();
  if (!loadList(v, path, st, why)) return false;
  if (v.store->getCaCount() == 0) {
    *why = "la lista dei certificati di CA " + path + " è vuota";
    return false;
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509(signer, &der);
  if (n <= 0) {
    *why = "il certificato dell'autorità non si può codificare";
    return false;
  }
  Buffer b;
  b.setData(der, static_cast<uint32_t>(n));
  OPENSSL_free(der);
  std::unique_ptr<Certificate> cert = certfacts::decodeWholeCertificate(&b);
  if (!cert) {
    *why = "il certificato dell'autorità non si può leggere";
    return false;
  }
  CaPathChecker checker(v.store.get(), v.device.get(), &v.lock);
  checker.setCheckSignerRevocation(false);
  checker.setCheckCaRevocation(false);
  checker.setUseOcsp(false);
  checker.setCheckValidity(true);
  // 255 with a code is a state judged later (expired): not good enough for
  // a token being made now.
  if (checker.checkSignerCertificate(*cert, 0, kTimeStamping) != 255 ||
      checker.getErrorCode() != -1) {
    *why = "secondo la lista dei certificati di CA " + path + ": " +
           codeText(checker.getErrorCode());
    return false;
  }
  return true;
}

// The status check of the road without a CA list: the authority's path was
// judged by OpenSSL's store (systemTrusts) and its revocation is not asked;
// its key usages are judged as the path check judges them.
class TrustStoreRoad : public verify::SignerStatusCheck {
 public:
  explicit TrustStoreRoad(CaPathChecker* usage) : usage_(usage) {}
  bool check(const verify::CertificateEntry& certificate, time_t, const verify::SignerCheckOptions& options,
             verify::SignerCheckResult* result) override {
    *result = verify::SignerCheckResult{};
    std::optional<uint8_t> keyUsage;
    if (!certificate.keyUsage.empty()) keyUsage = certificate.keyUsage[0];
    if (usage_->checkKeyUsage(keyUsage, options.requiredKeyUsage, certificate.extKeyUsage.get(),
                              options.requiredPurpose) != 255) {
      result->code = usage_->getErrorCode();
      return false;
    }
    result->code = verify::kNoError;
    return true;
  }

 private:
  CaPathChecker* usage_;  // borrowed
};

}  // namespace

int32_t verifierRefusal(std::string_view token, std::optional<time_t> claimedSigningTime) {
  if (token.empty() || token.size() > UINT32_MAX) return verify::kTokenNotTimeStamp;
  const std::string folder = verify::verifyFolder();
  const std::string path = folder.empty() ? std::string() : folder + "/caCertsList";
  std::lock_guard<std::mutex> guard(verifierLock());
  Verifier& v = verifier();
  struct stat st {};
  const bool list = !path.empty() && ::lstat(path.c_str(), &st) == 0;
  std::string why;
  if (!v.opened || (list && !loadList(v, path, st, &why)) || (!list && !path.empty() && errno != ENOENT))
    return verify::kNotCheckedCode;
  CaPathChecker checker(v.store.get(), v.device.get(), &v.lock);
  TrustStoreRoad road(&checker);
  verify::VerificationEngine engine(v.device.get(),
                                    list ? static_cast<verify::SignerStatusCheck*>(&checker) : &road);
  // Revocation aside, as the authority is judged before a stamp is used.
  engine.options().crlCheckTimeStamp = false;
  engine.options().caCrlCheck = false;
  engine.options().ocspCheck = false;
  verify::TimeStamped stamped;
  stamped.claimedSigningTime = claimedSigningTime;
  if (verify::verifyTimeStampToken(engine, reinterpret_cast<const uint8_t*>(token.data()),
                                   static_cast<uint32_t>(token.size()), verify::TokenFlavour::Cms, stamped,
                                   false) == 255)
    return verify::kNoError;
  const int32_t code = engine.getLastError();
  return code == verify::kNoError ? verify::kNotCheckedCode : code;
}

bool trustedAuthority(X509* signer, STACK_OF(X509) * carried, std::string* why) {
  why->clear();
  const std::string folder = verify::verifyFolder();
  const std::string path = folder.empty() ? std::string() : folder + "/caCertsList";
  struct stat st {};
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0) {
    std::lock_guard<std::mutex> guard(verifierLock());
    return listTrusts(signer, path, st, why);
  }
  if (!path.empty() && errno != ENOENT) {
    *why = "la lista dei certificati di CA " + path + " non si può leggere";
    return false;
  }
  if (systemTrusts(signer, carried)) return true;
  *why = "nessuna lista dei certificati di CA" + (path.empty() ? std::string() : " in " + path) +
         ", e nessuna CA dell'archivio dei certificati di sistema la riconosce";
  return false;
}

}  // namespace vt::ts
