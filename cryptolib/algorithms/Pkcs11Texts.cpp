// Printable texts of PKCS#11 values, for logs, console listings and error
// reports of the crypto device.
#include <cstdio>
#include <cstring>

#include "PKCS11Module.h"

namespace {

// One table row: a PKCS#11 constant and its text. V mainly documents the table, because CK_RV,
// CK_MECHANISM_TYPE, CK_KEY_TYPE, CK_STATE and CK_FLAGS are typedefs of the same unsigned long
// type. Passing a value together with the wrong table therefore still compiles, and gives a wrong
// text or the fallback.
template <typename V>
struct Row {
  // An exact code in the tables read by valueText, a bit to test in those read by flagText.
  V value;
  // Points to a string literal, which lives as long as the program; the functions below hand out
  // copies of it, not this pointer.
  const char* text;
};

// Italian texts of the return codes, matched by exact value in ckrText. The longest, for
// CKR_RANDOM_SEED_NOT_SUPPORTED, has 53 characters and fits the 80 bytes ckrText asks for; one
// above 79 would be cut. CKR_VENDOR_DEFINED matches that single value, so a module's own code such
// as CKR_VENDOR_DEFINED + 1 gets the fallback.
const Row<CK_RV> kReturnTexts[] = {
    {CKR_OK, "OK"},
    {CKR_CANCEL, "cancel"},
    {CKR_HOST_MEMORY, "errore di memoria su host"},
    {CKR_SLOT_ID_INVALID, "identificatore dello slot non valido"},
    {CKR_GENERAL_ERROR, "errore generico"},
    {CKR_FUNCTION_FAILED, "funzione fallita"},
    {CKR_ARGUMENTS_BAD, "argomenti non validi"},
    {CKR_NO_EVENT, "nessun evento"},
    {CKR_NEED_TO_CREATE_THREADS, "e' necessario creare threads"},
    {CKR_CANT_LOCK, "impossibile creare il lock"},
    {CKR_ATTRIBUTE_READ_ONLY, "attributo sola lettura"},
    {CKR_ATTRIBUTE_SENSITIVE, "attributo sensitivo"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "tipo dell'attributo non valido"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "valore dell'attributo non valido"},
    {CKR_DATA_INVALID, "dati non validi"},
    {CKR_DATA_LEN_RANGE, "lunghezza dei dati non valida"},
    {CKR_DEVICE_ERROR, "errore sul dispositivo"},
    {CKR_DEVICE_MEMORY, "errore di memoria sul dispositivo"},
    {CKR_DEVICE_REMOVED, "dispositivo rimosso"},
    {CKR_ENCRYPTED_DATA_INVALID, "dati criptati non validi"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "lunghezza di dati criptati non valida"},
    {CKR_FUNCTION_CANCELED, "funzione  cancellata"},
    {CKR_FUNCTION_NOT_PARALLEL, "nessuna funzione parallella"},
    {CKR_FUNCTION_NOT_SUPPORTED, "funzione non supportata"},
    {CKR_KEY_HANDLE_INVALID, "handle della chiave non valida"},
    {CKR_KEY_SIZE_RANGE, "lunghezza della chiave non valida"},
    {CKR_KEY_TYPE_INCONSISTENT, "tipo della chiave inconsistente"},
    {CKR_KEY_NOT_NEEDED, "chiave non richiesta"},
    {CKR_KEY_CHANGED, "chiave cambiata"},
    {CKR_KEY_NEEDED, "chiave richiesta"},
    {CKR_KEY_INDIGESTIBLE, "impossibile fare il digest della chiave"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "utilizzo della chiave non valido"},
    {CKR_KEY_NOT_WRAPPABLE, "impossibile fare il wrap della chiave"},
    {CKR_KEY_UNEXTRACTABLE, "chiave non estraibile"},
    {CKR_MECHANISM_INVALID, "meccanismo non valido"},
    {CKR_MECHANISM_PARAM_INVALID, "parametro del meccanismo non valido"},
    {CKR_OBJECT_HANDLE_INVALID, "handle dell'oggetto non valido"},
    {CKR_OPERATION_ACTIVE, "operazione attiva"},
    {CKR_OPERATION_NOT_INITIALIZED, "operazione non inizializzata"},
    {CKR_PIN_INCORRECT, "PIN non corretto"},
    {CKR_PIN_INVALID, "PIN non valido"},
    {CKR_PIN_LEN_RANGE, "lunghezza del PIN non valida"},
    {CKR_PIN_EXPIRED, "PIN scaduto"},
    {CKR_PIN_LOCKED, "PIN bloccato"},
    {CKR_SESSION_CLOSED, "sessione chiusa"},
    {CKR_SESSION_COUNT, "troppe sessioni aperte"},
    {CKR_SESSION_HANDLE_INVALID, "handle della sessione non valido"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "sessione parallella non supportata"},
    {CKR_SESSION_READ_ONLY, "sessione a sola lettura"},
    {CKR_SESSION_EXISTS, "una sessione esiste gia'"},
    {CKR_SESSION_READ_ONLY_EXISTS, "una sessione a sola lettura esiste gia'"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "una sessione di lettura/scrittuta esiste gia'"},
    {CKR_SIGNATURE_INVALID, "firma non valida"},
    {CKR_SIGNATURE_LEN_RANGE, "lunghezza della firma non valida"},
    {CKR_TEMPLATE_INCOMPLETE, "template non completo"},
    {CKR_TEMPLATE_INCONSISTENT, "template inconsistente"},
    {CKR_TOKEN_NOT_PRESENT, "token non presente"},
    {CKR_TOKEN_NOT_RECOGNIZED, "token non riconosciuto"},
    {CKR_TOKEN_WRITE_PROTECTED, "token protetto in scrittura"},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, "handle della chiave di unwrapping non valida"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "lunghezza della chiave di unwrapping non vaida"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "tipo della chiave di unwrapping inconsistente"},
    {CKR_USER_ALREADY_LOGGED_IN, "utente gia' loggato"},
    {CKR_USER_NOT_LOGGED_IN, "utente non loggato"},
    {CKR_USER_PIN_NOT_INITIALIZED, "PIN non inizializzato"},
    {CKR_USER_TYPE_INVALID, "tipo dell'utente non valido"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "altro utente gia' loggato"},
    {CKR_USER_TOO_MANY_TYPES, "troppi tipi per l'utente"},
    {CKR_WRAPPED_KEY_INVALID, "chiave criptata non valida"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "lunghezza della chiave criptata non valida"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "handle della chiave di wrapping non valido"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "lunghezza della chiave di wrapping non valida"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "tipo della chiave di wrapping inconsistente"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "inizializzazione del generatore random non supportata"},
    {CKR_RANDOM_NO_RNG, "generatore random non disponibile"},
    {CKR_BUFFER_TOO_SMALL, "buffer troppo piccolo"},
    {CKR_SAVED_STATE_INVALID, "stato salvato non valido"},
    {CKR_INFORMATION_SENSITIVE, "informazione sensitiva"},
    {CKR_STATE_UNSAVEABLE, "stato non salvabile"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "cryptoki non inizializzato"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "cryptoki gia' inizializzato"},
    {CKR_MUTEX_BAD, "mutex non valido"},
    {CKR_MUTEX_NOT_LOCKED, "mutex non bloccato"},
    {CKR_VENDOR_DEFINED, "definito dal produttore"},
};

// Some texts keep the CKM_ prefix (CKM_AES_ECB) and others drop it (DES_ECB), so code that
// compares or searches the output needs the exact spelling used here. The longest names have 25
// characters, CONCATENATE_BASE_AND_DATA among them; mechanismName leaves room for 39.
const Row<CK_MECHANISM_TYPE> kMechanismNames[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, "RSA_PKCS_KEY_PAIR_GEN"},
    {CKM_RSA_PKCS, "RSA_PKCS"},
    {CKM_RSA_9796, "RSA_9796"},
    {CKM_RSA_X_509, "RSA_X_509"},
    {CKM_MD2_RSA_PKCS, "MD2_RSA_PKCS"},
    {CKM_MD5_RSA_PKCS, "MD5_RSA_PKCS"},
    {CKM_SHA1_RSA_PKCS, "SHA1_RSA_PKCS"},
    {CKM_RIPEMD128_RSA_PKCS, "RIPEMD128_RSA_PKCS"},
    {CKM_RIPEMD160_RSA_PKCS, "RIPEMD160_RSA_PKCS"},
    {CKM_RSA_PKCS_OAEP, "RSA_PKCS_OAEP"},
    {CKM_RSA_X9_31, "CKM_RSA_X9_31"},
    {CKM_RSA_PKCS_PSS, "CKM_RSA_PKCS_PSS"},
    {CKM_DSA_KEY_PAIR_GEN, "DSA_KEY_PAIR_GEN"},
    {CKM_DSA, "DSA"},
    {CKM_DSA_SHA1, "DSA_SHA1"},
    {CKM_DH_PKCS_KEY_PAIR_GEN, "DH_PKCS_KEY_PAIR_GEN"},
    {CKM_DH_PKCS_DERIVE, "DH_PKCS_DERIVE"},
    {CKM_SHA256_RSA_PKCS, "SHA256_RSA_PKCS"},
    {CKM_SHA384_RSA_PKCS, "SHA384_RSA_PKCS"},
    {CKM_SHA512_RSA_PKCS, "SHA512_RSA_PKCS"},
    {CKM_RC2_KEY_GEN, "RC2_KEY_GEN"},
    {CKM_RC2_ECB, "RC2_ECB"},
    {CKM_RC2_CBC, "RC2_CBC"},
    {CKM_RC2_MAC, "RC2_MAC"},
    {CKM_RC2_MAC_GENERAL, "RC2_MAC_GENERAL"},
    {CKM_RC2_CBC_PAD, "RC2_CBC_PAD"},
    {CKM_RC4_KEY_GEN, "RC4_KEY_GEN"},
    {CKM_RC4, "RC4"},
    {CKM_DES_KEY_GEN, "DES_KEY_GEN"},
    {CKM_DES_ECB, "DES_ECB"},
    {CKM_DES_CBC, "DES_CBC"},
    {CKM_DES_MAC, "DES_MAC"},
    {CKM_DES_MAC_GENERAL, "DES_MAC_GENERAL"},
    {CKM_DES_CBC_PAD, "DES_CBC_PAD"},
    {CKM_DES2_KEY_GEN, "DES2_KEY_GEN"},
    {CKM_DES3_KEY_GEN, "DES3_KEY_GEN"},
    {CKM_DES3_ECB, "DES3_ECB"},
    {CKM_DES3_CBC, "DES3_CBC"},
    {CKM_DES3_MAC, "DES3_MAC"},
    {CKM_DES3_MAC_GENERAL, "DES3_MAC_GENERAL"},
    {CKM_DES3_CBC_PAD, "DES3_CBC_PAD"},
    {CKM_CDMF_KEY_GEN, "CDMF_KEY_GEN"},
    {CKM_CDMF_ECB, "CDMF_ECB"},
    {CKM_CDMF_CBC, "CDMF_CBC"},
    {CKM_CDMF_MAC, "CDMF_MAC"},
    {CKM_CDMF_MAC_GENERAL, "CDMF_MAC_GENERAL"},
    {CKM_CDMF_CBC_PAD, "CDMF_CBC_PAD"},
    {CKM_MD2, "MD2"},
    {CKM_MD2_HMAC, "MD2_HMAC"},
    {CKM_MD2_HMAC_GENERAL, "MD2_HMAC_GENERAL"},
    {CKM_MD5, "MD5"},
    {CKM_MD5_HMAC, "MD5_HMAC"},
    {CKM_MD5_HMAC_GENERAL, "MD5_HMAC_GENERAL"},
    {CKM_SHA_1, "SHA_1"},
    {CKM_SHA_1_HMAC, "SHA_1_HMAC"},
    {CKM_SHA_1_HMAC_GENERAL, "SHA_1_HMAC_GENERAL"},
    {CKM_RIPEMD128, "RIPEMD128"},
    {CKM_RIPEMD128_HMAC, "RIPEMD128_HMAC"},
    {CKM_RIPEMD128_HMAC_GENERAL, "RIPEMD128_HMAC_GENERAL"},
    {CKM_RIPEMD160, "RIPEMD160"},
    {CKM_RIPEMD160_HMAC, "RIPEMD160_HMAC"},
    {CKM_RIPEMD160_HMAC_GENERAL, "RIPEMD160_HMAC_GENERAL"},
    {CKM_SHA256, "SHA256"},
    {CKM_SHA256_HMAC, "CKM_SHA256_HMAC"},
    {CKM_SHA256_HMAC_GENERAL, "CKM_SHA256_HMAC_GENERAL"},
    {CKM_SHA384, "SHA384"},
    {CKM_SHA384_HMAC, "CKM_SHA384_HMAC"},
    {CKM_SHA384_HMAC_GENERAL, "CKM_SHA384_HMAC_GENERAL"},
    {CKM_SHA512, "SHA512"},
    {CKM_SHA512_HMAC, "CKM_SHA512_HMAC"},
    {CKM_SHA512_HMAC_GENERAL, "CKM_SHA512_HMAC_GENERAL"},
    {CKM_CAST_KEY_GEN, "CAST_KEY_GEN"},
    {CKM_CAST_ECB, "CAST_ECB"},
    {CKM_CAST_CBC, "CAST_CBC"},
    {CKM_CAST_MAC, "CAST_MAC"},
    {CKM_CAST_MAC_GENERAL, "CAST_MAC_GENERAL"},
    {CKM_CAST_CBC_PAD, "CAST_CBC_PAD"},
    {CKM_CAST3_KEY_GEN, "CAST3_KEY_GEN"},
    {CKM_CAST3_ECB, "CAST3_ECB"},
    {CKM_CAST3_CBC, "CAST3_CBC"},
    {CKM_CAST3_MAC, "CAST3_MAC"},
    {CKM_CAST3_MAC_GENERAL, "CAST3_MAC_GENERAL"},
    {CKM_CAST3_CBC_PAD, "CAST3_CBC_PAD"},
    {CKM_CAST5_KEY_GEN, "CAST5_KEY_GEN"},
    {CKM_CAST5_ECB, "CAST5_ECB"},
    {CKM_CAST5_CBC, "CAST5_CBC"},
    {CKM_CAST5_MAC, "CAST5_MAC"},
    {CKM_CAST5_MAC_GENERAL, "CAST5_MAC_GENERAL"},
    {CKM_CAST5_CBC_PAD, "CAST5_CBC_PAD"},
    {CKM_RC5_KEY_GEN, "RC5_KEY_GEN"},
    {CKM_RC5_ECB, "RC5_ECB"},
    {CKM_RC5_CBC, "RC5_CBC"},
    {CKM_RC5_MAC, "RC5_MAC"},
    {CKM_RC5_MAC_GENERAL, "RC5_MAC_GENERAL"},
    {CKM_RC5_CBC_PAD, "RC5_CBC_PAD"},
    {CKM_IDEA_KEY_GEN, "IDEA_KEY_GEN"},
    {CKM_IDEA_ECB, "IDEA_ECB"},
    {CKM_IDEA_CBC, "IDEA_CBC"},
    {CKM_IDEA_MAC, "IDEA_MAC"},
    {CKM_IDEA_MAC_GENERAL, "IDEA_MAC_GENERAL"},
    {CKM_IDEA_CBC_PAD, "IDEA_CBC_PAD"},
    {CKM_GENERIC_SECRET_KEY_GEN, "GENERIC_SECRET_KEY_GEN"},
    {CKM_CONCATENATE_BASE_AND_KEY, "CONCATENATE_BASE_AND_KEY"},
    {CKM_CONCATENATE_BASE_AND_DATA, "CONCATENATE_BASE_AND_DATA"},
    {CKM_CONCATENATE_DATA_AND_BASE, "CONCATENATE_DATA_AND_BASE"},
    {CKM_XOR_BASE_AND_DATA, "XOR_BASE_AND_DATA"},
    {CKM_EXTRACT_KEY_FROM_KEY, "EXTRACT_KEY_FROM_KEY"},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, "SSL3_PRE_MASTER_KEY_GEN"},
    {CKM_SSL3_MASTER_KEY_DERIVE, "SSL3_MASTER_KEY_DERIVE"},
    {CKM_SSL3_KEY_AND_MAC_DERIVE, "SSL3_KEY_AND_MAC_DERIVE"},
    {CKM_SSL3_MD5_MAC, "SSL3_MD5_MAC"},
    {CKM_SSL3_SHA1_MAC, "SSL3_SHA1_MAC"},
    {CKM_MD5_KEY_DERIVATION, "MD5_KEY_DERIVATION"},
    {CKM_MD2_KEY_DERIVATION, "MD2_KEY_DERIVATION"},
    {CKM_SHA1_KEY_DERIVATION, "SHA1_KEY_DERIVATION"},
    {CKM_SHA256_KEY_DERIVATION, "CKM_SHA256_KEY_DERIVATION"},
    {CKM_SHA384_KEY_DERIVATION, "CKM_SHA384_KEY_DERIVATION"},
    {CKM_SHA512_KEY_DERIVATION, "CKM_SHA512_KEY_DERIVATION"},
    {CKM_PBE_MD2_DES_CBC, "PBE_MD2_DES_CBC"},
    {CKM_PBE_MD5_DES_CBC, "PBE_MD5_DES_CBC"},
    {CKM_PBE_MD5_CAST_CBC, "PBE_MD5_CAST_CBC"},
    {CKM_PBE_MD5_CAST3_CBC, "PBE_MD5_CAST3_CBC"},
    {CKM_PBE_MD5_CAST128_CBC, "PBE_MD5_CAST128_CBC"},
    {CKM_PBE_SHA1_CAST5_CBC, "PBE_SHA1_CAST5_CBC"},
    {CKM_PBE_SHA1_RC4_128, "PBE_SHA1_RC4_128"},
    {CKM_PBE_SHA1_RC4_40, "PBE_SHA1_RC4_40"},
    {CKM_PBE_SHA1_DES3_EDE_CBC, "PBE_SHA1_DES3_EDE_CBC"},
    {CKM_PBE_SHA1_DES2_EDE_CBC, "PBE_SHA1_DES2_EDE_CBC"},
    {CKM_PBE_SHA1_RC2_128_CBC, "PBE_SHA1_RC2_128_CBC"},
    {CKM_PBE_SHA1_RC2_40_CBC, "PBE_SHA1_RC2_40_CBC"},
    {CKM_PKCS5_PBKD2, "PKCS5_PBKD2"},
    {CKM_PBA_SHA1_WITH_SHA1_HMAC, "PBA_SHA1_WITH_SHA1_HMAC"},
    {CKM_KEY_WRAP_LYNKS, "KEY_WRAP_LYNKS"},
    {CKM_KEY_WRAP_SET_OAEP, "KEY_WRAP_SET_OAEP"},
    {CKM_SKIPJACK_KEY_GEN, "SKIPJACK_KEY_GEN"},
    {CKM_SKIPJACK_ECB64, "SKIPJACK_ECB64"},
    {CKM_SKIPJACK_CBC64, "SKIPJACK_CBC64"},
    {CKM_SKIPJACK_OFB64, "SKIPJACK_OFB64"},
    {CKM_SKIPJACK_CFB64, "SKIPJACK_CFB64"},
    {CKM_SKIPJACK_CFB32, "SKIPJACK_CFB32"},
    {CKM_SKIPJACK_CFB16, "SKIPJACK_CFB16"},
    {CKM_SKIPJACK_CFB8, "SKIPJACK_CFB8"},
    {CKM_SKIPJACK_WRAP, "SKIPJACK_WRAP"},
    {CKM_SKIPJACK_PRIVATE_WRAP, "SKIPJACK_PRIVATE_WRAP"},
    {CKM_SKIPJACK_RELAYX, "SKIPJACK_RELAYX"},
    {CKM_KEA_KEY_PAIR_GEN, "KEA_KEY_PAIR_GEN"},
    {CKM_KEA_KEY_DERIVE, "KEA_KEY_DERIVE"},
    {CKM_FORTEZZA_TIMESTAMP, "FORTEZZA_TIMESTAMP"},
    {CKM_BATON_KEY_GEN, "BATON_KEY_GEN"},
    {CKM_BATON_ECB128, "BATON_ECB128"},
    {CKM_BATON_ECB96, "BATON_ECB96"},
    {CKM_BATON_CBC128, "BATON_CBC128"},
    {CKM_BATON_COUNTER, "BATON_COUNTER"},
    {CKM_BATON_SHUFFLE, "BATON_SHUFFLE"},
    {CKM_BATON_WRAP, "BATON_WRAP"},
    {CKM_ECDSA_KEY_PAIR_GEN, "ECDSA_KEY_PAIR_GEN"},
    {CKM_ECDSA, "ECDSA"},
    {CKM_ECDSA_SHA1, "ECDSA_SHA1"},
    {CKM_JUNIPER_KEY_GEN, "JUNIPER_KEY_GEN"},
    {CKM_JUNIPER_ECB128, "JUNIPER_ECB128"},
    {CKM_JUNIPER_CBC128, "JUNIPER_CBC128"},
    {CKM_JUNIPER_COUNTER, "JUNIPER_COUNTER"},
    {CKM_JUNIPER_SHUFFLE, "JUNIPER_SHUFFLE"},
    {CKM_JUNIPER_WRAP, "JUNIPER_WRAP"},
    {CKM_FASTHASH, "FASTHASH"},
    {CKM_AES_KEY_GEN, "CKM_AES_KEY_GEN"},
    {CKM_AES_ECB, "CKM_AES_ECB"},
    {CKM_AES_CBC, "CKM_AES_CBC"},
    {CKM_AES_MAC, "CKM_AES_MAC"},
    {CKM_AES_MAC_GENERAL, "CKM_AES_MAC_GENERAL"},
    {CKM_AES_CBC_PAD, "CKM_AES_CBC_PAD"},
    {CKM_VENDOR_DEFINED, "VENDOR_DEFINED"},
};

// CKK_CAST128 reads as CAST5 because PKCS#11 gives that one value both names; a further row for
// CKK_CAST5 would not be reached, as the first match wins. CKK_RSA is 0, so a zeroed key type
// reads as RSA and not as unknown.
const Row<CK_KEY_TYPE> kKeyTypeNames[] = {
    {CKK_RSA, "RSA"},         {CKK_DSA, "DSA"},           {CKK_DH, "DH"},
    {CKK_ECDSA, "ECDSA"},     {CKK_KEA, "KEA"},           {CKK_GENERIC_SECRET, "GENERIC_SECRET"},
    {CKK_RC2, "RC2"},         {CKK_RC4, "RC4"},           {CKK_DES, "DES"},
    {CKK_DES2, "DES2"},       {CKK_DES3, "DES3"},         {CKK_CAST, "CAST"},
    {CKK_CAST3, "CAST3"},     {CKK_CAST128, "CAST5"},     {CKK_RC5, "RC5"},
    {CKK_IDEA, "IDEA"},       {CKK_SKIPJACK, "SKIPJACK"}, {CKK_BATON, "BATON"},
    {CKK_JUNIPER, "JUNIPER"}, {CKK_CDMF, "CDMF"},         {CKK_VENDOR_DEFINED, "VENDOR DEFINED"},
};

// CKC_X_509 is 0, so a type variable that was merely zeroed reads as X509, not as the fallback.
const Row<CK_CERTIFICATE_TYPE> kCertificateTypeNames[] = {
    {CKC_X_509, "X509"},
    {CKC_X_509_ATTR_CERT, "X509 Attribute"},
    {CKC_WTLS, "WTLS"},
    {CKC_VENDOR_DEFINED, "VENDOR DEFINED"},
};

// Session states are consecutive numbers from 0 to 4, not bits, so they belong with valueText:
// RW_USER_FUNCTIONS is 3, which is no combination of the states 1 and 2.
const Row<CK_STATE> kSessionStates[] = {
    {CKS_RO_PUBLIC_SESSION, "RO_PUBLIC_SESSION"}, {CKS_RO_USER_FUNCTIONS, "RO_USER_FUNCTIONS"},
    {CKS_RW_PUBLIC_SESSION, "RW_PUBLIC_SESSION"}, {CKS_RW_USER_FUNCTIONS, "RW_USER_FUNCTIONS"},
    {CKS_RW_SO_FUNCTIONS, "RW_SO_FUNCTIONS"},
};

// The meaning of a flag bit depends on the structure it comes from: bit 1 is TOKEN_PRESENT in a
// slot's flags, RNG in a token's and HW in a mechanism's. Hence one table for each structure, to
// be used with that structure's flags alone.
const Row<CK_FLAGS> kSlotFlags[] = {
    {CKF_TOKEN_PRESENT, "TOKEN_PRESENT"},
    {CKF_REMOVABLE_DEVICE, "REMOVABLE_DEVICE"},
    {CKF_HW_SLOT, "HW_SLOT"},
};

// With every bit set the 18 words and their blanks take 336 characters, so flagText allocates 337
// bytes here, above the 160 that tokenFlagsText asks for. Adding a row enlarges the array by
// itself.
const Row<CK_FLAGS> kTokenFlags[] = {
    {CKF_RNG, "RNG"},
    {CKF_WRITE_PROTECTED, "WRITE_PROTECTED"},
    {CKF_LOGIN_REQUIRED, "LOGIN_REQUIRED"},
    {CKF_USER_PIN_INITIALIZED, "USER_PIN_INITIALIZED"},
    {CKF_RESTORE_KEY_NOT_NEEDED, "RESTORE_KEY_NOT_NEEDED"},
    {CKF_CLOCK_ON_TOKEN, "CLOCK_ON_TOKEN"},
    {CKF_PROTECTED_AUTHENTICATION_PATH, "PROTECTED_AUTHENTICATION_PATH"},
    {CKF_DUAL_CRYPTO_OPERATIONS, "DUAL_CRYPTO_OPERATIONS"},
    {CKF_TOKEN_INITIALIZED, "TOKEN_INITIALIZED"},
    {CKF_SECONDARY_AUTHENTICATION, "SECONDARY_AUTHENTICATION"},
    {CKF_USER_PIN_COUNT_LOW, "USER_PIN_COUNT_LOW"},
    {CKF_USER_PIN_FINAL_TRY, "USER_PIN_FINAL_TRY"},
    {CKF_USER_PIN_LOCKED, "USER_PIN_LOCKED"},
    {CKF_USER_PIN_TO_BE_CHANGED, "USER_PIN_TO_BE_CHANGED"},
    {CKF_SO_PIN_COUNT_LOW, "SO_PIN_COUNT_LOW"},
    {CKF_SO_PIN_FINAL_TRY, "SO_PIN_FINAL_TRY"},
    {CKF_SO_PIN_LOCKED, "SO_PIN_LOCKED"},
    {CKF_SO_PIN_TO_BE_CHANGED, "SO_PIN_TO_BE_CHANGED"},
};

// The 14 words need 123 bytes with blanks and terminator, more than the minimum of 80 passed by
// mechanismFlagsText, so the computed size decides here.
const Row<CK_FLAGS> kMechanismFlags[] = {
    {CKF_HW, "HW"},
    {CKF_ENCRYPT, "ENCRYPT"},
    {CKF_DECRYPT, "DECRYPT"},
    {CKF_DIGEST, "DIGEST"},
    {CKF_SIGN, "SIGN"},
    {CKF_SIGN_RECOVER, "SIGN_RECOVER"},
    {CKF_VERIFY, "VERIFY"},
    {CKF_VERIFY_RECOVER, "VERIFY_RECOVER"},
    {CKF_GENERATE, "GENERATE"},
    {CKF_GENERATE_KEY_PAIR, "GENERATE_KEY_PAIR"},
    {CKF_WRAP, "WRAP"},
    {CKF_UNWRAP, "UNWRAP"},
    {CKF_DERIVE, "DERIVE"},
    {CKF_EXTENSION, "EXTENSION"},
};

// Read-only has no word of its own: such a session shows by the absence of RW_SESSION, for example
// as "SERIAL_SESSION ".
const Row<CK_FLAGS> kSessionFlags[] = {
    {CKF_RW_SESSION, "RW_SESSION"},
    {CKF_SERIAL_SESSION, "SERIAL_SESSION"},
};

// A new array of `size` bytes holding `text` (which always fits).
char* newText(const char* text, size_t size) {
  // Ownership passes to whoever receives the pointer, to be released with delete[]; nothing here
  // keeps it.
  char* out = new char[size];
  // The bound makes snprintf cut a text that is too long and still terminate it, provided size is
  // at least 1. Going through "%s" keeps a percent sign in a text from being read as a format.
  std::snprintf(out, size, "%s", text);
  return out;
}

// Text of a single value by linear search. Taking the table as an array reference lets the
// compiler supply its length N, so rows can be added without updating a count; a plain pointer
// would not compile. The result is a new array for known and unknown values alike, so callers
// release both in the same way.
template <typename V, size_t N>
char* valueText(const Row<V> (&rows)[N], V value, const char* fallback, size_t size) {
  // Whole values are compared and the first match wins, so the order of rows matters only if two
  // of them hold the same value.
  for (const auto& row : rows)
    if (row.value == value) return newText(row.text, size);
  // An unlisted value is not an error: the caller gets the generic text, without the number, and
  // must print the value itself if it is wanted.
  return newText(fallback, size);
}

// Words of the bits set in `flags`, each followed by a blank, in table order.
// The array is sized to hold every word at once.
template <size_t N>
char* flagText(const Row<CK_FLAGS> (&rows)[N], CK_FLAGS flags, size_t minimumSize) {
  // Starts at 1 for the terminator, which is needed even when no word is written.
  size_t size = 1;
  // Adds up the whole table and not just the bits that are set, so the copy loop needs no bounds
  // check. The + 1 is the blank after each word: the slot table gives 1 + 14 + 17 + 8 = 40.
  for (const auto& row : rows) size += std::strlen(row.text) + 1;
  // A floor, not a limit: the slot table's 40 bytes become 80, while the token table's 337 stay as
  // they are.
  if (size < minimumSize) size = minimumSize;
  char* out = new char[size];
  // Index of the current terminator, which is also where the next word starts.
  size_t used = 0;
  // Makes the result a valid empty string when no listed bit is set, since the loop then writes
  // nothing.
  out[0] = '\0';
  // Example with the slot table and flags 5 (TOKEN_PRESENT 1, HW_SLOT 4): the first word and its
  // blank bring used to 14, REMOVABLE_DEVICE is skipped, and the second brings it to 22, giving
  // "TOKEN_PRESENT HW_SLOT ".
  for (const auto& row : rows) {
    // Rows are expected to hold a single bit; a row with several would be printed as soon as one
    // of them is set. Bits without a row are dropped silently, so the text may tell less than the
    // flags do.
    if (!(flags & row.value)) continue;
    size_t n = std::strlen(row.text);
    // Copies the letters without their terminator; the blank takes that place and the new
    // terminator follows it.
    std::memcpy(out + used, row.text, n);
    out[used + n] = ' ';
    used += n + 1;
    // Terminating after each word keeps the text complete wherever the last set bit falls in the
    // table.
    out[used] = '\0';
  }
  // The blank after the last word stays in the result, so a caller that compares or joins texts
  // has to allow for it. The array belongs to the caller (delete[]).
  return out;
}

}  // namespace

// Gives a new array even for CKR_OK, so a call made just to log a result has to release it too.
char* PKCS11Module::ckrText(CK_RV rv) {
  return valueText(kReturnTexts, rv, "errore sconosciuto", 80);
}

// Expects the full CKM_ value as the token reports it. Unlisted mechanisms share one text, so two
// different unknown ones cannot be told apart by name.
char* PKCS11Module::mechanismName(CK_MECHANISM_TYPE mechanism) {
  return valueText(kMechanismNames, mechanism, "Unknown Mechanism", 40);
}

// The fallback is the same text certificateTypeName uses, so the output alone does not say which
// kind of type was unknown.
char* PKCS11Module::keyTypeName(CK_KEY_TYPE type) {
  return valueText(kKeyTypeNames, type, "Unknown type", 40);
}

// The longest text has 14 characters, well within the 40 bytes; the array is new on every call.
char* PKCS11Module::certificateTypeName(CK_CERTIFICATE_TYPE type) {
  return valueText(kCertificateTypeNames, type, "Unknown type", 40);
}

char* PKCS11Module::sessionStateText(const CK_SESSION_INFO* info) {
  // A null info cannot be passed on as 0, because 0 is CKS_RO_PUBLIC_SESSION and would read as a
  // real state. All bits set matches no row, so the result is "Unknown State".
  return valueText(kSessionStates, info ? info->state : ~CK_STATE{0}, "Unknown State", 80);
}

char* PKCS11Module::slotFlagsText(const CK_SLOT_INFO* info) {
  // A null info counts as no flags and gives an empty string, the same answer as for a slot with
  // none of the listed bits set; the other flag functions below do likewise.
  return flagText(kSlotFlags, info ? info->flags : 0, 80);
}

// An empty text can mean a null info or a token with none of the listed flags, so a caller that
// must tell them apart checks the pointer first.
char* PKCS11Module::tokenFlagsText(const CK_TOKEN_INFO* info) {
  return flagText(kTokenFlags, info ? info->flags : 0, 160);
}

// Reads the flags alone; the key size limits that CK_MECHANISM_INFO also carries do not appear in
// the text.
char* PKCS11Module::mechanismFlagsText(const CK_MECHANISM_INFO* info) {
  return flagText(kMechanismFlags, info ? info->flags : 0, 80);
}

// Takes the same structure as sessionStateText but reads its flags, not its state: the flags tell
// how the session was opened, the state who is logged in.
char* PKCS11Module::sessionFlagsText(const CK_SESSION_INFO* info) {
  return flagText(kSessionFlags, info ? info->flags : 0, 80);
}
