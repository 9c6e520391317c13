// The time-stamp file workers over mutated files: token files and reply
// files with a fixed document beside them, m7m files and TSD files, each
// worker picked by the kind of the bytes, with CRL checks off and every
// authority certificate in good standing, so that signatures and imprints
// alone decide. No crash; every document passes testing/verify/result.rng;
// a "timeStamp" element reads "OK" only when the input carries the TSTInfo
// and the signed attributes of a token of a seed (fuzz/corpus/
// verify_timestamp: a reply and its token over the fixed document, an m7m,
// two TSD files, the content of one a signed PDF): as they are or, in a
// part of a MIME file, as Base64 text (the m7m worker decodes a stamp part
// that is Base64). The files live in a folder removed when the process
// ends, however it ends.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Buffer.h"
#include "ContentInfo.h"
#include "InputKind.h"
#include "MimeReader.h"
#include "ResultDocument.h"
#include "SignerInfo.h"
#include "SignerStatusCheck.h"
#include "TimeStampFiles.h"
#include "TimeStampedEnvelope.h"
#include "TsdFile.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "scratch_folder.h"
#include "verify_fuzz_support.h"

namespace {

using verifyfuzz::check;
using verifyfuzz::device;
using Bytes = std::vector<uint8_t>;

constexpr char kDocument[] = "Documento marcato per il fuzzing.\n";

class AnyCertificate : public verify::SignerStatusCheck {
 public:
  bool check(const verify::CertificateEntry&, time_t, const verify::SignerCheckOptions&,
             verify::SignerCheckResult* result) override {
    *result = verify::SignerCheckResult{};
    return true;
  }
};

// What a token signs: its TSTInfo and its signed attributes (their
// content, the same under the [0] of the file and the SET re-encoded).
struct Signed {
  Bytes tstInfo, attributes;
};

// The token that starts at data, if one does.
bool tokenAt(const uint8_t* data, size_t size, Signed* out) {
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  ContentInfo info;
  if (info.decodeBorrowing(&b) != 1) return false;
  auto cms = dynamic_cast<const CMSSignedData*>(info.getContentRef());
  const EncapsulatedContentInfo* e = cms ? cms->getEncapContentInfoRef() : nullptr;
  const SignerInfos* signers = cms ? cms->getSignerInfosRef() : nullptr;
  if (!e || !e->isContentType("1.2.840.113549.1.9.16.1.4") || !e->hasContent() || !signers ||
      signers->getCount() == 0)
    return false;
  uint32_t n = 0;
  std::unique_ptr<uint8_t[]> attrs(signers->getRef(0)->getSignedAttrsEncoding(&n));
  if (!attrs || n < 2) return false;
  out->tstInfo.assign(e->getContentRef(), e->getContentRef() + e->getContentLength());
  out->attributes.assign(attrs.get() + 1, attrs.get() + n);  // past the tag
  return true;
}

const std::vector<Signed>& seeds() {
  static const std::vector<Signed> all = [] {
    std::vector<Signed> v;
    // A token starts with a SEQUENCE header of 2 to 6 bytes, then the OID
    // of signed data.
    static const uint8_t kSignedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    for (const Bytes& in : verifyfuzz::seedFiles(ORVO_TIMESTAMP_SEEDS)) {
      for (auto at = in.begin();
           (at = std::search(at, in.end(), std::begin(kSignedData), std::end(kSignedData))) != in.end(); ++at) {
        const size_t oid = static_cast<size_t>(at - in.begin());
        for (size_t header = 2; header <= 6 && header <= oid; ++header) {
          Signed s;
          if (in[oid - header] == 0x30 && tokenAt(in.data() + oid - header, in.size() - oid + header, &s))
            v.push_back(std::move(s));
        }
      }
    }
    check(!v.empty());
    return v;
  }();
  return all;
}

bool holds(const uint8_t* data, size_t size, const Bytes& part) {
  return !part.empty() && std::search(data, data + size, part.begin(), part.end()) != data + size;
}

bool carriesSeedToken(const uint8_t* data, size_t size) {
  for (const Signed& s : seeds())
    if (holds(data, size, s.tstInfo) && holds(data, size, s.attributes)) return true;
  return false;
}

// The bytes of Base64 text, white space left out; empty when it is none.
Bytes fromBase64(const Buffer& text) {
  std::string clean;
  for (uint32_t i = 0; i < text.getLength(); ++i) {
    const char c = static_cast<char>(text.getData()[i]);
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) return {};
  Bytes out(clean.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// Whether a seed's token is in the MIME file at path, in a part's body
// read as Base64.
bool carriesSeedTokenAsBase64(const std::string& path) {
  MimeReader mime;
  if (!mime.open(path.c_str())) return false;
  while (mime.nextPart()) {
    Buffer body;
    if (!mime.readPart(&body)) return false;
    const Bytes bytes = fromBase64(body);
    if (carriesSeedToken(bytes.data(), bytes.size())) return true;
  }
  return false;
}

// Counts "timeStamp" elements whose own "status" is OK.
int stampsOk(const xmlNode* n) {
  int ok = 0;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (std::strcmp(reinterpret_cast<const char*>(c->name), "timeStamp") == 0) {
      for (const xmlNode* s = c->children; s; s = s->next) {
        if (s->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(s->name), "status") != 0)
          continue;
        xmlChar* t = xmlNodeGetContent(s);
        if (t && std::strcmp(reinterpret_cast<const char*>(t), "OK") == 0) ++ok;
        xmlFree(t);
      }
    }
    ok += stampsOk(c);
  }
  return ok;
}

// The document passes the grammar; the number of stamps judged OK.
int judge(const std::string& text) {
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "result.xml", nullptr, XML_PARSE_NONET);
  if (!doc) return -1;
  const int ok = verifyfuzz::passesGrammar(doc, ORVO_RESULT_GRAMMAR) ? stampsOk(xmlDocGetRootElement(doc)) : -1;
  xmlFreeDoc(doc);
  return ok;
}

// judge, once per text: most mutated inputs get a document another input
// already got (the same refusal of the same header), and the grammar's
// answer for a text is always the same. Only passing texts are kept (a
// failure ends the run), up to a bound on memory.
int judgeOnce(const std::string& text) {
  constexpr size_t kMaxKept = 4096;
  static std::unordered_map<std::string, int> judged;
  if (const auto it = judged.find(text); it != judged.end()) return it->second;
  const int ok = judge(text);
  if (ok >= 0 && judged.size() < kMaxKept) judged.emplace(text, ok);
  return ok;
}

// The files the workers read: the input, rewritten in place through a
// descriptor kept open, and the fixed document.
struct Files {
  std::string dir, input, document;
  int inputFd = -1;
  Files() {
    dir = fuzzscratch::makeFolder("fuzz-verify-ts");
    input = dir + "/input";
    document = dir + "/document.txt";
    std::ofstream(document, std::ios::binary) << kDocument;
    inputFd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(inputFd >= 0);
  }
};

const Files& files() {
  static const Files f;
  return f;
}

void writeInput(const uint8_t* data, size_t size) {
  const int fd = files().inputFd;
  check(::ftruncate(fd, static_cast<off_t>(size)) == 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    check(w > 0);
    done += static_cast<size_t>(w);
  }
}

// One engine for the process, as the verifier has: no file may leave
// anything in it for the next.
verify::VerificationEngine& engine() {
  static AnyCertificate anyCertificate;
  static verify::VerificationEngine& e = *[] {
    auto* made = new verify::VerificationEngine(device(), &anyCertificate);
    made->options().crlCheckPkcs7 = false;
    made->options().crlCheckTimeStamp = false;
    made->options().caCrlCheck = false;
    return made;
  }();
  return e;
}

}  // namespace

// What every input shares is made before the first: the device, the
// engine, the seeds' tokens, the files and the grammar.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  verifyfuzz::plainSchedule(argc, argv);
  engine();
  seeds();
  files();
  judge("<aubade/>");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  writeInput(data, size);
  verify::VerificationEngine& engine = ::engine();
  XmlDocument doc;
  verify::writeResultHeader(&doc, engine.headerOptions(false, 0));
  engine.setResultDocument(&doc);
  const std::string& in = files().input;
  static const char kMime[] = "Mime-Version:";
  const bool mime = size >= sizeof kMime - 1 && std::memcmp(data, kMime, sizeof kMime - 1) == 0;
  const uint8_t kind = mime ? static_cast<uint8_t>(verify::kKindM7m) : verify::detectBytesKind(data, size);
  switch (kind) {
    case verify::kKindM7m: verify::verifyM7mFile(engine, in, "", ""); break;
    case verify::kKindTimeStampReply: verify::verifyTimeStampReplyFile(engine, in, files().document); break;
    case verify::kKindTimeStampedData: verify::verifyTsdFile(engine, in, "", "", ""); break;
    default: verify::verifyTimeStampFile(engine, in, files().document); break;
  }
  // No time of the file stays with the engine.
  check(!engine.verificationDate() && !engine.externalTimeStampTime() && !engine.signatureTimeStampTime());
  engine.setResultDocument(nullptr);
  const std::string text = doc.dump(false);
  const int ok = judgeOnce(text);
  if (ok < 0) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
  }
  if (ok > 0) check(carriesSeedToken(data, size) || (kind == verify::kKindM7m && carriesSeedTokenAsBase64(in)));
  return 0;
}
