/*
 * Signs, encrypts and decrypts files through a PKCS#11 module and reads a name from its
 * certificate listing. Every public operation starts with vtInitialize and tears down again before
 * returning, whether it succeeds or not. Failed steps in the file operations go through one
 * helper, which stores the text that lastErrDesc later hands out; certName returns its error text
 * instead.
 */
#include "SignUtilities.h"

#include <string>

#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtLayer.h"

namespace {

// Empty until the first failure, then overwritten by each later one. A success leaves the old text
// in place, so the return code, not this text, tells whether a call failed.
std::optional<std::string>& description() {
  static std::optional<std::string> text;
  return text;
}

// A failed step: its text kept and logged, the session closed (or only the
// module unloaded), the step's result returned.
int failed(int result, const char* line, bool unloadOnly) {
  // Taken before the teardown, so the log and lastErrDesc report the failed step whatever the
  // teardown does to the error state.
  description() = vtErrorText();
  vt::diag(line, description()->c_str());
  if (unloadOnly)
    vtUnload();
  else
    vtFinalize();
  // A zero becomes -1, so a caller returning this value cannot report success.
  return result != 0 ? result : -1;
}

}  // namespace

int SignUtilities::signFileDetached(const std::string& input, const std::string& output,
                                    const std::string& pin, const std::string& library,
                                    bool /*crypted*/) {
  int r = vtInitialize(nullptr, library.c_str(), 0);
  if (r != 0) return failed(r, "loading pkcs11 engine failed: %s", false);
  r = vtLogin(pin.c_str());
  if (r != 0) return failed(r, "login failed: %s", false);
  std::string keyId;
  r = ReadAllCerts(keyId);
  // A lookup can return 0 and still find no key; setting the error here gives the failure step a
  // text to read.
  if (r == 0 && keyId.empty()) {
    vtSetLastError(vt::err::kKeyIdNotFound);
    r = -1;
  }
  if (r != 0) return failed(r, "FindCKAID failed: %s", false);
  r = vtSignFileById(keyId, input.c_str(), output.c_str(), true);
  if (r != 0) return failed(r, "vtSignFile failed: %s", true);
  vtFinalize();
  return 0;
}

namespace {

// The key id of the key-encipherment certificate; false (after the failure
// step) when there is none or the token cannot be read.
bool encipherKey(std::string& keyId, int& result) {
  result = FindEncipherCKAID(keyId);
  if (result == 0 && keyId.empty()) {
    vtSetLastError(vt::err::kKeyIdNotFound);
    result = -1;
  }
  if (result == 0) return true;
  result = failed(result, "FindCKAID failed: %s", false);
  return false;
}

}  // namespace

int SignUtilities::encryptDocument(const std::string& input, const std::string& output,
                                   const std::string& pin, const std::string& library) {
  int r = vtInitialize(nullptr, library.c_str(), 0);
  if (r != 0) return failed(r, "loading pkcs11 engine failed: %s", false);
  std::string keyId;
  // The failure step has already run inside encipherKey, so r is returned as it is; a second call
  // would tear down twice.
  if (!encipherKey(keyId, r)) return r;
  r = vtLogin(pin.c_str());
  if (r != 0) return failed(r, "login failed: %s", false);
  if (vtEncodeSC(input.c_str(), output.c_str(), keyId) != 0) {
    failed(1, "loading pkcs11 engine failed: %s", false);
    return 1;
  }
  vtFinalize();
  return 0;
}

int SignUtilities::decryptDocument(const std::string& input, const std::string& output,
                                   const std::string& pin, const std::string& library) {
  int r = vtInitialize(nullptr, library.c_str(), 0);
  if (r != 0) return failed(r, "loading pkcs11 engine failed: %s", false);
  r = vtLogin(pin.c_str());
  if (r != 0) return failed(r, "login failed: %s", false);
  // The key is the one whose certificate the envelope names.
  if (vtDecodeSC(input.c_str(), output.c_str(), pin.c_str(), std::string()) != 0) {
    failed(1, "loading pkcs11 engine failed: %s", false);
    return 1;
  }
  vtFinalize();
  return 0;
}

std::optional<std::string> SignUtilities::certName(const std::string& library) {
  vt::diag("%s", library.c_str());
  if (vtInitialize(nullptr, library.c_str(), 0) != 0) {
    std::string text = std::string("Errore: ") + vtErrorText();
    vtFinalize();
    return text;
  }
  std::string listing;
  vtFindCertsInfo(listing);
  // An empty listing with no error set is not a failure: the searches below miss and the result is
  // nullopt.
  if (listing.empty() && vtGetLastError() != 0) {
    std::string text = std::string("Errore: ") + vtErrorText();
    vtFinalize();
    return text;
  }
  std::optional<std::string> name;
  // Each search starts at the previous hit, so "CKA_ID : DS1\nSubject: C=IT, CN=Test, O=X" yields
  // "Test".
  size_t at = listing.find("CKA_ID : DS");
  if (at != std::string::npos) at = listing.find("Subject: ", at);
  if (at != std::string::npos) at = listing.find("CN=", at);
  if (at != std::string::npos) {
    at += 3;
    const size_t end = listing.find_first_of("\n,/\r\t;\\", at);
    // A name that runs to the end of the listing without a delimiter is not returned.
    if (end != std::string::npos) name = listing.substr(at, end - at);
  }
  vtFinalize();
  return name;
}

const std::optional<std::string>& SignUtilities::lastErrDesc() { return description(); }
