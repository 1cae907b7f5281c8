#pragma once

// Whether the X server takes a new connection of this process, asked without libxcb: when the
// server refuses a connection, libxcb writes the server's reason ("Authorization required, ...")
// to standard error itself, a line the user of a tray program never sees and that says nothing to
// anybody else. Here the refusal comes back as text for the program's own log.

#include <string>

namespace x_connection_probe {

enum class Answer {
    Accepted,
    Refused,  // `reason` holds the server's words
    Unknown,  // not a local display, or no answer: only a real connection can tell
};

// Opens the local socket of `display_name` (":0", "unix:1.0"), offers the credentials that libxcb
// would offer (the MIT-MAGIC-COOKIE-1 entry of the authority file for this host and display) and
// reads the server's first answer.
Answer Probe(const std::string& display_name, std::string* reason);

}  // namespace x_connection_probe
