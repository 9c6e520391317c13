// Certificates and data objects on the token through the crypto device, over
// SoftHSM2's "Orvo Test" (logged in, read-write) and fakep11, judged by pkcs11-tool and
// openssl.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Certificate.h"
#include "CryptoDevice.h"
#include "DeviceCertificates.h"
#include "DeviceTestUtil.h"
#include "TBSCertificate.h"

namespace {

using namespace devicetest;
using devicecerts::CertifiedKeyId;
using orvo::testing::readFile;

// Eight characters, the length passed beside it to openSession. The pkcs11-tool commands spell the
// same PIN after -p, so both have to change together.
const char* kPin = "12345678";

std::string pkiFile(const std::string& name) { return readFile(testPki().path(name)); }

// A failing openssl run is recorded by EXPECT but does not stop the caller, which then goes on
// with whatever was read.
std::string derOfPem(const std::string& name) {
  std::string out;
  EXPECT_EQ(run("openssl x509 -outform DER -in " + shellQuote(testPki().path(name + ".pem")), &out),
            0);
  return out;
}

// The subject element of a DER certificate, cut where asn1parse says it lies
// (the sixth element of the body, version included).
std::string subjectByAsn1parse(const std::string& path) {
  std::string out;
  EXPECT_EQ(run("openssl asn1parse -inform DER -in " + shellQuote(path), &out), 0);
  std::istringstream lines(out);
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    // Depth 2 holds the direct children of the certificate body: version, serial number, signature
    // algorithm, issuer, validity, subject. The body comes first, so the sixth such line is the
    // subject. A certificate without a version field would shift the count.
    if (line.find("d=2") == std::string::npos) continue;
    if (++seen < 6) continue;
    // stoul stops at the colon after the offset. A line "120:d=2  hl=2 l=  70 cons: SEQUENCE"
    // gives 120, 2 and 70, so 72 bytes are cut from offset 120, header included.
    unsigned long offset = std::stoul(line);
    unsigned long hl = std::stoul(line.substr(line.find("hl=") + 3));
    // The leading space in the search keeps it from matching the "l=" inside "hl=".
    unsigned long l = std::stoul(line.substr(line.find(" l=") + 3));
    return readFile(path).substr(offset, hl + l);
  }
  return "";
}

// The test token as a read-write device (kind 3, through p11shim), logged in.
struct OpenDevice : ShimDevice {
  // ASSERT macros cannot be used in a constructor, so a failed login is recorded with EXPECT and
  // the test body still runs.
  OpenDevice() : ShimDevice("Eracom Technologies", false) {
    EXPECT_EQ(device->openSession(slotOf(*device, "Orvo Test"), kPin, 8), 255)
        << text(device->getLastErrorText());
  }
};

// Copies the IDs out and then frees the list, so the pointer must not be used afterwards. The list
// ends at an entry with a null id, whose length must be 0. A null list becomes the single string
// "<null>", which keeps it apart from an empty list.
std::vector<std::string> idsOf(CertifiedKeyId* ids) {
  std::vector<std::string> out;
  if (!ids) return {"<null>"};
  size_t i = 0;
  for (; ids[i].id; ++i) out.emplace_back(reinterpret_cast<const char*>(ids[i].id), ids[i].length);
  EXPECT_EQ(ids[i].length, 0u);
  devicecerts::freeCertifiedKeyIds(ids);
  return out;
}

// Only a view of the string's bytes: the string has to live until the call that uses the pointer
// returns.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The import is checked from two sides: pkcs11-tool reads the stored bytes back from the token,
// and the device's own table must show the new entry with its subject.
TEST(DeviceCertificates, ImportedCertificateIsOnTheTokenWithItsSubject) {
  OpenDevice s;
  CryptoDevice& d = *s.device;
  const std::string der = pkiFile("ds0.der");
  CK_OBJECT_HANDLE h =
      devicecerts::importCertificateDer(d, bytes(der), der.size(), u8("IMP"), 3, true);
  ASSERT_NE(h, 0u) << text(d.getLastErrorHex());
  int rc = 0;
  // pkcs11-tool takes the ID in hex: 49 4d 50 are the bytes of "IMP", as 49 4d 51 further down are
  // those of "IMQ".
  std::string out = pkcs11Tool(
      "--token-label 'Orvo Test' -l -p 12345678 --read-object --type "
      "cert --id 494d50",
      &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(hex(out), hex(der));
  const CryptoDevice::CertificateEntry* entry = nullptr;
  // The import returns only a handle, so the table is searched for the entry that carries it.
  for (const auto& e : *d.certificateTable())
    if (e.handle == h) entry = &e;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->label, "X.509 Certificate");
  EXPECT_EQ(hex(entry->subject), hex(subjectByAsn1parse(testPki().path("ds0.der"))));

  // The labelled form sends the subject too.
  const std::string far = derOfPem("far");
  EXPECT_EQ(
      devicecerts::importCertificate(d, u8("IMQ"), 3, "Lontano", bytes(far), far.size(), true), 255)
      << text(d.getLastErrorHex());
  out = pkcs11Tool(
      "--token-label 'Orvo Test' -l -p 12345678 --read-object --type cert --id "
      "494d51",
      &rc);
  EXPECT_EQ(hex(out), hex(far));

  // A second import under an ID in use is refused; so are bytes that are
  // not a certificate, in both forms, and nothing reaches the token.
  const size_t before = d.certificateTable()->size();
  EXPECT_EQ(devicecerts::importCertificateDer(d, bytes(der), der.size(), u8("IMP"), 3, true), 0u);
  EXPECT_EQ(d.getLastError(), 0x101u);
  EXPECT_EQ(devicecerts::importCertificate(d, u8("IMP"), 3, bytes(far), far.size(), false), 0);
  EXPECT_EQ(d.getLastError(), 0x101u);
  const std::string notCert = der.substr(0, der.size() - 1);
  // Three ways of not being a certificate: the last byte missing, an empty SEQUENCE, and one byte
  // too many after a complete certificate. The explicit length 2 is needed because the literal
  // would otherwise end at its zero byte.
  for (const std::string& bad : {notCert, std::string("\x30\x00", 2), der + std::string(1, '\0')}) {
    EXPECT_EQ(devicecerts::importCertificateDer(d, bytes(bad), bad.size(), u8("BAD"), 3, true), 0u);
    EXPECT_EQ(d.getLastError(), 0x13u);
    EXPECT_EQ(devicecerts::importCertificate(d, u8("BAD"), 3, "x", bytes(bad), bad.size(), true),
              0);
    EXPECT_EQ(d.getLastError(), 0x13u);
  }
  EXPECT_EQ(d.certificateTable()->size(), before);
  EXPECT_EQ(pkcs11Tool("--token-label 'Orvo Test' -l -p 12345678 -O --type cert").find("BAD"),
            std::string::npos);
}

// Covers lookups by ID, handle and label, as raw bytes and as decoded certificates, together with
// the misses.
TEST(DeviceCertificates, LookupsReturnTheStoredBytesAndDecodedCertificates) {
  OpenDevice s;
  CryptoDevice& d = *s.device;
  const std::string ds0 = pkiFile("ds0.der");
  size_t n = 0;
  // n is passed by address to both calls because it is set only during the lookup. Passed by
  // value, it could be read before that, since the order in which arguments are evaluated is not
  // fixed.
  EXPECT_EQ(hex(taken(d.getCertificateValueById(u8("DS0"), 3, &n), &n)), hex(ds0));
  // A reference into the table, used only before the import below, which may change the table.
  // Being the first entry, it is also the first one a search by its label can meet.
  const CryptoDevice::CertificateEntry& first = d.certificateTable()->front();
  EXPECT_EQ(taken(d.getCertificateValueByHandle(first.handle, &n), &n), first.value);
  EXPECT_EQ(taken(d.getCertificateValueByLabel(first.label.c_str(), &n), &n), first.value);

  // Whole labels only; nothing found leaves the last error alone.
  ASSERT_NE(devicecerts::importCertificateDer(d, bytes(ds0), ds0.size(), u8("LBL"), 3, false), 0u);
  // The error must be 0 here, or the check after the misses could not show that they leave it
  // alone.
  EXPECT_EQ(d.getLastError(), 0u);
  std::unique_ptr<Certificate> byLabel(devicecerts::getCertificateByLabel(d, "X.509 Certificate"));
  EXPECT_NE(byLabel, nullptr);
  EXPECT_EQ(devicecerts::getCertificateByLabel(d, "X.509"), nullptr);
  EXPECT_EQ(d.getCertificateValueByLabel("X.509", &n), nullptr);
  EXPECT_EQ(d.getCertificateValueById(u8("NONE"), 4, &n), nullptr);
  EXPECT_EQ(d.getCertificateValueByHandle(0xFFFFFF, &n), nullptr);
  EXPECT_EQ(d.getLastError(), 0u);

  struct Case {
    const char* id;
    const char* file;
  } cases[] = {{"DS0", "ds0"}, {"S16", "serial16"}, {"R3072", "rsa3072"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::unique_ptr<Certificate> cert(
        devicecerts::getCertificateById(d, u8(c.id), static_cast<unsigned>(std::strlen(c.id))));
    ASSERT_NE(cert, nullptr);
    std::string serial;
    ASSERT_EQ(run("openssl x509 -noout -serial -in " +
                      shellQuote(testPki().path(std::string(c.file) + ".pem")),
                  &serial),
              0);
    // Brings openssl's line into the form of the device's text: "serial=0A1B" and a line end
    // become "0A1B" and then "A1B", without leading zeros.
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find_last_not_of("\r\n") + 1);
    serial.erase(0, serial.find_first_not_of('0'));
    std::string ours = text(cert->getTBSCertificateRef()->getSerialNumberText(16));
    // openssl prints the digits in upper case. The cast to unsigned char is needed because toupper
    // is undefined for negative char values.
    for (auto& ch : ours) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ours, serial);
    std::unique_ptr<Certificate> byHandle;
    // Handles are given out by the token, so the one for this ID is looked up in the table.
    for (const auto& e : *d.certificateTable())
      if (e.id == c.id) byHandle.reset(devicecerts::getCertificateByHandle(d, e.handle));
    EXPECT_NE(byHandle, nullptr);
  }
}

// An EC key pair and certificate (nonRepudiation) written by pkcs11-tool:
// the certificate does not decode here, so it pairs with nothing.
void addEcCertificate() {
  // The tests in this process share the token, so the objects are written once. done is set only
  // after all steps succeed; a failed ASSERT returns early and lets a later call try again.
  static bool done = false;
  if (done) return;
  const std::string dir = makePrivateTempDir("eccert");
  orvo::testing::seededKey(dir, "ec", "ec:P-256");
  int rc = run("cd " + shellQuote(dir) +
               " && openssl req -x509 -key ec.key -set_serial 0xEC2 -outform DER -out ec.der -subj /CN=EC -days 30 "
               "-addext keyUsage=critical,nonRepudiation >/dev/null 2>&1");
  ASSERT_EQ(rc, 0);
  // The token generates a key pair of its own. It shares only the ID with the certificate made
  // from ec.key: 4543 is "EC" in hex.
  std::string out = pkcs11Tool(
      "--token-label 'Orvo Test' -l -p 12345678 --keypairgen "
      "--key-type EC:prime256v1 --id 4543 --label EC",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  out = pkcs11Tool("--token-label 'Orvo Test' -l -p 12345678 --write-object " +
                       shellQuote(dir + "/ec.der") + " --type cert --id 4543 --label EC",
                   &rc);
  ASSERT_EQ(rc, 0) << out;
  done = true;
}

TEST(DeviceCertificates, CertifiedKeyIdsFollowKeyUsageAndKeyPairs) {
  // Must come before the device is opened: pkcs11-tool writes past the device, whose tables show
  // only what was there when they were loaded.
  addEcCertificate();
  OpenDevice s;
  CryptoDevice& d = *s.device;
  const std::string ds0 = pkiFile("ds0.der");
  // A certificate without keys of its ID.
  devicecerts::importCertificateDer(d, bytes(ds0), ds0.size(), u8("ALONE"), 5, false);

  // Builds the expected list from the table, because the result must follow table order. An ID
  // absent from the table would silently drop out of the expectation, which is why the size is
  // compared with the wanted set as well.
  auto inTableOrder = [&](std::set<std::string> wanted) {
    std::vector<std::string> out;
    for (const auto& e : *d.certificateTable())
      if (wanted.count(e.id)) out.push_back(e.id);
    return out;
  };
  // One common bit between mask and key usage is enough: 0xC0 gives the six IDs of 0x40 and the
  // one of 0x80, seven in all. A mask that nothing matches gives an empty list, not null; idsOf
  // would turn null into one element and fail the case.
  struct Case {
    unsigned mask;
    std::set<std::string> ids;
  } cases[] = {
      {0x40, {"DS0", "EXP", "FAR", "S16", "R1024", "R3072"}},
      {0x80, {"CNS0"}},
      {0x20, {"ENC"}},
      {0xC0, {"DS0", "EXP", "FAR", "S16", "R1024", "R3072", "CNS0"}},
      {0x8000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    const std::vector<std::string> got = idsOf(devicecerts::findCertifiedKeyIds(d, c.mask));
    EXPECT_EQ(got, inTableOrder(c.ids));
    EXPECT_EQ(got.size(), c.ids.size());
  }
  // With all bits set, the expected eight are the six, one and one IDs of the masks 0x40, 0x80 and
  // 0x20.
  EXPECT_EQ(idsOf(devicecerts::findCertifiedKeyIds(d, 0xFFFFFFFF)).size(), 8u)
      << "never NKU, the certificate without keys or the EC certificate";

  // Without tables: CKR_USER_NOT_LOGGED_IN.
  d.closeSession();
  EXPECT_EQ(devicecerts::findCertifiedKeyIds(d, 0x40), nullptr);
  EXPECT_EQ(d.getLastError(), 0x101u);
}

// Checks a long result list: 130 pairs must come back complete and without repeats. The token is a
// fake one described by a script, so no keys have to be generated.
TEST(DeviceCertificates, ManyCertifiedPairsAllComeBack) {
  const std::string cert = testPki().path("ds0.der"), key = testPki().path("ds0.key");
  std::ostringstream script;
  script << "slot.0.token.label = Many\n";
  const int kPairs = 130;
  for (int i = 0; i < kPairs; ++i) {
    char id[8];
    // Four hex digits keep the IDs distinct, from 0000 to 0081 for the 130 pairs.
    std::snprintf(id, sizeof id, "%04x", i);
    const char* classes[][2] = {
        {"cert", cert.c_str()}, {"privkey", key.c_str()}, {"pubkey", key.c_str()}};
    for (int k = 0; k < 3; ++k) {
      // Each pair takes three consecutive object numbers: pair 0 has 0 to 2, pair 1 has 3 to 5.
      // The extra pair after the loop continues at 390, so no number is used twice.
      script << "slot.0.object." << 3 * i + k << ".class = " << classes[k][0] << "\n"
             << "slot.0.object." << 3 * i + k << ".file = " << classes[k][1] << "\n"
             << "slot.0.object." << 3 * i + k << ".id = " << id << "\n";
    }
  }
  // One more pair whose certificate has a keyUsage of five bytes, the last
  // one set: only the first four count.
  const std::string dir = makePrivateTempDir("longusage");
  // The DER value is a BIT STRING of length 6: a zero count of unused bits, four zero bytes, then
  // FF.
  ASSERT_EQ(run("openssl req -x509 -key " + shellQuote(key) +
                " -subj /CN=Long -days 30 -outform DER -out " + shellQuote(dir + "/long.der") +
                " -addext 2.5.29.15=critical,DER:03060000000000FF 2>/dev/null"),
            0);
  const char* longClasses[][2] = {
      {"cert", nullptr}, {"privkey", key.c_str()}, {"pubkey", key.c_str()}};
  const std::string longCert = dir + "/long.der";
  // Only a pointer is stored, so longCert must stay unchanged until the script has been written.
  longClasses[0][1] = longCert.c_str();
  for (int k = 0; k < 3; ++k) {
    script << "slot.0.object." << 3 * kPairs + k << ".class = " << longClasses[k][0] << "\n"
           << "slot.0.object." << 3 * kPairs + k << ".file = " << longClasses[k][1] << "\n"
           << "slot.0.object." << 3 * kPairs + k << ".id = 4c4f4e47\n";
  }
  FakeDevice f(script.str());
  CryptoDevice& d = *f.device;
  ASSERT_EQ(d.openSession(0, kPin, 8), 255) << text(d.getLastErrorHex());
  // 130 and not 131: even a mask with all 32 bits set finds nothing in the extra certificate,
  // whose first four usage bytes are zero.
  EXPECT_EQ(idsOf(devicecerts::findCertifiedKeyIds(d, 0xFFFFFFFF)).size(),
            static_cast<size_t>(kPairs));
  const std::vector<std::string> got = idsOf(devicecerts::findCertifiedKeyIds(d, 0x40));
  ASSERT_EQ(got.size(), static_cast<size_t>(kPairs));
  // A list with one ID repeated and another lost would still have the right size, so the distinct
  // IDs are counted too.
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kPairs));
}

// --------------------------------------------------------------- data objects

TEST(DeviceDataObjects, CreatedObjectsAreSeenByPkcs11ToolAndByReloads) {
  OpenDevice s;
  CryptoDevice& d = *s.device;
  // A complete DER element: tag 06, length 3, then 2A for 1.2 (1 * 40 + 2), 3 and 4, that is
  // 1.2.3.4. Read as bare arcs, the tag and length count too: 06 is 0.6, then 3, 0x2A = 42, 3 and
  // 4.
  const uint8_t oid[] = {0x06, 0x03, 0x2A, 0x03, 0x04};
  const std::string value = "valore applicativo";
  ASSERT_EQ(d.createDataObject(oid, sizeof oid, "Orvo Dati", bytes(value), value.size()), 255)
      << text(d.getLastErrorHex());
  size_t n = 0;
  EXPECT_EQ(d.getDataValueByLabel("Orvo Dati", &n), nullptr) << "not in the table before a load";
  int rc = 0;
  // The object ID goes to the token as given: pkcs11-tool lists it, as
  // 1.2.3.4 or, in the versions that expect the bare arcs, 0.6.3.42.3.4.
  std::string listing = pkcs11Tool("--token-label 'Orvo Test' -l -p 12345678 -O", &rc);
  EXPECT_TRUE(listing.find("1.2.3.4\n") != std::string::npos ||
              listing.find("0.6.3.42.3.4\n") != std::string::npos)
      << listing;

  // pkcs11-tool finds an object by application ID when it carries the
  // bytes pkcs11-tool itself writes for it (learnt from one it wrote).
  const std::string dir = makePrivateTempDir("dataobj");
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // pkcs11-tool reads it.
  std::ofstream(dir + "/probe") << "probe";
  pkcs11Tool("--token-label 'Orvo Test' -l -p 12345678 --write-object " +
                 shellQuote(dir + "/probe") +
                 " --type data --label Probe --application-id 1.2.3.6 --private",
             &rc);
  ASSERT_EQ(rc, 0);
  // pkcs11-tool wrote the probe outside this session, so the tables must be loaded again before it
  // can be found.
  ASSERT_EQ(d.loadObjectTables(), 255);
  std::string toolOid;
  for (const auto& e : *d.dataTable())
    if (e.label == "Probe") toolOid = e.objectId;
  ASSERT_FALSE(toolOid.empty());
  ASSERT_EQ(toolOid.back(), 6);
  toolOid.back() = 7;
  const std::string other = "letto da pkcs11-tool";
  ASSERT_EQ(d.createDataObject(bytes(toolOid), static_cast<unsigned>(toolOid.size()), "Orvo Dati 2",
                               bytes(other), other.size()),
            255);
  std::string read = pkcs11Tool(
      "--token-label 'Orvo Test' -l -p 12345678 --read-object --type "
      "data --application-id 1.2.3.7",
      &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read, other);
  // createDataObject does not enter its object in the table, so the lookups by label and object ID
  // need this load first.
  ASSERT_EQ(d.loadObjectTables(), 255);
  EXPECT_EQ(taken(d.getDataValueByLabel("Orvo Dati", &n), &n), value);
  EXPECT_EQ(taken(d.getDataValueByObjectId(oid, sizeof oid, &n), &n), value);

  // The handle form shows at once; a second one with that object ID is
  // refused.
  const uint8_t oid2[] = {0x06, 0x03, 0x2A, 0x03, 0x05};
  const std::string v2 = "second";
  CK_OBJECT_HANDLE h = d.createDataObjectHandle(oid2, sizeof oid2, bytes(v2), v2.size(), true);
  ASSERT_NE(h, 0u) << text(d.getLastErrorHex());
  EXPECT_EQ(taken(d.getDataValueByHandle(h, &n), &n), v2);
  EXPECT_EQ(taken(d.getDataValueByObjectId(oid2, sizeof oid2, &n), &n), v2);
  EXPECT_EQ(d.createDataObjectHandle(oid2, sizeof oid2, bytes(v2), v2.size(), true), 0u);
  EXPECT_EQ(d.getLastError(), 0x101u);

  // Setting a value changes the device's table only.
  const std::string local = "only in the table";
  // The new value is visible through this device at once but is not written to the token, as the
  // reopened session shows below.
  EXPECT_EQ(d.setDataValueByHandle(h, bytes(local), local.size()), 255);
  EXPECT_EQ(taken(d.getDataValueByHandle(h, &n), &n), local);
  EXPECT_EQ(d.setDataValueByObjectId(oid, sizeof oid, bytes(local), local.size()), 255);
  // An unknown handle is reported as 0 and does not create an entry.
  EXPECT_EQ(d.setDataValueByHandle(0xFFFFFF, bytes(local), local.size()), 0);
  // Opening the session again reloads the tables from the token, so both local values give way to
  // the stored ones.
  ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), kPin, 8), 255);
  EXPECT_EQ(taken(d.getDataValueByObjectId(oid2, sizeof oid2, &n), &n), v2);
  EXPECT_EQ(taken(d.getDataValueByObjectId(oid, sizeof oid, &n), &n), value);

  d.closeSession();
  // Without a session, creating and looking up both fail with the same error, whereas a plain miss
  // in an open session leaves the error at 0.
  EXPECT_EQ(d.createDataObject(oid, sizeof oid, bytes(value), value.size()), 0);
  EXPECT_EQ(d.getLastError(), 0x101u);
  EXPECT_EQ(d.getDataValueByLabel("Orvo Dati", &n), nullptr);
  EXPECT_EQ(d.getLastError(), 0x101u);
}

// A device that does not read object IDs (kind 2) sends none, and so finds
// no duplicate by them.
TEST(DeviceDataObjects, DevicesWithoutObjectIdsSendNone) {
  ShimDevice shim("AEP Networks", false);
  CryptoDevice& d = *shim.device;
  // The rest of the test holds only for this kind, so a device recognised as another one stops it
  // here.
  ASSERT_EQ(d.getKind(), 2);
  ASSERT_EQ(d.openSession(slotOf(d, "Orvo Test"), kPin, 8), 255);
  const uint8_t oid[] = {0x06, 0x03, 0x2A, 0x03, 0x09};
  const std::string value = "senza identificatore";
  CK_OBJECT_HANDLE first =
      d.createDataObjectHandle(oid, sizeof oid, bytes(value), value.size(), false);
  ASSERT_NE(first, 0u) << text(d.getLastErrorHex());
  // The same object ID a second time: a device that reads object IDs refuses this with handle 0,
  // as the previous test shows.
  CK_OBJECT_HANDLE second =
      d.createDataObjectHandle(oid, sizeof oid, bytes(value), value.size(), false);
  EXPECT_NE(second, 0u);
  // With a null value pointer, C_GetAttributeValue reports only the length. Asking the module
  // directly shows what the token holds, not what the device's table says.
  CK_ATTRIBUTE a{CKA_OBJECT_ID, nullptr, 0};
  EXPECT_EQ(d.getModule()->C_GetAttributeValue(d.getSession(), first, &a, 1), CKR_OK);
  EXPECT_EQ(a.ulValueLen, 0u);
  size_t n = 0;
  EXPECT_EQ(taken(d.getDataValueByHandle(second, &n), &n), value);
  // Both objects exist and can be read by handle, yet a lookup by the object ID given at creation
  // finds neither.
  EXPECT_EQ(d.getDataValueByObjectId(oid, sizeof oid, &n), nullptr);
}

}  // namespace
