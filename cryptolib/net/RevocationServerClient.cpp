/*
 * Asks a remote server about a certificate and turns its XML reply into a result code, kept dates
 * and elements of the caller's result document. Both public calls build a request, pass it through
 * exchange, which opens and closes the connection around one request and reply, and then read the
 * reply. Failures end in fail, which records the code, logs the text and marks the result
 * document. A check first drops the dates of the previous one, then reads the error code, and
 * copies the reply fields only when that code counts as an answer.
 */
#include "RevocationServerClient.h"

#include <cstring>
#include <iterator>

#include "Logger.h"
#include "MessageTable.h"
#include "TimeValue.h"
#include "XmlDocument.h"

namespace {

int gTimeout = 60;
constexpr int kServerLogPriority = 3;
constexpr int kUnreachableIndex = 54;
constexpr int kExpiredCrlIndex = 107;
constexpr int kInternalErrorIndex = 0;

const char* const kDownloadModes[] = {
    "scarica una volta per sessione",
    "scarica quando e' scaduta",
    "scarica sempre dalla rete",
    "usa solo quelle locali",
    "Il controllo delLe CRL e' disabilitato",
};

// Owns one text handed out by an XmlDocument and frees it at the end of the scope. A null p means
// the element or attribute was absent, so it is tested before use.
struct Text {
  char* p = nullptr;
  explicit Text(char* t) : p(t) {}
  ~Text() { xmlFreeText(p); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
};

// 1 to 8 hexadecimal digits and nothing else.
bool strictHex(const char* s, uint32_t* v) {
  // A null text counts as length 0 and is refused like an empty one.
  const size_t n = s ? std::strlen(s) : 0;
  if (n < 1 || n > 8) return false;
  uint32_t r = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    // At most eight digits of four bits each, so no set bit is shifted out. The text "1407" passes
    // through 0x1, 0x14 and 0x140 to 0x1407.
    r = r << 4 | static_cast<uint32_t>(d);
  }
  *v = r;
  return true;
}

// The reply fields, in the order they are handled.
enum class Form { Copy, Convert };
enum class Keep { None, Revocation, Invalidity, ExpiredCerts };
// How one reply element is treated: Copy passes its text on unchanged, Convert rewrites its time
// first, and keep names the member that receives the parsed date, if one does.
struct Field {
  const char* name;
  Form form;
  Keep keep;
  bool generalized;  // the text's time form, for the kept date
};
// The order decides which date stays: several entries can fill the same member and a later one
// replaces an earlier one. A reply with both crlHoldDate and ocspRevocationDate ends with the
// latter in revocationDate_.
const Field kFields[] = {
    {"crlThisUpdate", Form::Copy, Keep::None, false},
    {"ocspThisUpdate", Form::Convert, Keep::None, true},
    {"crlExpired", Form::Copy, Keep::None, false},
    {"ocspExpired", Form::Convert, Keep::None, true},
    {"caCertRevoked", Form::Copy, Keep::None, false},
    {"crlHoldDate", Form::Copy, Keep::Revocation, false},
    {"ocspHoldDate", Form::Convert, Keep::Revocation, true},
    {"crlRevocationDate", Form::Copy, Keep::Revocation, false},
    {"ocspRevocationDate", Form::Convert, Keep::Revocation, true},
    {"crlInvalidSince", Form::Copy, Keep::Invalidity, false},
    {"ocspInvalidSince", Form::Convert, Keep::Invalidity, true},
    {"caCertExpired", Form::Copy, Keep::None, false},
    {"expiredCertsOnCRL", Form::Copy, Keep::ExpiredCerts, true},
};

// Null stands for a text that does not parse in the chosen form, which makes copyReplyFields
// refuse the reply.
std::unique_ptr<TimeValue> parseTime(const char* text, bool generalized) {
  auto t = std::make_unique<TimeValue>();
  const bool ok = generalized ? t->parseGeneralizedTime(text) : t->parseUtcTime(text);
  return ok ? std::move(t) : nullptr;
}

}  // namespace

void setServerClientTimeout(int seconds) { gTimeout = seconds; }

RevocationServerClient::RevocationServerClient() { socket_.setTimeout(gTimeout); }

RevocationServerClient::~RevocationServerClient() = default;

void RevocationServerClient::setLogLevel(uint8_t level) {
  if (!logger_) logger_ = std::make_unique<Logger>();
  logger_->setLevel(level);
}

void RevocationServerClient::removeLogger() { logger_.reset(); }

void RevocationServerClient::setHost(const char* host) {
  // Cleared first, so a refused host also removes the one set before.
  host_.clear();
  if (host && std::strlen(host) <= kMaxHost) host_ = host;
}

std::unique_ptr<TimeValue> RevocationServerClient::getRevocationDate() const {
  return revocationDate_ ? std::make_unique<TimeValue>(*revocationDate_) : nullptr;
}

std::unique_ptr<TimeValue> RevocationServerClient::getInvalidityDate() const {
  return invalidityDate_ ? std::make_unique<TimeValue>(*invalidityDate_) : nullptr;
}

std::unique_ptr<TimeValue> RevocationServerClient::getExpiredCertsOnCrlDate() const {
  return expiredCertsDate_ ? std::make_unique<TimeValue>(*expiredCertsDate_) : nullptr;
}

// Shared end of the failed calls. The error code is set even without a logger or result document,
// and the returned 0 lets a caller write "return fail(...)".
uint8_t RevocationServerClient::fail(int64_t code, const char* text) {
  errorCode_ = code;
  if (logger_) logger_->logCode(kServerLogPriority, static_cast<uint32_t>(code), "%s", text);
  if (result_) {
    result_->addTextElement("errorMessage", text);
    result_->addTextElement("status", "KO");
  }
  return 0;
}

uint8_t RevocationServerClient::unreachable() {
  return fail(kUnreachable, messageAt(kUnreachableIndex));
}

bool RevocationServerClient::exchange(XmlDocument& request, XmlDocument& reply) {
  socket_.close();
  // Each step runs only if the one before succeeded, and connect needs the descriptor closed
  // above, since it refuses an open one. An empty host stops here without touching the network.
  bool ok = !host_.empty() && socket_.connect(host_.c_str(), port_) == 0 &&
            request.send(&socket_) == 255 && reply.receiveFramed(&socket_, logger_.get()) == 255;
  socket_.close();
  return ok;
}

uint8_t RevocationServerClient::openServerSession() {
  XmlDocument request, reply;
  request.openElement("aubadeRequest");
  request.addIntegerElement("opCode", 100);
  if (!exchange(request, reply)) return unreachable();
  if (result_) {
    Text release(reply.getAttribute("release"));
    if (release.p) result_->setAttribute("serverRelease", release.p);
    Text mode(reply.getAttribute("downloadCRL"));
    // Only a single digit from 1 to 5 is accepted, which keeps the index within the five texts:
    // "3" gives index 2, "scarica sempre dalla rete".
    if ((checkCrl_ || checkCaCrl_) && mode.p && std::strlen(mode.p) == 1 && mode.p[0] >= '1' &&
        mode.p[0] <= '5')
      result_->setAttribute("downloadCRL", kDownloadModes[mode.p[0] - '1']);
  }
  return 255;
}

uint8_t RevocationServerClient::checkCertificate(const char* certificate, uint8_t timeStampSigner) {
  XmlDocument request, reply;
  request.openElement("aubadeRequest");
  request.addIntegerElement("opCode", timeStampSigner ? 102 : 101);
  // Checks are on unless told otherwise, so the request names only those to skip.
  if (!checkCrl_) request.addEmptyElement("skipCheckCRL");
  if (!checkCaCrl_) request.addEmptyElement("skipCheckCACRL");
  if (!checkOcsp_) request.addEmptyElement("skipOCSP");
  if (!checkValidity_) request.addEmptyElement("skipCertValidityCheck");
  request.addTextElement("cert", certificate ? certificate : "");
  // Dropped before the exchange, so a check that fails cannot leave the dates of an earlier
  // certificate to be read as its own.
  revocationDate_.reset();
  invalidityDate_.reset();
  expiredCertsDate_.reset();
  if (!exchange(request, reply)) return unreachable();

  Text codeText(reply.getDescendantText("errorCode"));
  uint32_t code = 0;
  if (!strictHex(codeText.p, &code)) return unreachable();
  if (code != 0 && code != 0x1407 && code != 0x1408 && code != 0x1429) {
    // The range is tested before the table is asked. A code outside it, such as 0x1500, gets the
    // internal error text but is still what getErrorCode returns.
    const bool known = code >= kMessageBase && code < kMessageBase + kMessageCount;
    return fail(code, known ? messageText(code) : messageAt(kInternalErrorIndex));
  }
  // A server code of 0 is stored as kNoError, because 0 in errorCode_ means that no exchange took
  // place. If the fields then cannot be read, unreachable() replaces this value.
  errorCode_ = code == 0 ? kNoError : code;
  if (!copyReplyFields(reply)) return unreachable();
  Text expired(reply.getDescendantText("crlExpired"));
  // Decided after the copying, so the result document holds the reply fields as well as the
  // failure, and the kept dates stay available.
  if (rejectExpiredCrl_ && expired.p) return fail(kExpiredCrlRejected, messageAt(kExpiredCrlIndex));
  return 255;
}

bool RevocationServerClient::copyReplyFields(XmlDocument& reply) {
  // Every time the client reads is read before anything is copied: a
  // reply holding one it cannot read gives nothing.
  std::unique_ptr<TimeValue> times[std::size(kFields)];
  // First pass: parses into times, indexed like kFields, and changes neither the members nor the
  // result document.
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const Field& f = kFields[i];
    // These fields are passed on as text and no date is kept from them, so their form is not
    // checked.
    if (f.form == Form::Copy && f.keep == Keep::None) continue;
    Text text(reply.getDescendantText(f.name));
    // An absent field leaves its slot null and is no failure; only a text that is present and
    // unreadable ends the copying.
    if (text.p && !(times[i] = parseTime(text.p, f.generalized))) return false;
  }
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const Field& f = kFields[i];
    Text text(reply.getDescendantText(f.name));
    if (!text.p) continue;
    auto time = std::move(times[i]);
    if (result_) {
      if (f.form == Form::Copy) {
        result_->addTextElement(f.name, text.p);
      } else if (time) {
        // Rewrites a generalized time with a two-digit year, so OCSP dates take the same form as
        // CRL ones: 20240131120000Z becomes 240131120000Z.
        std::unique_ptr<char[]> utc(time->toGmtString("%y%m%d%H%M%SZ"));
        if (utc) result_->addTextElement(f.name, utc.get());
      }
    }
    // A field has one keep value, so at most one of these three moves takes the date.
    if (time && f.keep == Keep::Revocation) revocationDate_ = std::move(time);
    if (time && f.keep == Keep::Invalidity) invalidityDate_ = std::move(time);
    if (time && f.keep == Keep::ExpiredCerts) expiredCertsDate_ = std::move(time);
  }
  return true;
}
