#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

// The path of a change record. A snapshot of the cloud storage names every entry by its whole path,
// so records that held their own copy would hold each folder's path once more for every entry
// below it: a reply that nests deep would take hundreds of times its size. A path made in a folder
// shares that folder's path with its neighbours and keeps only its own last part; the whole text is
// made when asked for.
class ChangePath {
public:
    ChangePath() = default;
    // A path that holds its whole text itself.
    ChangePath(std::string text);  // NOLINT(google-explicit-constructor): a plain path converts
    ChangePath(const char* text);  // NOLINT(google-explicit-constructor)

    // The entry `name` of `folder`, joined as the service's paths are: "/" stands between them
    // unless the folder is empty or is "/". A null folder is the top level: the name alone.
    static ChangePath InFolder(const std::shared_ptr<const ChangePath>& folder, const std::string& name);
    // `base`'s text followed by `text`, as it stands (null: the empty path).
    static ChangePath Extended(const std::shared_ptr<const ChangePath>& base, const std::string& text);
    // The folder the path is in, null at the top level: "/a/b" -> "/a", "/a" -> "/", "a/b" -> "a",
    // "/" and "a" -> null. It shares the longest shared part of this path that it starts with: for
    // a path made with InFolder that is the folder itself, and no text is copied.
    std::shared_ptr<const ChangePath> Folder() const;

    std::string str() const;
    size_t size() const { return size_ - skip_; }
    bool empty() const { return size() == 0; }
    void clear() { *this = ChangePath(); }
    // Drops one leading "/", when there is one.
    void StripLeadingSlash();

    friend bool operator==(const ChangePath& a, const ChangePath& b) { return a.str() == b.str(); }
    friend bool operator!=(const ChangePath& a, const ChangePath& b) { return !(a == b); }

private:
    // The text before tail_, shared with the folder's other entries; null when tail_ is all.
    std::shared_ptr<const ChangePath> folder_;
    std::string tail_;
    uint32_t size_ = 0;  // of the whole text, the skipped part included
    uint32_t skip_ = 0;  // leading characters dropped
    char first_ = 0;     // the whole text's first character (0 when empty)
};

inline bool operator==(const ChangePath& a, const std::string& b) { return a.size() == b.size() && a.str() == b; }
inline bool operator==(const std::string& a, const ChangePath& b) { return b == a; }
inline bool operator==(const ChangePath& a, const char* b) { return a == std::string(b); }
inline bool operator==(const char* a, const ChangePath& b) { return b == std::string(a); }
inline bool operator!=(const ChangePath& a, const std::string& b) { return !(a == b); }
inline bool operator!=(const ChangePath& a, const char* b) { return !(a == b); }
inline std::ostream& operator<<(std::ostream& out, const ChangePath& path) { return out << path.str(); }
