/*
 * Writes a shell-script xdg-open into a temporary home's bin directory and puts that directory
 * first on PATH. The script appends its arguments to a record file, which Opened reads back line
 * by line. NoUrlHandler instead points PATH at an empty directory and restores the saved variables
 * when it goes.
 */
#include "tests/support/RecordingXdgOpen.h"

#include "tests/support/Slowdown.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>
#include <cstdlib>

#include <sys/types.h>

namespace testsupport {

RecordingXdgOpen::RecordingXdgOpen(Ending ending) : old_path_(qgetenv("PATH")) {
    const std::string dir = home_.Root() + "/bin";
    QDir().mkpath(QString::fromStdString(dir));
    record_ = home_.Root() + "/opened.txt";
    pids_ = home_.Root() + "/running.txt";
    // printf writes each argument on its own line, so one URL becomes one line of the record.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record_ + "'\n";
    switch (ending) {
        case Ending::kSucceeds: break;
        case Ending::kFails:
            script += "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
            break;
        case Ending::kStaysRunning:
            // Bounded, should a test end before it could end the opener.
            script += "echo $$ >> '" + pids_ + "'\nexec /bin/sleep 120\n";
            break;
    }
    const std::string path = dir + "/xdg-open";
    WriteFile(path, script);
    QFile::setPermissions(QString::fromStdString(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // When PATH was unset, a default follows the script's directory; the destructor then unsets
    // PATH again.
    setenv("PATH", (dir + ":" + (old_path_.isNull() ? std::string("/usr/bin:/bin") : old_path_.toStdString())).c_str(), 1);
}

RecordingXdgOpen::~RecordingXdgOpen() {
    if (old_path_.isNull())
        unsetenv("PATH");
    else
        qputenv("PATH", old_path_);
    // Each pid is that of an opener started here that is still sleeping (exec keeps the pid).
    for (const std::string& pid : Lines(pids_))
        if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
}

std::vector<std::string> RecordingXdgOpen::Opened(size_t expected, int timeout_ms) const {
    (void)QTest::qWaitFor([&] { return Lines(record_).size() >= expected; }, Scaled(timeout_ms));
    return Lines(record_);
}

std::vector<std::string> RecordingXdgOpen::Lines(const std::string& file) {
    std::vector<std::string> lines;
    std::string line;
    // Text after the last newline is dropped, so a line still being written is not counted.
    for (char c : ReadFile(file)) {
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
    // A null value records that the variable was unset, so the destructor unsets it rather than
    // leaving it empty.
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
