// The application's context: the one of the process, and its data folder.
#include "AppContext.h"

#include <QCoreApplication>
#include <QDir>

namespace {

AppContext*& currentContext() {
  static AppContext* c = nullptr;
  return c;
}

}  // namespace

AppContext::AppContext() { currentContext() = this; }

AppContext::~AppContext() {
  if (currentContext() == this) currentContext() = nullptr;
}

AppContext* AppContext::shared() { return currentContext(); }

QString AppContext::dataDir() {
  const QString env = qEnvironmentVariable("ORVO_DATA_DIR");
  if (!env.isEmpty()) return env;
  return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orvo"))
      .absolutePath();
}
