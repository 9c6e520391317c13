// Shared pieces of the verifier's fuzz targets: the verifier's crypto
// device over the built-in software token (slot 0, no PIN), made once per
// process as the facade makes it, the abort of a broken property, the
// seed files, the result grammar and the fuzzer's schedule.
#pragma once

#include <dirent.h>
#include <libxml/parser.h>
#include <libxml/relaxng.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "CryptoDevice.h"
#include "PKCS11Module.h"
#include "SoftToken.h"

namespace verifyfuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline CryptoDevice* device() {
  static CryptoDevice* d = [] {
    installSoftToken();
    auto* module = new PKCS11Module();
    module->C_Initialize();
    auto* dev = new CryptoDevice(module);
    check(dev->openSession(0, nullptr, 0) == 255);
    return dev;
  }();
  return d;
}

// The bytes of every file of a seed folder (names starting with '.' left
// out); aborts when the folder cannot be read.
inline std::vector<std::vector<uint8_t>> seedFiles(const char* dir) {
  std::vector<std::vector<uint8_t>> out;
  DIR* d = opendir(dir);
  check(d != nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string(dir) + "/" + e->d_name, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  closedir(d);
  return out;
}

// Whether a parsed document passes the RelaxNG grammar at path (parsed
// once; aborts when it does not parse).
inline bool passesGrammar(xmlDocPtr doc, const char* path) {
  static xmlRelaxNGPtr grammar = [path] {
    xmlRelaxNGParserCtxtPtr p = xmlRelaxNGNewParserCtxt(path);
    xmlRelaxNGPtr r = xmlRelaxNGParse(p);
    xmlRelaxNGFreeParserCtxt(p);
    check(r != nullptr);
    return r;
  }();
  xmlRelaxNGValidCtxtPtr v = xmlRelaxNGNewValidCtxt(grammar);
  xmlRelaxNGSetValidStructuredErrors(v, [](void*, xmlErrorPtr) {}, nullptr);
  const int r = xmlRelaxNGValidateDoc(v, doc);
  xmlRelaxNGFreeValidCtxt(v);
  return r == 0;
}

// Whether a result text parses and passes the grammar at path, judged once
// per text: most mutated inputs get a document another input already got
// (the same refusal of the same header), and the grammar's answer for a
// text is always the same. Only passing texts are kept (a failure ends the
// run), up to a bound on memory.
inline bool textPassesGrammar(const std::string& text, const char* path) {
  constexpr size_t kMaxKept = 4096;
  static std::unordered_set<std::string> passed;
  if (passed.count(text)) return true;
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "result.xml", nullptr, XML_PARSE_NONET);
  if (!doc) return false;
  const bool ok = passesGrammar(doc, path);
  xmlFreeDoc(doc);
  if (ok && passed.size() < kMaxKept) passed.insert(text);
  return ok;
}

// Asks libFuzzer (from LLVMFuzzerInitialize, which may change the
// arguments before they are read) for its plain schedule unless the
// command line picks one. These targets run thousands of edges of the
// verifier per input, and the entropic schedule walks its list of rare
// features for each edge hit: a third of a minute's run went there, more
// as the run goes on. The plain schedule runs half as many inputs again
// in the same minute and reaches as much code. A driver that is not
// libFuzzer passes over arguments starting with '-'.
inline void plainSchedule(int* argc, char*** argv) {
  if (!argc || !argv || *argc < 1) return;
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-entropic", 9) == 0) return;
  static std::vector<char*> args;
  static char plain[] = "-entropic=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, plain);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
}

}  // namespace verifyfuzz
