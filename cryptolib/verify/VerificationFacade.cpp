// The verifier's plain functions and their process-wide state.
#include "VerificationFacade.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Base64.h"
#include "Buffer.h"
#include "CaPathChecker.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "CmsEnvelope.h"
#include "ContentInfo.h"
#include "CryptoDevice.h"
#include "HttpClient.h"
#include "InputKind.h"
#include "Logger.h"
#include "MappedFile.h"
#include "MessageTable.h"
#include "StoreCodes.h"
#include "OpenedInput.h"
#include "OwnedFile.h"
#include "PKCS11Module.h"
#include "PdfVerification.h"
#include "Pkcs7Frame.h"
#include "ResultDocument.h"
#include "RevocationServerClient.h"
#include "ShownText.h"
#include "Socket.h"
#include "SoftToken.h"
#include "TimeStampFiles.h"
#include "TimeStampedEnvelope.h"
#include "TsdFile.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "XmlSignatureVerification.h"

namespace verify {

namespace {

constexpr int32_t kInputFileCode = 4616;   // "Input File: %s"
constexpr int32_t kM7mDetached = 5152;     // "Detached verify non permessa su file m7m"
constexpr int32_t kSaveCrlCache = 5155;    // "Impossibile salvare la cache delle CRL"
constexpr int32_t kUpdateCrlCache = 5151;  // "Impossibile aggiornare la cache delle CRL"
constexpr int32_t kServerUnreachable = kRevocationServerUnreachable;
constexpr int32_t kAddCertificate = 5195;  // "Impossibile aggiungere alla lista dei certificati"

// A file by device and inode, to refuse a result file that is an input.
struct FileId {
  dev_t dev;
  ino_t ino;
};

std::optional<FileId> fileId(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

struct Summary {
  Verdict verdict = kVerdictNone;
  std::vector<std::string> lines;  // the last one is the verdict
  std::vector<SignerOutcome> signers;
};

struct State {
  // Made once per process; kept by later set-ups.
  std::unique_ptr<PKCS11Module> module;
  std::unique_ptr<CryptoDevice> device;
  // Made by every set-up; destroyed in reverse order.
  std::unique_ptr<Logger> logger;
  std::unique_ptr<CertificateStore> store;
  std::unique_ptr<CaPathChecker> checker;
  std::unique_ptr<VerificationEngine> engine;
  std::unique_ptr<Buffer> resultBuffer;
  std::unique_ptr<XmlDocument> document;

  bool ready = false;
  std::string caListPath = "./caCertsList";
  std::string crlCachePath = "./crlCache";
  std::string resultPath;
  int resultWriteError = 0;  // why the last result file was not written
  uint8_t downloadMode = 0;
  uint8_t logLevel = 0;
  bool caListLoaded = false;
  bool crlCacheLoaded = false;
  bool localMode = true;
  bool unindented = true;
  bool discardOutput = false;
  int networkTimeout = 0;
  std::string serverHost;
  uint16_t serverPort = 0;
  // The signing-certificate check of time-stamp tokens starts on.
  ResultHeaderOptions header;
  EngineOptions options;

  // The open document: the files verified into it and whether each was.
  std::vector<FileId> inputs;
  bool allVerified = true;
  // A file of the open document could not be read, or the server asked
  // could not be reached: nothing was judged.
  bool notJudged = false;
  // Why the last document was not written (empty when it was).
  std::string writeError;
  Summary last;
  void (*installProvider)() = installSoftToken;
};

State& state() {
  static State* s = new State();  // lives for the process, as the device does
  return *s;
}

void logCode(int level, int32_t code, const char* format, const char* text) {
  State& s = state();
  if (s.logger) s.logger->logCode(level, static_cast<uint32_t>(code), format, text);
}

void logMessage(int32_t code) {
  State& s = state();
  if (s.logger) s.logger->logCode(3, static_cast<uint32_t>(code), "%s", resultMessage(code));
}

bool anyCrlCheck() {
  const EngineOptions& o = state().options;
  return o.crlCheckPkcs7 || o.crlCheckTimeStamp || o.caCrlCheck;
}

// The stored flags, handed to the engine.
void applyOptions() {
  State& s = state();
  if (s.engine) s.engine->options() = s.options;
}

void applyLogging() {
  State& s = state();
  if (!s.logger) {
    if (s.store) s.store->dropLogger();
    if (s.checker) s.checker->dropLogger();
    if (s.engine) s.engine->serverClient().removeLogger();
    if (s.engine) s.engine->setLogger(nullptr);
    return;
  }
  if (s.store) s.store->setLogLevel(s.logLevel);
  if (s.checker) s.checker->setLogLevel(s.logLevel);
  if (s.engine) s.engine->serverClient().setLogLevel(s.logLevel);
  if (s.engine) s.engine->setLogger(s.logger.get());
}

bool loadCaListIfNeeded() {
  State& s = state();
  if (!s.caListLoaded) s.caListLoaded = s.store->loadCaList(s.caListPath.c_str()) == 255;
  return s.caListLoaded;
}

void loadCrlCacheIfNeeded() {
  State& s = state();
  if (!s.crlCacheLoaded && anyCrlCheck() && s.downloadMode != 3)
    s.crlCacheLoaded = s.store->loadCrlCache(s.crlCachePath.c_str()) == 255;
}

void freeDocument() {
  State& s = state();
  if (s.engine) {
    s.engine->setResultDocument(nullptr);
    s.engine->serverClient().setResultDocument(nullptr);
  }
  s.document.reset();
  s.inputs.clear();
  s.allVerified = true;
}

// ---- the outcome of a document ---------------------------------------------

using Element = XmlDocument::ElementView;
// Deeper elements make the document not valid.
constexpr int kMaxResultDepth = 64;

bool isJudged(const std::string& name) {
  return name == "signer" || name == "countersigner" || name == "timeStamp" || name == "signatureTimeStamp";
}

std::string textOf(const std::optional<Element>& e) { return e ? e->text() : std::string(); }

std::string attributeOf(const Element& e, const char* name) { return e.attribute(name).value_or(std::string()); }

// A rendered name as text, its attributes in the certificate's order
// ("C=IT, O=Orvo Test, OU=Firme"; a type without a label by its OID).
bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// Attributes without a value (empty or white space) name nothing and are
// left out.
std::string nameText(const Element& name) {
  std::string out;
  for (const Element& a : name.children()) {
    const std::string text = a.text();
    if (blank(text)) continue;
    if (!out.empty()) out += ", ";
    const std::string type = a.name();
    out += (type == "oid" ? attributeOf(a, "value") : type) + "=" + text;
  }
  return out;
}

// Whom an empty subject names: its certificate's subjectAltName.
std::string altNameOf(const Element& n) {
  // The Base64 body between the BEGIN and END lines.
  std::string pem = textOf(n.child("certificate"));
  const size_t begin = pem.find("-----BEGIN");
  const size_t body = begin == std::string::npos ? std::string::npos : pem.find('\n', begin);
  const size_t end = pem.find("-----END");
  if (body == std::string::npos || end == std::string::npos || end < body) return {};
  pem = pem.substr(body + 1, end - body - 1);
  uint32_t length = 0;
  std::unique_ptr<uint8_t[]> der(pem.empty() ? nullptr : base64DecodeString(pem.c_str(), &length));
  if (!der || length == 0) return {};
  Buffer b;
  b.attach(der.get(), length);
  const std::unique_ptr<Certificate> cert = certfacts::decodeWholeCertificate(&b);
  if (!cert) return {};
  return certfacts::subjectAltNameText(*cert).value_or(std::string());
}

// Whom a result element names, as the reader sees it: the subject's common
// name; several common names as the document lists them ("CN=A, CN=B");
// the whole subject without a usable one (a common name empty or of white
// space is none); a subject naming nothing by its subjectAltName or as
// empty; without a certificate, what its signer identifier names. Empty
// when it names nobody.
std::string whoOf(const Element& n) {
  if (const std::optional<Element> subject = n.child("subject")) {
    std::vector<std::string> cns;
    for (const Element& a : subject->children())
      if (std::string text = a.text(); a.name() == "CN" && !blank(text)) cns.push_back(std::move(text));
    if (cns.size() == 1) return cns[0];
    if (cns.size() > 1) {
      std::string out;
      for (const std::string& cn : cns) out += (out.empty() ? "CN=" : ", CN=") + cn;
      return out;
    }
    if (std::string held = nameText(*subject); !held.empty()) return held;
    const std::string alt = altNameOf(n);
    return alt.empty() ? std::string() : "subjectAltName " + alt;
  }
  if (const std::optional<Element> key = n.child("subjectKeyIdentifier"))
    return "subject key identifier " + key->text();
  if (const std::optional<Element> issuer = n.child("issuer"); issuer && n.child("serial"))
    return "serial " + textOf(n.child("serial")) + ", issuer " + nameText(*issuer);
  return {};
}

// One line for an element with a "status": what it is, whom it names
// (quoted, escaped and cut by text::shownText), the status and the error
// message. A subject that names nobody is said to be empty, never "".
std::string lineOf(const Element& n, const std::string& status) {
  // The document carries what XML cannot in the escaped form the lines
  // show (text::documentText): read back, then shown.
  std::string who = text::fromDocumentText(whoOf(n));
  const std::string name = n.name();
  std::string line = name + " ";
  if (who.empty() && n.child("subject"))
    line += "(soggetto vuoto)";
  else if (who.empty() && !isJudged(name))
    line += text::quotedText(text::fromDocumentText(attributeOf(n, "filename")));  // a file name is shown whole
  else
    line += text::quotedText(who, text::kMaxShownNameChars);
  line += ": " + text::shownText(status);
  const std::optional<Element> message = n.child("errorMessage");
  const std::string error = textOf(message);
  if (!error.empty()) line += " - " + text::shownText(text::fromDocumentText(error), text::kMaxShownNameChars);
  // A state left unknown: the point that gave none and why, when noted.
  if (const std::optional<std::string> url =
          message ? message->attribute(kUnreachableUrlAttribute) : std::nullopt) {
    const std::string cause = attributeOf(*message, kUnreachableCauseAttribute);
    std::string where = url->empty() ? std::string()
                                     : text::shownText(text::fromDocumentText(*url), text::kMaxShownNameChars);
    if (!where.empty() && !cause.empty()) where += ": ";
    where += text::shownText(text::fromDocumentText(cause));
    if (!where.empty()) line += " (" + where + ")";
  }
  return line;
}

// Whether the element's failure leaves the state unknown rather than bad,
// as revocationUnknown judged it when the document was written.
bool stateUnknown(const Element& n) {
  const std::optional<Element> message = n.child("errorMessage");
  return message && message->attribute(kUnreachableUrlAttribute);
}

// The failures of a document: those that leave a state unknown, and the
// others.
struct Failures {
  int unknown = 0, bad = 0;
};

void summarise(const Element& n, int depth, Summary* out, bool* allOk, int* judged, Failures* failures) {
  if (depth > kMaxResultDepth) {
    *allOk = false;
    ++failures->bad;
    return;
  }
  const std::string name = n.name();
  for (const Element& c : n.children()) {
    // Each file first with the kind it was judged as (never its name's).
    if (depth == 0 && c.attribute("filetype"))
      out->lines.push_back("file " + text::quotedText(text::fromDocumentText(attributeOf(c, "filename"))) + ": " +
                           text::shownText(attributeOf(c, "filetype")));
    if (c.name() == "status") {
      const std::string status = c.text();
      if (status != "OK") {
        *allOk = false;
        ++(stateUnknown(n) ? failures->unknown : failures->bad);
      }
      if (isJudged(name)) {
        if (status == "OK") ++*judged;
        out->lines.push_back(lineOf(n, status));
      } else if (status != "OK") {
        out->lines.push_back(lineOf(n, status));
      }
    } else {
      summarise(c, depth + 1, out, allOk, judged, failures);
    }
  }
}

// The outcome read from the document as written (the tree the text was
// made from).
Summary summaryOf(const XmlDocument& document, bool allVerified, bool notJudged,
                  const ResultHeaderOptions& checks) {
  Summary out;
  out.verdict = kVerdictNotValid;
  Element root;
  bool truncated = false;
  if (!document.viewRoot(&root, kMaxResultDepth + 2, &truncated)) {
    out.lines.push_back("not valid");
    return out;
  }
  bool allOk = !truncated;
  int judged = 0;
  Failures failures;
  summarise(root, 0, &out, &allOk, &judged, &failures);
  for (const Element& file : root.children()) {
    if (file.name() != "signedData") continue;
    for (const Element& signer : file.children())
      if (signer.name() == "signer")
        out.signers.push_back({textOf(signer.child("certificate")), textOf(signer.child("status")),
                               textOf(signer.child("errorMessage"))});
  }
  bool anyFile = false;
  for (const Element& c : root.children())
    if (const std::string name = c.name(); name == "signedData" || name == "timeStamp") anyFile = true;
  if (allOk && allVerified && anyFile && judged > 0) out.verdict = kVerdictValid;
  const bool revocation = checks.crlCheckPkcs7 || checks.crlCheckTimeStamp || checks.caCrlCheck;
  // Nothing judged bad, and a state left unknown (a CRL that could not be
  // fetched): not judged either way.
  const bool unknown = out.verdict != kVerdictValid && !truncated && anyFile && failures.unknown > 0 &&
                       failures.bad == 0;
  if (notJudged || unknown) {
    out.verdict = kVerdictNotJudged;
    out.lines.push_back("could not verify");
  } else if (out.verdict != kVerdictValid) {
    out.lines.push_back("not valid");
  } else {
    out.lines.push_back(revocation ? "valid" : "valid (revocation not checked)");
  }
  return out;
}

bool writeWith(const std::function<bool(const Buffer::Put&)>& produce);

// Writes the open document: standard output, or a temporary file in the
// result file's folder renamed over it.
bool writeResult() {
  State& s = state();
  Summary summary = summaryOf(*s.document, s.allVerified, s.notJudged, s.header);
  // A document nobody reads is never serialised (at the reader's bounds
  // its text is tens of megabytes).
  if (s.discardOutput) {
    s.writeError.clear();
  } else {
    // Written as it is made, never held whole.
    if (!writeWith([&](const Buffer::Put& put) { return s.document->writeText(s.unindented, put) && put("\n"); }))
      return false;
  }
  s.last = std::move(summary);
  return true;
}

// Why the last document could not be written: errno's text, or the
// words given.
std::string writeFailure(const char* words = nullptr) {
  const int e = errno;
  return words ? words : e ? std::strerror(e) : "it could not be written";
}

// What produce hands over, to the result file (whole or not at all) or
// to standard output.
bool writeWith(const std::function<bool(const Buffer::Put&)>& produce) {
  State& s = state();
  s.writeError.clear();
  if (s.discardOutput) return true;
  errno = 0;
  if (s.resultPath.empty()) {
    const bool ok =
        produce([](std::string_view piece) { return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size(); });
    if (std::fflush(stdout) == 0 && ok) return true;
    s.writeError = writeFailure();
    return false;
  }
  if (auto id = fileId(s.resultPath)) {
    for (const FileId& in : s.inputs)
      if (in.dev == id->dev && in.ino == id->ino) {  // never over a verified file
        s.writeError = writeFailure("it is a file being verified");
        return false;
      }
  }
  uint64_t written = 0;
  bool tooLarge = false;
  const auto limited = [&](const Buffer::Put& put) {
    return produce([&](std::string_view piece) {
      written += piece.size();
      tooLarge = tooLarge || written > UINT32_MAX;
      return !tooLarge && put(piece);
    });
  };
  if (Buffer::saveFileWith(s.resultPath.c_str(), 0644, limited) == 255) return true;
  if (tooLarge) {
    s.writeError = writeFailure("the document is larger than 4 GiB");
    return false;
  }
  s.resultWriteError = errno;
  s.writeError = writeFailure();
  return false;
}

// Removes the previous result file so that it can never be read as this
// run's; one of ours that cannot be removed is emptied (never another
// user's, a link or a FIFO). Never a file to verify.
void removeResultFile(const std::vector<FileId>& inputs) {
  State& s = state();
  if (s.resultPath.empty() || s.discardOutput) return;
  if (auto id = fileId(s.resultPath)) {
    for (const FileId& in : inputs)
      if (in.dev == id->dev && in.ino == id->ino) return;
  }
  if (::unlink(s.resultPath.c_str()) == 0 || errno == ENOENT || errno == EISDIR) return;
  const int fd = foundation::openOwnedFile(s.resultPath.c_str(), O_WRONLY);
  if (fd < 0) return;
  (void)::ftruncate(fd, 0);
  ::close(fd);
}

// Opens the result document with its header.
void openDocument() {
  State& s = state();
  s.document = std::make_unique<XmlDocument>(s.resultBuffer.get());
  s.engine->setResultDocument(s.document.get());
  s.allVerified = true;
  s.notJudged = false;
  s.last = Summary();
  ResultHeaderOptions h = s.header;
  h.serverMode = !s.localMode;
  h.downloadMode = s.downloadMode;
  writeResultHeader(s.document.get(), h);
  removeResultFile(s.inputs);
}

// The kinds without a verifier here end as unknown.
int failFile(const std::string& input, int32_t code) {
  State& s = state();
  XmlDocument* doc = s.document.get();
  logCode(6, kInputFileCode, "Input File: %s", input.c_str());
  doc->openElement("signedData");
  doc->setUtf8Attribute("filename", input.c_str());
  s.engine->fail(code);
  doc->closeElement();
  if (code == kUnreadable) s.notJudged = true;
  return 0;
}

// A DER file whose signed data is of a version this library does not
// read: the PKCS#7 worker refuses it naming the version.
bool signedDataOfOtherVersion(int fd) {
  MappedFile file;
  if (file.openDescriptor(fd, kMaxHeldFile) != MappedFile::Status::kOk) return false;
  const uint32_t v = ContentInfo::peekSignedDataVersion(file.data(), static_cast<uint32_t>(file.size()));
  return v != SignedData::kNoVersion && v != 1 && v != 3 && v != 4;
}

// The input is opened once here and the second file once by the caller:
// the kind, and every road, read those descriptors, never the names again,
// so that a file put in a path's place meanwhile is judged neither whole
// nor in part.
int dispatch(const std::string& input, const OpenedInput& detached, const std::string& extract,
             const std::string& extractBase) {
  State& s = state();
  bool carriesContent = true;
  const OpenedInput opened(input);
  const uint8_t kind = detectDescriptorKind(opened.fd(), &carriesContent);
  switch (kind) {
    case kKindUnreadable:
      return failFile(input, kUnreadable);
    case kKindTimeStampReply:
      return verifyTimeStampReplyFile(*s.engine, opened, detached) == 255 ? 1 : 0;
    case kKindTimeStampToken:
      return verifyTimeStampFile(*s.engine, opened, detached) == 255 ? 1 : 0;
    case kKindPkcs7:
    case kKindCms: {
      // What the second file is follows from the signed file: beside a
      // detached envelope it is the signed document, whatever its first
      // bytes; beside one that carries its content, a time-stamp file is
      // the envelope's stamp.
      if (detached.given() && carriesContent) {
        const uint8_t second = detectDescriptorKind(detached.fd(), nullptr);
        if (second == kKindTimeStampReply || second == kKindTimeStampToken)
          return verifyPkcs7WithTimeStampFile(*s.engine, opened, detached, extract) == 255 ? 1 : 0;
      }
      if (kind == kKindCms) return verifyCmsFile(*s.engine, opened, detached, extract) == 255 ? 1 : 0;
      Pkcs7Frame frame(s.engine.get());
      return frame.verifyFile(opened, detached, extract) == 255 ? 1 : 0;
    }
    case kKindM7m:
      if (detached.given()) return failFile(input, kM7mDetached);
      return verifyM7mFile(*s.engine, opened, extractBase, extract) == 255 ? 1 : 0;
    case kKindTimeStampedData:
      return verifyTsdFile(*s.engine, opened, detached, extractBase, extract) == 255 ? 1 : 0;
    case kKindPdf:
      // The verdicts, a refusal included, are in the document.
      verifyPdfDescriptor(*s.engine, opened.fd(), input, extract);
      return 1;
    case kKindXml:
      // The verdicts are in the document; 0 when it held no signature.
      // The signed documents go to the extraction folder.
      return verifyXmlFile(*s.engine, opened, extract) == 255 ? 1 : 0;
    default:
      if (signedDataOfOtherVersion(opened.fd()))
        return Pkcs7Frame(s.engine.get()).verifyFile(opened, detached, extract) == 255 ? 1 : 0;
      return failFile(input, Pkcs7Frame::kUnknownFormat);
  }
}

}  // namespace

// The server session of a verification: the client writes into the
// engine's document; 255 when the server answered.
uint8_t openServerSessionForEngine(VerificationEngine& engine) {
  RevocationServerClient& client = engine.serverClient();
  client.setResultDocument(engine.resultDocument());
  return client.openServerSession();
}

// ---- set-up and logging ----------------------------------------------------

void setProviderInstaller(void (*install)()) { state().installProvider = install; }

int initLibrary(const char* caFolder, const char* crlFolder, const char* logFile, int downloadMode) {
  State& s = state();
  s.resultPath.clear();
  s.downloadMode = static_cast<uint8_t>(downloadMode);
  if (!s.device) {
    if (s.installProvider) s.installProvider();
    auto module = std::make_unique<PKCS11Module>();
    if (!module->isBound()) return 0;
    const CK_RV rv = module->C_Initialize();
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return 0;
    auto device = std::make_unique<CryptoDevice>(module.get());
    if (device->openSession(0, nullptr, 0) != 255) return 0;
    s.module = std::move(module);
    s.device = std::move(device);
  }
  TimeValue::initTimeZone();
  CertificateStore::initStoreTables();
  CertificateStore::setCrlDownloadMode(downloadMode);

  // A document of the previous set-up belongs to its verifier.
  freeDocument();
  s.engine.reset();
  s.checker.reset();
  s.store = std::make_unique<CertificateStore>(s.device.get());
  s.store->clearAll();  // the tables are the process's: never the lists of other folders
  s.checker = std::make_unique<CaPathChecker>(s.store.get(), s.device.get(), nullptr);
  s.engine = std::make_unique<VerificationEngine>(s.device.get(), s.checker.get());
  s.engine->setServer(s.localMode ? nullptr : s.serverHost.c_str());
  if (s.serverPort) s.engine->setServerPort(s.serverPort);
  s.resultBuffer = std::make_unique<Buffer>(4096);
  s.caListLoaded = false;
  s.crlCacheLoaded = false;

  Logger::configure("Aubade", 0, logFile && *logFile ? logFile : "NUL", nullptr);

  std::string ca = caFolder && *caFolder ? std::string(caFolder) + "/" : "./";
  std::string crl = crlFolder && *crlFolder ? std::string(crlFolder) + "/" : ca;
  s.caListPath = ca + "caCertsList";
  s.crlCachePath = crl + "crlCache";
  applyOptions();
  applyLogging();
  s.ready = true;
  return 1;
}

int initLibraryShort(const char* caFolder, const char* logFile, int downloadMode) {
  return initLibrary(caFolder, nullptr, logFile, downloadMode);
}

int initLibraryWithOptions(const char* caFolder, const char* logFile, uint8_t logLevel, int,
                           int crlModePkcs7, int crlModeTimeStamp) {
  if (!initLibrary(caFolder, nullptr, logFile, crlModePkcs7)) return 0;
  setCrlCheckPkcs7(crlModePkcs7 != 4 ? 255 : 0);
  setCrlCheckTimeStamp(crlModeTimeStamp != 4 ? 255 : 0);
  setLogLevel(logLevel);
  return 1;
}

void setLogLevel(uint8_t level) {
  State& s = state();
  if (level == 255) {
    s.logger.reset();
    applyLogging();
    return;
  }
  s.logLevel = level > 7 ? 7 : level;
  if (!s.logger) s.logger = std::make_unique<Logger>(Logger::kDefaultLevel);
  s.logger->setLevel(s.logLevel);
  applyLogging();
}

int currentLogLevel() {
  const State& s = state();
  return s.logger ? s.logger->getLevel() : -1;
}

// ---- options ----------------------------------------------------------------

void setCrlCheckPkcs7(uint8_t on) {
  state().header.crlCheckPkcs7 = state().options.crlCheckPkcs7 = on != 0;
  applyOptions();
}
void setCrlCheckPkcs7Mode(int mode) { setCrlCheckPkcs7(mode != 4 ? 1 : 0); }
void setCrlCheckTimeStamp(uint8_t on) {
  state().header.crlCheckTimeStamp = state().options.crlCheckTimeStamp = on != 0;
  applyOptions();
}
void setCrlCheckTimeStampMode(int mode) { setCrlCheckTimeStamp(mode != 4 ? 1 : 0); }
void setCaCrlCheck(uint8_t on) {
  state().header.caCrlCheck = state().options.caCrlCheck = on != 0;
  applyOptions();
}
void setOcspCheck(uint8_t on) {
  state().options.ocspCheck = on != 0;
  applyOptions();
}
void setPemExtraction(uint8_t on) {
  state().options.pemExtraction = on != 0;
  applyOptions();
}
void setSkipValidityCheck(uint8_t skip) {
  state().header.validityCheck = state().options.validityCheck = skip == 0;
  applyOptions();
}
void setSkipSigningCertificateCheck(uint8_t skip) {
  state().header.signingCertificateCheck = state().options.signingCertificateCheck = skip == 0;
  applyOptions();
}
void setSkipSha1Aug2010(uint8_t skip) {
  state().header.sha1Aug2010Check = state().options.sha1Aug2010Check = skip == 0;
  applyOptions();
}
void setFailOnExpiredCrl(uint8_t on) {
  state().options.failOnExpiredCrl = on != 0;
  applyOptions();
}
void disableSha1Jul2011(uint8_t disable) {
  if (disable) setSha1Jul2011Mode(0);
}
void setSha1Jul2011Mode(uint8_t mode) {
  state().header.sha1Jul2011Mode = state().options.sha1Jul2011Mode = mode;
  applyOptions();
}
void setNestedMode(uint8_t mode) {
  state().header.nestedMode = state().options.nestedMode = mode;
  applyOptions();
}
void setResultFormat(uint8_t unindented) { state().unindented = unindented != 0; }

// ---- network ------------------------------------------------------------------

void setNetworkTimeout(int seconds) {
  state().networkTimeout = seconds;
  CertificateStore::setNetworkTimeout(seconds);
  setServerClientTimeout(seconds);
}

bool setHttpProxy(const char* host, int port, const char* user, const char* password) {
  return httpSetProxy(host, port, user, password) == 255;
}

bool setSocksServer(const char* host, uint16_t port, const char* user, const char* password) {
  return Socket::setSocksServer(host, port, user, password) == 255;
}

namespace {
std::string trimmed(const std::string& t) {
  const size_t b = t.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return t.substr(b, t.find_last_not_of(" \t") - b + 1);
}
}  // namespace

bool addDirectNetworks(const char* const* list) {
  bool ok = true;
  for (size_t i = 0; list && list[i]; ++i) {
    const std::string entry = list[i];
    const size_t slash = entry.find('/');
    if (slash == std::string::npos) {
      ok = false;
      continue;
    }
    const std::string address = trimmed(entry.substr(0, slash));
    std::string mask = trimmed(entry.substr(slash + 1));
    mask = mask.substr(0, mask.find_first_of(" \t"));
    if (Socket::addDirectNetwork(address.c_str(), mask.c_str()) != 255) ok = false;
  }
  return ok;
}

bool setServer(const char* host, uint16_t port) {
  State& s = state();
  if (host && *host) {
    s.serverHost = host;
    if (port) s.serverPort = port;
    s.localMode = false;
  } else {
    s.localMode = true;
  }
  if (s.engine) {
    s.engine->setServer(s.localMode ? nullptr : s.serverHost.c_str());
    if (s.serverPort) s.engine->setServerPort(s.serverPort);
  }
  return s.localMode;
}

bool setVerificationDate(const char* utcTimeText) {
  State& s = state();
  if (!s.engine) return false;
  if (!utcTimeText) {
    s.engine->setVerificationDate(std::nullopt);
    return true;
  }
  TimeValue t;
  if (!t.parseUtcTime(utcTimeText)) return false;
  return s.engine->setVerificationDate(t.getSeconds()) == 255;
}

// ---- verification -----------------------------------------------------------

std::string detachedContentName(const std::string& folder, const std::string& input) {
  const size_t slash = input.rfind('/');
  std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  for (const char* ext : {".p7m", ".m7m", ".tsd"}) {
    for (size_t i = 0; i + 4 <= name.size(); ++i) {
      if (strncasecmp(name.c_str() + i, ext, 4) == 0) {
        name.erase(i);
        break;
      }
    }
  }
  if (name.empty() || name == "." || name == "..") return {};
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  return out + name;
}

int verifyFile(const std::string& input, const std::string& secondPath, bool keepExtractName) {
  State& s = state();
  if (!s.ready) return 0;
  std::string detached, extract, extractBase;
  if (!secondPath.empty()) {
    struct stat st {};
    if (::stat(secondPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      extract = detachedContentName(secondPath, input);
      // The name the m7m and TSD workers write their parts under.
      if (keepExtractName) extractBase = extract;
    } else {
      detached = secondPath;
    }
  }
  if (!s.document) s.inputs.clear();
  if (auto id = fileId(input)) s.inputs.push_back(*id);
  if (auto id = fileId(detached)) s.inputs.push_back(*id);
  if (!s.document) {
    openDocument();
    if (!s.localMode) {
      applyOptions();
      if (openServerSessionForEngine(*s.engine) != 255) {
        // The client writes its failure under the root; the run's ends it.
        logMessage(kServerUnreachable);
        s.document->gotoRoot();
        if (!s.document->findChild("status")) writeFailure(s.document.get(), kServerUnreachable);
        s.allVerified = false;
        s.notJudged = true;
        writeResult();
        freeDocument();
        return 0;
      }
      s.engine->serverClient().setResultDocument(nullptr);
    }
  }
  if (s.localMode) {
    loadCaListIfNeeded();
    loadCrlCacheIfNeeded();
  }
  // A second file that cannot be read as a file (a FIFO, a device such as
  // /dev/zero that reads without end, a folder) is named with the reason.
  const OpenedInput second(detached);
  if (s.checker) s.checker->forgetSignatureChecks();
  // Each key checking signatures in this file is made on the token once.
  const CryptoDevice::KeyReuse keys(*s.device);
  const int r = second.given() && !second.isRegular() ? failFile(detached, kUnreadable)
                                                      : dispatch(input, second, extract, extractBase);
  if (r != 1) s.allVerified = false;
  return r;
}

int verifyAndReport(const std::string& input, const std::string& secondPath, bool keepExtractName) {
  const int r = verifyFile(input, secondPath, keepExtractName);
  return finishVerification() ? r : 0;
}

bool finishVerification() {
  State& s = state();
  if (!s.ready) return false;
  if (s.localMode && (s.downloadMode == 1 || s.downloadMode == 2) &&
      CertificateStore::isCacheChanged()) {
    if (s.store->saveCrlCache(s.crlCachePath.c_str()) != 255) logMessage(kSaveCrlCache);
    CertificateStore::clearCacheChanged();
  }
  if (!s.document) return false;
  const bool ok = writeResult();
  freeDocument();
  return ok;
}

int resultWriteErrno() { return state().resultWriteError; }

void setResultFile(const std::string& path) {
  state().resultPath = path;
  state().resultWriteError = 0;
  state().discardOutput = false;
}

void setResultDiscarded() {
  state().resultPath.clear();
  state().discardOutput = true;
}

void discardResult() { freeDocument(); }

int32_t getLastError() {
  const State& s = state();
  return s.engine ? s.engine->getLastError() : kNoError;
}

std::string resultWriteError() { return state().writeError; }

Verdict resultSummary(std::vector<std::string>* lines) {
  const State& s = state();
  if (lines) *lines = s.last.lines;
  return s.last.verdict;
}

std::vector<SignerOutcome> resultSigners() { return state().last.signers; }

// ---- the CA list and the CRL cache -------------------------------------------

bool addCertificateFile(const std::string& path, std::vector<std::string>* notes) {
  State& s = state();
  if (!s.ready) return false;
  if (!s.localMode) return true;
  loadCaListIfNeeded();
  if (s.store->addCaFile(path.c_str(), notes) != 255) {
    logMessage(kAddCertificate);
    return false;
  }
  return true;
}

bool loadCaList(const std::string& path, std::vector<std::string>* notes, int* writeError) {
  State& s = state();
  if (!s.ready) return false;
  if (!s.localMode) return true;
  if (s.store->initCaListFromDer(path.c_str(), notes) != 255) return false;
  s.caListLoaded = true;
  if (s.store->saveCaList(s.caListPath.c_str()) == 255) return true;
  if (writeError) *writeError = errno ? errno : EIO;
  return false;
}

namespace {
// The certificate of a DER or PEM file, read once, and its DER bytes;
// null when it is none.
std::unique_ptr<Certificate> certificateFile(const char* path, Buffer* der) {
  const OpenedInput file(path);
  if (!file.isRegular() || !der->loadFd(file.fd())) return nullptr;
  std::unique_ptr<Certificate> cert = certfacts::decodeWholeCertificate(der);
  if (!cert && der->loadPemText(nullptr, 0)) cert = certfacts::decodeWholeCertificate(der);
  return cert;
}
}  // namespace

bool importTrustedList(const std::string& listPath, const char* certificatePath, std::vector<std::string>* notes) {
  State& s = state();
  if (!s.ready || !certificatePath) return false;
  if (!s.localMode) return true;
  // The list imported is the one whose signature was checked, read
  // through one opening, never by its name again; so is the certificate
  // added beside it, the one the list was checked against.
  const OpenedInput list(listPath);
  Buffer der;
  const std::unique_ptr<Certificate> signer = certificateFile(certificatePath, &der);
  if (!signer) {
    if (notes) notes->push_back(std::string(certificatePath) + ": not an X.509 certificate (DER or PEM)");
    return false;
  }
  if (!xmlSignedOnlyBy(s.device.get(), list, der.getData(), der.getLength())) {
    if (notes)
      notes->push_back(listPath + ": its XML signature does not verify as signed by " + certificatePath + " alone");
    return false;
  }
  loadCaListIfNeeded();
  if (s.store->initCaListFromTsl(list.fd(), listPath.c_str(), notes) != 255) return false;
  if (s.store->addCaCertificate(*signer, notes) != 255) return false;
  s.caListLoaded = true;
  return s.store->saveCaList(s.caListPath.c_str()) == 255;
}

bool updateCrlCache() {
  State& s = state();
  if (!s.ready) return false;
  if (!s.localMode) return true;
  loadCaListIfNeeded();
  loadCrlCacheIfNeeded();
  if (s.store->updateCrlCache() != 255) {
    logMessage(kUpdateCrlCache);
    return false;
  }
  if (CertificateStore::isCacheChanged()) {
    if (s.store->saveCrlCache(s.crlCachePath.c_str()) != 255) {
      logMessage(kSaveCrlCache);
      return false;
    }
    CertificateStore::clearCacheChanged();
  }
  return true;
}

bool showCertificates(const uint8_t* der, uint32_t n) {
  State& s = state();
  if (!s.ready || !der) return false;
  loadCaListIfNeeded();
  return s.store->isIssuerKnown(der, n) == 255;
}

std::string caListNotReadReason() {
  State& s = state();
  if (!s.ready || !s.localMode) return {};
  loadCaListIfNeeded();
  const std::optional<CertificateStore::UnreadCaList> unread = CertificateStore::caListNotRead();
  if (!unread) return {};
  return unread->path + ": " + messageText(storecode::kCaListUnreadable) + ": " + unread->cause;
}

const char* getRelease() { return kRelease; }

void printRelease() {
  std::printf("\n\taubade Release %s\n", kRelease);
  std::fflush(stdout);
}

VerificationEngine* facadeEngine() { return state().engine.get(); }

}  // namespace verify
