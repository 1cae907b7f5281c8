#pragma once

#include "common/Hash.h"

#include <cstdint>
#include <map>
#include <string>

// Partly downloaded files, each kept in one folder as ".cloud_temp_" + its content digest (40
// upper-case hexadecimal digits) + "_" + its full size, with the bytes already present counted.
class TempFileCache {
public:
    // Takes the folder and counts what it holds; a file whose name or size cannot be trusted is
    // removed with an error line. False when the folder cannot be listed.
    bool Init(const std::string& folder);

    static std::string MakeName(const Hash& digest, uint64_t full_size);
    // Either output may be null.
    static bool ParseName(const std::string& name, Hash* digest, uint64_t* full_size);

    std::string GetPath(const Hash& digest, uint64_t full_size) const;
    uint64_t GetSize(const Hash& digest, uint64_t full_size) const;
    std::string Acquire(const Hash& digest, uint64_t full_size, bool* existed, uint64_t* present);
    std::string AcquirePath(const Hash& digest, uint64_t full_size, bool* existed, uint64_t* present);
    void AddSize(const Hash& digest, uint64_t full_size, uint64_t bytes);
    bool Remove(const Hash& digest, uint64_t full_size);
    std::map<Hash, uint64_t> GetFiles() const;

private:
    std::map<std::string, uint64_t> files_;
    std::string folder_;
};
