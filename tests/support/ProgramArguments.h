#pragma once

// The argument vector of an application object made in a test. QApplication keeps a reference to
// the count and to the pointers, so both live for the rest of the process; each Make replaces the
// previous vector, which suits tests that make one application at a time.

#include <string>
#include <vector>

namespace testsupport {

class ProgramArguments {
public:
    // "talvex-dudaruvovivo" followed by `args`, null-terminated; sets Count() to match.
    static char** Make(const std::vector<std::string>& args);
    static int& Count();
};

}  // namespace testsupport
