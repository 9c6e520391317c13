// Last error of the signing layer and its texts.
#include <cstdint>
#include <cstdio>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <string>

#include "Pkcs11Vendor.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtLayer.h"

namespace vt {

// Keeps the last error of the signing layer as a number with an optional detail, and turns that
// number into words for the user. setError and setFileError record a code with its detail, while
// vtSetLastError and vtClearLastError change only the code; the vt* readers work from that one
// shared state. vtErrorText picks the sentence by searching fixed tables, one for each family of
// codes, and vtErrorWords adds the detail for the card certificate codes. The pairing of detail
// and code rests on a stored copy of the code, so it has to be written together with the detail.
// Diagnostic lines take a separate path, through diag to a replaceable stream.
LayerState& state() {
  // Built on the first call, so code that runs during static initialisation elsewhere can use it
  // without depending on the order in which source files are initialised. Callers share this one
  // object by reference.
  static LayerState s;
  return s;
}

namespace {
// Null stands for the default rather than a copy of stdout, so the variable needs no run-time
// initialisation, and storing null again goes back to the default.
FILE* g_diagnostics = nullptr;  // standard output unless set
}

// Formats like printf, so the arguments must match the format, and text that comes from outside
// belongs behind a "%s", not in fmt. The line end is added here: a message that ends with its own
// newline leaves an empty line after it.
void diag(const char* fmt, ...) {
  FILE* out = g_diagnostics ? g_diagnostics : stdout;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fputc('\n', out);
  // Flushed on each message, so the last lines are already handed over if the process dies soon
  // afterwards, and they keep their place among output written to the same file by other means.
  std::fflush(out);
}

// The stream stays the caller's: it is not closed here, neither the old one nor the new. It must
// remain open for as long as diag may write to it; pass null before closing it to return to
// standard output.
void setDiagnostics(FILE* out) { g_diagnostics = out; }

// Replaces code and detail together. The detail is taken by value and moved into the state, so a
// caller may pass a temporary. An empty detail is fine and simply reads back as "".
void setError(int64_t code, std::string detail) {
  auto& s = state();
  s.lastError = code;
  s.errorDetail = std::move(detail);
  // Second copy of the code, which marks whose detail this is. vtSetLastError changes lastError
  // alone, and vtErrorDetail compares the two to hide a detail that was stored for a different
  // code.
  s.errorDetailCode = code;
}

// Takes errno as an argument, so the caller must save it right after the failing call, before
// anything else can overwrite it. With path "a.p7m" and EACCES the detail becomes "a.p7m: permesso
// negato". The path is stored as given.
void setFileError(int64_t code, const std::string& path, int errnoValue) {
  setError(code, path + ": " + systemErrorText(errnoValue));
}

// Returns the Italian text for a listed errno value, and otherwise a sentence built from the
// number and the C library's own text. The value is only looked up; the current errno is not
// consulted.
std::string systemErrorText(int errnoValue) {
  // The rows use the errno names because their numbers differ between platforms. The table is
  // static, so it is not rebuilt on each call.
  static const struct {
    int value;
    const char* text;
  } kTexts[] = {
      {ENOENT, "file o cartella inesistente"},
      {EACCES, "permesso negato"},
      {EPERM, "operazione non permessa"},
      {EEXIST, "il file esiste già"},
      {EISDIR, "è una cartella"},
      {ENOTDIR, "non è una cartella"},
      {ENOSPC, "spazio esaurito sul disco"},
      {EDQUOT, "quota del disco superata"},
      {EROFS, "file system in sola lettura"},
      {EFBIG, "file troppo grande"},
      {ENAMETOOLONG, "nome del file troppo lungo"},
      {ELOOP, "troppi collegamenti simbolici"},
      {EIO, "errore di lettura o scrittura sul dispositivo"},
      {ENOMEM, "memoria esaurita"},
      {EMFILE, "troppi file aperti"},
      {ENFILE, "troppi file aperti nel sistema"},
      {EBUSY, "dispositivo o risorsa occupata"},
      {ETXTBSY, "file in uso"},
      {EXDEV, "collegamento tra file system diversi"},
      {ENOTEMPTY, "cartella non vuota"},
      {EINVAL, "argomento non valido"},
      {EOPNOTSUPP, "operazione non supportata"},
      {EINTR, "operazione interrotta"},
  };
  // A linear scan is enough for a table this small that is read only after a failure. The first
  // matching row wins, so a second row with an equal value would have no effect.
  for (const auto& t : kTexts)
    if (t.value == errnoValue) return t.text;
  // For values outside the table. The number is kept because the text of strerror varies with
  // platform and locale: on Linux, EPIPE gives "errore di sistema 32: Broken pipe" in the C
  // locale. The text is copied into the string at once, as a later strerror call may reuse its
  // buffer.
  return "errore di sistema " + std::to_string(errnoValue) + ": " + std::strerror(errnoValue);
}

namespace {

// One row of a text table. The code is 64 bits wide so that values such as 0x80100001 and
// 0x90000001 stay positive; as signed 32-bit numbers they would be negative. The text points to a
// string literal, which lives as long as the program, so vtErrorText can hand it out without
// copying.
struct CodeText {
  int64_t code;
  const char* text;
};

// Given for a nonzero code that has no row in the tables searched for it. The code itself is not
// part of the sentence, so a caller that wants to show it has to add vtGetLastError.
constexpr const char* kDefaultText = "Errore nell'applicazione, codice: nei log";
// Given for code 0. It ends in a colon with nothing after it, so a caller should test
// vtGetLastError for 0 before showing any text.
constexpr const char* kNoErrorText = "Errore nell'applicazione, codice:";

// Searched only for codes from kFirstOwn to kLastOwn. A new code above kLastOwn needs that bound
// raised as well as a row here, or its text is not found. The range has one hole, 0x9000003E,
// which has no constant and no row and so yields kDefaultText.
constexpr CodeText kOwnCodes[] = {
    {err::kBadInputFormat, "Formato di input errato per l'oggetto specificato"},
    {err::kBadOutputFormat, "Formato di output errato per l'oggetto specificato"},
    {err::kNoMemoryStream, "Errore nella funzione 'BIO_new'"},
    {err::kBadInputName, "Nome del file di input errato"},
    {err::kBadOutputName, "Nome del file di output errato"},
    {err::kCmsLoad, "Unable to load PKCS7 object"},
    {err::kFileWriteOpen, "Errore nella funzione 'BIO_write_filename'"},
    {err::kFileReadOpen, "Error in function 'BIO_read_filename'"},
    {err::kCmsWrite, "Impossibile scrivere l'oggetto cms"},
    {err::kPemReadCertificate, "Errore nella funzione 'PEM_read_bio_X509'"},
    {err::kPemReadPrivateKey, "Errore nella funzione 'PEM_read_bio_PrivateKey'"},
    {err::kAddSignature, "Errore nella funzione 'add signature'"},
    {err::kCmsDataInit, "Errore nella funzione 'cms dataInit'"},
    {err::kCmsDataFinal, "Errore nella funzione 'cms dataFinal'"},
    {err::kPemWrite, "Errore nella funzione 'PEM_write_bio'"},
    {err::kNoSignatureFile, "Nessun file di firma da verificare"},
    {err::kOutputOpen, "Errore nell'apertura del file di output"},
    {err::kKeyFileOpen, "Errore nell'apertura del file della chiave"},
    {err::kKeyFileRead, "Errore nella lettura del file della chiave"},
    {err::kSignatureFileOpen, "Errore nell'apertura del file della firma"},
    {err::kSignatureFileRead, "Errore nella lettura del file della firma"},
    {err::kOutOfMemory, "Memoria esaurita"},
    {err::kKeyMissing, "Chiave di firma/verifica mancante"},
    {err::kPasswordRead, "Errore nella lettura della password"},
    {err::kInputOpen, "Errore nell'apertura del file di input"},
    {err::kOutputFileOpen, "Errore nell'apertura del file di output"},
    {err::kCertificateFileOpen, "Errore nell'apertura del file del certificato"},
    {err::kCantKeyCertificate, "Errore: 'can't key certificate'"},
    {err::kTempRead, "Errore nella lettura del file temporaneo"},
    {err::kTempWrite, "Errore nella scrittura nel file temporaneo"},
    {err::kTempOpen, "Errore nell'apertura del file temporaneo"},
    {err::kBadAlgorithm, "Algoritmo errato o mancante"},
    {err::kBadArgument, "Argomento errato"},
    {err::kConfigFile, "Errore nel file di configurazione"},
    {err::kExtensionSection, "Errore nella funzione 'loading extension section'"},
    {err::kPrivateKeyMissing, "Chiave privata mancante"},
    {err::kRequestWithoutKey,
     "The certificate request appears to corrupted, it does not contain a public key"},
    {err::kPrivateKeyUnpack, "Errore nello spacchettamento della chiave privata"},
    {err::kSignatureCheck, "Errore nella verifica della firma"},
    {err::kRequestSignatureMismatch, "La firma non corrisponde al certificato della richiesta"},
    {err::kSerialNumberLoad, "Unable to load serial number"},
    {err::kConversion, "Errore nella conversione"},
    {err::kAddWord, "Errore nella funzione 'Add_word'"},
    {err::kCaKeyMismatch,
     "Il certificato della CA e quello della chiave privata non corrispondono"},
    {err::kEnvironment, "Errore nella lettura delle variabili d'ambiente"},
    {err::kDataCheck, "Errore nella verifica dei dati"},
    {err::kDataSign, "Errore nella firma dei dati"},
    {err::kAllocation, "Errore nell'allocazione di memoria"},
    {err::kHash, "Errore nel calcolo della hash"},
    {err::kCmsCreate, "Errore nella creazione del pacchetto cms"},
    {err::kPinChange, "Errore nel cambio del PIN"},
    {err::kNotLoggedIn, "L'utente non ha eseguito la login"},
    {err::kLogout, "Errore nell'operazione di logout"},
    {err::kNotInitialised, "Procedura non inizializzata"},
    {err::kCertificateRead, "Errore nella lettura del certificato dal dispositivo di firma"},
    {err::kCmsUnpack, "Errore nello spacchettamento del cms"},
    {err::kHashSign, "Errore nella firma della hash"},
    {err::kSignerInfoAdd, "Errore nell'aggiunta del 'signer info'"},
    {err::kCertificateExpired, "Certificato scaduto"},
    {err::kMimeCorrupt, "File MIME corrotto"},
    {err::kBufferOverflow, "Buffer overflow"},
    {err::kCertificateNotLoaded, "Certificato non caricato"},
    {err::kReaderBusy, "Lettore dispositivo di firma occupato"},
    {err::kUnknownCipher, "Metodo di cifratura sconosciuto"},
    {err::kDecrypt, "Errore nella decifratura"},
    {err::kNoReader, "Nessun lettore di Smart Card rilevato"},
    {err::kNoToken, "Nessun dispositivo di firma rilevato"},
    {err::kAtrNotFound, "ATR non trovato"},
    {err::kBadUrl, "URL errata"},
    {err::kInternetOpen, "Errore nella funzione 'internet open'"},
    {err::kInternetConnect, "Errore nella funzione 'internet connect'"},
    {err::kInternetSendRequest, "Errore nella funzione 'internet send request'"},
    {err::kInternetStatus, "Errore nella funzione 'internet send request', stato non ok"},
    {err::kGetTokenInfo, "Errore nella funzione 'C_GetTokenInfo'"},
    {err::kKeyIdNotFound, "Errore, 'CKAID' non trovato"},
    {err::kPinChangeRefused, "Errore, Cambio PIN non permesso"},
    {err::kCardConnect, "Errore nella funzione 'card connect'"},
    {err::kCardStatus, "Errore nella funzione 'card status'"},
    {err::kCInitialize, "Errore nella funzione 'c_initialize'"},
    {err::kCancelled, "Operazione annullata"},
    {err::kWrongPin, "PIN errato"},
    {err::kLogin, "Errore nella funzione di login al dispositivo di firma"},
    {err::kSystemFolder, "Errore nella ricerca della directory di sistema di Windows"},
    {err::kHalLibraryMissing, "Libraria 'halcryptoki2.so' non trovata"},
    {err::kHalLibraryRead, "Errore nella lettura del file 'halcryptoki2.so'"},
    {err::kHalConfigWrite, "Errore nella scrittura del file 'halcryptoki2.conf'"},
    {err::kHalConfigCreate, "Error creating halcryptoki2.conf"},
    {err::kDsInit, "Errore nella funzione 'dsInit'"},
    {err::kDsVerifyDocument, "Errore nella funzione 'dsVerifyDocument'"},
    {err::kCertificateLoad, "Errore nella lettura del certificato"},
    {err::kProxyAuthentication, "Errore di autenticazione al Proxy"},
    {err::kInternetOpenRequest, "Errore 'internet open request'"},
    {err::kEstablishContext, "Errore 'establish context'"},
    {err::kListReaders, "Errore nella ricerca dei lettori Smart Card"},
    {err::kNotCns, "Errore, non è un dispositivo di firma CNS"},
    {err::kCounterSignatureRun, "Errore nell'esecuzione della controfirma"},
    {err::kPrivateKeyNotFound, "Chiave privata non trovata"},
    {err::kFormatConversion, "Errore nella conversione del formato"},
    {err::kDlopen, "Errore nella funzione 'dlopen'"},
    {err::kDlsym, "Errore nella funzione 'dlsym'"},
    {err::kAlreadyInitialised, "Token già inizializzato"},
    {err::kTokenNotInserted, "Dispositivo di firma non inserito"},
    {err::kSmartCardServiceDown, "Servizio smart card non attivo"},
    {err::kTimeStamp, "Errore nell'operazione di marcatura temporale"},
    {err::kSignerRead, "Errore nella lettura del firmatario"},
    {err::kTimeStampReply, "Errore nella lettura del TimeStamping Response"},
    {err::kCounterSignature, "Errore nell'operazione di controfirma"},
    {err::kSignedFileWrite, "Errore nella scrittura del file firmato"},
    {err::kSignatureMismatch, "La firma del dispositivo non corrisponde al certificato"},
};

// The card's certificates the module does not give; the detail (which
// certificate) follows in vtErrorWords.
constexpr CodeText kCardCertificateCodes[] = {
    {err::kCardCertificateUnreadable, "certificato di firma illeggibile sulla carta"},
    {err::kCardCertificateTooLarge,
     "certificato di firma troppo grande: la carta dà certificati fino a 32767 byte"},
};
// Ties the number written in the Italian sentence to the constant that sets the limit. If the
// constant changes, the build stops here until the sentence and this check are updated too.
static_assert(oqp11::kMaxCardCertificateBytes == 32767, "the text above names the bound");

// Return values of the PKCS#11 module. The two PIN rows users are likeliest to meet have Italian
// sentences; the others give the standard's constant name. Rows match by equality only, so
// 0x80000000 does not cover the vendor range above it: 0x80000001 finds nothing here and ends as
// kDefaultText. CKR_OK has no row because vtErrorText deals with 0 before it gets here.
constexpr CodeText kPkcs11Codes[] = {
    {0xA0, "PIN errato"},
    {0xA4, "PIN bloccato"},
    {0x1, "CKR_CANCEL"},
    {0x2, "CKR_HOST_MEMORY"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"},
    {0x6, "CKR_FUNCTION_FAILED"},
    {0x7, "CKR_ARGUMENTS_BAD"},
    {0x8, "CKR_NO_EVENT"},
    {0x9, "CKR_NEED_TO_CREATE_THREADS"},
    {0xA, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6A, "CKR_KEY_UNEXTRACTABLE"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xA1, "CKR_PIN_INVALID"},
    {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xA3, "CKR_PIN_EXPIRED"},
    {0xB0, "CKR_SESSION_CLOSED"},
    {0xB1, "CKR_SESSION_COUNT"},
    {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xC0, "CKR_SIGNATURE_INVALID"},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x80000000, "CKR_VENDOR_DEFINED"},
};

// Codes of the time stamping servlet, in decimal. They match exactly and not by hundreds: 4100 has
// a text, while 4150 falls through to kDefaultText.
constexpr CodeText kTimeStampCodes[] = {
    {4000, "Errore nel formato MIME passato dall'applicativo client alla servlet"},
    {4100, "Errori di configurazione della servlet"},
    {4200, "Errori interni alla servlet eseguendo il parse del MIME ricevuto dal client."},
    {4300, "Errori nei parametri passati dal client alla servlet"},
    {4400, "Errori interni alla servlet nella gestione dei dati temporanei"},
    {4500, "Informazioni di debug"},
    {4600, "Errori interni dovuti alla libreria DTS"},
    {4700, "Errori interni dovuti alla libreria MIME"},
    {4900, "Errori interni dovuti alla libreria MIME"},
};

// PC/SC status codes, held as positive numbers. A status kept in a signed 32-bit variable must be
// converted to unsigned before it is widened to int64_t: sign extension would turn 0x8010001D into
// a negative number that matches no row. Values without a row, such as 0x80100018, get
// kDefaultText.
constexpr CodeText kPcscCodes[] = {
    {0x80100001, "An internal consistency check failed"},
    {0x80100002, "The action was cancelled by an SCardCancel request"},
    {0x80100003, "The supplied handle was invalid"},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted"},
    {0x80100005, "Registry startup information is missing or invalid"},
    {0x80100006, "Not enough memory available to complete this command"},
    {0x80100007, "An internal consistency timer has expired"},
    {0x80100008, "The data buffer to receive returned data is too small for the returned data"},
    {0x80100009, "The specified reader name is not recognized"},
    {0x8010000A, "The user-specified timeout value has expired"},
    {0x8010000B, "The smart card cannot be accessed because of other connections outstanding"},
    {0x8010000C,
     "The operation requires a Smart Card, but no Smart Card is currently in the device"},
    {0x8010000D, "The specified smart card name is not recognized"},
    {0x8010000E, "The system could not dispose of the media in the requested manner"},
    {0x8010000F,
     "The requested protocols are incompatible with the protocol currently in use with the smart "
     "card"},
    {0x80100010, "The reader or smart card is not ready to accept commands"},
    {0x80100011, "One or more of the supplied parameters values could not be properly interpreted"},
    {0x80100012, "The action was cancelled by the system, presumably to log off or shut down"},
    {0x80100013, "An internal communications error has been detected"},
    {0x80100014, "An internal error has been detected, but the source is unknown"},
    {0x80100015, "An ATR obtained from the registry is not a valid ATR string"},
    {0x80100016, "An attempt was made to end a non-existent transaction"},
    {0x80100017, "The specified reader is not currently available for use"},
    {0x80100019, "The PCI Receive buffer was too small"},
    {0x8010001A, "The reader driver does not meet minimal requirements for support"},
    {0x8010001B, "The reader driver did not produce a unique reader name"},
    {0x8010001C, "The smart card does not meet minimal requirements for support"},
    {0x8010001D, "The Smart card resource manager is not running"},
    {0x8010001E, "The Smart card resource manager has shut down"},
    {0x80100065,
     "The reader cannot communicate with the card, due to ATR string configuration conflicts"},
    {0x80100066, "The smart card is not responding to a reset"},
    {0x80100067,
     "Power has been removed from the smart card, so that further communication is not possible"},
    {0x80100068, "The smart card has been reset, so any shared state information is invalid"},
    {0x80100069, "The smart card has been removed, so further communication is not possible"},
};

// The array is taken by reference, so its length N is deduced and a table can grow without a count
// to maintain. Null means that the code has no row; vtErrorWords uses this as a plain membership
// test.
template <size_t N>
const char* lookup(const CodeText (&table)[N], int64_t code) {
  for (const auto& e : table)
    if (e.code == code) return e.text;
  return nullptr;
}

}  // namespace
}  // namespace vt

// Reading does not reset the error, so it can be asked for repeatedly, and the code stays until it
// is set again or cleared.
int64_t vtGetLastError() { return vt::state().lastError; }

// Only the code is reset. The old detail stays in memory but is not shown, because vtErrorDetail
// returns "" while the code is 0.
int vtClearLastError() {
  vt::state().lastError = 0;
  return 0;
}

// For a code that comes without a detail. The stored detail is left as it is: after
// setError(0x90000011, "x"), a call with 0xA0 makes vtErrorDetail return "", since the detail is
// still marked 0x90000011.
void vtSetLastError(int64_t code) { vt::state().lastError = code; }

// Returns the detail only if it was stored for the current code. The pointer leads into the shared
// state, so it holds only until the next setError or setFileError; copy the text if it must last
// longer. The result is never null.
const char* vtErrorDetail() {
  const auto& s = vt::state();
  return s.lastError != 0 && s.errorDetailCode == s.lastError ? s.errorDetail.c_str() : "";
}

// Text for display, built from vtErrorText and, for the card certificate codes alone, the detail.
// With 0x90000080 and the detail "C1" it gives "certificato di firma illeggibile sulla carta: C1".
// For other codes, such as those set through setFileError, the detail has to be fetched with
// vtErrorDetail.
std::string vtErrorWords() {
  const int64_t code = vt::state().lastError;
  std::string words = vtErrorText();
  // Copied into a string of its own, so what follows does not depend on the pointer into the
  // shared state.
  const std::string detail = vtErrorDetail();
  // The empty test avoids a trailing ": " when the code was set without a detail.
  if (!detail.empty() && vt::lookup(vt::kCardCertificateCodes, code)) words += ": " + detail;
  return words;
}

// Public way in to setDiagnostics; the same rules on null and on keeping the stream open apply.
void vtSetDiagnosticOutput(FILE* out) { vt::setDiagnostics(out); }

// Never returns null, and the result is a string literal that the caller must not free. The
// families of codes do not overlap, so the order of the table searches below does not change the
// answer; a new table has to keep its codes distinct from the others.
const char* vtErrorText() {
  const int64_t code = vt::state().lastError;
  // An own code is settled here, whether or not it has a row, without searching the other tables.
  // kLastOwn is 0x9000006E, so the card certificate codes 0x90000080 and 0x90000081 lie outside
  // this range and are found by their own lookup further down.
  if (code >= vt::err::kFirstOwn && code <= vt::err::kLastOwn) {
    const char* t = vt::lookup(vt::kOwnCodes, code);
    return t ? t : vt::kDefaultText;
  }
  // Must come before the final return, or 0 would get kDefaultText, which speaks of a code in the
  // logs.
  if (code == 0) return vt::kNoErrorText;
  if (const char* t = vt::lookup(vt::kCardCertificateCodes, code)) return t;
  if (const char* t = vt::lookup(vt::kPkcs11Codes, code)) return t;
  if (const char* t = vt::lookup(vt::kTimeStampCodes, code)) return t;
  if (const char* t = vt::lookup(vt::kPcscCodes, code)) return t;
  // Also the answer for kKeyNotOnToken (1000), kTokenAbsent (1070) and kNoFunctionList (1080),
  // which have no row in any table. Callers that need to tell these apart must look at the number.
  return vt::kDefaultText;
}
