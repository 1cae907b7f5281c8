// Content-digest throughput against OpenSSL's own SHA-1 over the same bytes in the same run.
// The digest adds only a 7-byte prefix and the decimal size, so the goal is at least 0.9 of
// OpenSSL's rate.

#include "common/Hash.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<char>& Content(size_t size) {
    static std::map<size_t, std::vector<char>> cache;
    auto& bytes = cache[size];
    if (bytes.empty()) {
        bytes.resize(size);
        uint32_t x = 2463534242u;
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
    }
    return bytes;
}

// Fed in 64 KiB pieces, as the file systems and the HTTP body reader do.
const size_t kPiece = 65536;

void ContentHasherDigest(benchmark::State& state) {
    const auto& bytes = Content(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        ContentHasher hasher;
        hasher.Init();
        for (size_t pos = 0; pos < bytes.size(); pos += kPiece)
            hasher.Update(bytes.data() + pos, std::min(kPiece, bytes.size() - pos));
        Hash out;
        hasher.Finish(bytes.size(), &out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpenSslSha1(benchmark::State& state) {
    const auto& bytes = Content(static_cast<size_t>(state.range(0)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
        for (size_t pos = 0; pos < bytes.size(); pos += kPiece)
            EVP_DigestUpdate(ctx, bytes.data() + pos, std::min(kPiece, bytes.size() - pos));
        EVP_DigestFinal_ex(ctx, out, &length);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Keeps each run's throughput so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
            // The best repetition of each: other load on the machine only ever slows a run down.
            double& best = rates[run.run_name.function_name + "/" + run.run_name.args];
            best = std::max(best, it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

// Interleaved, so that both sides see the same machine state.
BENCHMARK(OpenSslSha1)->Arg(1 << 20)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ContentHasherDigest)->Arg(1 << 20)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslSha1)->Arg(64 << 20)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ContentHasherDigest)->Arg(64 << 20)->Repetitions(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"1048576", "67108864"}) {
        const std::string ours = std::string("ContentHasherDigest/") + size;
        const std::string theirs = std::string("OpenSslSha1/") + size;
        if (reporter.rates.count(ours) && reporter.rates.count(theirs) && reporter.rates[theirs] > 0) {
            const double ratio = reporter.rates[ours] / reporter.rates[theirs];
            std::printf("ContentHasher / OpenSSL SHA-1 over %s bytes: %.3f (goal >= 0.9) %s\n", size, ratio,
                        ratio >= 0.9 ? "met" : "NOT MET");
        }
    }
    benchmark::Shutdown();
    return 0;
}
