// The one judge of what a signer record shows: its outcome (valid, its
// revocation being checked, not verified, not valid) and, from it alone,
// the record's words, its mark, the colour of its line and the question
// asked before acting over its file. The result document's reader, the
// revocation check, the signer box, the detail window and the actions all
// read and give outcomes here; none maps a mark or a text of its own.
//
// Not verified is a check that could not be made or could not conclude:
// the verifier left the revocation state unknown (no CRL fetched, none
// current, no network), the revocation check was cancelled, could not
// start or ended without a result. It is never valid, and never shown as
// not valid: "Firma CAdES non verificata" (its kind's: PAdES, XAdES;
// "Marcatura Temporale non verificata" for a time-stamp) under the
// standard warning sign. Not valid (a signer a CRL lists, a digest or a
// signature that does not verify) keeps the red cross and "Non Valida".
#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace verdict {

enum class Outcome { Valid, Pending, NotVerified, NotValid };

// The outcome of a record's verifier "status": valid when "OK"; else not
// verified when the verifier named its failure a state it could not have
// (`stateUnknown`: its error carries the point and cause), else not valid.
Outcome ofStatus(const QString& status, bool stateUnknown);

// The record's outcome as last given; a record never given one is not
// valid.
Outcome of(const QVariantMap& record);

// Gives `record` outcome `o`: "zevCheckImage", "zevSignatureValidity" and
// "VerificaMarca" for a time-stamp's record (one that has the key), else
// "VerificaFirma" ("TipoFirma" names the kind; CAdES when absent).
void give(QVariantMap& record, Outcome o);

// `records` with every valid or pending one not verified, its reason
// ("ErrorMessage") `why`; the others as they were.
QList<QVariantMap> notVerified(QList<QVariantMap> records, const QString& why);

// The mark of an outcome (an image name of appImage) and its line's colour.
QString markOf(Outcome o);
QColor colourOf(Outcome o);

// What is said before acting over a file of `shownName` (already through
// the writer of shown text) whose record `record` is not valid or not
// verified: "La firma di NAME non è valida: WHY", "La firma di NAME non è
// stata verificata: WHY", the record's reason (its words when it has
// none); empty for a valid or pending record.
QString doubt(const QVariantMap& record, const QString& shownName);

}  // namespace verdict
