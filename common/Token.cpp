#include "common/Token.h"

#include "common/CloudUtils.h"
#include "common/Hash.h"
#include "common/Logger.h"
#include "common/Settings.h"

#include <openssl/sha.h>

namespace {

// Marks a value in the stored form: prefix, 40 hex digits of the digest, "-", scrambled bytes.
const char kStoredPrefix[] = "TvxTkn1";
const size_t kPrefixLength = sizeof(kStoredPrefix) - 1;
const size_t kDigestLength = 40;
const size_t kHeaderLength = kPrefixLength + kDigestLength;  // position of the "-"
const size_t kScrambledStart = kHeaderLength + 1;

// Mixed with the first four characters of the client id into the six-character key.
const char kKeyConstant[] = "qJ";
const size_t kClientIdChars = 4;

}  // namespace

Token::Token(std::shared_ptr<utils::Settings> settings, QString key, ClientIdSource client_id)
    : settings_(std::move(settings)), key_(std::move(key)), client_id_(std::move(client_id)) {}

void Token::Load() {
    if (!settings_) {
        LOG_ERROR << "Config file is not initialized when trying to load token.";
        return;
    }
    const std::string value = QStringToUtf8(settings_->Value(key_, QString()).toString());
    if (!value.empty()) token_ = DecryptToken(value);
}

void Token::Save() {
    if (!settings_) {
        LOG_ERROR << "Config file is not initialized when trying to save token.";
        return;
    }
    if (!token_.empty()) {
        settings_->SetValue(key_, Utf8ToQString(EncryptToken(token_)));
    } else if (settings_->Contains(key_)) {
        settings_->Remove(key_);
    }
}

bool Token::InitXorKey() {
    if (!xor_key_.empty()) return true;
    const std::string uid = client_id_.empty() ? std::string() : client_id_();
    if (uid.size() < kClientIdChars) {
        LOG_ERROR << "Got invalid uid while trying to generate XOR key.";
        return false;
    }
    xor_key_ = {uid[2], kKeyConstant[0], uid[0], uid[3], kKeyConstant[1], uid[1]};
    return true;
}

std::string Token::Scramble(const std::string& bytes) const {
    std::string out(bytes);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ xor_key_[i % xor_key_.size()]);
    return out;
}

std::string Token::EncryptToken(const std::string& plain) {
    if (!InitXorKey()) {
        LOG_ERROR << "Failed to initialize XOR key while encrypting token.";
        return plain;
    }
    const std::string scrambled = Scramble(plain);
    return kStoredPrefix + CalcHash(scrambled) + "-" + scrambled;
}

std::string Token::DecryptToken(const std::string& stored) {
    // Anything that is not exactly our form (also an edited one) is taken as a plain token.
    if (stored.size() < kScrambledStart || stored[kHeaderLength] != '-') return stored;
    const std::string scrambled = stored.substr(kScrambledStart);
    if (stored.compare(0, kHeaderLength, kStoredPrefix + CalcHash(scrambled)) != 0) return stored;
    if (!InitXorKey()) {
        LOG_ERROR << "Failed to initialize XOR key while decrypting token.";
        return stored;
    }
    return Scramble(scrambled);
}

// The low-level digest, not EVP: EVP's first use sets up all of OpenSSL (its configuration and
// providers, some megabytes), which a program reading its token at start does not need until it
// talks to the network.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string Token::CalcHash(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA_CTX context;
    Hash hash;
    if (SHA1_Init(&context) == 1 && SHA1_Update(&context, bytes.data(), bytes.size()) == 1 &&
        SHA1_Final(digest, &context) == 1)
        hash.SetBytes(digest, SHA_DIGEST_LENGTH, 0);
    return hash.ToHexString();
}
#pragma GCC diagnostic pop
