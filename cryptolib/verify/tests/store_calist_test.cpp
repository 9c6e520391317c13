// The CA list: its file judged by openssl asn1parse, the file protection,
// issuer lookup judged by openssl verify, names that print alike, bulk
// loads that either complete or change nothing, and trusted lists judged by
// xmllint.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "ExtensionValues.h"
#include "Name.h"
#include "StoreTables.h"
#include "TBSCertificate.h"
#include "VerifyTestSupport.h"

namespace {

using namespace verifytest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

std::string encoded(const Certificate& c) {
  Buffer b;
  c.encode(&b);
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

struct Asn1Line {
  size_t offset, depth, header, length;
  std::string type, value;
};

// `openssl asn1parse -inform DER -i` of a file, one record per element:
// "    4:d=1  hl=4 l=1234 cons:  SEQUENCE" or "... prim:   OCTET STRING :text".
std::vector<Asn1Line> asn1parse(const std::string& path) {
  std::vector<Asn1Line> out;
  std::istringstream text(sh("openssl asn1parse -inform DER -i -in " + q(path)));
  std::string l;
  while (std::getline(text, l)) {
    size_t offset = 0, depth = 0, header = 0, length = 0;
    int used = 0;
    if (std::sscanf(l.c_str(), " %zu:d=%zu hl=%zu l=%zu %*4s:%n", &offset, &depth, &header,
                    &length, &used) < 4 ||
        used == 0)
      continue;
    std::string rest = l.substr(static_cast<size_t>(used));
    std::string value;
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      value = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
    }
    const size_t b = rest.find_first_not_of(' '), e = rest.find_last_not_of(' ');
    out.push_back({offset, depth, header, length,
                   b == std::string::npos ? "" : rest.substr(b, e - b + 1), value});
  }
  return out;
}

// The entries of a caCertsList as asn1parse shows them: uri ("" for NULL),
// subject and the DER of each certificate.
struct FileEntry {
  std::string uri, subject;
  std::vector<std::string> certs;
};

std::vector<FileEntry> parseCaFile(const std::string& path) {
  const std::string bytes = readFile(path);
  std::vector<FileEntry> entries;
  const auto lines = asn1parse(path);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return entries;
  EXPECT_EQ(lines[0].type, "SET");
  EXPECT_EQ(lines[0].header + lines[0].length, bytes.size());
  int field = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const Asn1Line& a = lines[i];
    if (a.depth == 1) {
      EXPECT_EQ(a.type, "SEQUENCE");
      entries.emplace_back();
      field = 0;
    } else if (a.depth == 2) {
      EXPECT_FALSE(entries.empty());
      if (field == 0) {
        EXPECT_TRUE(a.type == "OCTET STRING" || a.type == "NULL") << a.type;
        if (a.type == "OCTET STRING") entries.back().uri = a.value;
      } else if (field == 1) {
        EXPECT_EQ(a.type, "OCTET STRING");
        entries.back().subject = a.value;
      } else {
        EXPECT_EQ(field, 2);
        EXPECT_EQ(a.type, "SEQUENCE");
      }
      ++field;
    } else if (a.depth == 3) {
      EXPECT_EQ(a.type, "SEQUENCE");
      entries.back().certs.push_back(bytes.substr(a.offset, a.header + a.length));
    }
  }
  return entries;
}

TEST_F(StoreTest, CaListFileHasItsLayoutAndLoadsBackToTheSameBytes) {
  ASSERT_EQ(store->addCaFile(pki("root.pem").c_str()), 255);  // PEM
  for (const char* n : {"inter.der", "inter2.der", "noski.der", "inter.der"})
    ASSERT_EQ(add(n), 255) << n;
  EXPECT_EQ(store->getCaCount(), 3);

  const mode_t old = umask(022);
  const std::string file = dir + "/caCertsList";
  const uint8_t saved = store->saveCaList(file.c_str());
  umask(old);
  ASSERT_EQ(saved, 255);
  EXPECT_EQ(fileMode(file), "644");

  const auto entries = parseCaFile(file);
  ASSERT_EQ(entries.size(), 3u);
  const auto derOf = [](const char* n) { return readFile(pki(n)); };
  EXPECT_EQ(entries[0].uri, "");
  EXPECT_EQ(entries[0].subject, "C=IT,O=Orvo Path,CN=Path Root");
  EXPECT_EQ(entries[0].certs, std::vector<std::string>{derOf("root.der")});
  EXPECT_EQ(entries[1].uri, "http://ca.example/inter");
  EXPECT_EQ(entries[1].subject, "C=IT,O=Orvo Path,CN=Path Inter");
  // A renewed key stays beside the old one; a certificate added twice stays twice.
  EXPECT_EQ(entries[1].certs,
            (std::vector<std::string>{derOf("inter.der"), derOf("inter2.der"), derOf("inter.der")}));
  EXPECT_EQ(entries[2].certs, std::vector<std::string>{derOf("noski.der")});

  store->clearAll();
  ASSERT_EQ(store->loadCaList(file.c_str()), 255);
  EXPECT_EQ(store->getCaCount(), 3);
  EXPECT_EQ(store->getCaCertificateCount(1), 3);
  const std::string again = dir + "/again";
  ASSERT_EQ(store->saveCaList(again.c_str()), 255);
  EXPECT_EQ(readFile(again), readFile(file));

  // An empty list is an empty SET, and loads as one.
  store->clearAll();
  ASSERT_EQ(store->saveCaList(again.c_str()), 255);
  EXPECT_EQ(readFile(again), std::string("\x31\x00", 2));
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  EXPECT_EQ(store->loadCaList(again.c_str()), 255);
  EXPECT_EQ(store->getCaCount(), 0);
}

TEST_F(StoreTest, CaListFileOthersCouldWriteIsRefusedAndTheListStays) {
  ASSERT_EQ(add("root.der"), 255);
  ASSERT_EQ(add("inter.der"), 255);
  const std::string good = dir + "/caCertsList";
  ASSERT_EQ(store->saveCaList(good.c_str()), 255);
  store->clearAll();
  ASSERT_EQ(add("noski.der"), 255);

  const std::string bytes = readFile(good);
  struct Case {
    const char* what;
    const char* setup;  // shell commands making $F from $G
    bool root;          // needs root (chown)
  } cases[] = {
      {"writable by all", R"(cp "$G" "$F" && chmod 0666 "$F")", false},
      {"writable by group", R"(cp "$G" "$F" && chmod 0664 "$F")", false},
      {"symbolic link", R"(ln -s "$G" "$F")", false},
      {"a folder", R"(mkdir "$F")", false},
      {"a FIFO", R"(mkfifo "$F")", false},
      {"another owner", R"(cp "$G" "$F" && chmod 0644 "$F" && chown 65534 "$F")", true},
      {"missing", "true", false},
      {"not a SET", R"(printf '\060\000' > "$F" && chmod 0644 "$F")", false},
      {"truncated", R"(head -c 100 "$G" > "$F" && chmod 0644 "$F")", false},
      {"trailing byte", R"(cp "$G" "$F" && printf x >> "$F" && chmod 0644 "$F")", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root && geteuid() != 0) continue;
    const std::string f = dir + "/case" + std::to_string(n++);
    ASSERT_EQ(orvo::testing::run("G=" + q(good) + " F=" + q(f) + " sh -c " + q(c.setup)), 0);
    EXPECT_EQ(store->loadCaList(f.c_str()), 0);
    EXPECT_EQ(store->getErrorCode(), 5150);
    ASSERT_EQ(store->getCaCount(), 1);
    std::unique_ptr<Certificate> kept(store->getCaCertificate(0, 0));
    EXPECT_EQ(encoded(*kept), readFile(pki("noski.der")));
  }
  // Owned by root and not writable by others: a list installed by root loads.
  const std::string rootOwned = dir + "/rootowned";
  writeFile(rootOwned, bytes);
  ASSERT_EQ(chmod(rootOwned.c_str(), 0644), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(store->loadCaList(rootOwned.c_str()), 255);
    EXPECT_EQ(store->getCaCount(), 2);
  }
}

// The index openssl agrees with: the certificate of the entry that
// `openssl verify -partial_chain -CAfile <it>` accepts as the leaf's issuer.
int opensslIssuerIndex(const std::vector<std::string>& cas, const std::string& leaf) {
  for (size_t i = 0; i < cas.size(); ++i)
    if (sh("openssl verify -partial_chain -CAfile " + q(pki(cas[i] + ".pem")) + " " +
           q(pki(leaf + ".pem")) + " 2>/dev/null") == pki(leaf + ".pem") + ": OK")
      return static_cast<int>(i);
  return -1;
}

TEST_F(StoreTest, IssuerCertificateAgreesWithOpensslVerify) {
  for (const char* n : {"root.der", "inter.der", "inter2.der", "noski.der"})
    ASSERT_EQ(add(n), 255);
  const struct {
    const char* leaf;
    std::vector<std::string> entryCas;
  } cases[] = {
      {"leaf-inter", {"inter", "inter2"}},   // AKI key identifier, old key
      {"leaf-inter2", {"inter", "inter2"}},  // renewed key
      {"leaf-noaki", {"inter", "inter2"}},   // no AKI: by key
      {"leaf-serial", {"inter", "inter2"}},  // AKI issuer and serial
      {"leaf-noski", {"noski"}},             // AKI, CA without SKI: by key
      {"leaf-other", {"inter", "inter2"}},   // inter's name, other key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    auto leaf = certOf(c.leaf);
    ASSERT_NE(leaf, nullptr);
    const Name* issuer = leaf->getTBSCertificateRef()->getIssuerRef();
    const int32_t entry = store->findCaEntry(issuer);
    ASSERT_GE(entry, 0);
    auto aki = certfacts::authorityKeyId(leaf->getTBSCertificateRef()->getExtensionsRef());
    const int expected = opensslIssuerIndex(c.entryCas, c.leaf);
    EXPECT_EQ(store->findIssuerCertificate(leaf.get(), entry, aki.get()), expected);
    EXPECT_EQ(store->isIssuerKnown(reinterpret_cast<const uint8_t*>(readFile(pki(std::string(c.leaf) + ".der")).data()),
                                   static_cast<uint32_t>(readFile(pki(std::string(c.leaf) + ".der")).size())),
              expected >= 0 ? 255 : 0);
  }
  auto leaf = certOf("leaf-inter");
  EXPECT_EQ(store->findIssuerCertificate(leaf.get(), 99, nullptr), -1);
  EXPECT_EQ(store->findIssuerCertificate(leaf.get(), -1, nullptr), -1);
}

TEST_F(StoreTest, NamesThatPrintAlikeStayApart) {
  for (const char* n : {"root.der", "comma.der", "commasplit.der", "orgid1.der", "orgid2.der"})
    ASSERT_EQ(add(n), 255);
  EXPECT_EQ(store->getCaCount(), 5);
  std::unique_ptr<char[]> a(store->getCaSubjectText(1)), b(store->getCaSubjectText(2));
  EXPECT_STREQ(a.get(), b.get());  // one text, two names
  for (const auto& [leafName, caEntry] : std::vector<std::pair<std::string, int>>{
           {"leaf-comma", 1}, {"leaf-commasplit", 2}, {"leaf-orgid1", 3}, {"leaf-orgid2", 4}}) {
    SCOPED_TRACE(leafName);
    auto leaf = certOf(leafName);
    const Name* issuer = leaf->getTBSCertificateRef()->getIssuerRef();
    EXPECT_EQ(store->findCaEntries(issuer), std::vector<int32_t>{caEntry});
    EXPECT_EQ(store->findIssuerCertificate(leaf.get(), caEntry, nullptr), 0);
    const std::string der = readFile(pki(leafName + ".der"));
    EXPECT_EQ(store->isIssuerKnown(reinterpret_cast<const uint8_t*>(der.data()),
                                   static_cast<uint32_t>(der.size())),
              255);
  }
}

// Concatenated DER certificates: a well-formed certificate whose key the
// verifier does not take (EC, DSA, Ed25519, each a CA openssl made) is
// named with its subject and key and left out, the others are taken; bytes
// that are no certificate in the middle, or a list of which nothing is
// taken, refuse the file with where and why, the list as it was.
TEST_F(StoreTest, CertificatesNotTakenAreNamedTheOthersTaken) {
  const std::string keyed = dir + "/keys";
  ASSERT_EQ(::mkdir(keyed.c_str(), 0700), 0);
  auto selfSigned = [&](const std::string& name, const std::string& key, const std::string& cn) {
    const std::string out = dir + "/" + name + ".der";
    sh("openssl req -x509 -new -key " + q(key) + " -subj " + q("/C=IT/O=Orvo Path/CN=" + cn) +
       " -days 3650 -outform DER -out " + q(out) + " 2>&1");
    const std::string der = readFile(out);
    EXPECT_FALSE(der.empty()) << name;
    return der;
  };
  const std::string ec = selfSigned("ec", orvo::testing::seededKey(keyed, "ec-ca", "ec:P-256"), "Orvo EC CA");
  const std::string ed = selfSigned("ed", orvo::testing::seededKey(keyed, "ed-ca", "ed25519"), "Orvo Ed25519 CA");
  // DSA: openssl's own key (seeded-key.py makes none); only its kind counts.
  sh("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + q(dir + "/dsa.param") +
     " && openssl genpkey -paramfile " + q(dir + "/dsa.param") + " -out " + q(keyed + "/dsa.key") + " 2>&1");
  const std::string dsa = selfSigned("dsa", keyed + "/dsa.key", "Orvo DSA CA");
  const std::string root = readFile(pki("root.der")), inter = readFile(pki("inter.der"));
  const std::string noski = readFile(pki("noski.der"));

  struct Row {
    const char* what;
    std::string bytes;
    bool taken;
    int32_t entries;                  // of the list after it (taken) or as it was
    std::vector<std::string> notes;   // the words each note holds, in order
  };
  const std::string rootAt = "certificate 2 (byte " + std::to_string(root.size()) + ")";
  const std::vector<Row> rows = {
      {"good list", root + inter + noski, true, 3, {}},
      {"EC CA", root + ec + inter, true, 2, {rootAt + ", ", "Orvo EC CA", "not taken", "id-ecPublicKey", "RSA keys only"}},
      {"DSA CA", root + dsa + inter, true, 2, {rootAt + ", ", "Orvo DSA CA", "not taken", "DSA"}},
      {"Ed25519 CA", root + ed, true, 1, {rootAt + ", ", "Orvo Ed25519 CA", "not taken", "ED25519"}},
      {"broken DER in the middle", root + inter.substr(0, inter.size() / 2) + noski, false, 1,
       {rootAt + ": not an X.509 certificate"}},
      {"cut short", root + inter.substr(0, inter.size() - 1), false, 1, {rootAt + ": no DER element"}},
      {"none taken", ec + dsa, false, 1, {"certificate 1 (byte 0), ", "Orvo EC CA", "certificate 2", "Orvo DSA CA",
                                            "no certificate of the list is taken"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A list of one CA to start from: a refusal leaves it.
    ASSERT_EQ(store->initCaListFromDer(pki("root.der").c_str()), 255);
    const std::string path = dir + "/list.der";
    writeFile(path, r.bytes);
    std::vector<std::string> notes;
    EXPECT_EQ(store->initCaListFromDer(path.c_str(), &notes), r.taken ? 255 : 0);
    EXPECT_EQ(store->getCaCount(), r.entries);
    if (!r.taken) {
      EXPECT_EQ(store->getErrorCode(), 5192);
    }
    EXPECT_EQ(notes.empty(), r.notes.empty());
    expectWordsInOrder(notes, r.notes);
  }

  // One certificate file, DER or PEM, read by the same reader: one the
  // verifier does not take is named with its file, subject and key; bytes
  // that are no certificate name the file and say so.
  const std::string ecPem = dir + "/ec.pem";
  sh("openssl x509 -inform DER -in " + q(dir + "/ec.der") + " -out " + q(ecPem));
  const std::string junk = dir + "/junk.der";
  writeFile(junk, "no certificate here\n");
  struct FileRow {
    std::string path;
    bool taken;
    std::vector<std::string> notes;
  };
  const std::vector<FileRow> files = {
      {pki("root.der"), true, {}},
      {pki("inter.pem"), true, {}},
      {dir + "/ec.der", false, {dir + "/ec.der, ", "Orvo EC CA", "not taken", "id-ecPublicKey", "RSA keys only"}},
      {ecPem, false, {ecPem + ", ", "Orvo EC CA", "not taken", "id-ecPublicKey"}},
      {dir + "/dsa.der", false, {dir + "/dsa.der, ", "Orvo DSA CA", "not taken", "DSA"}},
      {junk, false, {junk + ": not an X.509 certificate"}},
      {dir + "/missing.der", false, {dir + "/missing.der: cannot be read"}},
  };
  ASSERT_EQ(store->initCaListFromDer(pki("root.der").c_str()), 255);
  for (const FileRow& f : files) {
    SCOPED_TRACE(f.path);
    std::vector<std::string> notes;
    EXPECT_EQ(store->addCaFile(f.path.c_str(), &notes), f.taken ? 255 : 0);
    if (!f.taken) {
      EXPECT_EQ(store->getErrorCode(), 5195);
    }
    EXPECT_EQ(notes.empty(), f.notes.empty());
    expectWordsInOrder(notes, f.notes);
  }
  EXPECT_EQ(store->getCaCount(), 2);
}

TEST_F(StoreTest, BulkLoadsTakeAllOrNothing) {
  const std::string bundle = pki("ca-bundle.der");
  ASSERT_EQ(store->initCaListFromDer(bundle.c_str()), 255);
  EXPECT_EQ(store->getCaCount(), 3);
  EXPECT_EQ(store->getCaCertificateCount(1), 2);

  const std::string full = readFile(bundle);
  const std::string truncated = dir + "/truncated.der";
  writeFile(truncated, full.substr(0, full.size() - 10));
  const std::string pem = dir + "/root.pem";
  writeFile(pem, readFile(pki("root.pem")));
  const std::string many = dir + "/many.der";
  writeFile(many, joined(manySubjects(513)));
  const std::string missing = dir + "/missing.der";
  struct Case {
    const char* what;
    std::string path;
    int32_t code;
  } cases[] = {{"truncated", truncated, 5192},
               {"PEM", pem, 5192},
               {"513 subjects", many, 5195},
               {"missing", missing, 5192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store->initCaListFromDer(c.path.c_str()), 0);
    EXPECT_EQ(store->getErrorCode(), c.code);
    EXPECT_EQ(store->addCaListFromDer(c.path.c_str()), 0);
    EXPECT_EQ(store->getCaCount(), 3);
    EXPECT_EQ(store->getCaCertificateCount(1), 2);
  }

  // 512 subjects fit; the 513th is refused, a known subject still goes in.
  writeFile(many, joined(manySubjects(512)));
  ASSERT_EQ(store->initCaListFromDer(many.c_str()), 255);
  EXPECT_EQ(store->getCaCount(), 512);
  const std::string extra = dir + "/extra.der";
  writeFile(extra, manySubjects(1, 600)[0]);
  EXPECT_EQ(store->addCaFile(extra.c_str()), 0);
  EXPECT_EQ(store->getErrorCode(), 5195);
  writeFile(extra, manySubjects(1, 7)[0]);
  EXPECT_EQ(store->addCaFile(extra.c_str()), 255);
  EXPECT_EQ(store->getCaCount(), 512);
  EXPECT_EQ(store->getCaCertificateCount(7), 2);

  // A caCertsList of 513 entries is refused whole.
  const std::string file = dir + "/caCertsList";
  ASSERT_EQ(store->saveCaList(file.c_str()), 255);
  Buffer saved;
  ASSERT_TRUE(saved.loadFile(file.c_str()));
  uint32_t setLength = 0;
  ASSERT_TRUE(saved.readSetHeader(&setLength));
  const std::string entries = readFile(file).substr(saved.getPosition());
  const std::string cert = manySubjects(1, 700)[0];
  const char* subject = "CN=Many 700";
  Buffer over;
  const uint32_t content = over.sizeOfOctetStringText(nullptr) +
                           over.sizeOfOctetStringText(subject) +
                           over.sizeOfSequence(static_cast<uint32_t>(cert.size()));
  over.writeSetHeader(static_cast<uint32_t>(entries.size()) + over.sizeOfSequence(content));
  over.append(reinterpret_cast<const uint8_t*>(entries.data()), static_cast<uint32_t>(entries.size()));
  over.writeSequenceHeader(content);
  over.writeOctetStringText(nullptr);
  over.writeOctetStringText(subject);
  over.writeSequenceHeader(static_cast<uint32_t>(cert.size()));
  over.append(reinterpret_cast<const uint8_t*>(cert.data()), static_cast<uint32_t>(cert.size()));
  const std::string overPath = dir + "/over";
  ASSERT_EQ(over.saveFile(overPath.c_str()), 255);
  ASSERT_EQ(chmod(overPath.c_str(), 0644), 0);
  store->clearAll();
  ASSERT_EQ(add("root.der"), 255);
  EXPECT_EQ(store->loadCaList(overPath.c_str()), 0);
  EXPECT_EQ(store->getCaCount(), 1);
  ASSERT_EQ(store->loadCaList(file.c_str()), 255);
  EXPECT_EQ(store->getCaCount(), 512);
}

}  // namespace
