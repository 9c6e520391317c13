/*
 * Turns a number into an Italian message text by plain array lookup. messageText() takes a code
 * and messageAt() a bare index; both check the range first, then read the same constant array, and
 * both fall back to one shared text. Nothing is allocated, locked or changed, so calls can come in
 * any order and from several threads at once. The strings are literals that live as long as the
 * program, and a caller must neither free them nor write to them.
 */
#include "MessageTable.h"

namespace {
// Position is the only link between a text and its code, so the trailing numbers must stay equal
// to the array index: a line put in or taken out in the middle shifts the code of those that
// follow. A new text goes at the end, with kMessageCount raised by one. A surplus entry does not
// compile, but a missing one does and leaves a null pointer in the last place. Entries 60, 95 and
// 97 take an int (%d), while 20, 36, 76 and 106 take a string (%s). Accents are written as
// apostrophes, which keeps the bytes plain ASCII.
const char* const kMessages[kMessageCount] = {
    "Errore interno",                                                 // 0
    "Manca l'argomento, prova aubade -h",                             // 1
    "Non e' possibile leggere il file",                               // 2
    "Il file non contiene una busta PKCS#7",                          // 3
    "La busta PKCS#7 non contiene un SignedData",                     // 4
    "Certificato del Firmatario non trovato",                         // 5
    "Certificato del Firmatario non verificato",                      // 6
    "Certificato del Firmatario scaduto",                             // 7
    "Certificato del Firmatario revocato",                            // 8
    "Chiave non abilitata alla firma",                                // 9
    "Certificato di CA non trovato",                                  // 10
    "Certificato di CA non valido",                                   // 11
    "Certificato di CA non verificato",                               // 12
    "Certificato di CA scaduto",                                      // 13
    "Certificato di CA revocato",                                     // 14
    "Chiave della CA non abilitata alla firma",                       // 15
    "Chiave della CA non abilitata alla firma CRL",                   // 16
    "Impossibile scaricare la CRL",                                   // 17
    "Firma sulla CRL non verificata",                                 // 18
    "Non e' possibile aprire il file di output",                      // 19
    "Data revoca: %s",                                                // 20
    "Non specificata",                                                // 21
    "Chiave compromessa",                                             // 22
    "Chiave della CA compromessa",                                    // 23
    "Recesso del contratto",                                          // 24
    "Certificato sostituito",                                         // 25
    "Certificato non piu' usato",                                     // 26
    "Certificato di Marca scaduto",                                   // 27
    "Non valido dal:",                                                // 28
    "Impossibile leggere la cache delle CRL",                         // 29
    "Impossibile leggere la lista dei Certificati",                   // 30
    "Impossibile aggiornare la cache delle CRL",                      // 31
    "Detached verify non permessa su file m7m",                       // 32
    "Impossibile salvare la lista dei Certificati",                   // 33
    "Algoritmo di digest non implementato",                           // 34
    "Impossibile salvare la cache delle CRL",                         // 35
    "CRL scaduta: %s",                                                // 36
    "Certificato di Marca revocato",                                  // 37
    "Certificato del Firmatario non ancora valido",                   // 38
    "Certificato di Marca sospeso",                                   // 39
    "Certificato di CA sospeso",                                      // 40
    "Certificato del Firmatario sospeso",                             // 41
    "Data sospensione:",                                              // 42
    "Impossibile leggere la configurazione del proxy",                // 43
    "Configurazione del proxy: manca proxyAddress",                   // 44
    "Configurazione del proxy: manca proxyPort",                      // 45
    "Configurazione del proxy: manca proxyPasswd",                    // 46
    "Marca Temporale non valida",                                     // 47
    "La busta PKCS#7 non contiene una Marca Temporale",               // 48
    "Il file non contiene un TimeStamp Token",                        // 49
    "Impossibile leggere la configurazione SOCKS",                    // 50
    "Configurazione SOCKS: manca SOCKSAddress",                       // 51
    "Configurazione SOCKS: manca SOCKSPort",                          // 52
    "Configurazione SOCKS: manca SOCKSPasswd",                        // 53
    "aubadeServer non e' raggiungibile",                              // 54
    "Impossibile leggere il file di configurazione",                  // 55
    "Configurazione, manca la direttiva pidFile",                     // 56
    "Configurazione, manca la direttiva myPort",                      // 57
    "Configurazione, manca la direttiva ctlFile",                     // 58
    "Configurazione, direttive deny e permit mutuamente esclusive",   // 59
    "Errore sulla porta di servizio %d",                              // 60
    "Errore sul socket di controllo",                                 // 61
    "File di configurazione errato, troppe direttive deny/permit",    // 62
    "Memoria virtuale esaurita",                                      // 63
    "File di input con formato non conosciuto",                       // 64
    "Certificato del Firmatario non conforme allo standard X.509",    // 65
    "Digest in authenticatedAttrs non corretto",                      // 66
    "Chiave non abilitata alla marcatura temporale",                  // 67
    "Stato del certificato alla data di firma non disponibile",       // 68
    "Formato dell'attributo SigningCertificate non valido",           // 69
    "Attributo SigningCertificate non presente",                      // 70
    "L'attributo SigningCertificate non identifica il firmatario",    // 71
    "Impossibile inizializzare la lista dei Certificati",             // 72
    "Documento originale non trovato",                                // 73
    "Data firma con formato non corretto",                            // 74
    "Impossibile aggiungere alla lista dei certificati",              // 75
    "errore in ricezione messaggio di servizio [%s]",                 // 76
    "messaggio di controllo con codice operativo non valido",         // 77
    "messaggio di servizio non valido",                               // 78
    "Formato del DistributionPoint non valido",                       // 79
    "Firma non verificata",                                           // 80
    "Marca Temporale non verificata",                                 // 81
    "Digest calcolato su un documento vuoto",                         // 82
    "Non tutte le Firme sono corrette",                               // 83
    "File non conforme allo standard XML",                            // 84
    "Il file non contiene nessuna XML Signature",                     // 85
    "Reference con URI non gestita",                                  // 86
    "File non conforme allo standard PDF 1.4",                        // 87
    "Il file non contiene nessuna PDF Signature",                     // 88
    "Stato del certificato di marcatura non disponibile",             // 89
    "Marca Temporale scaduta",                                        // 90
    "Marca Temporale senza obbligo di conservazione",                 // 91
    "Formato dell'attributo SigningCertificateV2 non valido",         // 92
    "L'attributo SigningCertificateV2 non identifica il firmatario",  // 93
    "Impossibile accedere allo stato OCSP",                           // 94
    "Servizio OCSP: errore HTTP [%d]",                                // 95
    "Servizio OCSP: risposta con formato non valido",                 // 96
    "Servizio OCSP: errore OCSP [%d]",                                // 97
    "Servizio OCSP: certificato non riconosciuto",                    // 98
    "Servizio OCSP: dati scaduti",                                    // 99
    "Algoritmo di digest non dichiarato",                             // 100
    "Servizio OCSP: firma sulla risposta non verificata",             // 101
    "Codifica del certificato non conforme al formato BER",           // 102
    "Firma non valida in quanto apposta dopo il 30 giugno 2011",      // 103
    "Firma non valida in quanto basata sull'algoritmo SHA1",          // 104
    "Marca Temporale non conforme alle regole tecniche DigitPA",      // 105
    "Data di verifica non valida: %s",                                // 106
    "Almeno una delle CRL utilizzate nella verifica e' scaduta",      // 107
    "Busta crittografica non conforme alla normativa vigente",        // 108
    "Firma calcolata solo su una parte del documento",                // 109
};
}  // namespace

// Serves callers that hold the table position itself, such as a loop from 0 to kMessageCount - 1.
// Codes and indexes are not interchangeable: 0x1450 is 5200 as an index, lies past the end and
// gives the unknown text, where messageText(0x1450) gives entry 80.
const char* messageAt(int index) {
  // The index is signed, so both ends need a test: -1 would read before the array and 110 one past
  // it. Index 0 is a real entry, "Errore interno", not a mark for no error, and 109 is the last
  // one accepted.
  if (index < 0 || index >= kMessageCount) return kUnknownMessage;
  // A placeholder comes back as it stands: index 60 gives the text with its %d still in it, to be
  // filled in by the caller.
  return kMessages[index];
}

// Finds the entry by subtracting the base, without a search. Any 32-bit value may be passed, so
// the caller need not check a code first; 0 is below the base and gives the unknown text, not
// entry 0.
const char* messageText(uint32_t code) {
  // The lower bound must be tested before the subtraction below, since the type is unsigned:
  // 0x13FF - 0x1400 would wrap to 0xFFFFFFFF. The upper bound is exclusive: 0x1400 + 110 is
  // 0x146E, so 0x146D still passes and 0x146E does not. Both limits follow from the constants, so
  // a longer table needs no change here.
  if (code < kMessageBase || code >= kMessageBase + kMessageCount) return kUnknownMessage;
  // For example, 0x1450 - 0x1400 is 0x50, or 80, which is "Firma non verificata"; the highest
  // code, 0x146D, gives 109.
  return kMessages[code - kMessageBase];
}
