// Last error of the signing layer and its texts.
#include <cstdint>
#include <cstdio>
#include <cstdarg>

#include "vtCrypto.h"
#include "vtLayer.h"

namespace vt {

LayerState& state() {
  static LayerState s;
  return s;
}

namespace {
FILE* g_diagnostics = nullptr;  // standard output unless set
}

void diag(const char* fmt, ...) {
  FILE* out = g_diagnostics ? g_diagnostics : stdout;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fputc('\n', out);
  std::fflush(out);
}

void setDiagnostics(FILE* out) { g_diagnostics = out; }

namespace {

struct CodeText {
  int64_t code;
  const char* text;
};

constexpr const char* kDefaultText = "Errore nell'applicazione, codice: nei log";
constexpr const char* kNoErrorText = "Errore nell'applicazione, codice:";

constexpr CodeText kOwnCodes[] = {
    {0x90000001, "Formato di input errato per l'oggetto specificato"},
    {0x90000002, "Formato di output errato per l'oggetto specificato"},
    {0x90000003, "Errore nella funzione 'BIO_new'"},
    {0x90000004, "Nome del file di input errato"},
    {0x90000005, "Nome del file di output errato"},
    {0x90000006, "Unable to load PKCS7 object"},
    {0x90000007, "Errore nella funzione 'BIO_write_filename'"},
    {0x90000008, "Error in function 'BIO_read_filename'"},
    {0x90000009, "Impossibile scrivere l'oggetto cms"},
    {0x9000000A, "Errore nella funzione 'PEM_read_bio_X509'"},
    {0x9000000B, "Errore nella funzione 'PEM_read_bio_PrivateKey'"},
    {0x9000000C, "Errore nella funzione 'add signature'"},
    {0x9000000D, "Errore nella funzione 'cms dataInit'"},
    {0x9000000E, "Errore nella funzione 'cms dataFinal'"},
    {0x9000000F, "Errore nella funzione 'PEM_write_bio'"},
    {0x90000010, "Nessun file di firma da verificare"},
    {0x90000011, "Errore nell'apertura del file di output"},
    {0x90000012, "Errore nell'apertura del file della chiave"},
    {0x90000013, "Errore nella lettura del file della chiave"},
    {0x90000014, "Errore nell'apertura del file della firma"},
    {0x90000015, "Errore nella lettura del file della firma"},
    {0x90000016, "Memoria esaurita"},
    {0x90000017, "Chiave di firma/verifica mancante"},
    {0x90000018, "Errore nella lettura della password"},
    {0x90000019, "Errore nell'apertura del file di input"},
    {0x9000001A, "Errore nell'apertura del file di output"},
    {0x9000001B, "Errore nell'apertura del file del certificato"},
    {0x9000001C, "Errore: 'can't key certificate'"},
    {0x9000001D, "Errore nella lettura del file temporaneo"},
    {0x9000001E, "Errore nella scrittura nel file temporaneo"},
    {0x9000001F, "Errore nell'apertura del file temporaneo"},
    {0x90000020, "Algoritmo errato o mancante"},
    {0x90000021, "Argomento errato"},
    {0x90000022, "Errore nel file di configurazione"},
    {0x90000023, "Errore nella funzione 'loading extension section'"},
    {0x90000024, "Chiave privata mancante"},
    {0x90000025, "The certificate request appears to corrupted, it does not contain a public key"},
    {0x90000026, "Errore nello spacchettamento della chiave privata"},
    {0x90000027, "Errore nella verifica della firma"},
    {0x90000028, "La firma non corrisponde al certificato della richiesta"},
    {0x90000029, "Unable to load serial number"},
    {0x9000002A, "Errore nella conversione"},
    {0x9000002B, "Errore nella funzione 'Add_word'"},
    {0x9000002C, "Il certificato della CA e quello della chiave privata non corrispondono"},
    {0x9000002D, "Errore nella lettura delle variabili d'ambiente"},
    {0x9000002E, "Errore nella verifica dei dati"},
    {0x9000002F, "Errore nella firma dei dati"},
    {0x90000030, "Errore nell'allocazione di memoria"},
    {0x90000031, "Errore nel calcolo della hash"},
    {0x90000032, "Errore nella creazione del pacchetto cms"},
    {0x90000033, "Errore nel cambio del PIN"},
    {0x90000034, "L'utente non ha eseguito la login"},
    {0x90000035, "Errore nell'operazione di logout"},
    {0x90000036, "Procedura non inizializzata"},
    {0x90000037, "Errore nella lettura del certificato dal dispositivo di firma"},
    {0x90000038, "Errore nello spacchettamento del cms"},
    {0x90000039, "Errore nella firma della hash"},
    {0x9000003A, "Errore nell'aggiunta del 'signer info'"},
    {0x9000003B, "Certificato scaduto"},
    {0x9000003C, "File MIME corrotto"},
    {0x9000003D, "Buffer overflow"},
    {0x9000003F, "Certificato non caricato"},
    {0x90000040, "Lettore dispositivo di firma occupato"},
    {0x90000041, "Metodo di cifratura sconosciuto"},
    {0x90000042, "Errore nella decifratura"},
    {0x90000043, "Nessun lettore di Smart Card rilevato"},
    {0x90000044, "Nessun dispositivo di firma rilevato"},
    {0x90000045, "ATR non trovato"},
    {0x90000046, "URL errata"},
    {0x90000047, "Errore nella funzione 'internet open'"},
    {0x90000048, "Errore nella funzione 'internet connect'"},
    {0x90000049, "Errore nella funzione 'internet send request'"},
    {0x9000004A, "Errore nella funzione 'internet send request', stato non ok"},
    {0x9000004B, "Errore nella funzione 'C_GetTokenInfo'"},
    {0x9000004C, "Errore, 'CKAID' non trovato"},
    {0x9000004D, "Errore, Cambio PIN non permesso"},
    {0x9000004E, "Errore nella funzione 'card connect'"},
    {0x9000004F, "Errore nella funzione 'card status'"},
    {0x90000050, "Errore nella funzione 'c_initialize'"},
    {0x90000051, "Operazione annullata"},
    {0x90000052, "PIN errato"},
    {0x90000053, "Errore nella funzione di login al dispositivo di firma"},
    {0x90000054, "Errore nella ricerca della directory di sistema di Windows"},
    {0x90000055, "Libraria 'halcryptoki2.so' non trovata"},
    {0x90000056, "Errore nella lettura del file 'halcryptoki2.so'"},
    {0x90000057, "Errore nella scrittura del file 'halcryptoki2.conf'"},
    {0x90000058, "Error creating halcryptoki2.conf"},
    {0x90000059, "Errore nella funzione 'dsInit'"},
    {0x9000005A, "Errore nella funzione 'dsVerifyDocument'"},
    {0x9000005B, "Errore nella lettura del certificato"},
    {0x9000005C, "Errore di autenticazione al Proxy"},
    {0x9000005D, "Errore 'internet open request'"},
    {0x9000005E, "Errore 'establish context'"},
    {0x9000005F, "Errore nella ricerca dei lettori Smart Card"},
    {0x90000060, "Errore, non è un dispositivo di firma CNS"},
    {0x90000061, "Errore nell'esecuzione della controfirma"},
    {0x90000062, "Chiave privata non trovata"},
    {0x90000063, "Errore nella conversione del formato"},
    {0x90000064, "Errore nella funzione 'dlopen'"},
    {0x90000065, "Errore nella funzione 'dlsym'"},
    {0x90000066, "Token già inizializzato"},
    {0x90000067, "Dispositivo di firma non inserito"},
    {0x90000068, "Servizio smart card non attivo"},
    {0x90000069, "Errore nell'operazione di marcatura temporale"},
    {0x9000006A, "Errore nella lettura del firmatario"},
    {0x9000006B, "Errore nella lettura del TimeStamping Response"},
    {0x9000006C, "Errore nell'operazione di controfirma"},
};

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
    {0x8010000C, "The operation requires a Smart Card, but no Smart Card is currently in the device"},
    {0x8010000D, "The specified smart card name is not recognized"},
    {0x8010000E, "The system could not dispose of the media in the requested manner"},
    {0x8010000F, "The requested protocols are incompatible with the protocol currently in use with the smart card"},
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
    {0x80100065, "The reader cannot communicate with the card, due to ATR string configuration conflicts"},
    {0x80100066, "The smart card is not responding to a reset"},
    {0x80100067, "Power has been removed from the smart card, so that further communication is not possible"},
    {0x80100068, "The smart card has been reset, so any shared state information is invalid"},
    {0x80100069, "The smart card has been removed, so further communication is not possible"},
};

template <size_t N>
const char* lookup(const CodeText (&table)[N], int64_t code) {
  for (const auto& e : table)
    if (e.code == code) return e.text;
  return nullptr;
}

}  // namespace
}  // namespace vt

int64_t vtGetLastError() { return vt::state().lastError; }

int vtClearLastError() {
  vt::state().lastError = 0;
  return 0;
}

void vtSetLastError(int64_t code) { vt::state().lastError = code; }

void vtSetDiagnosticOutput(FILE* out) { vt::setDiagnostics(out); }

const char* vtErrorText() {
  const int64_t code = vt::state().lastError;
  if (code >= 0x90000001LL && code <= 0x9000006CLL) {
    const char* t = vt::lookup(vt::kOwnCodes, code);
    return t ? t : vt::kDefaultText;
  }
  if (code == 0) return vt::kNoErrorText;
  if (const char* t = vt::lookup(vt::kPkcs11Codes, code)) return t;
  if (const char* t = vt::lookup(vt::kTimeStampCodes, code)) return t;
  if (const char* t = vt::lookup(vt::kPcscCodes, code)) return t;
  return vt::kDefaultText;
}
