// Client of the web time-stamp service: URL-form POSTs, plain-text replies.
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstring>
#include <vector>

#include "CssmLayer.h"
#include "CssmLog.h"
#include "TimeValue.h"
#include "Wipe.h"
#include "vtFileIO.h"

namespace {

// Shared by the whole process and read in every thread's requests, hence atomic: the deadline in
// force and the cancel flag. The failure text below is kept per thread instead, so a request in
// one thread never overwrites the reason another thread is about to show.
std::atomic<int> gRequestTimeoutMs{CssmLayer::kRequestTimeoutMs};
std::atomic<bool> gCancelled{false};
thread_local QString tRequestFailure;

// A text about a request (Qt's reason may quote its address) with the
// address's user and password taken out.
// An address Qt cannot read loses its user information by the text alone:
// whatever stands between "://" and an "@" before the host's end.
QString withoutUserInfo(QString text, const QUrl& url) {
  // An error text may quote the address as typed or percent-encoded, so both spellings are
  // replaced by the same address without its user information.
  if (!url.userInfo().isEmpty()) {
    text.replace(url.toString(), url.toString(QUrl::RemoveUserInfo));
    text.replace(QString::fromUtf8(url.toEncoded()),
                 QString::fromUtf8(url.toEncoded(QUrl::RemoveUserInfo)));
    // Catches the name or password standing alone in the text, outside a whole address. Empty
    // parts are skipped because replacing an empty string would put the ellipsis between all
    // characters.
    for (const QString& part : {url.password(QUrl::FullyEncoded), url.password(),
                                url.userName(QUrl::FullyEncoded), url.userName()})
      if (!part.isEmpty()) text.replace(part, QStringLiteral("…"));
  }
  for (qsizetype at = text.indexOf(QLatin1String("://")); at >= 0;
       at = text.indexOf(QLatin1String("://"), at + 3)) {
    const qsizetype start = at + 3;
    qsizetype end = start;
    while (end < text.size() && !QStringLiteral("/?#@ \t\r\n").contains(text[end])) ++end;
    if (end < text.size() && text[end] == QLatin1Char('@')) text.remove(start, end - start + 1);
  }
  return text;
}

// Why a request got no usable reply, in Italian.
QString failureWords(const QUrl& url, QNetworkReply::NetworkError error, const QString& errorText,
                     int status, bool tooLarge, bool late, bool cancelled) {
  const QString where = CssmLayer::serviceName(url.toString());
  // The three flags come before Qt's error code: each of these cases ends in abort(), which Qt
  // reports as a plain cancelled operation, so the code alone could not tell them apart.
  if (cancelled) return QStringLiteral("richiesta a %1 annullata").arg(where);
  if (tooLarge)
    return QStringLiteral("la risposta di %1 supera %2 byte").arg(where).arg(CssmLayer::kMaxReplyBytes);
  if (late)
    return QStringLiteral("nessuna risposta completa da %1 entro %2 s")
        .arg(where)
        .arg((CssmLayer::requestTimeoutMs() + 999) / 1000);
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
      return QStringLiteral("connessione rifiutata da %1").arg(where);
    case QNetworkReply::HostNotFoundError:
      return QStringLiteral("server %1 non trovato").arg(where);
    case QNetworkReply::TimeoutError:
    // Qt's own transfer time-out also aborts the reply and arrives here with this code and no flag
    // set.
    case QNetworkReply::OperationCanceledError:
      return QStringLiteral("nessuna risposta completa da %1 entro %2 s")
          .arg(where)
          .arg((CssmLayer::requestTimeoutMs() + 999) / 1000);
    case QNetworkReply::RemoteHostClosedError:
      return QStringLiteral("%1 ha chiuso la connessione prima di rispondere").arg(where);
    case QNetworkReply::SslHandshakeFailedError:
      return QStringLiteral("certificato del servizio %1 rifiutato: %2").arg(where, errorText);
    case QNetworkReply::NoError:
      break;
    default:
      // Status 0 means no HTTP answer came at all. With a status, such as 500, control leaves the
      // switch and the HTTP wording below is used.
      if (status == 0)
        return QStringLiteral("servizio %1 non raggiungibile: %2").arg(where, errorText);
  }
  // Also reached with NoError: a redirect that is not followed is no error to Qt, so a 302 is told
  // as "HTTP 302".
  if (status != 0 && (status < 200 || status >= 300))
    return QStringLiteral("il servizio %1 ha risposto HTTP %2").arg(where).arg(status);
  return QStringLiteral("servizio %1 non raggiungibile: %2").arg(where, errorText);
}

using cssm::wipe;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// "name=value&..." with every value's UTF-8 percent-encoded, in the order
// given. The form may hold the password: it is built in one buffer of its
// final size (no reallocation leaves a copy behind), straight from the bytes
// given.
QByteArray form(std::initializer_list<std::pair<const char*, QByteArrayView>> fields) {
  // First pass: count the exact length, with 3 bytes for each escaped one. A field "a" with value
  // "b c" counts 1 + 1 + 5 = 7, the length of "a=b%20c". Both passes must use the same rules, or
  // the buffer would grow and leave a copy of the password behind.
  qsizetype size = 0;
  for (const auto& [name, value] : fields) {
    size += (size ? 1 : 0) + qsizetype(std::strlen(name)) + 1;
    for (char c : value) size += unreserved(static_cast<unsigned char>(c)) ? 1 : 3;
  }
  QByteArray out;
  out.reserve(size);
  static const char kHex[] = "0123456789ABCDEF";
  for (const auto& [name, value] : fields) {
    if (!out.isEmpty()) out += '&';
    out += name;
    out += '=';
    for (char c : value) {
      // Made unsigned before the shift: a negative char would index outside kHex. The byte C3
      // becomes "%C3", from kHex[12] and kHex[3].
      const auto b = static_cast<unsigned char>(c);
      if (unreserved(b)) {
        out += c;
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
  }
  return out;
}

// The view owns nothing, so the secret must outlive the form() call that reads it.
QByteArrayView bytes(const vt::Secret& secret) {
  return QByteArrayView(secret.text().data(), qsizetype(secret.size()));
}

// Fills `text` even when the bytes are not valid UTF-8; the result tells.
// writeTemporalMarkForCadesT refuses such a reply, while the two checking methods go on with the
// text as decoded.
bool utf8Text(const QByteArray& bytes, QString& text) {
  QStringDecoder utf8(QStringDecoder::Utf8);
  text = utf8(bytes);
  return !utf8.hasError();
}

const char kNoInfo[] = "Impossibile recuperare le informazioni relative alla marcatura temporale!";

}  // namespace

int CssmLayer::requestTimeoutMs() { return gRequestTimeoutMs; }

QString CssmLayer::lastRequestFailure() { return tRequestFailure; }

QString CssmLayer::serviceName(const QString& url) {
  const QUrl u(url);
  // Without a readable host the address itself is shown, less its user information. Otherwise the
  // port appears only if the address states one, since port() is -1 when it does not.
  if (u.host().isEmpty()) return withoutUserInfo(url, u);
  return u.port() < 0 ? u.host() : QStringLiteral("%1:%2").arg(u.host()).arg(u.port());
}

// The flag stays up until allowRequests(): requests under way notice it at their next 100 ms
// check, and those started meanwhile are aborted at once.
void CssmLayer::cancelRequests() { gCancelled = true; }
void CssmLayer::allowRequests() { gCancelled = false; }

void CssmLayer::setRequestTimeoutForTests(int milliseconds) {
  gRequestTimeoutMs = milliseconds > 0 ? milliseconds : kRequestTimeoutMs;
}

bool CssmLayer::post(const QString& url, QByteArray& form, QByteArray& reply) {
  // Both results of an earlier request are dropped first, so after a failure `reply` is empty and
  // the reason belongs to this request.
  reply.clear();
  tRequestFailure.clear();
  if (url.trimmed().isEmpty()) {
    tRequestFailure = QStringLiteral("indirizzo del servizio di marcatura temporale non impostato");
    qCWarning(lcCssm, "error: the time-stamp service's address is not set");
    wipe(form);
    return false;
  }
  const bool ok = send(url, form, reply);
  // Qt let go of the form with its reply and manager: the bytes it shared
  // with us are the only ones left to wipe.
  wipe(form);
  return ok;
}

// Makes Qt's asynchronous request a blocking call: a local event loop runs until the reply
// finishes, whether answered, failed or aborted. It writes `reply` on success only, and
// tRequestFailure otherwise.
bool CssmLayer::send(const QString& url, const QByteArray& form, QByteArray& reply) {
  if (!QCoreApplication::instance()) {
    tRequestFailure = QStringLiteral("nessuna applicazione Qt per la richiesta di rete");
    qCWarning(lcCssm, "error: no QCoreApplication for the network request");
    return false;
  }
  // Declared before the reply so that it is destroyed after it: the manager is the reply's parent
  // and would otherwise delete it first, leaving the unique_ptr to delete it again.
  QNetworkAccessManager manager;
  QNetworkRequest request{QUrl(url)};
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    QByteArrayLiteral("application/x-www-form-urlencoded"));
  // Limits silence only, since Qt restarts this timer whenever bytes move; the `deadline` timer
  // below limits the total.
  request.setTransferTimeout(requestTimeoutMs());
  // A redirect is an answer like any other not 2xx: the form, password
  // included, is never sent on to another address.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  std::unique_ptr<QNetworkReply> r(manager.post(request, form));
  // Once the whole form is sent, its bytes (the password among them) are
  // wiped, not kept while the service takes its time to answer.
  QObject::connect(r.get(), &QNetworkReply::uploadProgress, r.get(),
                   [&form](qint64 sent, qint64 total) {
                     if (total > 0 && sent >= total) {
                       // `form` is const here, so a second QByteArray sharing its buffer is wiped,
                       // which clears the bytes for all its sharers.
                       QByteArray shared = form;
                       wipe(shared);
                     }
                   });
  QEventLoop loop;
  bool tooLarge = false;
  QObject::connect(r.get(), &QNetworkReply::downloadProgress, r.get(),
                   [&](qint64 received, qint64) {
                     // Checked as data arrives, so an endless reply is cut off early. Exactly
                     // 2,097,152 bytes still pass.
                     if (received > kMaxReplyBytes) {
                       tooLarge = true;
                       r->abort();
                     }
                   });
  // abort() emits finished too, so the limits, the deadline and a cancel all leave the loop by
  // this one connection.
  QObject::connect(r.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // One deadline for the whole request and reply: a service that sends a
  // byte now and then cannot keep us waiting past it.
  bool late = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, r.get(), [&] {
    late = true;
    r->abort();
  });
  deadline.start(requestTimeoutMs());
  // A signal noted by vt::io ends the wait too.
  QTimer watch;
  bool cancelled = false;
  // Neither the cancel flag nor the interruption sends a Qt signal, so both are polled.
  QObject::connect(&watch, &QTimer::timeout, r.get(), [&] {
    if (gCancelled) cancelled = true;
    if (vt::io::interruption() || cancelled) r->abort();
  });
  watch.start(100);
  if (gCancelled) {
    cancelled = true;
    r->abort();
  }
  // An abort just above has already emitted finished, and a quit() before exec() is lost: without
  // this test the loop would wait for a signal that never comes again. User input is held back so
  // that a click cannot start another operation during the wait.
  if (!r->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  deadline.stop();
  watch.stop();
  // A missing attribute converts to 0, which stands for "no HTTP answer" in failureWords().
  const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const bool ok = r->error() == QNetworkReply::NoError && !tooLarge && !late && !cancelled &&
                  status >= 200 && status < 300;
  // Qt's reason may quote the address: never with its user and password.
  const QString reason = withoutUserInfo(r->errorString(), QUrl(url));
  if (ok)
    reply = r->readAll();
  else
    tRequestFailure =
        failureWords(QUrl(url), r->error(), reason, status, tooLarge, late, cancelled);
  if (!ok)
    qCWarning(lcCssm, "error %s (HTTP %d)",
              qUtf8Printable(tooLarge ? QStringLiteral("reply too large")
                             : late   ? QStringLiteral("no whole reply within the time-out")
                                      : reason),
              status);
  return ok;
}

int CssmLayer::writeTemporalMark(const QString& url, const QString& user, const QString& password) {
  // The temporary secret lives until the whole call has returned, so the views form() takes of it
  // stay valid.
  return writeTemporalMark(url, user, cssm::Utf8Secret(password));
}

int CssmLayer::writeTemporalMark(const QString& url, const QString& user,
                                 const vt::Secret& password) {
  // Sends the hex text of the stored digest, so digest(path) must have succeeded for the right
  // file beforehand.
  return writeTemporalMarkForCadesT(url, digest(), user, password);
}

int CssmLayer::writeTemporalMarkForCadesT(const QString& url, const QString& hash,
                                          const QString& user, const QString& password) {
  return writeTemporalMarkForCadesT(url, hash, user, cssm::Utf8Secret(password));
}

int CssmLayer::writeTemporalMarkForCadesT(const QString& url, const QString& hash,
                                          const QString& user, const vt::Secret& password) {
  QByteArray body;
  // The temporaries made by toUtf8() last to the end of this statement, long enough for form() to
  // copy them out of its views.
  QByteArray request = form({{"fTIPO", "HASH-MARCA"},
                             {"fUSER", user.toUtf8()},
                             {"fPSW", bytes(password)},
                             {"fHASH", hash.toUtf8()},
                             {"fSERIAL_NUMBER", "0"}});
  const bool answered = post(url, request, body);
  temporalMarkData_ = body;
  // Cleared before the answer is judged, so a failed request leaves no earlier stamp for MIMEPack,
  // which refuses a null one with 19.
  temporalMark_.clear();
  if (!answered) return 24;
  QString text;
  const bool utf8 = utf8Text(body, text);
  if (utf8) temporalMark_ = text;
  qCInfo(lcCssm, "marca temp %s", qUtf8Printable(temporalMark_));
  // The service reports its errors in an ordinary 2xx reply holding "ERRNO". That text stays in
  // temporalMark() although 24 is returned.
  if (!utf8 || text.contains(QLatin1String("ERRNO"))) return 24;
  return 0;
}

QString CssmLayer::verifyTemporalMark(const QString& url, const QString& user,
                                      const QString& password) {
  return verifyTemporalMark(url, user, cssm::Utf8Secret(password));
}

QString CssmLayer::verifyTemporalMark(const QString& url, const QString& user,
                                      const vt::Secret& password) {
  QByteArray body;
  QByteArray request =
      form({{"fTIPO", "CONTA-MARCA"}, {"fUSER", user.toUtf8()}, {"fPSW", bytes(password)}});
  if (!post(url, request, body))
    return url.trimmed().isEmpty()
               ? QString::fromUtf8(kNoInfo) +
                     QStringLiteral("\nIndirizzo del servizio di marcatura temporale non impostato.")
               : QString::fromUtf8(kNoInfo);
  // From here the reply takes the place of any stamp held in temporalMark(); without a reply the
  // stamp is left as it was.
  temporalMarkData_ = body;
  utf8Text(body, temporalMark_);
  const QString marker = QStringLiteral("DESCR = ");
  const int at = temporalMark_.indexOf(marker);
  if (at < 0) return temporalMark_;
  const int next = temporalMark_.indexOf(marker, at + marker.size());
  // Takes the first description only, up to the next marker or the end. In "DESCR = 12;DESCR = 9",
  // at is 0 and next is 11, so 3 characters from position 8 are returned: "12;".
  return temporalMark_.mid(at + marker.size(), next < 0 ? -1 : next - at - marker.size());
}

int CssmLayer::verificaHash(const QString& url) {
  QByteArray body;
  QByteArray request = form({{"fTIPO", "VERIFICAHASH-ESITO"},
                             {"fUSER", "RQVELTA"},
                             {"fHASH", digest().toUtf8()},
                             {"fSERIAL_NUMBER", "0"},
                             {"fMARCA", temporalMark_.toUtf8()}});
  if (!post(url, request, body)) return 2;
  // The reply replaces the stamp that was sent, so another check needs the stamp set again first.
  // When the result is 2 the stamp is still in place.
  utf8Text(body, temporalMark_);
  qCInfo(lcCssm, "Ecco cosa torna dal server Ventor: %s", qUtf8Printable(temporalMark_));
  const QString utc = QStringLiteral("UTCTime="), sn = QStringLiteral("SN=");
  const int u = temporalMark_.indexOf(utc);
  if (u < 0) return 1;
  // mid() gives fewer characters when the text ends early, and utc2Date() turns those down by
  // their count.
  const QString digits = temporalMark_.mid(u + utc.size(), 14);
  const QDateTime when = utc2Date(digits);
  if (!when.isValid() || temporalMark_.mid(u + utc.size() + 14, 1) != QLatin1String("Z")) return 1;
  const int s = temporalMark_.indexOf(sn);
  // Searched from the start of the text, so "SN=" may stand before or after the time. At least 8
  // characters must follow it; further ones are ignored.
  if (s < 0 || temporalMark_.size() - (s + sn.size()) < 8) return 1;
  // Set only once both values are found, so a result of 1 leaves the previous date and serial
  // number together.
  markDate_ = when;
  markSerialNumber_ = temporalMark_.mid(s + sn.size(), 8);
  return 0;
}

// YYYYMMDDHHMMSS in UTC, read by the GeneralizedTime reader.
QDateTime CssmLayer::utc2Date(const QString& digits) {
  if (digits.size() != 14) return {};
  // Only ASCII digits pass, not those of other scripts, so toLatin1() below loses nothing.
  for (QChar c : digits)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return {};
  TimeValue t;
  if (!t.parseGeneralizedTime((digits.toLatin1() + 'Z').constData())) return {};
  // Built in UTC so that the machine's time zone does not shift it: "19700102000000" is 86400
  // seconds, midnight of 2 January 1970.
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t.getSeconds()), Qt::UTC);
}
