// Keeps secrets out of what discovery reports: command lines, URLs and every other free-text value
// of a detection go through the log redactor's rules, and a few more that command lines need.
#pragma once

#include <string>
#include <string_view>

#include "discovery/records.h"
#include "logs/redact.h"

namespace tamro::discovery {

// The user information of every URL in the text: "scheme://user:[REDACTED]@host", and
// "scheme://[REDACTED]@host" for a user part without a password (often a token).
std::string maskURLCredentials(std::string_view text);

// The value of every option or assignment whose name speaks of a secret ("--requirepass x",
// "--token=x", "DB_PASS=x", "--auth x") is "[REDACTED]".
std::string redactCommandLine(std::string_view cmdline);

// Every free-text value of the detection (process name and command line, endpoints, sockets,
// configuration file paths, unit name, evidence strings), cleaned as above and by the redactor.
void redactEvidence(DiscoveredService& service, const logs::Redactor& redactor);

}  // namespace tamro::discovery
