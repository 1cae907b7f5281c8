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
// $HOME/.config/autostart/talvex-dudaruvovivo.desktop (relative to the working folder without HOME).
std::string GetAutostartFilePath();

// True when the autostart file exists, whatever its type.
bool IsAutostartEnabled();
// Brings the autostart file into the wanted state; true when it is reached. The copy is a private
// file of mode 0644 and never writes through a link that already stands at its place.
bool SetAutostart(bool enable);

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
