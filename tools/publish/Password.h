// The password of a signing key: from the environment (VELQUIN_KEY_PASSWORD, for unattended
// builds) or typed on the controlling terminal without echo. Main thread only: it changes the
// terminal's modes while it reads.
#pragma once

#include <optional>
#include <string>

namespace velquin::publish {

inline constexpr const char* kPasswordVariable = "VELQUIN_KEY_PASSWORD";

// VELQUIN_KEY_PASSWORD when set; otherwise asked on the terminal, twice when confirm is set
// (a new key), and the two must match. nullopt with a message when there is no terminal to
// ask, the answers differ, or the password is empty.
std::optional<std::string> KeyPassword(bool confirm, std::string& error);

}  // namespace velquin::publish
