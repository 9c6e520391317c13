// Diagnostic lines of the crypto service object (category "orvo.cssm",
// warnings and above unless QT_LOGGING_RULES asks for more). Never a
// password, a PIN or a keychain item's data.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCssm)
