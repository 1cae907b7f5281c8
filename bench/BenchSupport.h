/*
 * Helpers for the storage benchmarks. A StandIn object forks a local server process, learns its
 * port from a ready file, and keeps that server alive until the object is destroyed. DemoToken
 * runs curl through Capture to get an access token from that server. Pattern, Seconds, Median and
 * PrintThroughput turn repeated timings of generated content into the printed comparison. Callers
 * build the StandIn first and check Port() above zero before asking for a token.
 */
#pragma once

// What the storage benchmarks share: a private stand-in, a shell command's output, medians.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

inline std::string SourceDir() { return TALVEX_BENCH_SOURCE_DIR; }

// A file that cannot be opened reads as an empty string, which the ready-file polling relies on.
inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command and gives its standard output.
inline std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // The answer is empty when the pipe cannot start; pclose's exit status is discarded, so
    // callers judge success by the text alone.
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

class StandIn {
public:
    explicit StandIn(const std::string& dir) {
        ready_ = dir + "/ready.json";
        // If fork fails, pid_ stays negative and the destructor sends no signal.
        pid_ = fork();
        if (pid_ == 0) {
            // Its ready line on standard output would only clutter the report.
            if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDOUT_FILENO);
            const std::string script = SourceDir() + "/tools/standin/standin.py";
            const std::string state = dir + "/state";
            execlp("python3", "python3", script.c_str(), "--port", "0", "--ready-file", ready_.c_str(),
                   "--state-dir", state.c_str(), "--log", "/dev/null", "--die-with-parent",
                   static_cast<char*>(nullptr));
            // Reached only when exec fails; _exit keeps the child from running the parent's
            // destructors and buffered output.
            _exit(127);
        }
        // Polls every 20 ms, at most 500 times (about 10 s). A missing or half-written file parses
        // to an empty object whose port reads 0, so polling goes on; Port() stays at or below zero
        // if the server never reports one.
        for (int i = 0; i < 500 && port_ <= 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const QJsonObject info =
                QJsonDocument::fromJson(QByteArray::fromStdString(ReadWhole(ready_))).object();
            port_ = info.value("port").toInt();
        }
    }
    ~StandIn() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaping the child keeps it from lingering as a zombie after the benchmark.
            waitpid(pid_, nullptr, 0);
        }
    }
    int Port() const { return port_; }
    std::string Root() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = -1;
    std::string ready_;
};

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Takes the element at size/2 after sorting: for 7 runs that is the fourth value, and for an
    // even count the upper of the two middle values.
    return v[v.size() / 2];
}

// A token of the demo account, asked with curl as any client would.
inline std::string DemoToken(const StandIn& standin) {
    const std::string answer =
        Capture("curl -s -X POST --data 'client_id=ktgoe-nqo&grant_type=password&username=demo%40talvex.test"
                "&password=demo-password' " + standin.Root() + "/oauth/token");
    // An empty string when curl fails or the answer lacks access_token, because a missing field
    // converts to an empty string.
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object().value("access_token").toString().toStdString();
}

// Content that no run repeats: a xorshift pattern.
inline std::string Pattern(size_t size) {
    std::string content(size, 0);
    uint32_t x = 2463534242u;
    for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return content;
}

// The comparison both storage benchmarks print: medians of the two commands as throughput, and
// their ratio.
inline void PrintThroughput(const char* what, size_t bytes, int runs, const char* client_label,
                            const char* plain_label, const std::vector<double>& client,
                            const std::vector<double>& plain) {
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    // For example, 64 MiB with a median of 0.5 s gives 128 MiB/s.
    const double client_rate = mib / Median(client);
    const double plain_rate = mib / Median(plain);
    std::printf("%s of %.0f MiB over loopback, median of %d runs\n", what, mib, runs);
    std::printf("  %-44s %8.1f MiB/s\n", client_label, client_rate);
    std::printf("  %-44s %8.1f MiB/s\n", plain_label, plain_rate);
    // Above 1 means the client was faster than curl.
    std::printf("  %-44s %8.2f\n", "ratio client / curl:", client_rate / plain_rate);
}

}  // namespace bench
