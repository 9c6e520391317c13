// Decode + re-encode with our codec against OpenSSL's d2i/i2d on the same
// bytes: a certificate, a 20,000-entry CRL and a CMS signed envelope.
//
// Our side walks the TLVs with the Buffer's header readers, reads every
// primitive with the typed reader that fits its tag into storage reused
// from element to element (one BigInteger, ObjectIdentifier, TimeValue...),
// and writes each value back with our writers into one output Buffer
// reserved once. A constructed element's header is written after its
// content, with the length of the content actually written (room for it is
// kept from the input's header; a different size moves the content).
// Before timing, the output must equal the input byte for byte.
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
#include <malloc.h>
#include <map>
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
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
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

// ---- our side: decode + re-encode without a tree ------------------------

class Recoder {
public:
    explicit Recoder(uint32_t expectedSize) : out_(expectedSize + 64) { scratch_.reserve(256); }

    // Decodes the whole of der and re-encodes it into output(); false when
    // der is not one well-formed element that our readers accept.
    bool run(const uint8_t* der, uint32_t n) {
        in_.attach(der, n);
        out_.clear();
        elements_ = 0;
        return element(0) && in_.atEnd();
    }

    const Buffer& output() const { return out_; }
    uint64_t elements() const { return elements_; }

private:
    static constexpr int kMaxDepth = 64;

    bool element(int depth) {
        if (depth > kMaxDepth || in_.atEnd()) return false;
        ++elements_;
        const uint8_t tag = in_.peekByte();
        if (tag & 0x20) return constructed(depth);
        switch (tag) {
            case 0x01: {
                uint8_t v = 0;
                if (!in_.readBoolean(&v)) return false;
                out_.writeBoolean(v);
                return true;
            }
            case 0x02:
                if (!integer_.decodeLenient(&in_)) return false;
                integer_.encode(&out_);
                return true;
            case 0x03: return bitString();
            case 0x04: return octetString();
            case 0x05:
                if (!in_.readNull()) return false;
                out_.writeNull();
                return true;
            case 0x06:
                if (!in_.readObjectIdentifier(&oid_)) return false;
                out_.writeObjectIdentifier(&oid_);
                return true;
            case 0x0A: {
                int64_t v = 0;
                if (!in_.readTaggedInteger64(&v, 0x0A)) return false;
                out_.writeTaggedInteger64(v, 0x0A);
                return true;
            }
            case 0x0C: return characters(utf8_);
            case 0x1C: return characters(universal_);
            case 0x1E: return characters(bmp_);
            case 0x12: case 0x13: case 0x14: case 0x16: case 0x1A: return text(tag);
            case 0x17: case 0x18:
                if (!time_.decode(&in_)) return false;
                time_.encode(&out_);
                return true;
            default:
                if ((tag & 0xC0) == 0x80) return contextPrimitive(tag);
                return false;
        }
    }

    bool constructed(int depth) {
        uint8_t tag = 0, definite = 255;
        uint32_t len = 0;
        if (!in_.readHeaderEx(&tag, &len, &definite)) return false;
        const uint32_t headerAt = out_.getLength();
        // Room for the header: as long as the input's, which a DER input
        // re-encodes to; a different length is handled below.
        const uint32_t room = out_.sizeOfHeader(tag, len);
        if (uint64_t(headerAt) + room > out_.getCapacity()) out_.reserve(2 * (headerAt + room));
        out_.setLength(headerAt + room);
        if (definite) {
            const uint32_t end = in_.getPosition() + len;  // readHeaderEx checked it fits
            while (in_.getPosition() < end)
                if (!element(depth + 1)) return false;
            if (in_.getPosition() != end) return false;  // a child ran past its parent
        } else {
            for (;;) {
                if (in_.atEnd()) return false;
                if (in_.peekByte() == 0) {
                    if (!in_.readEndOfContents()) return false;
                    break;
                }
                if (!element(depth + 1)) return false;
            }
        }
        const uint32_t contentEnd = out_.getLength();
        const uint32_t content = contentEnd - headerAt - room;
        if (out_.sizeOfHeader(tag, content) == room) {
            out_.setLength(headerAt);
            out_.writeHeader(tag, content);
            out_.setLength(contentEnd);
            return true;
        }
        // The header needs another size (BER input): move the content.
        const uint8_t* c = out_.getData() + headerAt + room;
        scratch_.assign(c, c + content);
        out_.setLength(headerAt);
        out_.writeHeader(tag, content);
        out_.putBytes(scratch_.data(), content);
        return true;
    }

    bool bitString() {
        uint32_t n = 0;
        uint8_t unused = 0;
        if (!in_.readBitStringHeader(&n, &unused)) return false;
        const uint8_t* p = in_.getData() + in_.getPosition();
        in_.setPosition(in_.getPosition() + n);
        out_.writeBitStringHeader(n, unused);
        if (n) {
            out_.putBytes(p, n - 1);
            out_.putByte(static_cast<uint8_t>(p[n - 1] & (0xFF << unused)));  // unused bits are zero
        }
        return true;
    }

    bool octetString() {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        if (in_.readOctetStringInPlace(&p, &n) != 1 || !p) return false;
        out_.writeOctetString(p, n);
        return true;
    }

    bool contextPrimitive(uint8_t tag) {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        if (!in_.readTaggedOctetStringInPlace(&p, &n, tag) || !p) return false;
        out_.writeTaggedOctetString(p, n, tag);
        return true;
    }

    bool characters(ISO10646& value) {
        if (!value.decode(&in_)) return false;
        value.encode(&out_);
        return true;
    }

    bool text(uint8_t tag) {
        char* t = nullptr;
        if (!in_.readTaggedText(&t, tag) || !t) {
            delete[] t;
            return false;
        }
        out_.writeTaggedText(t, tag);
        delete[] t;
        return true;
    }

    Buffer in_;
    Buffer out_;
    BigInteger integer_;
    ObjectIdentifier oid_;
    TimeValue time_;
    UTF8 utf8_;
    Unicode bmp_;
    ISO10646 universal_;
    std::vector<uint8_t> scratch_;
    uint64_t elements_ = 0;
};

testutil::Bytes gCert, gCrl, gCms;

void ours(benchmark::State& state, const testutil::Bytes* der) {
    const uint32_t n = static_cast<uint32_t>(der->size());
    Recoder r(n);
    for (auto _ : state) {
        if (!r.run(der->data(), n)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(r.output().getData());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

template <typename T, T* (*D2i)(T**, const unsigned char**, long), int (*I2d)(const T*, unsigned char**),
          void (*Free)(T*)>
bool theirsOnce(const testutil::Bytes& der) {
    const unsigned char* p = der.data();
    T* obj = D2i(nullptr, &p, static_cast<long>(der.size()));
    if (!obj) return false;
    unsigned char* out = nullptr;
    // n is the function's result: no DoNotOptimize on it (GCC can miscompile
    // that asm on a local held in a register).
    const int n = I2d(obj, &out);
    OPENSSL_free(out);
    Free(obj);
    return n > 0;
}

template <bool (*Once)(const testutil::Bytes&)>
void theirs(benchmark::State& state, const testutil::Bytes* der) {
    for (auto _ : state) {
        if (!Once(*der)) {
            state.SkipWithError("d2i/i2d failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(der->size()));
}

int i2dCms(const CMS_ContentInfo* c, unsigned char** out) { return i2d_CMS_ContentInfo(c, out); }

constexpr auto kCertOnce = theirsOnce<X509, d2i_X509, i2d_X509, X509_free>;
constexpr auto kCrlOnce = theirsOnce<X509_CRL, d2i_X509_CRL, i2d_X509_CRL, X509_CRL_free>;
constexpr auto kCmsOnce = theirsOnce<CMS_ContentInfo, d2i_CMS_ContentInfo, i2dCms, CMS_ContentInfo_free>;

struct Case {
    const char* name;
    const testutil::Bytes* der;
    bool (*theirsOnce)(const testutil::Bytes&);
};
const Case kCases[] = {{"cert", &gCert, kCertOnce}, {"crl20000", &gCrl, kCrlOnce}, {"cms", &gCms, kCmsOnce}};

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
        const uint32_t n = static_cast<uint32_t>(c.der->size());
        Recoder r(n);
        for (int i = 0; i < kWarm; ++i)
            if (!r.run(c.der->data(), n)) return 1;
        unsigned long long before = allocations();
        for (int i = 0; i < kPasses; ++i)
            if (!r.run(c.der->data(), n)) return 1;
        double oursPerPass = double(allocations() - before) / kPasses;
        for (int i = 0; i < kWarm; ++i)
            if (!c.theirsOnce(*c.der)) return 1;
        before = allocations();
        for (int i = 0; i < kPasses; ++i)
            if (!c.theirsOnce(*c.der)) return 1;
        double theirsPerPass = double(allocations() - before) / kPasses;
        std::printf("%s %llu %.3f %.3f\n", c.name, static_cast<unsigned long long>(r.elements()), oursPerPass,
                    theirsPerPass);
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
    if (argc == 3 && std::strcmp(argv[1], "--count-allocations") == 0) return countAllocations(argv[2]);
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
    // re-encoding is the input byte for byte, OpenSSL's d2i/i2d succeed.
    for (const Case& c : kCases) {
        const uint32_t n = static_cast<uint32_t>(c.der->size());
        Recoder r(n);
        if (!r.run(c.der->data(), n) || r.output().getLength() != n ||
            std::memcmp(r.output().getData(), c.der->data(), n) != 0) {
            std::fprintf(stderr, "%s: our re-encoding differs from the input\n", c.name);
            return 1;
        }
        if (!c.theirsOnce(*c.der)) {
            std::fprintf(stderr, "%s: OpenSSL d2i/i2d failed\n", c.name);
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }
    std::map<std::string, AllocCount> allocs = runAllocationCounter(dir);

    benchmark::RegisterBenchmark("cert/ours", ours, &gCert);
    benchmark::RegisterBenchmark("cert/openssl", theirs<kCertOnce>, &gCert);
    benchmark::RegisterBenchmark("crl20000/ours", ours, &gCrl)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("crl20000/openssl", theirs<kCrlOnce>, &gCrl)->Unit(benchmark::kMillisecond);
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
                        a->second.ours / double(a->second.elements), a->second.theirs / double(a->second.elements),
                        a->second.elements);
        else
            std::printf("   allocations: not counted");
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
