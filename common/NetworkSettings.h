#pragma once

#include <string>

// How every HTTP transfer reaches the network: directly, through the proxy the environment names,
// or through a manually configured HTTP, SOCKS4 or SOCKS5 proxy. Kept in the settings under
// "proxy" as one line of text.
struct NetworkSettings {
    enum Mode { NoProxy = 0, SystemProxy = 1, ManualProxy = 2 };
    enum ProxyType { Http = 0, Socks4 = 1, Socks5 = 2 };
    enum Check { Valid = 0, EmptyHost = 1, BadPort = 2, MissingCredentials = 3 };

    // Stands for an empty field, so that the stored line always holds seven blank-separated fields.
    static const char* const kEmptyField;

    NetworkSettings();

    // 0 when usable; otherwise the first problem found (see Check).
    int Validate() const;
    // The one-line stored form; noVerifySsl is never part of it.
    std::string ToString() const;
    // Fills this record from the stored form; true when the result validates. Fields that fail to
    // parse keep what they held, so callers start from a default record.
    bool FromString(const std::string& text);

    bool operator==(const NetworkSettings& other) const;
    bool operator!=(const NetworkSettings& other) const { return !(*this == other); }

    int mode;
    int proxyType;
    std::string host;
    int port;
    bool auth;
    std::string user;
    std::string password;
    bool noVerifySsl;
};
