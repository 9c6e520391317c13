// Signing facade: each method runs one whole card operation (load the module
// and open the session, log in, find the key, one operation of the layer,
// close) and keeps the text of a failure for lastErrDesc(). The card session
// is process-wide: one call at a time, from one thread.
//
// The PIN is taken as our wiping secret and wiped as soon as the token took
// it (right after the login, whether it succeeded or not, or when the call
// ends before one): it is not kept while the card signs or the time-stamp
// service answers. The service
// password is our secret too; the caller wipes it.
//
// Work files (the verifier's log and result, signed files waiting for their
// time-stamp) go to one private folder (0700) per process, removed at exit.
#pragma once

#include <QVariantList>

#include <cstdint>
#include <optional>
#include <string>

class CssmLayer;

namespace vt {
class Secret;
}

class SignUtilities {
 public:
  SignUtilities() = delete;

  // Attached CMS signature of `input` into `output` with the non-repudiation
  // certificate of the token (the last one listed). 0, or the result of the
  // step that failed; `crypted` is not used.
  static int signFile(const std::string& input, const std::string& output, vt::Secret& pin,
                      const std::string& library, bool crypted);
  // The same, detached.
  static int signFileDetached(const std::string& input, const std::string& output, vt::Secret& pin,
                              const std::string& library, bool crypted);

  // Text of the last failure of a signing method; nullopt before any.
  static const std::optional<std::string>& lastErrDesc();
  // What the layer said besides, of that failure: the file and the
  // system's reason, the service's refusal or why it gave no reply
  // ("connessione rifiutata da 127.0.0.1:1"); empty when nothing.
  static const std::string& lastErrDetail();
  // The layer's code of that failure (0 when it had none).
  static int64_t lastErrCode();

  // The private work folder of the process, its path ending in "/"; empty
  // when it cannot be made.
  static const std::string& tempFolder();
  // "<folder>/orvoTempMarca.<extension>.p7m" in tempFolder() (whose path
  // ends in "/", so the name holds "//").
  static std::string tempFilep7mFromFile(const std::string& input);

  // CAdES-T: signs `input`, has the signature value time-stamped at the
  // service address of `cssm` (serviceUrl()) with the account, attaches the
  // token. The file is signed into tempFolder() first: `output` is written
  // only once stamped, and stays as it was on any failure. 0; the code of a
  // failed step; the service client's result when the request failed (the
  // service's error text in lastErrDesc()). When the card signed and the
  // stamp could not be had (the service's failure, a reply refused) and
  // `signedOnly` is given (a path in tempFolder()), the signed envelope
  // without the stamp is moved there rather than dropped: the caller asks
  // the user what to do with it.
  static int firmaMarcaturaTemporaleFile(const std::string& input, const std::string& output,
                                         const std::string& user, const vt::Secret& password,
                                         vt::Secret& pin, const std::string& library,
                                         CssmLayer& cssm, bool detached,
                                         const std::string& signedOnly = {});
  static int signFileCadesT(const std::string& input, const std::string& output,
                            const std::string& user, const vt::Secret& password, vt::Secret& pin,
                            const std::string& library, CssmLayer& cssm, bool detached,
                            const std::string& signedOnly = {});
  // Time-stamps a file already signed (no card, no module: `library` is
  // not used): its signature, with the token, is written to `output`.
  static int markFileCadesT(const std::string& input, const std::string& library,
                            const std::string& output, const std::string& user,
                            const vt::Secret& password, bool crypted, CssmLayer& cssm);
  // Time-stamps a file that is not signed (no module): the service's reply,
  // in Base64, is written to `output` whole. 0, a code, or -1 when the output
  // cannot be written.
  static int markFileNotSigned(const std::string& input, const std::string& output,
                               const std::string& user, const vt::Secret& password,
                               CssmLayer& cssm);

  // The service's error number in the last reply of `cssm` ("ERRNO" and
  // digits) as a code of the layer; the time-stamp error when there is none.
  static int64_t serviceErrorCode(const CssmLayer& cssm);
  // A failed request to the service as the layer's last error: that code,
  // with why the request got no reply (CssmLayer::lastRequestFailure) as
  // its detail. orvo-cli and the application tell it alike.
  static void noteServiceFailure(const CssmLayer& cssm);

  // Verifies `file` into the result document "output.xml" of tempFolder()
  // (revocation checks as `crl` says): the verifier's answer, or the
  // initialisation's when that failed. The verifier is initialised once per
  // process; "isFirstLaunch" is set to "NO" afterwards. `detached`: the
  // document a detached signature signs, or a folder the content is
  // extracted into (empty: none, the content is extracted into
  // `extractInto`, a folder ending with '/', by default tempFolder()).
  // `extract` false: nothing is extracted, as the command line verifies.
  static int verifyCryptedFile(const std::string& file, bool crl,
                               const std::string& detached = {},
                               const std::string& extractInto = {}, bool extract = true);

  // Encrypts `input` into `output` (.p7e) for the token's key-encipherment
  // certificate: the key is found before the login. Decrypts an envelope
  // with the card after logging in. 0; the code of a failed opening, key
  // lookup or login; 1 when the encryption or decryption itself failed
  // (its reason in lastErrDesc()).
  static int encryptDocument(const std::string& input, const std::string& output, vt::Secret& pin,
                             const std::string& library);
  static int decryptDocument(const std::string& input, const std::string& output, vt::Secret& pin,
                             const std::string& library);
  // Whether `input` may hold an enciphered envelope, judged before any PIN
  // is asked: 0 when the card's key is to decide; 1 when the file is one that
  // holds nothing enciphered, lastErrDesc() saying what it is (a signed file
  // with the verifier's verdict), as decryptDocument tells it.
  static int checkEnvelope(const std::string& input);

  // The first character kept, the rest in lower case ("COGNOME": "Cognome").
  static std::string refactorAttributeName(const std::string& name);

  // The token's certificates in listing order, each a QVariantMap with
  // "ckaid", "subject", "isTrusted" ("trusted" / "not trusted", or "not
  // checked" when the CA list could not be read, "trustNotChecked" then
  // naming it and why), "imgPath"
  // ("coccarda.png" / "certificate.png") and "certificate" (DER); or a list
  // of one error text (a QString).
  static QVariantList showAllCertificates(const std::string& library);

  // Common name (UTF-8) of the certificate of the key the signing methods
  // sign with (the token's last non-repudiation certificate); nullopt when
  // there is none; "Errore: ..." when the token cannot be read.
  static std::optional<std::string> certName(const std::string& library);

  // Library, slot and token information of the module; nullopt when the
  // module cannot be opened.
  static std::optional<std::string> getCardInfo(const std::string& library);

  // The cuts of the certificate listing: the key id texts, in order.
  static std::vector<std::string> listingKeyIds(const std::string& listing);
  // The name after "CKA_ID : DS", "Subject: ", "CN=" up to the first line
  // end, ",", "/", tab, ";" or "\"; nullopt when a marker or the end is missing.
  static std::optional<std::string> signatureCommonName(const std::string& listing);
  // The text of getCardInfo() between `tag` and the next `end`, blanks and
  // line ends trimmed; nullopt when either is missing.
  static std::optional<std::string> cardInfoValue(const std::string& info, const std::string& tag,
                                                  const std::string& end);
};
