// Decode + re-encode with our codec (typed readers into value objects,
// writers back to DER) against OpenSSL's d2i/i2d on the same bytes.
#include "Buffer.h"
#include "DerWalker.h"
#include "TestUtil.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <map>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <string>

namespace {
testutil::Bytes gCert, gCrl, gCms;

void ours(benchmark::State& state, const testutil::Bytes* der) {
    Buffer in, out(static_cast<uint32_t>(der->size()) + 64);
    for (auto _ : state) {
        in.attach(der->data(), static_cast<uint32_t>(der->size()));
        derwalk::Node root;
        derwalk::Stats st;
        if (!derwalk::decode(in, root, st)) {
            state.SkipWithError("decode failed");
            break;
        }
        out.clear();
        derwalk::computeSize(out, root);
        derwalk::encode(out, root);
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(der->size()));
}

template <typename T, T* (*D2i)(T**, const unsigned char**, long), int (*I2d)(const T*, unsigned char**),
          void (*Free)(T*)>
void theirs(benchmark::State& state, const testutil::Bytes* der) {
    for (auto _ : state) {
        const unsigned char* p = der->data();
        T* obj = D2i(nullptr, &p, static_cast<long>(der->size()));
        if (!obj) {
            state.SkipWithError("d2i failed");
            break;
        }
        unsigned char* out = nullptr;
        int n = I2d(obj, &out);
        benchmark::DoNotOptimize(n);
        OPENSSL_free(out);
        Free(obj);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(der->size()));
}

int i2dCms(const CMS_ContentInfo* c, unsigned char** out) { return i2d_CMS_ContentInfo(c, out); }

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};
}  // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process between iterations (both sides
    // allocate and free whole object trees each round).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::string dir = testutil::path("bench");
    mkdir(dir.c_str(), 0700);
    std::fprintf(stderr, "making test objects (20,000-entry CRL) with openssl...\n");
    if (!testutil::makeOpensslObjects(dir, 20000, false)) {
        std::fprintf(stderr, "cannot make the test objects with openssl\n");
        return 1;
    }
    gCert = testutil::readFile(dir + "/ca.der");
    gCrl = testutil::readFile(dir + "/crl.der");
    gCms = testutil::readFile(dir + "/cms.der");
    benchmark::RegisterBenchmark("cert/ours", ours, &gCert);
    benchmark::RegisterBenchmark("cert/openssl", theirs<X509, d2i_X509, i2d_X509, X509_free>, &gCert);
    benchmark::RegisterBenchmark("crl20000/ours", ours, &gCrl)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("crl20000/openssl", theirs<X509_CRL, d2i_X509_CRL, i2d_X509_CRL, X509_CRL_free>,
                                 &gCrl)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cms/ours", ours, &gCms);
    benchmark::RegisterBenchmark("cms/openssl",
                                 theirs<CMS_ContentInfo, d2i_CMS_ContentInfo, i2dCms, CMS_ContentInfo_free>, &gCms);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* what : {"cert", "crl20000", "cms"}) {
        auto o = reporter.ns.find(std::string(what) + "/ours");
        auto t = reporter.ns.find(std::string(what) + "/openssl");
        if (o != reporter.ns.end() && t != reporter.ns.end() && t->second > 0)
            std::printf("ratio %-9s ours/openssl = %.2fx\n", what, o->second / t->second);
    }
    benchmark::Shutdown();
    return 0;
}
