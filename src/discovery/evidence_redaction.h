// Keeps secrets out of what discovery reports: the command line goes through the agent's one
// command-line masking, and it, URLs and every other free-text value of a detection through the
// log redactor's rules.
#pragma once

#include "discovery/records.h"
#include "core/redact.h"

namespace tamro::discovery {

// Every free-text value of the detection (process name and command line, endpoints, sockets,
// configuration file paths, unit name, evidence strings), cleaned as above.
void redactEvidence(DiscoveredService& service, const core::Redactor& redactor);

}  // namespace tamro::discovery
