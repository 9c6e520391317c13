// The verification detail window.
#include "DettaglioVerifica.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>

#include "AppImages.h"
#include "CertificatePanel.h"
#include "Parser.h"
#include "RevocationCheck.h"
#include "ScreenFit.h"
#include "Utilities.h"
#include "Verdict.h"

namespace {

// Shows signature records as a list beside a form describing the selected one. The data sits in
// signers_, and fillList turns it into list rows whose numbers are also indexes into signers_,
// which is how updateDetailInfo finds the record to describe. statoRevoca starts a background
// re-check, and both of its endings go through recheckEnded, which swaps signers_, refills the
// list and emits the new records. A non-null check_ marks a running re-check: it bars a second one
// and makes showRecords ignore records from outside.
const char* const kFields[] = {"signer",     "issuer",     "country", "organisation",
                               "fiscalCode", "identifier", "date",    "crl",
                               "suspension", "validity",   "note",    "reason",
                               "revocation"};

}  // namespace

DettaglioVerifica::DettaglioVerifica(const QList<QVariantMap>& signers, const QString& filePath,
                                     QWidget* parent)
    : QDialog(parent), signers_(signers), filePath_(filePath) {
  setObjectName(QStringLiteral("DettaglioVerifica"));
  setWindowTitle(QStringLiteral("Dettaglio Verifica"));
  resize(760, 460);
  keepOnScreen(this);
  model_ = new QStandardItemModel(this);
  list_ = new QListView;
  list_->setModel(model_);
  list_->setIconSize(QSize(32, 32));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setMinimumWidth(260);
  // An outcome longer than the list ("... revoca in verifica") wraps.
  list_->setWordWrap(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  form_ = new QFormLayout;
  // Runs parallel to kFields: entry i here is the starting label of the field keyed by kFields[i].
  // A new field must go at the same position in both lists, since the loop below takes its bound
  // from this one and indexes the other with it.
  const QStringList names = {"Firmatario:", "Ente Certificatore:", "Stato:", "Organizzazione:",
                             "Codice Fiscale:", "Codice Identificativo:", "DataFirma",
                             "Data CRL:", "Data Sospensione:", "Validità:", "Note:",
                             "Motivo:", "Revoca:"};
  for (int i = 0; i < names.size(); ++i) {
    auto* label = new QLabel(names[i]);
    auto* value = new QLabel;
    value->setTextFormat(Qt::PlainText);  // a certificate's words, never markup
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setWordWrap(true);
    labels_[kFields[i]] = label;
    values_[kFields[i]] = value;
    form_->addRow(label, value);
  }
  certButton_ = new QPushButton(QStringLiteral("Visualizza Certificato"));
  revocationButton_ = new QPushButton(QStringLiteral("Verifica Revoca"));
  spinner_ = new QProgressBar;
  // Minimum and maximum both 0 make Qt draw a busy indicator without a percentage, as the length
  // of the re-check is not known.
  spinner_->setRange(0, 0);
  spinner_->setVisible(false);
  revocationResult_ = new QLabel;
  revocationResult_->setObjectName(QStringLiteral("revocationResult"));
  revocationResult_->setVisible(false);
  revocationResult_->setWordWrap(true);
  revocationResult_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  cancelButton_ = new QPushButton(QStringLiteral("Annulla"));
  cancelButton_->setObjectName(QStringLiteral("cancelRevocation"));
  cancelButton_->setVisible(false);
  ticker_ = new QTimer(this);
  // The status of a running check is polled four times a second instead of being pushed by a
  // signal. The timer stands still until statoRevoca starts it.
  ticker_->setInterval(250);
  connect(ticker_, &QTimer::timeout, this, &DettaglioVerifica::showRecheckStatus);
  auto* close = new QPushButton(QStringLiteral("Chiudi"));

  auto* right = new QVBoxLayout;
  right->addLayout(form_);
  right->addStretch();
  // The re-check's spinner, line and "Annulla" on a row of their own: the
  // window keeps its width while they show.
  spinner_->setFixedWidth(spinner_->fontMetrics().averageCharWidth() * 8);
  auto* recheck = new QHBoxLayout;
  recheck->addWidget(spinner_);
  recheck->addWidget(revocationResult_, 1);
  recheck->addWidget(cancelButton_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(certButton_);
  buttons->addWidget(revocationButton_);
  buttons->addStretch();
  buttons->addWidget(close);
  right->addLayout(recheck);
  right->addLayout(buttons);
  // Installing this layout on the dialog makes the dialog the parent of the widgets created above
  // without one, so they are deleted with it.
  auto* main = new QHBoxLayout(this);
  main->addWidget(list_);
  main->addLayout(right, 1);

  connect(certButton_, &QPushButton::clicked, this, &DettaglioVerifica::showCert);
  connect(revocationButton_, &QPushButton::clicked, this, &DettaglioVerifica::statoRevoca);
  connect(cancelButton_, &QPushButton::clicked, this, &DettaglioVerifica::cancelRevocation);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  // Has to come last: it ends in updateDetailInfo, which writes to the form rows and to
  // certButton_.
  fillList();
}

// Rebuilds the rows from signers_ and keeps the selected position, not the selected record. With
// row 4 selected and only two new records, std::min(4, 1) selects row 1. An empty list gives -1
// from selected, which std::max raises to 0.
void DettaglioVerifica::fillList() {
  // Read before the model is cleared, because clearing it also drops the list's current index.
  const int keep = std::max(0, selected());
  model_->clear();
  for (const QVariantMap& r : signers_) {
    auto* item = new QStandardItem(
        signerIcon(r.value("zevSignImage").toString(), verdict::markOf(verdict::of(r))),
        QStringLiteral("%1\n%2").arg(r.value("zevFirmatario").toString(),
                                     r.value("zevSignatureValidity").toString()));
    item->setData(QIcon(appImage(verdict::markOf(verdict::of(r)))), Qt::ToolTipRole + 100);
    item->setToolTip(Parser::serialAsHex(r.value("SerialNumber").toString()));
    item->setEditable(false);
    // Green valid, amber not verified, red not valid: as its outcome.
    item->setForeground(verdict::colourOf(verdict::of(r)));
    model_->appendRow(item);
  }
  // This runs on every refill while the selection model stays the same, so UniqueConnection keeps
  // a second connection from being added and the details from being updated twice per change.
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &DettaglioVerifica::updateDetailInfo, Qt::UniqueConnection);
  if (model_->rowCount() > 0)
    list_->setCurrentIndex(model_->index(std::min(keep, model_->rowCount() - 1), 0));
  // Called directly as well, since an empty list has no row to select and would otherwise leave
  // the details of an earlier record standing.
  updateDetailInfo();
}

void DettaglioVerifica::selectRecord(int index) {
  if (index < 0 || index >= model_->rowCount()) index = 0;
  if (model_->rowCount() > 0) list_->setCurrentIndex(model_->index(index, 0));
  updateDetailInfo();
}

// Falls back to row 0 when nothing is current but records exist, and gives -1 when there are none.
// Callers still check the result against signers_ before indexing.
int DettaglioVerifica::selected() const {
  const QModelIndex i = list_->currentIndex();
  return i.isValid() ? i.row() : (signers_.isEmpty() ? -1 : 0);
}

// An empty label keeps the one already there, so rows with a fixed caption pass {}. The name must
// be one of kFields: operator[] would insert a null pointer for another name, and the next call
// would go through it.
void DettaglioVerifica::setField(const QString& name, const QString& label, const QString& value,
                                 bool shown) {
  if (!label.isEmpty()) labels_[name]->setText(label);
  values_[name]->setText(shown ? value : QString());
  // Hiding by the value widget takes the whole form row, its label included.
  form_->setRowVisible(values_[name], shown);
}

// isVisibleTo asks whether the value would show if the dialog itself were shown, so the answer is
// right before the window opens too. An unknown name gives an empty string, as value() inserts
// nothing.
QString DettaglioVerifica::field(const QString& name) const {
  QLabel* v = values_.value(name);
  return v && !v->isHidden() && v->isVisibleTo(const_cast<DettaglioVerifica*>(this)) ? v->text()
                                                                                     : QString();
}

QString DettaglioVerifica::fieldLabel(const QString& name) const {
  QLabel* l = labels_.value(name);
  return l ? l->text() : QString();
}

void DettaglioVerifica::updateDetailInfo() {
  const int i = selected();
  // With no record selected an empty map stands in, so the lookups below find no keys and most
  // rows hide themselves. The validity and note rows are shown even then.
  const QVariantMap r = i >= 0 && i < signers_.size() ? signers_[i] : QVariantMap();
  auto has = [&r](const char* k) { return r.contains(k); };
  auto text = [&r](const char* k) { return r.value(k).toString(); };
  auto date = [&r](const char* k) { return Parser::getDateFromString(r.value(k).toString()); };
  // A field whose key the record lacks is hidden with its label.
  // A time-stamp's record names the authority's certificate, not a signer.
  setField("signer",
           has("VerificaMarca") ? QStringLiteral("Certificato di Marca:") : QStringLiteral("Firmatario:"),
           text("Firmatario"), has("Firmatario"));
  setField("issuer", {}, text("EnteCertificatore"), has("EnteCertificatore"));
  setField("country", {}, Utilities::removeSpaces(text("Stato")), has("Stato"));
  setField("organisation", {}, text("Organizzazione"), has("Organizzazione"));
  // One row serves two keys: the fiscal code wins, the organisational unit takes its place when
  // there is none, and the row is hidden when both are missing. The label is set each time because
  // the previous record may have left the other one.
  if (has("CodiceFiscale"))
    setField("fiscalCode", QStringLiteral("Codice Fiscale:"), text("CodiceFiscale"), true);
  else if (has("UnitaOrganizzativa"))
    setField("fiscalCode", QStringLiteral("Unita' Organizzativa:"), text("UnitaOrganizzativa"),
             true);
  else
    setField("fiscalCode", {}, {}, false);
  setField("identifier", {}, text("CodiceIdentificativo"), has("CodiceIdentificativo"));
  setField("date",
           has("VerificaFirma") ? QStringLiteral("DataFirma:") : QStringLiteral("Marca Temporale del"),
           date("DataFirma"), has("DataFirma"));
  setField("crl", {}, date("DataCrl"), has("DataCrl"));
  setField("suspension", {}, date("DataSospensione"), has("DataSospensione"));
  setField("validity", {},
           QStringLiteral("Dal %1 al %2").arg(date("InizioValidita"), date("FineValidita")), true);
  // The note row is shared in the same way: without a note it shows the serial number in
  // hexadecimal under another label.
  if (has("Note"))
    setField("note", QStringLiteral("Note:"), Parser::getAlgorithm(text("Note")), true);
  else
    setField("note", QStringLiteral("S/N Marca:"), Parser::serialAsHex(text("SerialNumber")),
             true);
  const bool valid = verdict::of(r) == verdict::Outcome::Valid;
  // A valid record shows no reason even if it carries an error message.
  setField("reason", {}, text("ErrorMessage"), !valid && !text("ErrorMessage").isEmpty());
  const QString revocation = RevocationCheck::revocationText(r);
  setField("revocation", {}, revocation, !revocation.isEmpty());
  certButton_->setEnabled(has("Certificato"));
  // Labels of another length (a signature's, a time-stamp's) and rows shown
  // or hidden: laid out again at once, nothing cut.
  if (layout()) layout()->activate();
}

QByteArray DettaglioVerifica::derFromPem(const QString& pem) {
  const QByteArray bytes = pem.toLatin1();
  // The BIO reads straight from the memory of bytes without copying it, so bytes must outlive the
  // BIO.
  BIO* bio = BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size()));
  if (!bio) return {};
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  QByteArray der;
  // A first call with a null target only measures the encoding; the second writes it into a buffer
  // of that size.
  const int n = i2d_X509(cert, nullptr);
  if (n > 0) {
    der.resize(n);
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a separate
    // variable. A second length that differs from the first empties the result.
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &p) != n) der.clear();
  }
  X509_free(cert);
  return der;
}

void DettaglioVerifica::showCert() {
  const int i = selected();
  if (i < 0 || i >= signers_.size()) return;
  // Kept even when decoding fails, in which case the panel gets an empty array.
  lastDer_ = derFromPem(signers_[i].value("Certificato").toString());
  CertificatePanel panel(lastDer_, this);
  panel.setWindowModality(Qt::WindowModal);
  panel.exec();
}

// Does nothing while a check is running. The button is disabled as well, but this slot is public
// and can be called without it.
void DettaglioVerifica::statoRevoca() {
  if (check_) return;
  revocationButton_->setEnabled(false);
  spinner_->setVisible(true);
  cancelButton_->setVisible(true);
  check_ = new RevocationCheck(filePath_, detached_, this);
  connect(check_, &RevocationCheck::checked, this, [this](const QList<QVariantMap>& records) {
    recheckEnded(records, QStringLiteral("Verifica della revoca eseguita"));
  });
  connect(check_, &RevocationCheck::failed, this,
          [this](const QString& why, const QString& said, bool) {
            // A check that failed still yields records: the present ones are passed through
            // notChecked with the reason, so the old verdicts do not stay on display.
            recheckEnded(RevocationCheck::notChecked(signers_, why), said);
          });
  // Started after both connections are made, so that a result signalled early is not lost.
  check_->start();
  // Puts the first status in place at once instead of leaving old text until the first tick 250 ms
  // later.
  showRecheckStatus();
  revocationResult_->setVisible(true);
  ticker_->start();
}

void DettaglioVerifica::showRecheckStatus() {
  if (check_) revocationResult_->setText(QStringLiteral("Verifica della revoca: %1").arg(check_->status()));
}

// Only passes the request on. The buttons and records change in recheckEnded, once the check
// signals its end.
void DettaglioVerifica::cancelRevocation() {
  if (check_) check_->cancel();
}

void DettaglioVerifica::recheckEnded(const QList<QVariantMap>& records, const QString& said) {
  ticker_->stop();
  if (check_) {
    // Cut off first so that a further signal from the same check cannot end it twice. It is
    // deleted later, not here, because this code runs inside one of its signals.
    check_->disconnect(this);
    check_->deleteLater();
    check_ = nullptr;
  }
  signers_ = records;
  revocationResult_->setText(said);
  fillList();
  revocationButton_->setEnabled(true);
  cancelButton_->setVisible(false);
  revocationResult_->setVisible(true);
  spinner_->setVisible(false);
  // Emitted last, when check_ is null and the window already shows the new records, so a receiver
  // that calls back into showRecords is not turned away.
  emit recordsReplaced(signers_);
}

// Records that arrive during a re-check are dropped, not kept for later.
void DettaglioVerifica::showRecords(const QList<QVariantMap>& records) {
  // The window's own re-check, when one runs, tells last.
  if (check_) return;
  signers_ = records;
  fillList();
}
