#pragma once

// What the program asks about the Linux desktop it runs on: start at login (the desktop file in
// the user's autostart folder), the login name, a dark icon theme, and a one-word description of
// the operating system for problem reports.

#include <chrono>
#include <functional>
#include <string>

namespace SystemLocations {

// The desktop file copied into the autostart folder: the build's TALVEX_AUTOSTART_SOURCE, unless
// the environment variable of the same name points elsewhere (tests, a relocated install).
std::string GetAutostartSourcePath();
// The desktop's autostart folder as the desktop's own convention finds it: $XDG_CONFIG_HOME/autostart,
// or $HOME/.config/autostart when XDG_CONFIG_HOME is unset, empty or not absolute (relative to the
// working folder without HOME); the file talvex-dudaruvovivo.desktop in it.
std::string GetAutostartFilePath();

// Why the autostart file could not be brought into the wanted state: an English text with "%1"
// for the path and "%2" for the system's message, which the caller translates and fills in.
struct AutostartProblem {
    const char* text = nullptr;
    std::string path;
    std::string system_message;
};

// True when the autostart file exists, whatever its type.
bool IsAutostartEnabled();
// Brings the autostart file into the wanted state; true when it is reached, else `problem` (when
// given) says why. The entry is the installed desktop file; without one (a program run from its
// build folder) an entry that starts this very program file is written. It is a file of mode 0644
// and never written through a link that already stands at its place.
bool SetAutostart(bool enable, AutostartProblem* problem = nullptr);
// The entry written when there is no installed desktop file to copy: the program's name and its
// own file, quoted and escaped for the Exec key; empty when the path cannot be written there.
std::string MakeAutostartEntry(const std::string& program);

// $USER, or "" when unset.
std::string GetUserName();
// Whether Qt's icon theme name contains "dark", in any case.
bool IsDarkIconTheme();

// "os_version_linux_" + the description that "lsb_release -d" prints (blanks and dots as "_",
// lower case, percent-encoded), or + "unknown". Waits at most 10 s for the command. With a
// non-null `desktop` it also gives XDG_CURRENT_DESKTOP + "_" + GDMSESSION, lower case, blanks as "_".
std::string GetOsVersion(std::string* desktop = nullptr);

// The same with its own limit, given up early (the command killed, what it wrote so far used)
// as soon as `stop` says so: a sender that is being closed must not wait for the command.
std::string GetOsVersion(std::string* desktop, const std::function<bool()>& stop, std::chrono::milliseconds limit);

// The limit that the plain form waits for the command.
constexpr std::chrono::milliseconds kOsVersionLimit{10000};

}  // namespace SystemLocations
