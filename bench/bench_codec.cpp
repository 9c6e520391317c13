// Decoding with our codec against OpenSSL's d2i on the same bytes: a
// certificate, a 20,000-entry CRL and a CMS signed envelope.
//
// Both sides do the same work: build objects that hold every value of the
// input and outlive it, then free them. OpenSSL's side is d2i_X509 /
// d2i_X509_CRL / d2i_CMS_ContentInfo and the matching free. Until the
// certificate, CRL and CMS record classes exist, ours is a retained generic
// tree: one node per element, every primitive decoded by the library's
// typed readers into the library's value objects (BigInteger,
// ObjectIdentifier, TimeValue, UTF8/Unicode/ISO10646) or copied into the
// tree's own byte pool. Before timing, the tree must write back the input
// byte for byte and OpenSSL's d2i must take all of it.
//
// OpenSSL does things ours does not yet (public-key decoding, extension
// caching, a SHA-1 of the object), as the record classes will: a ratio
// below 1.0 here leaves that much room for them.
//
// Allocations per element are counted in a child process of this program
// (--count-allocations DIR) that hooks operator new and OpenSSL's allocator
// from its first instruction, so the timed runs carry no hook on either side.
#include "BigInteger.h"
#include "Buffer.h"
#include "CharacterSets.h"
#include "ObjectIdentifier.h"
#include "TestUtil.h"
#include "TimeValue.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <map>
#include <memory>
#include <new>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <string>
#include <unistd.h>
#include <vector>

// ---- allocation counters ------------------------------------------------
// Plain counters: the benchmark runs on one thread.
namespace {
unsigned long long gNewCount = 0;
unsigned long long gCryptoCount = 0;
// Out of line, so the compiler does not pair an inlined operator delete's
// free() with the operator new that made the pointer.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  ++gNewCount;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++gNewCount;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return ::operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

void* countingMalloc(size_t n, const char*, int) {
  ++gCryptoCount;
  return std::malloc(n);
}
void* countingRealloc(void* p, size_t n, const char*, int) {
  ++gCryptoCount;  // a growth may move the block: count it as one
  return std::realloc(p, n);
}
void countingFree(void* p, const char*, int) { std::free(p); }

unsigned long long allocations() { return gNewCount + gCryptoCount; }

// ---- our side: decode into a retained tree with typed leaves -------------

// What the certificate, CRL and CMS record classes will hold, kept as a
// generic tree until they exist: every element is a node (pre-order, in one
// table), every primitive is decoded by the library's typed reader into the
// library's value object (BigInteger, ObjectIdentifier, TimeValue, the
// character-set classes) or into bytes of the tree's own, so the tree
// outlives the input like OpenSSL's objects do.
class RetainedTree {
 public:
  explicit RetainedTree(uint32_t inputSize) {
    pool_.reserve(inputSize);  // every content byte kept fits in the input size
    nodes_.reserve(inputSize / 8 + 16);
  }
  RetainedTree(const RetainedTree&) = delete;
  RetainedTree& operator=(const RetainedTree&) = delete;

  // Decodes the whole of der as one element; false when it is not one
  // well-formed element that the library's readers accept.
  bool decode(const uint8_t* der, uint32_t n) {
    in_.attach(der, n);
    return element(0) && in_.atEnd();
  }

  size_t elements() const { return nodes_.size(); }

  // Writes the tree back (definite lengths): the check that it holds
  // everything the input said.
  void encode(Buffer& out) const {
    std::vector<uint32_t> lengths(nodes_.size());
    size(0, lengths, out);
    write(0, lengths, out);
  }

 private:
  static constexpr int kMaxDepth = 64;
  enum Kind : uint8_t {
    kConstructed,
    kBoolean,
    kInteger,
    kBits,
    kBytes,
    kNull,
    kOid,
    kNumber,
    kChars,
    kTime
  };

  struct Node {
    uint8_t tag;
    Kind kind;
    uint8_t unusedBits;
    uint32_t end;     // index past this node's subtree
    uint32_t leaf;    // index in the kind's store, or offset in pool_
    uint32_t length;  // byte count of kBits / kBytes
  };

  bool element(int depth) {
    if (depth > kMaxDepth || in_.atEnd()) return false;
    const uint32_t index = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{in_.peekByte(), kConstructed, 0, 0, 0, 0});
    const bool ok = (nodes_[index].tag & 0x20) ? constructed(depth) : primitive(index);
    nodes_[index].end = static_cast<uint32_t>(nodes_.size());
    return ok;
  }

  bool constructed(int depth) {
    uint8_t tag = 0, definite = 255;
    uint32_t len = 0;
    if (!in_.readHeaderEx(&tag, &len, &definite)) return false;
    if (definite) {
      const uint32_t end = in_.getPosition() + len;  // readHeaderEx checked it fits
      while (in_.getPosition() < end)
        if (!element(depth + 1)) return false;
      return in_.getPosition() == end;  // a child ran past its parent otherwise
    }
    for (;;) {
      if (in_.atEnd()) return false;
      if (in_.peekByte() == 0) return in_.readEndOfContents();
      if (!element(depth + 1)) return false;
    }
  }

  uint32_t keep(const uint8_t* p, uint32_t n) {
    const uint32_t at = static_cast<uint32_t>(pool_.size());
    pool_.insert(pool_.end(), p, p + n);
    return at;
  }

  bool primitive(uint32_t index) {
    Node& node = nodes_[index];  // no node is added below
    const uint8_t tag = node.tag;
    switch (tag) {
      case 0x01: {
        uint8_t v = 0;
        node.kind = kBoolean;
        if (!in_.readBoolean(&v)) return false;
        node.leaf = v;
        return true;
      }
      case 0x02:
        node.kind = kInteger;
        node.leaf = static_cast<uint32_t>(integers_.size());
        return integers_.emplace_back().decodeLenient(&in_);
      case 0x03: {
        uint32_t n = 0;
        uint8_t unused = 0;
        if (!in_.readBitStringHeader(&n, &unused)) return false;
        if (in_.remaining() < n) return false;
        node.kind = kBits;
        node.unusedBits = unused;
        node.length = n;
        const uint8_t* p = in_.getData() + in_.getPosition();
        in_.setPosition(in_.getPosition() + n);
        if (unused == 0 && encapsulated(p, n)) return true;  // a public key
        nodes_[index].leaf = keep(p, n);
        if (n)
          pool_.back() &= static_cast<uint8_t>(0xFF << unused);  // bits beyond the string are zero
        return true;
      }
      case 0x04: {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        const uint8_t r = in_.readOctetStringInPlace(&p, &n);
        if (r == 0 || !p) return false;
        node.kind = kBytes;
        node.length = n;
        if (r == 1 && encapsulated(p, n)) return true;  // an extension's value
        nodes_[index].leaf = keep(p, n);
        if (r == 2) delete[] p;  // a joined constructed string
        return true;
      }
      case 0x05: node.kind = kNull; return in_.readNull();
      case 0x06:
        node.kind = kOid;
        node.leaf = static_cast<uint32_t>(oids_.size());
        return in_.readObjectIdentifier(&oids_.emplace_back());
      case 0x0A:
        node.kind = kNumber;
        node.leaf = static_cast<uint32_t>(numbers_.size());
        return in_.readTaggedInteger64(&numbers_.emplace_back(), 0x0A);
      case 0x0C: return characters(node, std::make_unique<UTF8>());
      case 0x1C: return characters(node, std::make_unique<ISO10646>());
      case 0x1E: return characters(node, std::make_unique<Unicode>());
      case 0x17:
      case 0x18:
        node.kind = kTime;
        node.leaf = static_cast<uint32_t>(times_.size());
        return times_.emplace_back().decode(&in_);
      default: {
        // PrintableString, IA5String... and context-specific primitives: their bytes
        const bool text = tag == 0x12 || tag == 0x13 || tag == 0x14 || tag == 0x16 || tag == 0x1A;
        if (!text && (tag & 0xC0) != 0x80) return false;
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        if (!in_.readTaggedOctetStringInPlace(&p, &n, tag) || !p) return false;
        node.kind = kBytes;
        node.length = n;
        node.leaf = keep(p, n);
        return true;
      }
    }
  }

  // Content that is itself one DER element (a key in a BIT STRING, an
  // extension value in an OCTET STRING) is decoded as the string's child,
  // as the record classes will; anything else stays bytes, and whatever
  // a failed attempt added is taken back.
  bool encapsulated(const uint8_t* p, uint32_t n) {
    static constexpr uint8_t kStarts[] = {0x30, 0x31, 0x01, 0x02, 0x03, 0x04, 0x0A};
    if (n < 2 || !std::memchr(kStarts, p[0], sizeof kStarts)) return false;
    const size_t nodes = nodes_.size(), integers = integers_.size(), oids = oids_.size(),
                 times = times_.size(), strings = strings_.size(), numbers = numbers_.size(),
                 pool = pool_.size();
    // p lies in the input: read it as the whole input for a while
    const uint32_t length = in_.getLength(), position = in_.getPosition();
    const uint32_t start = static_cast<uint32_t>(p - in_.getData());
    in_.setLength(start + n);
    in_.setPosition(start);
    const bool ok = element(kMaxDepth - 8) && in_.atEnd();
    in_.setLength(length);
    in_.setPosition(position);
    if (ok) return true;
    nodes_.resize(nodes);
    integers_.resize(integers);
    oids_.resize(oids);
    times_.resize(times);
    strings_.resize(strings);
    numbers_.resize(numbers);
    pool_.resize(pool);
    return false;
  }

  bool characters(Node& node, std::unique_ptr<ISO10646> value) {
    node.kind = kChars;
    node.leaf = static_cast<uint32_t>(strings_.size());
    strings_.push_back(std::move(value));
    return strings_.back()->decode(&in_);
  }

  // Whole element size of node i; fills the content lengths of constructed nodes.
  uint32_t size(uint32_t i, std::vector<uint32_t>& lengths, Buffer& b) const {
    const Node& n = nodes_[i];
    uint32_t content = 0;
    switch (n.kind) {
      case kConstructed:
        for (uint32_t c = i + 1; c < n.end; c = nodes_[c].end) content += size(c, lengths, b);
        lengths[i] = content;
        return b.sizeOfHeader(n.tag, content) + content;
      case kBoolean: return 3;
      case kInteger: return integers_[n.leaf].getEncodedSize(&b);
      case kBits:
      case kBytes:
        if (n.end > i + 1) {  // an encapsulated element
          content = size(i + 1, lengths, b) + (n.kind == kBits ? 1 : 0);
          lengths[i] = content;
          return b.sizeOfHeader(n.tag, content) + content;
        }
        return n.kind == kBits ? b.sizeOfBitString(n.length)
                               : b.sizeOfHeader(n.tag, n.length) + n.length;
      case kNull: return 2;
      case kOid: return b.sizeOfObjectIdentifier(&oids_[n.leaf]);
      case kNumber: return b.sizeOfTaggedInteger64(numbers_[n.leaf], 0x0A);
      case kChars: return strings_[n.leaf]->getEncodedSize(&b);
      case kTime: return times_[n.leaf].getEncodedSize(&b);
    }
    return 0;
  }

  void write(uint32_t i, const std::vector<uint32_t>& lengths, Buffer& b) const {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case kConstructed:
        b.writeHeader(n.tag, lengths[i]);
        for (uint32_t c = i + 1; c < n.end; c = nodes_[c].end) write(c, lengths, b);
        break;
      case kBoolean: b.writeBoolean(static_cast<uint8_t>(n.leaf)); break;
      case kInteger: integers_[n.leaf].encode(&b); break;
      case kBits:
      case kBytes:
        if (n.end > i + 1) {
          b.writeHeader(n.tag, lengths[i]);
          if (n.kind == kBits) b.putByte(n.unusedBits);
          write(i + 1, lengths, b);
        } else if (n.kind == kBits) {
          b.writeBitString(pool_.data() + n.leaf, n.length, n.unusedBits);
        } else {
          b.writeHeader(n.tag, n.length);
          b.putBytes(pool_.data() + n.leaf, n.length);
        }
        break;
      case kNull: b.writeNull(); break;
      case kOid: b.writeObjectIdentifier(&oids_[n.leaf]); break;
      case kNumber: b.writeTaggedInteger64(numbers_[n.leaf], 0x0A); break;
      case kChars: strings_[n.leaf]->encode(&b); break;
      case kTime: times_[n.leaf].encode(&b); break;
    }
  }

  Buffer in_;  // a borrowed view of the input while decoding
  std::vector<Node> nodes_;
  std::deque<BigInteger> integers_;  // BigInteger has no move: a deque never relocates
  std::vector<ObjectIdentifier> oids_;
  std::vector<TimeValue> times_;
  std::vector<std::unique_ptr<ISO10646>> strings_;
  std::vector<int64_t> numbers_;
  std::vector<uint8_t> pool_;
};

testutil::Bytes gCert, gCrl, gCms;

// One decode into a fresh tree, kept until the tree is freed: the same
// work as d2i followed by the object's free.
bool oursOnce(const testutil::Bytes& der, size_t* elements = nullptr) {
  RetainedTree tree(static_cast<uint32_t>(der.size()));
  if (!tree.decode(der.data(), static_cast<uint32_t>(der.size()))) return false;
  if (elements) *elements = tree.elements();
  benchmark::DoNotOptimize(&tree);
  return true;
}

void ours(benchmark::State& state, const testutil::Bytes* der) {
  for (auto _ : state) {
    if (!oursOnce(*der)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(der->size()));
}

template <typename T, T* (*D2i)(T**, const unsigned char**, long), void (*Free)(T*)>
bool theirsOnce(const testutil::Bytes& der) {
  const unsigned char* p = der.data();
  T* obj = D2i(nullptr, &p, static_cast<long>(der.size()));
  if (!obj) return false;
  benchmark::DoNotOptimize(obj);
  const bool whole = p == der.data() + der.size();
  Free(obj);
  return whole;
}

template <bool (*Once)(const testutil::Bytes&)>
void theirs(benchmark::State& state, const testutil::Bytes* der) {
  for (auto _ : state) {
    if (!Once(*der)) {
      state.SkipWithError("d2i failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(der->size()));
}

constexpr auto kCertOnce = theirsOnce<X509, d2i_X509, X509_free>;
constexpr auto kCrlOnce = theirsOnce<X509_CRL, d2i_X509_CRL, X509_CRL_free>;
constexpr auto kCmsOnce = theirsOnce<CMS_ContentInfo, d2i_CMS_ContentInfo, CMS_ContentInfo_free>;

struct Case {
  const char* name;
  const testutil::Bytes* der;
  bool (*theirsOnce)(const testutil::Bytes&);
};
const Case kCases[] = {
    {"cert", &gCert, kCertOnce}, {"crl20000", &gCrl, kCrlOnce}, {"cms", &gCms, kCmsOnce}};

bool loadObjects(const std::string& dir) {
  gCert = testutil::readFile(dir + "/ca.der");
  gCrl = testutil::readFile(dir + "/crl.der");
  gCms = testutil::readFile(dir + "/cms.der");
  return !gCert.empty() && !gCrl.empty() && !gCms.empty();
}

// Child mode: allocations per pass for both sides, after warm-up passes.
// Prints "name elements ours theirs" per case.
int countAllocations(const std::string& dir) {
  bool hooked = CRYPTO_set_mem_functions(countingMalloc, countingRealloc, countingFree) == 1;
  if (!hooked || !loadObjects(dir)) return 1;
  constexpr int kWarm = 3, kPasses = 10;
  for (const Case& c : kCases) {
    size_t elements = 0;
    for (int i = 0; i < kWarm; ++i)
      if (!oursOnce(*c.der, &elements)) return 1;
    unsigned long long before = allocations();
    for (int i = 0; i < kPasses; ++i)
      if (!oursOnce(*c.der)) return 1;
    double oursPerPass = double(allocations() - before) / kPasses;
    for (int i = 0; i < kWarm; ++i)
      if (!c.theirsOnce(*c.der)) return 1;
    before = allocations();
    for (int i = 0; i < kPasses; ++i)
      if (!c.theirsOnce(*c.der)) return 1;
    double theirsPerPass = double(allocations() - before) / kPasses;
    std::printf("%s %llu %.3f %.3f\n", c.name, static_cast<unsigned long long>(elements),
                oursPerPass, theirsPerPass);
  }
  return 0;
}

struct AllocCount {
  unsigned long long elements = 0;
  double ours = 0, theirs = 0;
};

std::map<std::string, AllocCount> runAllocationCounter(const std::string& dir) {
  std::map<std::string, AllocCount> counts;
  char self[4096];
  ssize_t k = readlink("/proc/self/exe", self, sizeof self - 1);
  if (k <= 0) return counts;
  self[k] = 0;
  std::string cmd = "'";
  cmd.append(self).append("' --count-allocations '").append(dir).append("'");
  std::string out;
  if (testutil::run(cmd, &out) != 0) return counts;
  char name[32];
  AllocCount c;
  const char* p = out.c_str();
  int used = 0;
  while (std::sscanf(p, "%31s %llu %lf %lf%n", name, &c.elements, &c.ours, &c.theirs, &used) == 4) {
    counts[name] = c;
    p += used;
  }
  return counts;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so the output can be read by scripts.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (auto& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--count-allocations") == 0)
    return countAllocations(argv[2]);
  // Keep freed memory in the process between iterations (OpenSSL's side
  // allocates and frees whole object trees each round).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::string dir = testutil::path("bench");
  mkdir(dir.c_str(), 0700);
  std::fprintf(stderr, "making test objects (20,000-entry CRL) with openssl...\n");
  if (!testutil::makeOpensslObjects(dir, 20000, false) || !loadObjects(dir)) {
    std::fprintf(stderr, "cannot make the test objects with openssl\n");
    return 1;
  }
  // Both sides must do the whole job once before anything is timed: our
  // tree holds the whole input (it writes back to the very bytes, the CMS
  // made without streaming being DER too), OpenSSL's d2i takes it all.
  for (const Case& c : kCases) {
    const uint32_t n = static_cast<uint32_t>(c.der->size());
    RetainedTree tree(n);
    Buffer out(n);
    if (tree.decode(c.der->data(), n)) tree.encode(out);
    if (out.getLength() != n || std::memcmp(out.getData(), c.der->data(), n) != 0) {
      std::fprintf(stderr, "%s: our tree does not write back the input\n", c.name);
      return 1;
    }
    if (!c.theirsOnce(*c.der)) {
      std::fprintf(stderr, "%s: OpenSSL d2i failed\n", c.name);
      ERR_print_errors_fp(stderr);
      return 1;
    }
  }
  std::map<std::string, AllocCount> allocs = runAllocationCounter(dir);

  benchmark::RegisterBenchmark("cert/ours", ours, &gCert);
  benchmark::RegisterBenchmark("cert/openssl", theirs<kCertOnce>, &gCert);
  benchmark::RegisterBenchmark("crl20000/ours", ours, &gCrl)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("crl20000/openssl", theirs<kCrlOnce>, &gCrl)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("cms/ours", ours, &gCms);
  benchmark::RegisterBenchmark("cms/openssl", theirs<kCmsOnce>, &gCms);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Case& c : kCases) {
    auto o = reporter.ns.find(std::string(c.name) + "/ours");
    auto t = reporter.ns.find(std::string(c.name) + "/openssl");
    if (o == reporter.ns.end() || t == reporter.ns.end() || t->second <= 0) continue;
    std::printf("ratio %-9s ours/openssl = %.2fx", c.name, o->second / t->second);
    auto a = allocs.find(c.name);
    if (a != allocs.end() && a->second.elements)
      std::printf("   allocations/element: ours %.4f, openssl %.2f (%llu elements)",
                  a->second.ours / double(a->second.elements),
                  a->second.theirs / double(a->second.elements), a->second.elements);
    else
      std::printf("   allocations: not counted");
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
