// The normaliser: a complete raw line becomes a log event with the agent's identity, a severity and
// a time.
#pragma once

#include <string_view>

#include "logs/event.h"

namespace tamro::logs {

// The severity a file line announces at its start (FATAL/CRITICAL/CRIT → "crit", ERROR/ERR → "err",
// WARNING/WARN → "warning", any case, after optional blanks, as a whole word); "info" otherwise.
std::string_view fileLineSeverity(std::string_view message);

// A journal PRIORITY ("0".."7") as a severity; "info" when absent, not a string or out of range.
std::string_view journalSeverity(const Json& priority);

class Normalizer {
 public:
  explicit Normalizer(Identity identity) : identity_(std::move(identity)) {}
  // The event points at the normaliser's identity: it must not outlive the normaliser.
  LogEvent Normalize(RawLine raw) const;

 private:
  EntryIdentity identity_;
};

}  // namespace tamro::logs
