// The diagnostics text a player hands to whoever helps them: what the launcher is, where it
// runs, what it has installed, how it is set, and the end of its log, with the session's
// secrets and the player's identifiers masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

// Masks in `text` every value of `known` (the current session's tokens and identifiers; values
// shorter than 4 characters are left, they would mask half the text) and what looks like a
// secret or an identifier whoever it belongs to: e-mail addresses, UUIDs, bearer tokens, JWTs,
// the values of token, code, secret, password, session and similar keys, and long random
// strings of letters and digits.
std::string Mask(std::string_view text, const std::vector<std::string>& known);

// The last `n` lines of the file at `path` (fewer when it is shorter), without reading all of a
// large file.
std::string LastLines(const std::string& path, size_t n);

}  // namespace diagnostics
