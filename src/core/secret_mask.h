// Hides the credentials in the command lines and URLs the agent reports (resource top's process
// lists, discovery's evidence): only the secret itself becomes "[REDACTED]", the rest stays as it was.
#pragma once

#include <string>
#include <string_view>

namespace tamro::core {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether an option or variable name names a secret: one of its words (split at "-", "_", "." and
// where a lower-case letter meets an upper-case one) is a secret word ("password", "pass", "token",
// "secret", "auth", ...), or two neighbours are ("api key", "access key", "private key").
// "--authorization-mode" or "tokenizer" do not.
bool secret_name(std::string_view name);

// The user information of every URL in the text: "scheme://user:[REDACTED]@host" (a password
// holding "/" included), and "scheme://[REDACTED]@host" for a user part without a password (often a
// token).
std::string mask_url_credentials(std::string_view text);

// A process's command line (arguments separated by blanks) with these values hidden:
// - of an option or assignment with a secret name: "--password=x", "DB_PASS=x", "-Dx.password=x",
//   and "--requirepass x" (the next word, unless that is itself an option);
// - of a secret-named pair inside a word: "-o rw,password=x", "?token=x&";
// - the user information of a URL, and a bare "user:pass@host" (a DSN);
// - MySQL's "-pX" and "-p X", redis-cli's "-a X", sshpass's "-p X";
// - the credential after an "Authorization:" (and its scheme) or "Cookie:" header word.
std::string mask_command_line(std::string_view cmdline);

}  // namespace tamro::core
