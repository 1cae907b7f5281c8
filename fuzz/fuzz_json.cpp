// Any byte string given to the JSON reader yields true with a tree, or false with a log line;
// never a crash or an exception.
#include "common/CloudUtils.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

size_t CountNodes(const boost::property_tree::ptree& tree) {
    size_t n = 1;
    for (const auto& child : tree) n += CountNodes(child.second);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree;
    tree.put("sentinel", "1");
    if (utils::json::Parse(text, &tree)) {
        (void)CountNodes(tree);
        (void)tree.get_optional<std::string>("access_token");
    } else if (tree.get<std::string>("sentinel") != "1" || tree.size() != 1) {
        __builtin_trap();  // a failed parse must leave the tree alone
    }
    return 0;
}
