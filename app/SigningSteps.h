// The steps every signing action of the application shares: the legal
// notice, the time-stamp account, the PIN, the alert of a failed signature,
// and work with a time-stamp service off the GUI thread.
#pragma once

#include <QString>

#include <functional>
#include <optional>

class AppDelegate;
class CssmLayer;
class QWidget;

// The legal-validity notice unless "do not show again" is stored: false
// when declined.
bool showAvvisoValiditaLegale(QWidget* parent);
// The time-stamp account: false when cancelled, or when a field is empty
// (then told); the password is wiped on refusal.
bool askCredentials(QWidget* parent, QString& user, QString& password);
// The PIN sheet (no card check): the PIN, none when cancelled.
std::optional<QString> askPin(AppDelegate* app, QWidget* parent);
// The alert of a failed card signature: the activation text for
// CKR_KEY_FUNCTION_NOT_PERMITTED, else `other`, by default "ERRORE: " and
// the facade's reason.
void showSignFailure(QWidget* parent, const QString& other = {});
// The facade's last failure text.
QString lastSignError();
// runOffGuiThread with a CssmLayer of the worker thread's own, made and
// ended there, set to `serviceUrl`.
void runOffGuiThreadWithLayer(const QString& serviceUrl,
                              const std::function<void(CssmLayer&)>& work);
