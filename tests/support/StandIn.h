#pragma once

// The local service stand-in (tools/standin/standin.py) for tests that talk HTTP(S) over real
// sockets: started on a free 127.0.0.1 port with its own state folder, stopped by its PID when the
// object goes (also when the test fails).

#include "common/NetworkSettings.h"

#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class BackgroundProcess;

class StandIn {
public:
    // Each control object (JSON text) is applied before the stand-in listens.
    explicit StandIn(const std::vector<std::string>& controls = {});
    ~StandIn();

    bool Running() const { return port_ > 0; }
    int Port() const { return port_; }
    int Pid() const { return pid_; }
    // "http://127.0.0.1:PORT" and "https://127.0.0.1:PORT": the same port speaks both.
    std::string HttpRoot() const;
    std::string HttpsRoot() const;
    // The throwaway CA that signed the server certificate.
    const std::string& CaFile() const { return ca_file_; }
    const std::string& LogFile() const { return log_file_; }
    const std::string& StateDir() const { return state_dir_; }

    // POSTs a control object to ROOT/_control; true when the stand-in took it.
    bool Control(const std::string& json) const;
    // One fault rule (JSON object text), appended to the rules in force.
    bool AddFault(const std::string& rule) const { return Control("{\"add_fault\": " + rule + "}"); }
    bool ClearFaults() const { return Control("{\"clear_faults\": true}"); }

    // The request log so far, one object per line.
    std::vector<QJsonObject> Requests() const;
    // Requests whose path starts with `prefix`.
    std::vector<QJsonObject> RequestsTo(const std::string& prefix) const;
    // Requests to `prefix` that a fault rule holds without an answer (each is logged once it arrives).
    size_t HeldRequests(const std::string& prefix) const;
    // Polls the log until a request to `prefix` shows up `count` times (or the time is up).
    bool WaitForRequests(const std::string& prefix, size_t count, int timeout_ms = 30000) const;
    // The raw log text.
    std::string LogText() const;

    // Points TALVEX_SERVICE_ROOT (and TALVEX_CA_FILE) at this stand-in until the object goes.
    void ExportServiceRoot(bool https = true);
    // The record the Network page stores for a manual HTTP proxy (mode 2, type 0) at this
    // stand-in's proxy front, with credentials when a user is given.
    NetworkSettings ProxyFront(const std::string& user = std::string(), const std::string& password = std::string()) const;

    void Stop();

    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

private:
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = -1;
    int pid_ = -1;
    std::string state_dir_;
    std::string ca_file_;
    std::string log_file_;
    bool exported_ = false;
};

// A raw HTTP exchange with 127.0.0.1:port, independent of the code under test. Returns the status
// (or -1) and fills the body.
int RawHttp(int port, const std::string& method, const std::string& target, const std::string& body,
            std::string* answer_body = nullptr);

// A 127.0.0.1 port on which nothing listens (bound, then released).
int UnusedPort();

// libcurl and OpenSSL set up once per test process.
void EnsureHttpInit();

}  // namespace testsupport
