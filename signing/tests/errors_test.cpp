/*
 * Checks how the library's last error code is turned into a message by vtErrorText and into an
 * optional detail by vtErrorDetail. The code is state kept between calls: vtSetLastError stores it
 * directly, while a failing vtInitialize or vt::setFileError leaves one together with its detail.
 * The tests therefore put the state they need in place before reading it back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "vtCrypto.h"
#include "vtLayer.h"

namespace {

struct Case {
  // Needs more than 32 signed bits: 0x80000000 is 2147483648, one above the int32_t maximum.
  int64_t code;
  const char* text;
};

TEST(ErrorText, FollowsTheFamiliesInOrder) {
  // Rows sit on the edges of the ranges: 0x9000006E still has its own text, while 0x9000006F falls
  // back to the generic one. 4700 and 4900 share the MIME text but 4800 between them does not, so
  // they can't be merged into one range. Code 0 gets the generic text without "nei log".
  const Case cases[] = {
      {0, "Errore nell'applicazione, codice:"},
      {0xA0, "PIN errato"},
      {0xA4, "PIN bloccato"},
      {0xA1, "CKR_PIN_INVALID"},
      {0x150, "CKR_BUFFER_TOO_SMALL"},
      {0x80000000, "CKR_VENDOR_DEFINED"},
      {0x4, "Errore nell'applicazione, codice: nei log"},
      {0xB2, "Errore nell'applicazione, codice: nei log"},
      {0x111, "Errore nell'applicazione, codice: nei log"},
      {0x90000001, "Formato di input errato per l'oggetto specificato"},
      {0x90000011, "Errore nell'apertura del file di output"},
      {0x9000001A, "Errore nell'apertura del file di output"},
      {0x9000003B, "Certificato scaduto"},
      {0x9000003E, "Errore nell'applicazione, codice: nei log"},
      {0x90000060, "Errore, non è un dispositivo di firma CNS"},
      {0x9000006C, "Errore nell'operazione di controfirma"},
      {0x9000006D, "Errore nella scrittura del file firmato"},
      {0x9000006E, "La firma del dispositivo non corrisponde al certificato"},
      {0x9000006F, "Errore nell'applicazione, codice: nei log"},
      {1000, "Errore nell'applicazione, codice: nei log"},
      {1070, "Errore nell'applicazione, codice: nei log"},
      {4700, "Errori interni dovuti alla libreria MIME"},
      {4900, "Errori interni dovuti alla libreria MIME"},
      {4800, "Errore nell'applicazione, codice: nei log"},
      {0x80100001, "An internal consistency check failed"},
      {0x80100018, "Errore nell'applicazione, codice: nei log"},
      {0x8010001F, "Errore nell'applicazione, codice: nei log"},
      {0x80100069, "The smart card has been removed, so further communication is not possible"},
  };
  for (const auto& c : cases) {
    vtSetLastError(c.code);
    // A mismatch doesn't stop the loop, and the failing code is printed in hex, so 1000 shows as
    // 3e8.
    EXPECT_STREQ(vtErrorText(), c.text) << std::hex << c.code;
  }
}

TEST(ErrorText, DetailBelongsToItsCodeOnly) {
  // Starts from an empty detail, so the path found below can only come from the failed load.
  vtSetLastError(0);
  EXPECT_STREQ(vtErrorDetail(), "");
  // A failure to load a module names it.
  EXPECT_NE(vtInitialize(nullptr, "/nonexistent/libnothing.so", 0), 0);
  EXPECT_NE(std::string(vtErrorDetail()).find("/nonexistent/libnothing.so"), std::string::npos);
  vtSetLastError(0x90000044);  // another failure: the detail was not about it
  EXPECT_STREQ(vtErrorDetail(), "");
  EXPECT_NE(vtInitialize(nullptr, "", 0), 0);  // never the program itself
  // The failing call must replace the 0x90000044 set by hand above.
  EXPECT_EQ(vtGetLastError(), 0x90000064);
  EXPECT_STREQ(vtErrorDetail(), "nessun modulo PKCS#11 indicato");
  vtUnload();
}

// The system's reasons read in Italian whatever the locale; one not in the
// table keeps its number and the C library's text.
TEST(ErrorText, SystemReasonsInItalian) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{ENOENT, "file o cartella inesistente"},
               {EACCES, "permesso negato"},
               {ENOSPC, "spazio esaurito sul disco"},
               {EROFS, "file system in sola lettura"},
               {EISDIR, "è una cartella"}};
  for (const auto& c : cases) EXPECT_EQ(vt::systemErrorText(c.value), c.text);
  // Searching from position 0 can match only at the start, which leaves the C library's wording
  // after the prefix unchecked.
  EXPECT_EQ(vt::systemErrorText(ECHILD).rfind("errore di sistema 10: ", 0), 0u);
  vt::setFileError(0x90000011, "/tmp/x.p7m", EACCES);
  EXPECT_STREQ(vtErrorDetail(), "/tmp/x.p7m: permesso negato");
  // Keeps this failure from carrying over into later tests in the same process.
  vtSetLastError(0);
}

TEST(ErrorText, ClearResetsToZero) {
  // A non-zero code first, or the checks below would pass even if clearing did nothing.
  vtSetLastError(0x90000044);
  EXPECT_EQ(vtClearLastError(), 0);
  EXPECT_EQ(vtGetLastError(), 0);
}

}  // namespace
