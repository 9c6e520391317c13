// Signing layer: plain vt* functions over one process-wide card session.
// Every function reports failures through the last error (vtGetLastError /
// vtErrorText). All calls come from one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>
#include <p11-kit/pkcs11.h>

namespace vt::env {
class Source;
}

// ---- last error -------------------------------------------------------------
int64_t vtGetLastError();
int vtClearLastError();
const char* vtErrorText();
void vtSetLastError(int64_t code);  // used by the layer itself and the facades
// What the last error was about, for the user: the file and the system's
// reason, or the module that could not be loaded. "" when there is none.
const char* vtErrorDetail();
// The last error's text and, for a certificate of the card that could not
// be used, which certificate: the words an alert shows.
std::string vtErrorWords();
// Where diagnostic lines go (standard output unless set).
void vtSetDiagnosticOutput(FILE* out);

// ---- card session -----------------------------------------------------------
int vtInitialize(const char* readerFilter, const char* libraryPath, int readOnly);
int vtLogin(const char* pin);
int vtLoginSO(const unsigned char* puk, unsigned long length);
// The user-PIN flags the token showed after the last vtLogin that failed
// (CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
// 0 after a right PIN, before any login, or when the token shows none.
// Kept past vtFinalize.
CK_FLAGS vtLastLoginPinFlags();
// The token flags the last vtInitialize read (0 when it read none): what a
// PIN prompt that follows it can tell of the PIN's tries.
CK_FLAGS vtLastTokenFlags();
// Why the last vtInitialize could not load `libraryPath` as a module, in
// the loader's words ("" when it loaded, or that call named another).
// Kept past vtFinalize and vtClearLastError.
std::string vtModuleFailure(const char* libraryPath);
int vtLogout();
int vtInitPin(const unsigned char* pin, unsigned long length);
int vtSetPin(const unsigned char* oldPin, unsigned long oldLength, const unsigned char* newPin,
             unsigned long newLength);
int vtChangePIN(const char* oldPin, const char* newPin);
int IsTokenPresent(CK_SLOT_ID slot);
int vtFinalize();
int vtUnload();

// ---- key lookup and hash signing -------------------------------------------
// The signing key id is kept as bytes (a CKA_ID need not be text).
const std::string& vtSetSignKeyId(const char* keyId);
const std::string& vtSetSignKeyIdBytes(const unsigned char* id, size_t length);
const std::string& vtGetSignKeyId();
// A CKA_ID for people: its bytes when they are printable ASCII (and do not
// begin with "hex:"), else "hex:" and lower-case hexadecimal ("hex:01").
std::string vtKeyIdText(const std::string& id);
// The other way: "hex:" and an even number of hex digits, or the text's own
// bytes. False for an empty id or bad hexadecimal.
bool vtKeyIdFromText(const std::string& text, std::string& id);
// Finds the CKA_ID of the (last) non-repudiation certificate; out untouched
// when none. Returns 0 when the certificates were walked, -1 on failure.
int ReadAllCerts(std::string& keyIdOut);
// Certificate with the given CKA_ID, as DER or (format "PEM") PEM text.
// Returns its length, or -1.
long vtReadCertificate(const char* format, const std::string& keyId, std::string& out);
// Wraps the hash in a DigestInfo and signs it on the card with CKM_RSA_PKCS,
// with the private key under keyId that belongs to the certificate under
// the same id; the signature is returned only when it verifies with that
// certificate's key (else -1 and 0x9000006E). Returns the signature length,
// or -1.
long vtSignHash(const std::string& keyId, const unsigned char* hash, size_t hashLen,
                std::string& signature, const char* algorithm);
// DER DigestInfo for "SHA256", "SHA1" or (any other text) RIPEMD-160.
// Returns false when the hash length does not fit a short-form DigestInfo.
bool vtDigestInfo(const unsigned char* hash, size_t n, unsigned char* out, size_t outCap,
                  size_t& outLen, const char* algorithm);

// ---- certificate field getters ---------------------------------------------
int vtIsNewCertificate(const unsigned char* cert, long length);
int vtGetFirstName(const unsigned char* cert, long length, char* out, size_t capacity);
int vtGetLastName(const unsigned char* cert, long length, char* out, size_t capacity);
int vtGetPseudonym(const unsigned char* cert, long length, char* out, size_t capacity);
int vtGetCodFisc(const unsigned char* cert, long length, char* out, size_t capacity);
int vtGetCommonName(const unsigned char* cert, long length, char* out, size_t capacity);
int vtGetIssuerCommonName(const unsigned char* cert, long length, char* out, size_t capacity);
int vtGetSubjectText(const unsigned char* cert, long length, char* out, size_t capacity);
// One-line issuer text (flags as the subject text) and the serial number in
// upper-case hexadecimal, whatever its length.
int vtGetIssuerText(const unsigned char* cert, long length, char* out, size_t capacity);
int vtGetSerialText(const unsigned char* cert, long length, std::string& hex);
int vtX509GetSerial(const unsigned char* cert, long length, int64_t* out);
// Dates as YYYYMMDDhhmmss in UTC; out buffers of at least 15 bytes.
int vtGetCertDate(const unsigned char* cert, long length, char* notBefore, size_t nbCap,
                  char* notAfter, size_t naCap);
int vtIsNonRepudiation(const unsigned char* cert, long length);
int vtGetUsageMode(const unsigned char* cert, long length, unsigned char* mode);
// DER certificate in `buffer` becomes its PEM text; usage gets the key-usage byte.
int SCDERtoPEM(std::string& buffer, unsigned char* usage);
int ConvertFormatInPlace(std::string& buffer, const char* from, const char* to);
void vtUtf8ToLatin1(char* text, size_t* length);

// ---- file signing -------------------------------------------------------------
int vtFormatCode(const char* name);
int ConvertFormat(const unsigned char* in, size_t inLen, std::string& out, const char* from,
                  const char* to);
int vtCheckCertificateValidity(const char* pem);
int vtSignFile(const char* keyId, const char* input, const char* output);
int vtSignFileDetached(const char* keyId, const char* input, const char* output);
int vtSignFileCore(const char* keyId, const char* input, const char* output, bool detached,
                   std::string* certPemOut);
// The same for a key id of any bytes (a CKA_ID need not be text); detached
// signatures carry no signing time, as with vtSignFileDetached.
int vtSignFileById(const std::string& keyId, const char* input, const char* output, bool detached,
                   std::string* certPemOut = nullptr);
int vtDigest(const char* path, const unsigned char* data, size_t dataLen, const char* algorithm,
             std::string& out, const char* form);
int vtBufferToBase64(const unsigned char* in, size_t inLen, std::string& out, const char* mode);
int vtBase64File(const char* input, const char* output, const char* mode);
int vtAddSigner(const char* keyId, const char* signedFile, const char* contentFile);
long long FileSize(const char* path);

// ---- CMS signer switches ------------------------------------------------------
void vtSetOmitSigningTime(bool omit);
void vtSetSigningTimeText(const char* utcTime);
void vtUseSigningTimeText(bool use);

// ---- certificate listing and text --------------------------------------------
struct vtCertRecord {
  std::string label, id, value;  // CKA_LABEL, CKA_ID, CKA_VALUE (DER)
  CK_RV valueRead = CKR_OK;      // the module's answer to the CKA_VALUE read
};
// Sets the last error for a certificate whose value the module did not give
// (record.valueRead): the card gone as the module said it, otherwise the
// certificate named (its id and label) and why, in words. -1.
int vtCertificateUnusable(const vtCertRecord& record);
// Every certificate object of the open session, in the module's order.
// False on failure (reason in the last error).
bool vtListCertificates(std::vector<vtCertRecord>& records);
void vtFindCertsInfo(std::string& out);
void vtCertificateSummary(std::string& text);
int vtCardInfoText(std::string& out);
std::string ReplaceAll(std::string s, const std::string& find, const std::string& repl);
// UTF-8 routines: 0 valid, -1 invalid.
int vtUtf8Decode(const unsigned char* bytes, size_t available, int32_t* codePoint, size_t* length);
int vtUtf8Encode(uint32_t codePoint, unsigned char* out, size_t outCap, size_t* length);

// ---- envelope encryption (.p7e) ------------------------------------------------
// Key id of the last certificate of the open session whose KeyUsage has
// keyEncipherment (dataEncipherment alone does not count); keyIdOut stays as
// it was when none has. 0 when the certificates were walked, -1 on failure.
int FindEncipherCKAID(std::string& keyIdOut);
// Encrypts `input` into `output` as DER PKCS#7 enveloped data for the
// certificate under keyId: one key transport recipient (RSA PKCS#1 v1.5),
// des-ede3-cbc with a fresh key and IV. Needs a login (else kNotLoggedIn,
// before any file is opened); keyId also becomes the signing key id. The
// output appears whole or not at all, never more readable than the input.
// 0, or -1 with the last error set.
int vtEncodeSC(const char* input, const char* output, const std::string& keyId);
// Writes the content of `input` to `output` (see vtDataDecodeSC): an
// enveloped or signed and enveloped file is opened with the token's private
// key of the certificate under keyId (its recipient named by the
// certificate's issuer and serial number or subject key identifier), or,
// with an empty keyId, of the first recipient that names a key-encipherment
// certificate of the token. A signed file is refused with kDecrypt, the
// text saying it is signed, not enciphered, with the verifier's verdict on
// its signature (revocation aside); another kind the verifier knows (a PDF,
// a stamp, ...) with kCmsLoad, named; vtDataDecodeSC still reads signed
// content. An envelope for no such certificate gives kDecrypt; a content
// key the token does not give back (whatever the cause), a wrong key or a
// content whose padding is wrong all give kDecrypt with one text, at the
// end of the content; an unknown content cipher kUnknownCipher; a file that
// is none of these kCmsLoad. Nothing is written
// unless all of it decoded. `pin` is not used. 0, or 1 with the last error
// set; on success the last error may read kCertificateNotLoaded when no
// certificate of the token names an encipherment usage.
int vtDecodeSC(const char* input, const char* output, const char* pin, const std::string& keyId);
// That check alone, before any PIN is asked: 0 when the file holds
// enveloped (or signed and enveloped) data, else 1 with the last error set.
int vtCheckEnvelope(const char* input);

// The plain content of a PKCS#7 file, read piece by piece.
class vtContentStream {
 public:
  virtual ~vtContentStream() = default;
  // Up to `size` plain bytes into buf: their count (> 0); 0 at the end, once
  // the whole file was read and every check held (the padding of encrypted
  // content, the signers' signatures of signed content); -1 on failure (last
  // error set, naming the file). Bytes handed out before a failure must be
  // thrown away.
  virtual ssize_t read(char* buf, size_t size) = 0;
};

// The content of the enveloped, signed or signed and enveloped data read
// from `pkcs7` (at most `limit` bytes), streamed: memory does not grow with
// the file. Encrypted content is opened with the private key of
// `recipientCert` (under keyId) when it is given, else with the token's
// key-encipherment certificate that the first matching recipient names; the
// content key is decrypted on the token (vtRsaDecryptSCForKey). Signed
// content is digested on the way and every signer's signature is checked
// at the end with the signer's certificate carried in the file (not whether
// that certificate is trusted). `detachedContent` is the document of a
// signed file that does not carry it. `name` names the file in messages.
// Null with the last error set when the file cannot be opened.
std::unique_ptr<vtContentStream> vtDataDecodeSC(vt::env::Source& pkcs7, uint64_t limit,
                                                X509* recipientCert,
                                                vt::env::Source* detachedContent,
                                                const std::string& keyId, const std::string& name);

// Decrypts one RSA block (its length must be the modulus length of the
// certificate under keyId) with CKM_RSA_PKCS on the token into out. The
// plain length, or -1 (last error set; kBufferOverflow when it does not fit
// capacity).
long vtRsaDecryptSC(const unsigned char* in, size_t inLen, unsigned char* out, size_t capacity,
                    const std::string& keyId);
// The same for the certificate key `pub`, into `out` of at least its modulus
// length plus 10 bytes.
long vtRsaDecryptSCForKey(unsigned char* out, const unsigned char* in, size_t inLen, EVP_PKEY* pub,
                          const std::string& keyId);

// ---- counter-signature ------------------------------------------------------------
// Counter-signs, on the card with keyId, the first signer of the signed file
// (DER, or its Base64 text) whose certificate is `target` (DER or PEM bytes):
// a SignerInfo by the certificate `cert` (DER, valid now) with signingTime,
// messageDigest (SHA-256 of the target's signature value) and
// signing-certificate-v2, appended as a countersignature attribute to the
// target's unsigned attributes. Nothing else of the file changes but the
// enclosing lengths and, when missing, `cert` in the certificates and
// SHA-256 in the digest algorithms. The file is rewritten as DER, whole or
// not at all. The target's signature must verify first as the verifier
// judges it, revocation aside (vtCheckSignerToCounterSign): else
// kSignatureCheck with the verifier's words, nothing written. 0, or -1
// with the last error set (a target that signed nothing: kCertificateRead,
// the file untouched).
int vtAddCounterSignLite(const unsigned char* cert, size_t certLen, const std::string& keyId,
                         const char* signedFile, const unsigned char* target, size_t targetLen);
// The same, writing the result to `output` (which may be `input`).
int vtCounterSignFile(const unsigned char* cert, size_t certLen, const std::string& keyId,
                      const char* input, const char* output, const unsigned char* target,
                      size_t targetLen);
// The check of the target alone, before any PIN is asked: 0 when its
// signature verifies, else -1 with the last error set as above.
int vtCheckCounterSignTarget(const char* signedFile, const unsigned char* target,
                             size_t targetLen);
int vtAddSigner2(const char* keyId, const char* signedFile, const char* contentFile);

// ---- time-stamps: CAdES-T --------------------------------------------------
// Two roads, each a preparing step, a request to the time-stamp service with
// the hash it gives (64 lower-case hex digits and a NUL in `hashOut`, the
// SHA-256 of the signer's signature value octets), then an attaching step
// with the service's Base64 reply. The attaching step checks the reply
// (granted, a token, the imprint is the hash sent, the TSA's signature holds)
// and writes the signed file again with the token appended to the signer's
// unsigned attributes, every other byte kept, through a temporary file put in
// place at the end: a failure leaves the old file. Results: 0, or -1 with the
// reason in the last error (an attaching step without a prepared file:
// 0x90000036; a reply that is not usable: 0x9000006B).
//
// Signs `input` into `output` (detached as asked) and prepares the new
// signature; the signer certificate's PEM comes back in certPem.
int vtMakeMarkT(const char* keyId, const char* input, const char* output, char* hashOut,
                std::string& certPem, bool detached);
int vtMakeMarkTById(const std::string& keyId, const char* input, const char* output, char* hashOut,
                    std::string& certPem, bool detached);
// Adds the token to the file vtMakeMarkT wrote, replacing it at `output`
// (write failures 0x90000007).
int vtAttachTimeStampToken(const char* output, const char* reply, size_t length);
// Prepares an existing signed file (DER or its Base64 text) with exactly one
// signer (else 0x9000006A). `buffer` and `size` are not used.
int vtPrepareForMakeCades_T(const char* path, char* buffer, size_t size, char* hashOut);
// Writes the prepared file with the token to `output` as DER; `output` may be
// the prepared file itself (write failures: 0x90000007 when it cannot be
// created, 0x90000009 when it cannot be written).
int vtAskToMArk(const char* output, const char* reply, size_t length);
// Drops what vtPrepareForMakeCades_T or vtMakeMarkT prepared when no token
// will be attached (the service failed): the prepared file is closed and
// its lock released, so that another run may stamp it.
void vtForgetPreparedStamp();
// SHA-256 of a file as 64 lower-case hex digits and a NUL.
int vtUnsignedFileHash(const char* path, char* hashOut);
