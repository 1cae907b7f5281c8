/*
 * Keeps the argument strings and their pointer array in function-local statics, so both outlive
 * the application object; Make rebuilds both and updates the shared count.
 */
#include "tests/support/ProgramArguments.h"

namespace testsupport {

namespace {
std::vector<std::string>& Storage() {
    static std::vector<std::string> storage;
    return storage;
}
std::vector<char*>& Pointers() {
    static std::vector<char*> pointers;
    return pointers;
}
}  // namespace

char** ProgramArguments::Make(const std::vector<std::string>& args) {
    std::vector<std::string>& storage = Storage();
    std::vector<char*>& pointers = Pointers();
    storage = {"talvex-dudaruvovivo"};
    storage.insert(storage.end(), args.begin(), args.end());
    pointers.clear();
    // Pointers are taken only once storage is complete, because a later insert could move the
    // strings' buffers.
    for (auto& s : storage) pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    Count() = static_cast<int>(storage.size());
    return pointers.data();
}

int& ProgramArguments::Count() {
    static int count = 0;
    return count;
}

}  // namespace testsupport
