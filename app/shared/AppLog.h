// Diagnostic lines of the application (category "orvo.app", info and up).
// Never a PIN, a PUK or a password.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)
