// The one-step set-up of logins from the command line: --add-user asks for
// a password and --add-token makes a token; both write the configuration
// (with its .bak) and the program then ends.
#pragma once

#include <optional>
#include <string>

namespace k418::launcher {

// A line typed on the terminal without echo (the console's on Windows); a
// line of standard input when it is no terminal. nullopt at its end.
std::optional<std::string> read_secret(const std::string& prompt);

// Adds or replaces the user (asking for the password twice) or the token
// (printed once) in the file; the exit status (0, or 1 with the reason on
// standard error).
int add_user(const std::string& config_path, const std::string& name, const std::string& role);
int add_token(const std::string& config_path, const std::string& name, const std::string& role);

}  // namespace k418::launcher
