// The records of the log pipeline: a raw line as a source hands it on, the normalised event, and the
// entry by which an event is stored in the log spool and sent to the backend.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/time.h"

namespace tamro::logs {

using core::Json;
using core::Time;

// Where a line came from, so that a checkpoint never moves past a line still held in memory: the
// file's byte offset of the line's first byte, or the journal entry's sequence number.
struct LineOrigin {
  // The checkpoint source ("file:<path>" or "journald"), from internSource; null: untracked.
  const std::string* source = nullptr;
  int64_t position = -1;

  bool from(std::string_view s) const { return source && *source == s; }
};

// The one copy of a checkpoint source's name, kept for the life of the process, so that every line
// can point at its source's without counting references (sources are few: the journal and the
// configured files).
const std::string* internSource(std::string_view name);

// rawLine
struct RawLine {
  std::string SourceName;  // "file" or "journald"
  std::string FilePath;
  std::string Message;
  std::shared_ptr<const Json> Journal;  // the decoded journal entry; null for files
  Time ReadAt;
  LineOrigin origin;
};

struct Identity {
  std::string ProjectID;
  std::string AgentID;
  std::string Hostname;
  std::string Environment;
};

// An identity with its part of the entry laid out once.
struct EntryIdentity {
  explicit EntryIdentity(Identity identity);
  Identity id;
  std::string agentID, environment, hostname, projectID;  // each `,"key":"value"`, agent_id with `{`
};

struct LogEvent {
  Time Timestamp;
  // ProjectID, AgentID, Hostname and Environment: the record of the collector, which outlives its
  // events (none: empty).
  const EntryIdentity* identity = nullptr;
  std::string SourceType = "system";
  std::string SourceName;
  std::string SystemdUnit;
  std::string Severity;
  std::string Message;
  std::string EventType = "log.line";
  uint64_t Fingerprint = 0;
  // Known to need no escaping in JSON (found with the fingerprint); false: not known.
  bool messagePlain = false;
  int64_t Occurrences = 1;
  std::map<std::string, std::string> Attributes;
  LineOrigin origin;  // not part of the entry
};

// True for "emerg", "alert", "crit" and "err": written to the spool even when it is full.
bool isHighPriority(std::string_view severity);

// 64-bit FNV-1a of SourceName|unit-or-file_path|Severity|Message.
uint64_t Fingerprint(const LogEvent& e);
// The same, telling on the way whether the message needs no escaping in JSON.
uint64_t Fingerprint(const LogEvent& e, bool& messagePlain);

// ToEntry, serialised: one JSON object with its keys in ascending order, as the spool stores it and
// the batch carries it. Invalid UTF-8 becomes U+FFFD; the fingerprint is an exact unsigned integer.
void AppendEntry(std::string& out, const LogEvent& e);
// The same entry as a value (tests, tools).
Json ToEntry(const LogEvent& e);

}  // namespace tamro::logs
