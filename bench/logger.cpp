// Cost of one log line: to memory only, then with a file sink as well (flushed per line).
// The logger's file sink cannot be switched off again, so the memory-only case runs first
// (benchmarks run in the order they are registered).

#include "common/CloudUtils.h"
#include "common/Logger.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string LogPath() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_logger." + std::to_string(getpid()) + ".log";
}

void WriteLines(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) LOG_INFO << "Uploaded screenshot " << ++i << " of 52341 bytes into folder Screenshots.";
    state.SetItemsProcessed(state.iterations());
}

void LogLineToMemory(benchmark::State& state) { WriteLines(state); }

void LogLineToMemoryAndFile(benchmark::State& state) {
    static const bool opened = [] {
        SetLogFile(Utf8ToWide(LogPath()));
        return true;
    }();
    (void)opened;
    WriteLines(state);
}

}  // namespace

BENCHMARK(LogLineToMemory)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(LogLineToMemoryAndFile)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(LogPath().c_str());
    return 0;
}
