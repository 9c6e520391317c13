// The result document's reader over arbitrary bytes: no crash, no record
// valid without a status of "OK" in the document, and a record shown as
// valid only with its own verdict text.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QDateTime>

#include "Parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const QByteArray xml(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const Parser p = Parser::fromBytes(xml, {}, QDateTime::fromSecsSinceEpoch(1800000000));
  const bool anyOk = xml.contains("OK");
  for (const QVariantMap& r : p.signers()) {
    const bool green = r.value("zevCheckImage").toString() == QLatin1String("checkGreen.png");
    const QString verdict = r.value("zevSignatureValidity").toString();
    if (green && (!anyOk || !verdict.endsWith(QLatin1String(" OK")))) __builtin_trap();
    if (!green && verdict.endsWith(QLatin1String(" OK"))) __builtin_trap();
  }
  return 0;
}
