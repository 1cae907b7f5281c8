#pragma once

// One credential that survives restarts: plain in memory, scrambled in the settings file under
// one key. The scrambled form only keeps the text from standing in the file in the clear and lets
// a load recognise a value this program wrote; it is bound to the installation through the
// per-installation client id, not to the user.

#include <QString>

#include <boost/function.hpp>

#include <memory>
#include <string>

namespace utils {
class Settings;
}

class Token {
public:
    using ClientIdSource = boost::function<std::string()>;

    Token(std::shared_ptr<utils::Settings> settings, QString key, ClientIdSource client_id);

    std::string Get() const { return token_; }
    // Set and Clear touch memory only; Save writes.
    void Set(const std::string& token) { token_ = token; }
    void Clear() { token_.clear(); }
    bool IsEmpty() const { return token_.empty(); }

    // Reads the key; an absent or empty value leaves the token as it was.
    void Load();
    // Writes the scrambled form, or removes the key for an empty token. Does not sync the store.
    void Save();

private:
    bool InitXorKey();
    std::string EncryptToken(const std::string& plain);
    std::string DecryptToken(const std::string& stored);
    std::string Scramble(const std::string& bytes) const;
    static std::string CalcHash(const std::string& bytes);

    std::shared_ptr<utils::Settings> settings_;
    QString key_;
    ClientIdSource client_id_;
    std::string token_;
    std::string xor_key_;
};
