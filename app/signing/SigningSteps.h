// The steps every signing action of the application shares: the legal
// notice, the time-stamp account, the PIN, the alert of a failed signature,
// and work with a time-stamp service off the GUI thread.
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string>

class AppContext;
class CssmLayer;
class OperazioneInCorso;
class QWidget;

// The legal-validity notice unless "do not show again" is stored: false
// when declined.
bool showAvvisoValiditaLegale(QWidget* parent);
// The time-stamp account: false when cancelled, or when a field is empty
// (then told); the password is wiped on refusal.
bool askCredentials(QWidget* parent, QString& user, QString& password);
// Whether the time-stamp service's address is set (Pref.ini, read now);
// when not, says so over `parent` and false.
bool serviceAddressSet(AppContext* app, QWidget* parent);
// What the layer said of its last failure, as orvo-cli says it: its words,
// what it said besides, its code ("...: connessione rifiutata da
// 127.0.0.1:1 (codice 0x90000069)"); empty when it said nothing.
QString layerFailureWords();
// The words every alert uses for a failure of the card, the reader or the
// PKCS#11 module: `layerText` (the signing layer's or the PDF facade's
// text) with each PKCS#11 code name and each PC/SC text in it said in
// Italian ("CKR_TOKEN_NOT_PRESENT" becomes "Nessuna Smart Card rilevata
// (codice PKCS#11 0xE0)"), and the layer's codeless "Errore
// nell'applicazione, codice:" said as such. Other text is left as it is.
QString cardFailureWords(const QString& layerText);
// The words of the layer's last failure for an alert: cardFailureWords of
// its text, the tries left after a wrong PIN, and what the layer said
// besides (the file and the reason, the time-stamp service's refusal or
// why it gave no reply) after ": ".
QString layerFailureText();
// The PIN sheet (no card check): the PIN, none when cancelled.
std::optional<QString> askPin(AppContext* app, QWidget* parent);
// The alert of a failed card signature: the activation text for
// CKR_KEY_FUNCTION_NOT_PERMITTED, else `other`, by default "ERRORE: " and
// the facade's reason.
void showSignFailure(QWidget* parent, const QString& other = {});
// The facade's last failure text.
QString lastSignError();
// A file and why the system could not write it: "PATH (reason)".
QString fileAndReason(const QString& path, int errnoValue);
// The layer's last failure when it was the writing of `path`, as the
// failure alert says it: "ERRORE: TEXT: PATH (reason)"; empty otherwise.
QString writeFailureText(const QString& path);
// Whether the module at `library` loads and shows a card (a slot with a
// token); the signing layer is left finalised. Works on the calling thread:
// call it inside runOffGuiThread.
bool cardPresent(const std::string& library);
// The alert of a missing card or module: "Nessuna Smart Card rilevata!"
// (the delegate's device family).
// `needed`, when given, says what the card was needed for, on a line of its
// own after.
void showNoCard(AppContext* app, QWidget* parent,
                const QString& title = QStringLiteral("OrvoX"), const QString& needed = {});
// cardPresent for the delegate's module off the GUI thread (with `sheet`
// shown meanwhile, when given); when there is no card, showNoCard and false.
bool cardReady(AppContext* app, QWidget* parent, const QString& title = QStringLiteral("OrvoX"),
               OperazioneInCorso* sheet = nullptr, const QString& needed = {});
// runOffGuiThread with a CssmLayer of the worker thread's own, made and
// ended there, set to `serviceUrl`.
void runOffGuiThreadWithLayer(const QString& serviceUrl,
                              const std::function<void(CssmLayer&)>& work);
