#include "tests/support/RecordingXdgOpen.h"

#include "tests/support/Slowdown.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cstdlib>

namespace testsupport {

RecordingXdgOpen::RecordingXdgOpen() {
    const std::string dir = home_.Root() + "/bin";
    QDir().mkpath(QString::fromStdString(dir));
    record_ = home_.Root() + "/opened.txt";
    const std::string script = dir + "/xdg-open";
    WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record_ + "'\n");
    QFile::setPermissions(QString::fromStdString(script), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const char* path = getenv("PATH");
    setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

std::vector<std::string> RecordingXdgOpen::Opened(size_t expected, int timeout_ms) const {
    (void)QTest::qWaitFor([&] { return Lines().size() >= expected; }, Scaled(timeout_ms));
    return Lines();
}

std::vector<std::string> RecordingXdgOpen::Lines() const {
    std::vector<std::string> lines;
    std::string line;
    for (char c : ReadFile(record_)) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

NoUrlHandler::NoUrlHandler() {
    for (const char* name : {"PATH", "BROWSER", "DEFAULT_BROWSER"}) saved_.push_back({name, qgetenv(name)});
    const std::string empty = home_.Root() + "/empty-bin";
    QDir().mkpath(QString::fromStdString(empty));
    setenv("PATH", empty.c_str(), 1);
    unsetenv("BROWSER");
    unsetenv("DEFAULT_BROWSER");
}

NoUrlHandler::~NoUrlHandler() {
    for (const auto& variable : saved_) {
        if (variable.second.isNull())
            unsetenv(variable.first);
        else
            qputenv(variable.first, variable.second);
    }
}

}  // namespace testsupport
