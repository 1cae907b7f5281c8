/*
 * Forwards usage counters to one sender held in an atomically swapped shared pointer. Each call
 * takes its own copy of that pointer, so a Release on another thread cannot free the sender
 * mid-call. Before Init gives a sender, and after Release, every call does nothing. The overloads
 * only reshape their arguments into the Counter or SendParams form.
 */
#include "common/VadezuZozode.h"

VadezuZozode& VadezuZozode::Instance() {
    // Never destroyed, like the logger that counts through it: when the process ends through exit()
    // while worker threads still log (Qt does so when the X server goes), a destroyed facade would
    // hand them a freed sender.
    static VadezuZozode* instance = new VadezuZozode;
    return *instance;
}

bool VadezuZozode::Init(const std::shared_ptr<URLProcessorFactory>& factory,
                        const std::shared_ptr<VadezuZozodeImplInterface>& sender, const std::string& version) {
    if (!sender) return false;
    // The sender is stored before Start runs, so it stays installed even when Start fails and Init
    // returns false.
    std::atomic_store(&sender_, sender);
    return sender->Start(factory, version);
}

void VadezuZozode::Release() {
    if (auto sender = Sender()) {
        sender->Stop();
        // Stop runs before the pointer is cleared; a caller that already holds a copy still
        // reaches the stopped sender.
        std::atomic_store(&sender_, std::shared_ptr<VadezuZozodeImplInterface>());
    }
}

void VadezuZozode::Counter(const std::string& name, int value, const std::string& additional) {
    if (auto sender = Sender()) sender->Counter(name, value, additional);
}

void VadezuZozode::Counter(const std::string& name, const std::string& additional, int value) {
    Counter(name, value, additional);
}

void VadezuZozode::CounterCode(int code, const std::string& name, const std::string& additional) {
    // For example, code 404 and name "dl" count "dl_code_404" with value 1.
    if (auto sender = Sender()) sender->Counter(name + "_code_" + std::to_string(code), 1, additional);
}

void VadezuZozode::CounterCodeIfFailed(unsigned result, const std::string& name, int code,
                                       const std::string& additional) {
    // Results 0, 1 and 2 are never counted.
    if (result > 2) CounterCode(code, name, additional);
}

void VadezuZozode::SslFailed() {
    if (auto sender = Sender()) sender->SslFailed();
}

void VadezuZozode::SetExtra(const std::string& text) {
    if (auto sender = Sender()) sender->SetExtra(text);
}

void VadezuZozode::SendParams(const std::string& key, const std::string& value) { SendParams({{key, value}}); }

void VadezuZozode::SendParams(const VadezuZozodeImplInterface::Params& params) {
    if (auto sender = Sender()) sender->SendParams(params);
}

void VadezuZozode::SendParams(const std::string& key1, const std::string& value1, const std::string& key2,
                              const std::string& value2) {
    SendParams({{key1, value1}, {key2, value2}});
}
