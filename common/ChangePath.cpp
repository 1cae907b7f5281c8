/*
 * Keeps each path as its own tail plus a shared pointer to the path before it, with the whole
 * length and first character cached, so size and the slash test need no joining; a dropped leading
 * slash is only a count of skipped characters.
 */
#include "common/ChangePath.h"

#include <vector>

ChangePath::ChangePath(std::string text)
    : tail_(std::move(text)), size_(static_cast<uint32_t>(tail_.size())), first_(tail_.empty() ? 0 : tail_[0]) {}

ChangePath::ChangePath(const char* text) : ChangePath(std::string(text)) {}

ChangePath ChangePath::Extended(const std::shared_ptr<const ChangePath>& base, const std::string& text) {
    if (!base || base->empty()) return ChangePath(text);
    // A path that lost its leading "/" cannot be shared as the start of another (no reader makes
    // one): its text is copied.
    if (base->skip_ != 0) return ChangePath(base->str() + text);
    // Shares base instead of copying it: the new path stores only `text`, and its size and first
    // character follow from base's.
    ChangePath path;
    path.folder_ = base;
    path.tail_ = text;
    path.size_ = base->size_ + static_cast<uint32_t>(text.size());
    path.first_ = base->first_;
    return path;
}

ChangePath ChangePath::InFolder(const std::shared_ptr<const ChangePath>& folder, const std::string& name) {
    // Folder "/" with name "a" gives "/a"; folder "/x" gives "/x/a".
    const bool bare = !folder || folder->empty() || (folder->size() == 1 && folder->str() == "/");
    return Extended(folder, bare ? name : "/" + name);
}

std::shared_ptr<const ChangePath> ChangePath::Folder() const {
    // A stripped path's parts count the skipped characters in their offsets, so its text is cut at
    // the last slash and copied: "a/b" gives "a".
    if (skip_ != 0) {
        std::string text = str();
        const size_t slash = text.rfind('/');
        if (text == "/" || slash == std::string::npos) return nullptr;
        text.erase(slash == 0 ? 1 : slash);
        return std::make_shared<const ChangePath>(std::move(text));
    }
    if (size_ == 1 && first_ == '/') return nullptr;
    // The last "/", looked for from the end through the shared parts without joining them.
    size_t slash = std::string::npos;
    // A part's tail starts at its size minus the tail's length: base "/a" with tail "/b" has size
    // 4, so a slash found at 0 in the tail sits at 4-2+0=2.
    for (const ChangePath* p = this; p && slash == std::string::npos; p = p->folder_.get()) {
        const size_t found = p->tail_.rfind('/');
        if (found != std::string::npos) slash = p->size_ - p->tail_.size() + found;
    }
    if (slash == std::string::npos) return nullptr;
    const size_t length = slash == 0 ? 1 : slash;
    // Climbs to the longest shared part not longer than the folder; for "/a" plus "/b" that is
    // base "/a", returned as it is.
    std::shared_ptr<const ChangePath> base = folder_;
    while (base && base->size_ > length) base = base->folder_;
    if (base && base->size_ == length) return base;
    const size_t from = base ? base->size_ : 0;
    return std::make_shared<const ChangePath>(Extended(base, str().substr(from, length - from)));
}

std::string ChangePath::str() const {
    if (!folder_) return tail_.substr(skip_);
    std::vector<const ChangePath*> chain;
    // Parts are collected leaf first, so they are appended in reverse to put the root's text at
    // the start.
    for (const ChangePath* p = this; p; p = p->folder_.get()) chain.push_back(p);
    std::string text;
    text.reserve(size_);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) text += (*it)->tail_;
    return text.substr(skip_);
}

void ChangePath::StripLeadingSlash() {
    if (empty()) return;
    // first_ includes skipped characters, so after one skip the current first character must come
    // from the text: "//a" loses both slashes over two calls.
    const char first = skip_ == 0 ? first_ : str()[0];
    if (first == '/') ++skip_;
}
