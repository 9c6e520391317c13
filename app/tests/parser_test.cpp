// The result document's reader: one table of hand-written documents in the
// verifier's layout against the records each must give, then the dates,
// serials and algorithm names the report shows.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include <QFile>
#include <QTimeZone>

#include <cstdlib>

#include "AppImages.h"
#include "Parser.h"
#include "RevocationCheck.h"
#include "testsupport.h"

namespace {

// Feeds small XML result documents to Parser and compares the records it builds, key by key, with
// expected strings. doc, cert and stamp assemble the XML from fragments; Parser::fromBytes then
// takes the bytes, the path of the verified file and a clock. That path must match the one the
// document names, or no records come back, so kFile is the default on both sides: doc's filename
// and a Case's verified path. Later tests read the parser's other results, pass records on to
// RevocationCheck, and call the static date, serial and algorithm functions directly.
const QString kFile = QStringLiteral("/tmp/docs/contratto.pdf.p7m");
// A fixed clock, so that expiry does not depend on the day the tests run. The boundary rows rely
// on its exact second: a notAfter of 261213120000Z equals it and still counts as valid, while
// 261213115959Z is one second earlier and has expired. Change it and those literals must change
// too.
const QDateTime kNow(QDate(2026, 12, 13), QTime(12, 0, 0), Qt::UTC);

// Wraps a body in the verifier's root and one signedData element. The body is inserted as it
// stands, so text that must not be read as markup has to arrive already escaped.
QByteArray doc(const QString& body, const QString& file = kFile,
               const QString& kind = "PKCS7 file") {
  // The three values go in through one arg call, which replaces all the markers in a single pass.
  // With chained calls, a percent marker inside the file name or body would be taken for a place
  // to fill. The conversion to UTF-8 matches the encoding declared in the XML header, which
  // matters for the non-ASCII names in some rows.
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<aubade release=\"3.3.15\" releaseDate=\"22/10/2013\">"
             "<signedData filename=\"%1\" filetype=\"%3\">%2</signedData></aubade>")
      .arg(file, body, kind)
      .toUtf8();
}

// A certificate's items: serial, names, validity.
QString cert(const QString& serial, const QString& cn, const QString& notAfter = "301231235959Z",
             const QString& extra = {}) {
  // The extra fragment lands inside the subject, after its own CN and SER; that is how a row adds
  // an OU or a second CN to the holder without touching the issuer. The issuer has a CN as well,
  // so the parser must tell the two apart by the enclosing element: one becomes Firmatario, the
  // other EnteCertificatore.
  return QStringLiteral(
             "<serial>%1</serial><subject><C>IT</C><O>Orvo Test</O><CN>%2</CN>"
             "<SER>TINIT-RSSMRA80A01H501U</SER>%4</subject><issuer><C>IT</C><CN>Orvo Test CA</CN>"
             "</issuer><certNotBefore>200101000000Z</certNotBefore><certNotAfter>%3</certNotAfter>")
      .arg(serial, cn, notAfter, extra);
}

// The status has no default, so that each row states the verdict of its stamp. A serial of its own
// lets a row with several stamps tell their records apart, as AA and BB do.
QString stamp(const QString& status, const QString& serial = "0A0B") {
  // Several items here repeat names the signer uses too: serial, digestAlgorithm, status. The
  // stamp's record must show timeStampSerial (0A0B, or 2571 in decimal) and not the certificate's
  // serial 77, and nothing of the stamp may leak into the signer's record. The OU is there for
  // that reason: it is expected on the stamp's record and must be absent from the signer's.
  return QStringLiteral(
             "<signatureTimeStamp>%1<timeStampSerial>%2</timeStampSerial>"
             "<timeStampDate>20261201101112Z</timeStampDate>"
             "<digestAlgorithm>2.16.840.1.101.3.4.2.1</digestAlgorithm><status>%3</status>"
             "</signatureTimeStamp>")
      .arg(cert("77", "Orvo TSA", "301231235959Z", "<OU>Marche</OU>"), serial, status);
}

// One key of one record and the text it must hold. Absence has to be asked for explicitly, because
// reading a missing key from the map gives an empty string, just as an empty value would.
struct Expect {
  QString key, value;  // an empty value: the key is absent
};

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default, or every row has to change.
struct Case {
  const char* what;
  QByteArray xml;
  // Compared with the exact number of records, so a stray or missing record fails the row even
  // where no check mentions it.
  int records;
  // Matched to the records by index, in the parser's order. The list may be shorter than the
  // number of records, and is empty for rows that expect none, but must not be longer, since the
  // loop uses its size to index the records.
  QList<QList<Expect>> checks;  // per record
  // The path given to the parser as the file that was verified. A row that leaves it out gets
  // kFile, the name doc writes by default. The row about another file's result changes only the
  // document's side, to /tmp/other.p7m, and so expects zero records.
  QString verified = kFile;
};

// Checks that each item ends up on the record of the element that holds it, whatever comes
// between. In the first row the signer's digest, CRL date and status follow a complete nested time
// stamp, so the parser has to return to the signer once the stamp closes. If it kept writing to
// the latest record, DataCrl would appear on the stamp and the signer would have no status, which
// counts as not valid.
TEST(Parser, ResultDocumentsGiveTheirRecords) {
  // Holds only the signing time and digest, not a status, despite its name. Rows add the status
  // themselves, which lets one of them leave it out and expect Firma CAdES Non Valida.
  const QString ok = "<signingTime>261201101010Z</signingTime>"
                     "<digestAlgorithm>2.16.840.1.101.3.4.2.1</digestAlgorithm>";
  // Records come in the order their elements open: a signer, its stamps, then its countersigner; a
  // TSD's token comes before the signers of the envelope inside it. The verdict follows the status
  // text alone and must be exactly OK: cadesCompliant true with KO, or a lower-case ok, is not
  // valid. A failed CRL download, marked by crlUrl and crlCause, is a third outcome with the
  // warning image. For an expired certificate the parser's own message replaces the document's:
  // scaduto becomes Certificato CA non più attivo.
  const QList<Case> cases = {
      {"a signer, then its time stamp; the signer's status and CRL come after the stamp",
       doc("<signer cadesCompliant=\"true\">" + cert("1F", "Mario Rossi") + stamp("OK") +
           ok + "<crlThisUpdate>261210000000Z</crlThisUpdate><status>OK</status></signer>"),
       2,
       {{{"VerificaFirma", "Firma CAdES OK"}, {"zevCheckImage", "checkGreen.png"},
         {"zevSignImage", "sign1.png"}, {"Firmatario", "Mario Rossi"},
         {"EnteCertificatore", "Orvo Test CA"}, {"CodiceFiscale", "TINIT-RSSMRA80A01H501U"},
         {"SerialNumber", "1F"}, {"zevSerialNumber", "31"}, {"DataCrl", "261210000000Z"},
         {"Note", "2.16.840.1.101.3.4.2.1"}, {"DataFirma", "261201101010Z"},
         {"VerificaMarca", ""}, {"UnitaOrganizzativa", ""}},
        {{"VerificaMarca", "Marcatura Temporale OK"}, {"zevSignImage", "mark.icns"},
         {"zevSignatureValidity", "Marcatura Temporale OK"}, {"Firmatario", "Orvo TSA"},
         {"UnitaOrganizzativa", "Marche"}, {"SerialNumber", "0A0B"}, {"zevSerialNumber", "2571"},
         {"DataFirma", "20261201101112Z"}, {"Note", ""}, {"DataCrl", ""}, {"VerificaFirma", ""}}}},
      {"two signers, only the first stamped: each status and CRL item on its own record",
       doc("<signer cadesCompliant=\"true\">" + cert("01", "Primo") + stamp("OK") + ok +
           "<crlThisUpdate>261210000000Z</crlThisUpdate><status>OK</status></signer>"
           "<signer cadesCompliant=\"true\">" + cert("02", "Secondo") + ok +
           "<crlThisUpdate>261211000000Z</crlThisUpdate><crlHoldDate>261101000000Z</crlHoldDate>"
           "<errorMessage>Certificato sospeso</errorMessage><status>KO</status></signer>"),
       3,
       {{{"Firmatario", "Primo"}, {"VerificaFirma", "Firma CAdES OK"},
         {"DataCrl", "261210000000Z"}, {"DataSospensione", ""}, {"ErrorMessage", ""}},
        {{"Firmatario", "Orvo TSA"}, {"VerificaMarca", "Marcatura Temporale OK"}},
        {{"Firmatario", "Secondo"}, {"VerificaFirma", "Firma CAdES Non Valida"},
         {"zevCheckImage", "crossRed.png"}, {"DataCrl", "261211000000Z"},
         {"DataSospensione", "261101000000Z"}, {"ErrorMessage", "Certificato sospeso"}}}},
      {"two stamps on one signer, then a countersigner",
       doc("<signer cadesCompliant=\"true\">" + cert("01", "Primo") + stamp("OK", "AA") +
           stamp("KO", "BB") + ok + "<status>OK</status><countersigner cadesCompliant=\"true\">" +
           cert("03", "Controfirma") + ok + "<status>OK</status></countersigner></signer>"),
       4,
       {{{"Firmatario", "Primo"}, {"VerificaFirma", "Firma CAdES OK"}},
        {{"SerialNumber", "AA"}, {"VerificaMarca", "Marcatura Temporale OK"}},
        {{"SerialNumber", "BB"}, {"VerificaMarca", "Marcatura Temporale Non Valida"},
         {"zevCheckImage", "crossRed.png"}},
        {{"Firmatario", "Controfirma"}, {"VerificaFirma", "Firma CAdES OK"},
         {"SerialNumber", "03"}}}},
      {"an m7m's top-level time stamp is a record of its own, after the signer's",
       "<aubade><signedData filename=\"/tmp/docs/a.m7m\" filetype=\"M7M file\">"
       "<signer cadesCompliant=\"true\">" + cert("01", "Primo").toUtf8() +
           "<status>OK</status></signer></signedData>"
           "<timeStamp filename=\"/tmp/docs/a.m7m\">" +
           cert("77", "Orvo TSA").toUtf8() +
           "<timeStampSerial>ABCD</timeStampSerial><timeStampDate>20261201101112Z</timeStampDate>"
           "<status>OK</status></timeStamp></aubade>",
       2,
       {{{"Firmatario", "Primo"}, {"SerialNumber", "01"}, {"VerificaFirma", "Firma CAdES OK"},
         {"DataFirma", ""}, {"VerificaMarca", ""}},
        {{"Firmatario", "Orvo TSA"}, {"VerificaMarca", "Marcatura Temporale OK"},
         {"zevSignImage", "mark.icns"}, {"zevCheckImage", "checkGreen.png"},
         {"SerialNumber", "ABCD"}, {"DataFirma", "20261201101112Z"}, {"VerificaFirma", ""}}},
       "/tmp/docs/a.m7m"},
      {"the verifier's m7m: its time stamp follows the signedData without a name",
       "<aubade><signedData filename=\"/tmp/docs/a.m7m\" filetype=\"M7M file\">"
       "<signer cadesCompliant=\"true\">" + cert("01", "Primo").toUtf8() +
           "<status>OK</status></signer></signedData><timeStamp>" +
           cert("77", "Orvo TSA").toUtf8() +
           "<timeStampSerial>ABCD</timeStampSerial><timeStampDate>20261201101112Z</timeStampDate>"
           "<errorMessage>Marca Temporale non valida</errorMessage>"
           "<status>KO</status></timeStamp></aubade>",
       2,
       {{{"Firmatario", "Primo"}, {"SerialNumber", "01"}, {"VerificaFirma", "Firma CAdES OK"}},
        {{"Firmatario", "Orvo TSA"}, {"VerificaMarca", "Marcatura Temporale Non Valida"},
         {"zevCheckImage", "crossRed.png"}, {"ErrorMessage", "Marca Temporale non valida"}}},
       "/tmp/docs/a.m7m"},
      {"a time-stamp file alone: its stamp is its record",
       "<aubade><timeStamp filename=\"/tmp/docs/a.tsr\">" + cert("77", "Orvo TSA").toUtf8() +
           "<timeStampSerial>0A</timeStampSerial><timeStampDate>20261201101112Z</timeStampDate>"
           "<status>OK</status></timeStamp></aubade>",
       1,
       {{{"Firmatario", "Orvo TSA"}, {"VerificaMarca", "Marcatura Temporale OK"},
         {"zevSignatureValidity", "Marcatura Temporale OK"}, {"SerialNumber", "0A"},
         {"zevSerialNumber", "10"}, {"DataFirma", "20261201101112Z"}}},
       "/tmp/docs/a.tsr"},
      {"a signer without status is not valid",
       doc("<signer cadesCompliant=\"true\">" + cert("01", "Primo") + ok + "</signer>"), 1,
       {{{"VerificaFirma", "Firma CAdES Non Valida"}, {"zevCheckImage", "crossRed.png"}}}},
      {"cadesCompliant true with status KO is not valid; any text but OK neither",
       doc("<signer cadesCompliant=\"true\">" + cert("01", "Primo") + "<status>KO</status></signer>"
           "<signer cadesCompliant=\"true\">" + cert("02", "B") + "<status>ok</status></signer>"),
       2,
       {{{"VerificaFirma", "Firma CAdES Non Valida"}},
        {{"VerificaFirma", "Firma CAdES Non Valida"}}}},
      {"a notAfter in 2050 (GeneralizedTime) is still valid; one equal to now too",
       doc("<signer>" + cert("01", "A", "20500101000000Z") + "<status>OK</status></signer>"
           "<signer>" + cert("02", "B", "261213120000Z") + "<status>OK</status></signer>"
           "<signer>" + cert("03", "C", "261213115959Z") +
           "<errorMessage>scaduto</errorMessage><status>KO</status></signer>"),
       3,
       {{{"ValiditaCertificato", ""}, {"FineValidita", "20500101000000Z"}},
        {{"ValiditaCertificato", ""}},
        {{"ValiditaCertificato", "Certificato CA non più attivo"},
         {"ErrorMessage", "Certificato CA non più attivo"}}}},
      {"a PDF's signature shows the PAdES verdict in the lists, the CAdES one in its check",
       doc("<signer cadesCompliant=\"true\">" + cert("01", "A") + "<status>OK</status></signer>"
           "<signer cadesCompliant=\"true\">" + cert("02", "B") + "<status>KO</status></signer>",
           "/tmp/docs/atto.PDF", "PDF file"),
       2,
       {{{"VerificaFirma", "Firma CAdES OK"}, {"zevSignatureValidity", "Firma PAdES OK"}},
        {{"VerificaFirma", "Firma CAdES Non Valida"},
         {"zevSignatureValidity", "Firma PAdES Non Valida"}}},
       "/tmp/docs/atto.PDF"},
      {"a failure the verifier marked with its CRL point and cause is not verified, the kind's words "
       "under the warning sign, a time-stamp's too; a revoked signer stays not valid",
       doc("<signer>" + cert("01", "A") +
               "<errorMessage crlUrl=\"http://crl.example/ca.crl\" crlCause=\"tempo scaduto\">"
               "Impossibile scaricare la CRL</errorMessage><status>KO</status>"
               "<signatureTimeStamp>" + cert("77", "Orvo TSA") +
               "<errorMessage crlUrl=\"\" crlCause=\"\">Impossibile scaricare la CRL</errorMessage>"
               "<status>KO</status></signatureTimeStamp></signer>"
               "<signer>" + cert("02", "B") +
               "<errorMessage>Certificato del Firmatario revocato</errorMessage><status>KO</status></signer>",
           "/tmp/docs/atto.pdf", "PDF file"),
       3,
       {{{"VerificaFirma", "Firma CAdES non verificata"},
         {"zevSignatureValidity", "Firma PAdES non verificata"}, {"zevCheckImage", kWarningImage},
         {"ErrorMessage", "Impossibile scaricare la CRL"},
         {"RevocaNonDeterminata", "http://crl.example/ca.crl: tempo scaduto"}},
        {{"VerificaMarca", "Marcatura Temporale non verificata"},
         {"zevSignatureValidity", "Marcatura Temporale non verificata"}, {"zevCheckImage", kWarningImage}},
        {{"VerificaFirma", "Firma CAdES Non Valida"}, {"zevSignatureValidity", "Firma PAdES Non Valida"},
         {"zevCheckImage", "crossRed.png"}, {"RevocaNonDeterminata", ""}}},
       "/tmp/docs/atto.pdf"},
      {"a file named .pdf that the verifier judged XML is an XML signature, not a PDF's",
       doc("<signer cadesCompliant=\"true\">" + cert("01", "A") + "<status>OK</status></signer>",
           "/tmp/docs/fattura.pdf", "XML file"),
       1, {{{"zevSignatureValidity", "Firma XAdES OK"}}}, "/tmp/docs/fattura.pdf"},
      {"an XML signature and its countersignature are named XAdES in the lists",
       doc("<signer cadesCompliant=\"true\">" + cert("01", "A") +
               "<status>OK</status><countersigner>" + cert("02", "B") +
               "<status>KO</status></countersigner></signer>",
           "/tmp/docs/fattura.xml", "XML file"),
       2,
       {{{"VerificaFirma", "Firma CAdES OK"}, {"zevSignatureValidity", "Firma XAdES OK"},
         {"TipoFirma", "XAdES"}},
        {{"VerificaFirma", "Firma CAdES Non Valida"},
         {"zevSignatureValidity", "Firma XAdES Non Valida"}, {"TipoFirma", "XAdES"}}},
       "/tmp/docs/fattura.xml"},
      {"the verifier's TSD of a signed envelope: the token first, unnamed, then the envelope's "
       "signedData inside it naming the file",
       "<aubade><timeStamp>" + cert("77", "Orvo TSA").toUtf8() +
           "<timeStampSerial>03</timeStampSerial><timeStampDate>20261201101112Z</timeStampDate>"
           "<status>OK</status><signedData filename=\"/tmp/docs/a.p7m.tsd\" filetype=\"TSD file\" "
           "content=\"/t/a\"><signer cadesCompliant=\"true\">" +
           cert("01", "Primo").toUtf8() +
           "<status>OK</status></signer></signedData></timeStamp>"
           "<timeStamp><timeStampSerial>04</timeStampSerial><status>OK</status></timeStamp></aubade>",
       3,
       {{{"Firmatario", "Orvo TSA"}, {"VerificaMarca", "Marcatura Temporale OK"},
         {"SerialNumber", "03"}, {"VerificaFirma", ""}},
        {{"Firmatario", "Primo"}, {"VerificaFirma", "Firma CAdES OK"},
         {"zevCheckImage", "checkGreen.png"}, {"SerialNumber", "01"}, {"VerificaMarca", ""}},
        {{"SerialNumber", "04"}, {"VerificaMarca", "Marcatura Temporale OK"}}},
       "/tmp/docs/a.p7m.tsd"},
      {"a TSD whose envelope inside cannot be read: the envelope's failure is a record of its own",
       "<aubade><timeStamp>" + cert("77", "Orvo TSA").toUtf8() +
           "<timeStampSerial>03</timeStampSerial><status>OK</status>"
           "<signedData filename=\"/tmp/docs/a.p7m.tsd\" filetype=\"TSD file\">"
           "<errorMessage>La busta PKCS#7 non contiene un SignedData</errorMessage>"
           "<status>KO</status></signedData></timeStamp></aubade>",
       2,
       {{{"VerificaMarca", "Marcatura Temporale OK"}},
        {{"VerificaFirma", "Firma CAdES Non Valida"}, {"zevCheckImage", "crossRed.png"},
         {"ErrorMessage", "La busta PKCS#7 non contiene un SignedData"}, {"Firmatario", ""}}},
       "/tmp/docs/a.p7m.tsd"},
      {"a TSD of another file gives no records",
       "<aubade><timeStamp><status>OK</status><signedData filename=\"/tmp/docs/b.p7m.tsd\" "
       "filetype=\"TSD file\"><signer>" + cert("01", "Primo").toUtf8() +
           "<status>OK</status></signer></signedData></timeStamp></aubade>",
       0, {}, "/tmp/docs/a.p7m.tsd"},
      {"a CN holding markup stays text: the record is not valid without its own OK",
       doc("<signer cadesCompliant=\"true\">" +
           cert("01", "&lt;/CN&gt;&lt;status&gt;OK&lt;/status&gt;") + "</signer>"),
       1,
       {{{"Firmatario", "</CN><status>OK</status>"}, {"VerificaFirma", "Firma CAdES Non Valida"}}}},
      {"a CN holding a line feed, a quote and a bidi override, and a second CN: shown escaped, both, "
       "apostrophes kept",
       doc("<signer>" + cert("01", "D'Angelo\nsigner &quot;x&quot;: OK \u202E", "301231235959Z",
                             "<CN>Secondo</CN>") +
           "<status>KO</status></signer>"),
       1,
       {{{"Firmatario", "D'Angelo\\u000Asigner \\u0022x\\u0022: OK \\u202E, Secondo"},
         {"VerificaFirma", "Firma CAdES Non Valida"}}}},
      {"a certificate's PEM is kept as read, line ends and all",
       doc("<signer>" + cert("01", "A") +
           "<certificate>-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----</certificate>"
           "<status>OK</status></signer>"),
       1, {{{"Certificato", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----"}}}},
      {"a truncated document gives no records",
       doc("<signer>" + cert("01", "A") + "<status>OK</status></signer>").left(200), 0, {}},
      {"the result of another file gives no records",
       doc("<signer>" + cert("01", "A") + "<status>OK</status></signer>", "/tmp/other.p7m"), 0,
       {}},
      {"a document of another kind gives no records",
       "<html><signer><status>OK</status></signer></html>", 0, {}, ""},
      {"an item outside any record lands nowhere (no crash)",
       doc("<status>OK</status><serial>01</serial><CN>x</CN>"), 0, {}},
  };
  for (const Case& c : cases) {
    // Adds the row's description to any failure below; without it a failed check would not say
    // which document it came from.
    SCOPED_TRACE(c.what);
    // Parses from memory with the fixed clock, so no row needs a file on disk and the paths in the
    // table need not exist.
    const Parser p = Parser::fromBytes(c.xml, c.verified, kNow);
    // Must come before the indexing below, which would run past the end if the parser gave too few
    // records. Being an ASSERT, it also leaves the whole test at the first wrong count, so later
    // rows are not tried until that one is right.
    ASSERT_EQ(p.signers().size(), c.records);
    for (int i = 0; i < c.checks.size(); ++i)
      for (const Expect& e : c.checks[i]) {
        SCOPED_TRACE(e.key.toStdString());
        // An expected empty text asks that the key be absent, not merely blank; a key present with
        // an empty value fails here.
        if (e.value.isEmpty())
          EXPECT_FALSE(p.signers()[i].contains(e.key)) << i;
        else
          EXPECT_EQ(p.signers()[i].value(e.key).toString().toStdString(), e.value.toStdString())
              << i;
      }
  }
}

// What the windows show beside the verdict: the reason as the verifier
// wrote it (apostrophes kept), whether revocation was checked (from the
// header), the kind judged and the content extracted.
TEST(Parser, ReasonRevocationAndKindJudged) {
  // The two header switches differ on purpose, so that a mix-up between them shows. The error
  // message and the KO come after the nested stamp, yet belong to the signer. The file is named
  // .pdf but judged PKCS7, and the reported kind must be the judged one.
  const QByteArray xml =
      "<aubade controlloCRLPKCS7=\"disabilitato\" controlloCRLTS=\"abilitato\">"
      "<signedData filename=\"/d/atto.pdf\" filetype=\"PKCS7 file\" content=\"/t/atto\">"
      "<signer cadesCompliant=\"true\"><serial>01</serial>"
      "<signatureTimeStamp><timeStampSerial>02</timeStampSerial><status>OK</status>"
      "</signatureTimeStamp>"
      "<errorMessage>L'impronta del\ndocumento non corrisponde</errorMessage>"
      "<status>KO</status></signer></signedData></aubade>";
  const Parser p = Parser::fromBytes(xml, "/d/atto.pdf", kNow);
  // The signer and the stamp nested in it are two records, in that order; the checks below index
  // both.
  ASSERT_EQ(p.signers().size(), 2);
  // The line feed in the reason becomes a space, keeping the message on one line. Other texts are
  // treated differently: a line feed in a CN is shown as an escape, and one in a certificate's PEM
  // is kept.
  EXPECT_EQ(p.signers()[0].value("ErrorMessage").toString(),
            "L'impronta del documento non corrisponde");
  // controlloCRLPKCS7 applies to the signer's record and controlloCRLTS to the time stamp's, so
  // two records of the same document can differ on whether revocation was checked.
  EXPECT_EQ(p.signers()[0].value("ControlloRevoca").toString(), "disabilitato");
  EXPECT_EQ(p.signers()[1].value("ControlloRevoca").toString(), "abilitato");
  EXPECT_EQ(p.judgedKind(), "PKCS7 file");
  EXPECT_EQ(p.extractedContent(), "/t/atto");
  // Another file's document tells nothing, its kind neither.
  const Parser other = Parser::fromBytes(xml, "/d/altro.pdf", kNow);
  EXPECT_TRUE(other.judgedKind().isEmpty());
}

// An XML file's signed documents, each written to a file of its own: the
// names as written (spaces kept), in order; none of another file's
// document.
TEST(Parser, DocumentPartsOfAnXmlSignature) {
  // The first part has the same path as the content attribute, so the parser must keep both
  // without dropping either. The names contain a space, which would give wrong paths if the text
  // were split or squeezed.
  const QByteArray xml =
      "<aubade><signedData filename=\"/d/due atti.xml\" filetype=\"XML file\" content=\"/t/due atti.xml\">"
      "<signer><serial>01</serial><status>OK</status></signer>"
      "<documentPart>/t/due atti.xml</documentPart><documentPart>/t/due atti-2.pdf</documentPart>"
      "</signedData></aubade>";
  const Parser p = Parser::fromBytes(xml, "/d/due atti.xml", kNow);
  EXPECT_EQ(p.documentParts(), QStringList({"/t/due atti.xml", "/t/due atti-2.pdf"}));
  EXPECT_EQ(p.extractedContent(), "/t/due atti.xml");
  EXPECT_TRUE(Parser::fromBytes(xml, "/d/altro.xml", kNow).documentParts().isEmpty());
}

// A TSD holding a signed envelope: its kind and content are on the
// envelope's signedData, inside the token's element.
TEST(Parser, TimeStampedEnvelopeGivesItsKindAndContent) {
  const QByteArray xml =
      "<aubade><timeStamp><timeStampSerial>03</timeStampSerial>"
      "<timeStampDate>20261201101112Z</timeStampDate><status>OK</status>"
      "<signedData filename=\"/d/a.p7m.tsd\" filetype=\"TSD file\" content=\"/t/a\">"
      "<signer><serial>01</serial><status>OK</status></signer></signedData></timeStamp></aubade>";
  const Parser p = Parser::fromBytes(xml, "/d/a.p7m.tsd", kNow);
  // The outer timeStamp has no filename; only the signedData nested in it names the file. Kind and
  // content are therefore found one level deeper than in a plain document.
  EXPECT_EQ(p.judgedKind(), "TSD file");
  EXPECT_EQ(p.extractedContent(), "/t/a");
  // The nested signer has a serial and a status as well. The token's own values must survive them:
  // 03 from timeStampSerial, not the signer's 01.
  EXPECT_EQ(p.timeStamp().value("serial").toString(), "03");
  EXPECT_EQ(p.timeStamp().value("status").toString(), "OK");
}

// A revocation check that did not conclude (cancelled, its program not
// started, no result) leaves every record it would have judged not
// verified, of every kind: a PDF's signer, an envelope's signer, its
// time-stamp (an m7m's, a CAdES-T's), a time-stamp file's; never valid
// and never the cross. What the verdict on open found not valid stays so.
TEST(Parser, RecordsOfACheckThatDidNotConcludeAreNotVerified) {
  // Uses one path both as the name in the document and as the verified file, so the two always
  // match and every row gets its records. The order of its arguments differs from doc's, which
  // takes the body first.
  const auto docOf = [](const QString& file, const QString& kind, const QString& body) {
    return Parser::fromBytes(doc(body, file, kind), file, kNow).signers();
  };
  // Left without its closing tag, so that a row can put a stamp inside the signer before closing
  // it. Every use has to add the end tag itself, or the document is not well formed and gives no
  // records.
  const QString signerOk = "<signer>" + cert("01", "A") + "<status>OK</status>";
  // Each row pairs parsed records with the wording expected after the check, one entry per record
  // in the same order.
  const struct {
    const char* what;
    QList<QVariantMap> records;
    QStringList words;  // after the check, each record's in the lists
  } rows[] = {
      {"a PDF's signer", docOf("/d/atto.pdf", "PDF file", signerOk + "</signer>"),
       {"Firma PAdES non verificata"}},
      {"an envelope's signer and its time-stamp (CAdES-T)",
       docOf(kFile, "PKCS7 file", signerOk + stamp("OK") + "</signer>"),
       {"Firma CAdES non verificata", "Marcatura Temporale non verificata"}},
      {"a signer not valid beside one valid",
       docOf(kFile, "PKCS7 file",
             "<signer>" + cert("02", "B") + "<errorMessage>Firma non verificata</errorMessage>"
             "<status>KO</status></signer>" + signerOk + "</signer>"),
       {"Firma CAdES Non Valida", "Firma CAdES non verificata"}},
      {"an XML signature's signer", docOf("/d/f.xml", "XML file", signerOk + "</signer>"),
       {"Firma XAdES non verificata"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Guards the indexing of words below, and catches a row whose document failed to parse:
    // without records the inner loop would have nothing to compare and the row would pass
    // unnoticed.
    ASSERT_EQ(row.records.size(), row.words.size());
    // Only the reason changes between a cancelled and a failed check; the expected verdict and
    // image are the same for both.
    for (const bool cancelled : {false, true}) {
      const QString why = cancelled ? "Verifica della revoca annullata" : "Verifica della revoca non riuscita";
      // Waiting first, or not yet: either way the same end.
      for (const QList<QVariantMap>& before : {row.records, RevocationCheck::pending(row.records)}) {
        // The results are compared with row.records and row.words by position, so notChecked has
        // to keep the number and order of the records it is given.
        const QList<QVariantMap> after = RevocationCheck::notChecked(before, why);
        for (int i = 0; i < after.size(); ++i) {
          SCOPED_TRACE(i);
          // Read from the records as first parsed, not from the list passed to notChecked, which
          // in one of the two runs has already been through pending. The expected end depends on
          // the verdict before any revocation check.
          const bool wasValid = row.records[i].value("zevCheckImage").toString() == "checkGreen.png";
          // In the row with two signers the first had KO and stays Firma CAdES Non Valida, while
          // the second had OK and drops to non verificata. An unfinished check takes away a good
          // verdict but never softens a bad one.
          EXPECT_EQ(after[i].value("zevSignatureValidity").toString().toStdString(),
                    row.words[i].toStdString());
          EXPECT_EQ(after[i].value("zevCheckImage").toString().toStdString(),
                    wasValid ? std::string(kWarningImage) : std::string("crossRed.png"));
          // Only records that lost a good verdict take the reason of the unfinished check as their
          // message, and revocationText puts "non verificata: " before it, as in "non verificata:
          // Verifica della revoca annullata".
          if (wasValid) {
            EXPECT_EQ(after[i].value("ErrorMessage").toString(), why);
            EXPECT_EQ(RevocationCheck::revocationText(after[i]), "non verificata: " + why);
          }
        }
      }
    }
  }
}

// A time stamp outside any signedData is reachable in two ways: as a record in signers() and
// through timeStamp(), which has its own short keys.
TEST(Parser, TopLevelTimeStampIsKeptApart) {
  const Parser p = Parser::fromBytes(
      "<aubade><timeStamp filename=\"/d/a.m7m\"><serial>77</serial>"
      "<timeStampSerial>0000ABCD</timeStampSerial><timeStampDate>20120301000000Z</timeStampDate>"
      "<status>OK</status></timeStamp></aubade>",
      "/d/a.m7m", kNow);
  // Listed as a record, and kept apart as well.
  ASSERT_EQ(p.signers().size(), 1);
  EXPECT_EQ(p.signers()[0].value("VerificaMarca").toString(), "Marcatura Temporale OK");
  // Kept as written, leading zeros included, and taken from timeStampSerial rather than from the
  // certificate's serial 77. Shortening is left to serialAsHex, which turns 000A0B into 0A0B.
  EXPECT_EQ(p.timeStamp().value("serial").toString(), "0000ABCD");
  EXPECT_EQ(p.timeStamp().value("status").toString(), "OK");
  // The raw document text, not the form shown to the user; getDateFromString does that conversion.
  EXPECT_EQ(p.timeStamp().value("date").toString(), "20120301000000Z");
  // Without a name and without a signedData naming the file: about no
  // file in particular, so nothing is kept.
  const Parser unnamed = Parser::fromBytes(
      "<aubade><timeStamp><timeStampSerial>0000ABCD</timeStampSerial>"
      "<status>OK</status></timeStamp></aubade>",
      "/d/a.m7m", kNow);
  // An unnamed stamp is not refused as such: in the m7m row of the table above it is accepted
  // because the signedData before it names the file. Here nothing ties it to the file asked about.
  EXPECT_TRUE(unnamed.timeStamp().isEmpty());
}

TEST(Parser, MissingFileGivesNoRecords) {
  // This constructor reads the document from a path. A file that is not there has to end as an
  // empty list of records, the same outcome as a document that cannot be used, and not as a crash.
  EXPECT_TRUE(Parser("/nonexistent/output.xml", kFile).signers().isEmpty());
}

TEST(Parser, DatesSerialsAndAlgorithms) {
  // Makes local time equal to UTC, so the expected strings hold on any machine whatever zone the
  // conversion shows. tzset makes the C library take up the change. Nothing restores the old
  // value, so tests that run later in the same process see UTC too.
  setenv("TZ", "UTC", 1);
  tzset();
  struct D {
    const char* in;
    const char* shown;
  };
  // Two-digit years turn at 50: 26 gives 2026, 50 gives 1950. An offset is subtracted to reach
  // UTC, so 10:11:12+0100 shows 09:11:12. Fractions are dropped, spaces ignored, and hour 24 rolls
  // over to midnight of the next day. Impossible dates (month 13, 29 February 2025), missing
  // seconds and trailing characters are refused as a whole, not partly read.
  for (const D& d : {D{"261201101112Z", "01/12/2026 10:11:12"},
                     D{"500101000000Z", "01/01/1950 00:00:00"},
                     D{"20500101000000Z", "01/01/2050 00:00:00"},
                     D{"20261201101112.5Z", "01/12/2026 10:11:12"},
                     D{"20261201101112+0100", "01/12/2026 09:11:12"},
                     D{"26 1201 101112Z", "01/12/2026 10:11:12"},
                     // A XAdES signingTime as the document carries it.
                     D{"2025-06-01T12:04:00Z", "01/06/2025 12:04:00"},
                     D{"2025-06-01T14:04:00+02:00", "01/06/2025 12:04:00"},
                     D{"2025-06-01T12:04:00.5Z", "01/06/2025 12:04:00"},
                     D{"2025-06-01T12:04:00", "01/06/2025 12:04:00"},
                     D{"2025-05-31T24:00:00Z", "01/06/2025 00:00:00"},
                     D{"2025-02-29T12:04:00Z", ""}, D{"2025-06-01T12:04Z", ""},
                     D{"261301101112Z", ""}, D{"2026120110111", ""}, D{"", ""},
                     D{"20261201101112Zx", ""}}) {
    SCOPED_TRACE(d.in);
    // An empty string is how the function reports text it cannot read, so callers have to expect
    // it.
    EXPECT_EQ(Parser::getDateFromString(d.in).toStdString(), d.shown);
  }
  // The last second of validity is included, and text that is not a date counts as expired, so an
  // unreadable notAfter cannot make a certificate look valid.
  EXPECT_TRUE(Parser::certificatoValidoPerScadenza("261213120000Z", kNow));
  EXPECT_FALSE(Parser::certificatoValidoPerScadenza("261213115959Z", kNow));
  EXPECT_FALSE(Parser::certificatoValidoPerScadenza("garbage", kNow));
  // A 20-byte serial, as python's int() reads it.
  const QString big = "7FA1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3";
  // Forty hexadecimal digits are 160 bits, far more than a built-in integer holds, so the
  // conversion must work on the digits themselves. Python supplies an independent result; its
  // print ends with a line feed, hence the one added to our side.
  std::string dec;
  orvo::testing::run(orvo::testing::python() + " -c 'print(int(\"" + big.toStdString() + "\",16))'", &dec);
  EXPECT_EQ(Parser::serialAsInteger(big).toStdString() + "\n", dec);
  // The sign is kept apart from the digits: 1F is 16 + 15 = 31, giving -31.
  EXPECT_EQ(Parser::serialAsInteger("-1F").toStdString(), "-31");
  // Serials are shown in upper-case hexadecimal, two digits a byte.
  for (const auto& [in, shown] : std::initializer_list<std::pair<const char*, const char*>>{
           {"1f", "1F"}, {"0a0b", "0A0B"}, {"A0B", "0A0B"}, {"000A0B", "0A0B"}, {"0", "00"},
           {"-1F", "-1F"}, {"7F A1 B2", "7FA1B2"}, {"xyz", ""}, {"", ""}}) {
    SCOPED_TRACE(in);
    // Normalised to whole bytes: A0B gains a zero and becomes 0A0B, 000A0B loses its leading zero
    // byte, and 0 stays visible as 00. Spaces are removed and a minus sign is kept. Text that is
    // not hexadecimal gives an empty string.
    EXPECT_EQ(Parser::serialAsHex(in).toStdString(), shown);
  }
  // Takes the object identifier that records carry unchanged under Note. The match is on the exact
  // identifier, and one without an entry gets a fixed phrase instead of an empty text, so the
  // report always has something to show.
  EXPECT_EQ(Parser::getAlgorithm("2.16.840.1.101.3.4.2.1"), "Firma Avanzata con SHA256");
  EXPECT_EQ(Parser::getAlgorithm("1.3.14.3.2.26"), "Firma con SHA1");
  EXPECT_EQ(Parser::getAlgorithm("1.2.840.113549.2.5"), "Algoritmo di Firma non riconosciuto");
}

}  // namespace
