// The PAdES facade end to end on a SoftHSM2 token holding DS0 alone, and on
// the scriptable module where a key may not sign.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "SignUtilities.h"
#include "padesUtilities.h"
#include "vtLayer.h"
#include "OnceSecret.h"
#include "testsupport.h"
#include "pdf_fixtures.h"

namespace {

using orvo::testing::secret;

using orvo::testing::pathExists;
using orvo::testing::run;
using orvo::testing::shellQuote;

struct Env {
  std::string pdfs, nss;
};

const Env& env() {
  static const Env e = [] {
    Env e;
    const std::string dir = orvo::testing::makePrivateTempDir("qxfacade");
    e.pdfs = testPdfs();
    e.nss = dir + "/nss";
    const std::string db = "sql:" + shellQuote(e.nss);
    if (run("mkdir -p " + shellQuote(e.nss) + " && certutil -N -d " + db +
            " --empty-password && certutil -A -d " + db + " -n root -t C,C,C -i " +
            shellQuote(orvo::testing::testPki().path("root.pem"))) != 0)
      throw std::runtime_error("certutil failed");
    return e;
  }();
  return e;
}

std::string sign(const std::string& in, const std::string& out, const std::string& pin,
                 const std::string& module, int page = 0, double x = -1, double y = -1) {
  return padesUtilities::signPadesFile(in, out, secret(pin), module, "", secret(""), "Approvazione",
                                       "Roma", "", x, y, false, page);
}

TEST(PadesFacade, SignsOnTheTokenAndAReaderTrustsIt) {
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  EXPECT_EQ(SignUtilities::certName(hsm.module).value_or("(nil)"), "ROSSI MARIO");
  const std::string work = orvo::testing::makePrivateTempDir("qxsign");
  const std::string out = work + "/doc-firmato.pdf";
  // A temporary folder of this test's own, so other tests' work files don't count.
  const std::string tmp = orvo::testing::makePrivateTempDir("qxtmp");
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string result = sign(env().pdfs + "/xrefstream.pdf", out, hsm.userPin, hsm.module);
  if (oldTmp)
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_EQ(result, "OK");
  std::string sig;
  run("pdfsig -nssdir sql:" + shellQuote(env().nss) + " " + shellQuote(out) + " 2>&1", &sig);
  EXPECT_NE(sig.find("Signature Type: ETSI.CAdES.detached"), std::string::npos) << sig;
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Certificate is Trusted."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
  // No work file is left in the temporary folder.
  std::string left;
  run("ls -d " + shellQuote(tmp) + "/orvo-pades-* 2>/dev/null", &left);
  EXPECT_EQ(left, "");
}

TEST(PadesFacade, RefusalsGiveTheTextAndWriteNothing) {
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  const std::string work = orvo::testing::makePrivateTempDir("qxsign");
  struct Case {
    const char* file;
    std::string pin;
    int page;
    const char* text;
  } cases[] = {
      {"enc-user.pdf", hsm.userPin, 0, "Il file e' protetto da password"},
      {"enc-owner.pdf", hsm.userPin, 0, "Il file e' protetto da password"},
      {"cert-p1.pdf", hsm.userPin, 0, "Il PDF e' certificato senza modifiche consentite (DocMDP /P 1)"},
      {"base.pdf", hsm.userPin, 3, "Non esiste la pagina passata in input"},
      {"base.pdf", "00000000", 0, "ERRORE: PIN errato"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = work + "/out.pdf";
    const std::string text = sign(env().pdfs + "/" + c.file, out, c.pin, hsm.module, c.page);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_FALSE(pathExists(out));
  }
  // One box placed for many files (the batch) off a smaller page: the file
  // and the page's visible size named.
  const std::string small = env().pdfs + "/small.pdf", out = work + "/out.pdf";
  EXPECT_EQ(sign(small, out, hsm.userPin, hsm.module, 0, 475, 767),
            "ERRORE: " + small +
                ": --x 475 --y 767: il riquadro della firma (200 x 80) centrato li' non sta nella "
                "pagina 1 (300 x 100)");
  EXPECT_FALSE(pathExists(out));
  const std::string same = work + "/same.pdf";
  run("cp " + shellQuote(env().pdfs + "/base.pdf") + " " + shellQuote(same));
  EXPECT_NE(sign(same, same, hsm.userPin, hsm.module), "OK");
}

// A FIFO in the PDF's place is refused before anything reads it, named
// with the reason, never waited on. A writer that opens the FIFO (which
// waits for a reader) lets a blocking reader go on, once: a road that
// blocks on the FIFO twice is never released.
TEST(PadesFacade, AFifoIsRefusedNeverWaitedOn) {
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  const std::string work = orvo::testing::makePrivateTempDir("qxfifo");
  const std::string fifo = work + "/doc.pdf", out = work + "/out.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  const std::string text = sign(fifo, out, hsm.userPin, hsm.module);
  // The writer, still waiting when nothing opened the FIFO, goes.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);
  EXPECT_EQ(text, padesUtilities::errorMessageFromErrorNum(-3) + ": " + fifo + " (" + vt::systemErrorText(EINVAL) +
                      ")");
  EXPECT_FALSE(pathExists(out));
}

// A signed PDF whose last update no signature covers changes what the
// signature before it signed: a new signature would make that update look
// signed. Refused, nothing written, the signature named as already not
// valid (not as one ours would break) and the change named.
TEST(PadesFacade, ASignatureThatWouldNoLongerBeValidStopsTheSigning) {
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  const std::string work = orvo::testing::makePrivateTempDir("qxjudged");
  const std::string once = work + "/once.pdf", changed = work + "/changed.pdf",
                    out = work + "/twice.pdf";
  ASSERT_EQ(sign(env().pdfs + "/approval-da12.pdf", once, hsm.userPin, hsm.module), "OK");
  ASSERT_TRUE(appendTextChange(once, changed));
  const std::string text = sign(changed, out, hsm.userPin, hsm.module);
  EXPECT_EQ(text.rfind("Il PDF non puo' essere firmato: la firma 1 di 2 (oggetto 15", 0), 0u) << text;
  EXPECT_NE(text.find("e' gia' non valida: una revisione successiva porta una modifica non consentita"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("il file non e' stato scritto"), std::string::npos) << text;
  EXPECT_FALSE(pathExists(out));
}

// A signed file that cannot be written is named with the reason.
TEST(PadesFacade, AnUnwritableOutputIsNamedWithTheReason) {
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  const std::string work = orvo::testing::makePrivateTempDir("qxro");
  const std::string folder = work + "/sealed", out = folder + "/doc-firmato.pdf";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // An immutable folder refuses new files even to root.
  if (run("chattr +i " + shellQuote(folder) + " 2>/dev/null") != 0)
    GTEST_SKIP() << "chattr +i not permitted here";
  const std::string text = sign(env().pdfs + "/base.pdf", out, hsm.userPin, hsm.module);
  run("chattr -i " + shellQuote(folder));
  EXPECT_EQ(text.rfind("Errore nell'apertura/creazione del file", 0), 0u) << text;
  EXPECT_NE(text.find(out), std::string::npos) << text;
  EXPECT_NE(text.find(vt::systemErrorText(EPERM)), std::string::npos) << text;
  EXPECT_FALSE(pathExists(out));
}

TEST(PadesFacade, AKeyThatMayNotSignAsksToActivateTheCard) {
  const auto& pki = orvo::testing::testPki();
  const std::string work = orvo::testing::makePrivateTempDir("qxfake");
  const std::string script = work + "/script";
  std::ofstream(script) << "slot.0.token.label = Firma\n"
                        << "slot.0.object.0.class = cert\n"
                        << "slot.0.object.0.file = " << pki.path("ds0.pem") << "\n"
                        << "slot.0.object.0.id = 445330\n"
                        << "slot.0.object.1.class = privkey\n"
                        << "slot.0.object.1.file = " << pki.path("ds0.key") << "\n"
                        << "slot.0.object.1.id = 445330\n"
                        << "slot.0.object.1.sign = no\n";
  setenv("ORVO_FAKEP11_SCRIPT", script.c_str(), 1);
  const std::string out = work + "/out.pdf";
  EXPECT_EQ(sign(env().pdfs + "/base.pdf", out, "12345678", orvo::testing::fakeP11Path()),
            "È necessario attivare la Smart Card/Lanterna per poter firmare!");
  EXPECT_FALSE(pathExists(out));
  unsetenv("ORVO_FAKEP11_SCRIPT");
}

}  // namespace
