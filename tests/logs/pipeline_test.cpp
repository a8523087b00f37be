// The pipeline's stages on plain strings: multi-line grouping, the normaliser, the fingerprint, the
// entry, the filters and the deduplicator.
#include <deque>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logs/deduplicator.h"
#include "logs/event.h"
#include "logs/filters.h"
#include "logs/multiline.h"
#include "logs/normalizer.h"

namespace tamro::logs {
namespace {

using ::testing::ElementsAre;

// A fixed read time, 1,700,000,000 s after the epoch in nanoseconds, that every helper stamps on
// its lines so timeouts, sweeps and fallbacks can be checked against exact offsets from it.
const Time kT0 = Time::from_unix_nano(1'700'000'000'000'000'000);

// Builds a line as the file tailer hands it on: source "file", a file path that defaults to one
// fixed log, and the read time kT0.
RawLine fileLine(std::string msg, std::string path = "/var/log/app.log") {
  RawLine r;
  r.SourceName = "file";
  r.FilePath = std::move(path);
  r.Message = std::move(msg);
  r.ReadAt = kT0;
  return r;
}

// Message is filled only when MESSAGE is a JSON string, so an entry such as
// {"__REALTIME_TIMESTAMP":"soon"} gives an empty message; the whole entry is kept as Journal for
// the normaliser to take fields from.
RawLine journalLine(Json entry) {
  RawLine r;
  r.SourceName = "journald";
  if (entry.contains("MESSAGE") && entry["MESSAGE"].is_string()) r.Message = entry["MESSAGE"];
  r.Journal = std::make_shared<const Json>(std::move(entry));
  r.ReadAt = kT0;
  return r;
}

// The cases pin the word edges of each pattern: "at " needs its space ("attention" fails), "... N
// more" must end there, the goroutine header must be exact with a numeric id, and a ".go:" path
// needs a name and a line number.
TEST(Multiline, ContinuationLines) {
  const struct {
    const char* line;
    bool continues;
  } cases[] = {
      {"\tat com.example.Main.run(Main.java:10)", true},
      {"  indented", true},
      {"Caused by: java.io.IOException", true},
      {"\fCaused by: x", true},
      {"... 12 more", true},
      {"  ... 3 more", true},
      {"... 12 more lines", false},
      {"at org.Foo", true},
      {"attention please", false},
      {"goroutine 7 [running]:", true},
      {"goroutine 7 [running]: extra", false},
      {"goroutine x [running]:", false},
      {"/usr/src/app/main.go:42 +0x1d", true},
      {"/x.go:", false},
      {"/a/b.go:1", true},
      {"/.go:1", false},
      {"Exception in thread main", false},
      {"", false},
      {"ERROR something", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isContinuationLine(c.line), c.continues) << c.line;
}

// A group ends in two ways: the next line that does not continue returns the lines joined with
// "\n", or the timeout flushes it.
TEST(Multiline, StackTraceBecomesOneEventAtTheNextLineOrAfterTheTimeout) {
  const std::vector<std::string> trace = {"Exception in thread main", "\tat a.B.c(B.java:1)", "\tat a.B.d(B.java:2)",
                                          "\tat a.B.e(B.java:3)", "Caused by: java.lang.NullPointerException"};
  const std::string joined = "Exception in thread main\n\tat a.B.c(B.java:1)\n\tat a.B.d(B.java:2)\n\tat "
                             "a.B.e(B.java:3)\nCaused by: java.lang.NullPointerException";
  {
    MultilineBuffer b(0, 0, 0);
    // Feed returns nothing while each line only extends or starts the group.
    for (const auto& l : trace) EXPECT_FALSE(b.Feed("file:/a", kT0, fileLine(l)));
    auto out = b.Feed("file:/a", kT0, fileLine("next ordinary line"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Message, joined);
    // The finished event keeps the FilePath of the lines it was built from.
    EXPECT_EQ(out->FilePath, "/var/log/app.log");
  }
  {
    MultilineBuffer b(0, 0, 0);
    for (const auto& l : trace) b.Feed("file:/a", kT0, fileLine(l));
    // 1999 ms after the read time nothing is due; at exactly 2 s the group is flushed, so the
    // boundary is inclusive.
    EXPECT_TRUE(b.FlushTimedOut(kT0 + std::chrono::milliseconds(1999)).empty());
    auto out = b.FlushTimedOut(kT0 + std::chrono::seconds(2));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Message, joined);
    // The flushed group leaves the buffer holding no group at all.
    EXPECT_EQ(b.size(), 0u);
  }
}

TEST(Multiline, LimitsSplitALongGroup) {
  MultilineBuffer b(50, 0, 0);
  std::vector<RawLine> out;
  b.Feed("k", kT0, fileLine("first"));
  for (int i = 0; i < 60; ++i)
    if (auto r = b.Feed("k", kT0, fileLine("  line " + std::to_string(i)))) out.push_back(std::move(*r));
  // The remainder is still open after the loop and only comes out through flush.
  if (auto r = b.flush("k")) out.push_back(std::move(*r));
  ASSERT_EQ(out.size(), 2u);
  auto lines = [](const std::string& m) { return std::count(m.begin(), m.end(), '\n') + 1; };
  EXPECT_EQ(lines(out[0].Message), 50);
  EXPECT_TRUE(out[0].Message.starts_with("first\n  line 0\n"));
  EXPECT_EQ(lines(out[1].Message), 11);
  EXPECT_TRUE(out[1].Message.starts_with("  line 49\n"));

  // The byte limit: 1 KiB.
  MultilineBuffer bytes(0, 1, 0);
  bytes.Feed("k", kT0, fileLine(std::string(600, 'a')));
  // The second line would take the group to 600 + 1 + 501 = 1102 bytes with the joining newline,
  // past the limit, so Feed hands back an event at once.
  EXPECT_TRUE(bytes.Feed("k", kT0, fileLine(" " + std::string(500, 'b'))));
}

// Groups are kept per key, so lines of two sources that arrive interleaved are never mixed into
// one event.
TEST(Multiline, SourcesAreGroupedApart) {
  MultilineBuffer b(0, 0, 0);
  EXPECT_FALSE(b.Feed("journald:a.service", kT0, fileLine("a1")));
  EXPECT_FALSE(b.Feed("journald:b.service", kT0, fileLine("b1")));
  EXPECT_FALSE(b.Feed("journald:a.service", kT0, fileLine("  a2")));
  EXPECT_FALSE(b.Feed("journald:b.service", kT0, fileLine("  b2")));
  EXPECT_EQ(b.flush("journald:a.service")->Message, "a1\n  a2");
  EXPECT_EQ(b.flush("journald:b.service")->Message, "b1\n  b2");
  // A continuation line without a group starts one of its own.
  EXPECT_FALSE(b.Feed("k", kT0, fileLine("  orphan")));
  EXPECT_EQ(b.flush("k")->Message, "  orphan");
}

// A keyword counts only as the first word after leading whitespace, case aside, and only as a
// whole word: "warnings", "CRITICALX", "ERRORS" and "ERR_CODE" stay info while "err-5" is err;
// "Fatal" maps to crit.
TEST(Normalizer, FileLineSeverities) {
  const struct {
    const char* line;
    const char* severity;
  } cases[] = {
      {"  warn: disk slow", "warning"}, {"warnings ignored", "info"},  {"WARNING x", "warning"},
      {"Fatal error", "crit"},          {"critical: x", "crit"},       {"CRIT", "crit"},
      {"CRITICALX y", "info"},          {"error: boom", "err"},        {"ERR_CODE 5", "info"},
      {"err-5", "err"},                 {"ERRORS 3", "info"},          {"\tERROR\tx", "err"},
      {"an ERROR later", "info"},       {"", "info"},                  {"info: ok", "info"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileLineSeverity(c.line), c.severity) << c.line;
}

TEST(Normalizer, JournalEntries) {
  const Normalizer n(Identity{"proj", "agent-1", "host-1", "prod"});
  // PRIORITY is read only as a string holding a known level; "9", "x", the number 3 and "" all
  // fall back to info.
  for (const auto& [prio, want] : std::vector<std::pair<Json, std::string>>{
           {"3", "err"}, {"0", "emerg"}, {"7", "debug"}, {"9", "info"}, {"x", "info"}, {3, "info"}, {"", "info"}}) {
    EXPECT_EQ(n.Normalize(journalLine(Json{{"MESSAGE", "m"}, {"PRIORITY", prio}})).Severity, want) << prio.dump();
  }
  const LogEvent e = n.Normalize(journalLine(Json{{"MESSAGE", "hello"},
                                                  {"PRIORITY", "4"},
                                                  {"_SYSTEMD_UNIT", "nginx.service"},
                                                  {"__REALTIME_TIMESTAMP", "1700000000123456"},
                                                  {"SYSLOG_IDENTIFIER", "nginx"},
                                                  {"_PID", "42"},
                                                  {"_COMM", ""}}));
  EXPECT_EQ(e.SourceName, "journald");
  EXPECT_EQ(e.SystemdUnit, "nginx.service");
  EXPECT_EQ(e.Severity, "warning");
  EXPECT_EQ(e.Timestamp, Time::from_unix_nano(1700000000123456000));
  // Attribute names are the field names in lower case; the empty _COMM is left out and MESSAGE,
  // PRIORITY, the unit and the time are not repeated.
  EXPECT_EQ(e.Attributes, (std::map<std::string, std::string>{{"syslog_identifier", "nginx"}, {"_pid", "42"}}));
  EXPECT_EQ(e.identity->id.AgentID, "agent-1");
  EXPECT_EQ(e.Occurrences, 1);
  // A time that does not parse keeps the read time.
  EXPECT_EQ(n.Normalize(journalLine(Json{{"__REALTIME_TIMESTAMP", "soon"}})).Timestamp, kT0);

  // File lines get an empty unit, a severity from their text and the path as the file_path
  // attribute.
  const LogEvent f = n.Normalize(fileLine("ERROR x"));
  EXPECT_EQ(f.SourceName, "file");
  EXPECT_EQ(f.Severity, "err");
  EXPECT_EQ(f.SystemdUnit, "");
  EXPECT_EQ(f.Attributes.at("file_path"), "/var/log/app.log");
}

// The 64-bit FNV-1a hash written out byte by byte (offset basis, then xor and multiply by the
// prime), to check Fingerprint against.
uint64_t referenceFnv(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(Event, FingerprintIsFnv1aOfSourceScopeSeverityAndMessage) {
  ASSERT_EQ(referenceFnv("a"), 0xaf63dc4c8601ec8cull);  // the published test vector
  const Normalizer n(Identity{});
  LogEvent f = n.Normalize(fileLine("boom"));
  // The hashed text is source, path or unit, severity and message joined by "|"; an empty unit
  // still leaves its empty field between two bars.
  EXPECT_EQ(Fingerprint(f), referenceFnv("file|/var/log/app.log|info|boom"));
  LogEvent j = n.Normalize(journalLine(Json{{"MESSAGE", "m"}, {"_SYSTEMD_UNIT", "a.service"}, {"PRIORITY", "3"}}));
  EXPECT_EQ(Fingerprint(j), referenceFnv("journald|a.service|err|m"));
  j.SystemdUnit.clear();
  EXPECT_EQ(Fingerprint(j), referenceFnv("journald||err|m"));
}

TEST(Event, EntryHasSortedKeysAndExactNumbers) {
  LogEvent e;
  e.Timestamp = Time::from_unix_nano(1700000000500000000);
  const EntryIdentity identity(Identity{"p", "a", "h", "prod"});
  e.identity = &identity;
  e.SourceName = "file";
  e.Severity = "err";
  e.Message = "bad \xff byte <x>";
  // Above 2^53, so the exact digits in the output prove the number is not passed through a double.
  e.Fingerprint = 18446744073709551557ull;  // far beyond a double's exact integers
  e.Occurrences = 3;
  std::string s;
  AppendEntry(s, e);
  EXPECT_EQ(s,
            "{\"agent_id\":\"a\",\"environment\":\"prod\",\"event_type\":\"log.line\","
            "\"fingerprint\":18446744073709551557,\"hostname\":\"h\",\"message\":\"bad \\ufffd byte "
            "\\u003cx\\u003e\",\"occurrences\":3,\"project_id\":\"p\",\"severity\":\"err\",\"source\":\"file\","
            "\"source_type\":\"system\",\"systemd_unit\":\"\",\"timestamp\":\"2023-11-14T22:13:20.5Z\"}");
  e.Attributes = {{"file_path", "/x"}, {"_pid", "1"}};
  e.Occurrences = 0;
  const Json j = ToEntry(e);
  EXPECT_EQ(j["attributes"], (Json{{"_pid", "1"}, {"file_path", "/x"}}));
  EXPECT_EQ(j["occurrences"], 1);
  EXPECT_EQ(j["fingerprint"].get<uint64_t>(), 18446744073709551557ull);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// The entry is laid out by hand (in one go when nothing needs escaping): it must be exactly what the
// wire encoder gives for the same object.
TEST(Event, EntryIsTheWireEncodingOfItsObject) {
  // The same object built as a Json and encoded by the library with sorted keys: attributes only
  // when non-empty, occurrences at least 1, and empty identity fields when there is none.
  auto reference = [](const LogEvent& e) {
    const Identity none;
    const Identity& id = e.identity ? e.identity->id : none;
    Json o{{"agent_id", id.AgentID},         {"environment", id.Environment}, {"event_type", e.EventType},
           {"fingerprint", e.Fingerprint},   {"hostname", id.Hostname},       {"message", e.Message},
           {"occurrences", std::max<int64_t>(1, e.Occurrences)}, {"project_id", id.ProjectID},
           {"severity", e.Severity},         {"source", e.SourceName},        {"source_type", e.SourceType},
           {"systemd_unit", e.SystemdUnit},  {"timestamp", e.Timestamp.rfc3339()}};
    if (!e.Attributes.empty()) o["attributes"] = e.Attributes;
    return *core::encode_json(core::sorted_keys(o));
  };
  LogEvent e;
  e.Timestamp = Time::from_unix_nano(1700000000123456789);
  e.SourceName = "file";
  e.Severity = "info";
  e.Fingerprint = 18446744073709551557ull;
  const EntryIdentity plain(Identity{"proj-1", "agent-0123456789abcdef", "web01", "prod"});
  // Identity values with a quote, angle brackets, a backslash and a non-ASCII letter force the
  // escaping path.
  const EntryIdentity escaped(Identity{"p\"q", "a<b>", "h\\", "\u00e9"});
  const std::vector<std::pair<const EntryIdentity*, std::map<std::string, std::string>>> variants = {
      {nullptr, {}},
      {&plain, {{"file_path", "/var/log/app.log"}}},
      {&escaped, {{"_pid", "42"}, {"syslog_identifier", "x&y"}, {"_comm", "\xff"}}},
  };
  for (const auto& [identity, attributes] : variants) {
    // A plain message, an empty one, and one with a tab, quotes, an invalid byte, a tag and
    // U+2028.
    for (const char* message : {"GET /index.html 200", "", "tab\there \"quoted\" \xc3\xa9 \xff <b> \u2028"}) {
      for (const int64_t occurrences : {0, 1, 12}) {
        e.identity = identity;
        e.Attributes = attributes;
        e.Message = message;
        e.Occurrences = occurrences;
        // Both without and with what the fingerprint found out about the message.
        for (const bool fingerprinted : {false, true}) {
          // The flag is reset on each round so the entry is checked both with and without what the
          // two-argument Fingerprint set it to; either way the hash and the output must not
          // change.
          e.messagePlain = false;
          if (fingerprinted) {
            EXPECT_EQ(Fingerprint(e, e.messagePlain), Fingerprint(e));
          }
          // The prefix checks that AppendEntry appends to the string rather than replacing it.
          std::string got = "prefix:";
          AppendEntry(got, e);
          EXPECT_EQ(got, "prefix:" + reference(e)) << message;
        }
      }
    }
  }
}

TEST(Filters, TruncationBySize) {
  config::LogsLimitsConfig limits{1, 1000, 2000};
  const Filters f(limits, "info");
  // A size limit of 1 cuts at 1024 bytes and adds " [TRUNCATED]"; a message of exactly 1024 bytes
  // is left alone, and a limit of 0 cuts nothing.
  EXPECT_EQ(f.TruncateIfNeeded(std::string(1500, 'x')), std::string(1024, 'x') + " [TRUNCATED]");
  EXPECT_EQ(f.TruncateIfNeeded(std::string(1024, 'x')), std::string(1024, 'x'));
  const Filters off(config::LogsLimitsConfig{0, 1000, 2000}, "info");
  EXPECT_EQ(off.TruncateIfNeeded(std::string(5000, 'x')).size(), 5000u);
}

TEST(Filters, MinimumSeverity) {
  auto passes = [](const char* minimum, const char* severity) {
    Filters f(config::LogsLimitsConfig{32, 1000, 2000}, minimum);
    LogEvent e;
    e.Severity = severity;
    return f.Allow(e);
  };
  for (const char* min : {"warning", "warn"}) {
    EXPECT_TRUE(passes(min, "err"));
    EXPECT_TRUE(passes(min, "crit"));
    EXPECT_TRUE(passes(min, "warning"));
    EXPECT_FALSE(passes(min, "notice"));
    EXPECT_FALSE(passes(min, "info"));
    EXPECT_FALSE(passes(min, "debug"));
  }
  // An unknown minimum acts as info: info passes and debug does not.
  EXPECT_TRUE(passes("bogus", "info"));
  EXPECT_FALSE(passes("bogus", "debug"));
}

TEST(Filters, TokenBucketRefillsFromElapsedTime) {
  Time now = kT0;
  Filters f(config::LogsLimitsConfig{32, 1000, 2000}, "debug", [&] { return now; });
  int passed = 0;
  // With a burst of 2000 and a rate of 1000 per second the bucket starts full, so 2000 of 2500
  // takes pass; one second later 1000 more have come back.
  for (int i = 0; i < 2500; ++i) passed += f.takeToken();
  EXPECT_EQ(passed, 2000);
  now = now + std::chrono::seconds(1);
  passed = 0;
  for (int i = 0; i < 2500; ++i) passed += f.takeToken();
  EXPECT_EQ(passed, 1000);
  // A debug event below an "info" minimum never spends a token.
  Filters g(config::LogsLimitsConfig{32, 0, 1}, "info", [&] { return now; });
  LogEvent debug;
  debug.Severity = "debug";
  // The severity check comes before the token, so the rejected debug event leaves the single token
  // of a burst of 1 in place; with a rate of 0 none comes back once it is spent.
  EXPECT_FALSE(g.Allow(debug));
  EXPECT_TRUE(g.takeToken());
  EXPECT_FALSE(g.takeToken());
  Filters none(config::LogsLimitsConfig{32, 0, 0}, "info", [&] { return now; });
  EXPECT_FALSE(none.takeToken());
}

LogEvent dedupEvent(uint64_t fp, Time t, std::string msg = "m") {
  LogEvent e;
  e.Fingerprint = fp;
  e.Timestamp = t;
  e.Message = std::move(msg);
  return e;
}

// The oldest groups beyond the limit, as the collector takes them.
std::vector<LogEvent> releaseOverLimit(Deduplicator& d) {
  std::vector<LogEvent> out;
  while (LogEvent* e = d.ReleaseOneOverLimit()) out.push_back(std::move(*e));
  return out;
}

TEST(Deduplicator, RepeatsMergeIntoOneEventWithTheLastTime) {
  Deduplicator d(true, 30);
  // Add reports whether the event merged into a group; the group keeps its first message but takes
  // the time of the latest repeat and counts all 5.
  EXPECT_FALSE(d.Add(dedupEvent(7, kT0, "first")));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(d.Add(dedupEvent(7, kT0 + std::chrono::seconds(i), "later")));
  EXPECT_FALSE(d.Add(dedupEvent(8, kT0)));
  auto out = d.FlushAll();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Message, "first");
  EXPECT_EQ(out[0].Occurrences, 5);
  EXPECT_EQ(out[0].Timestamp, kT0 + std::chrono::seconds(4));
  EXPECT_EQ(out[1].Occurrences, 1);
  EXPECT_TRUE(d.FlushAll().empty());
}

TEST(Deduplicator, WindowAndGroupLimit) {
  Deduplicator d(true, 0, 3);  // window 30 s
  d.Add(dedupEvent(1, kT0));
  d.Add(dedupEvent(2, kT0 + std::chrono::seconds(10)));
  // At kT0 + 30 s group 1 is exactly 30 s old and expires, so the window is inclusive; group 2, 20
  // s old, stays.
  auto expired = d.SweepExpired(kT0 + std::chrono::seconds(30));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].Fingerprint, 1u);
  for (uint64_t fp : {3, 4, 5}) d.Add(dedupEvent(fp, kT0));
  // Adding 3, 4 and 5 makes four groups over a limit of 3, so only group 2, the oldest, is
  // released.
  auto over = releaseOverLimit(d);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].Fingerprint, 2u);  // the oldest group goes first
  std::vector<uint64_t> rest;
  for (auto& e : d.FlushAll()) rest.push_back(e.Fingerprint);
  EXPECT_THAT(rest, ElementsAre(3, 4, 5));

  // Groups released from the middle (by a sweep) do not cost later groups their place.
  Deduplicator m(true, 30, 3);
  for (uint64_t fp = 1; fp <= 20; ++fp) {
    // Odd fingerprints are 40 s old at each sweep and expire; even ones are timed 100 s ahead and
    // leave only by the limit or the final flush.
    m.Add(dedupEvent(fp, fp % 2 ? kT0 : kT0 + std::chrono::seconds(100)));
    for (auto& e : releaseOverLimit(m)) rest.push_back(e.Fingerprint);
    for (auto& e : m.SweepExpired(kT0 + std::chrono::seconds(40))) rest.push_back(e.Fingerprint);
  }
  for (auto& e : m.FlushAll()) rest.push_back(e.Fingerprint);
  // The first three entries are 3, 4 and 5 from above; 20 more without a repeat means every group
  // came out exactly once, by whichever path.
  std::sort(rest.begin() + 3, rest.end());
  EXPECT_EQ(rest.size(), 23u);
  EXPECT_EQ(std::adjacent_find(rest.begin() + 3, rest.end()), rest.end());
}

// Journal times at both ends of the accepted range, swept at a present time and at the opposite
// end: the age of a group saturates instead of overflowing, so the far past expires at once and the
// far future is held until the next flush.
TEST(Deduplicator, JournalTimesAtTheEndsOfTheRangeExpireWithoutOverflow) {
  const Normalizer n(Identity{"proj", "agent-1", "host-1", "prod"});
  // The realtime values lie just inside what fits in int64 nanoseconds once multiplied by 1000.
  const Time earliest = n.Normalize(journalLine(Json{{"__REALTIME_TIMESTAMP", "-9223372036854774"}})).Timestamp;
  const Time latest = n.Normalize(journalLine(Json{{"__REALTIME_TIMESTAMP", "9223372036854774"}})).Timestamp;
  ASSERT_EQ(earliest, Time::from_unix_nano(-9223372036854774000));
  ASSERT_EQ(latest, Time::from_unix_nano(9223372036854774000));
  struct Case {
    const char* name;
    Time seen, now;
    bool expired;
  };
  const Case cases[] = {
      {"earliest swept now", earliest, kT0, true},
      {"latest swept now", latest, kT0, false},
      {"earliest swept at the latest", earliest, latest, true},
      {"latest swept at the earliest", latest, earliest, false},
  };
  for (const auto& c : cases) {
    Deduplicator d(true, 30);
    d.Add(dedupEvent(1, c.seen));
    EXPECT_EQ(d.SweepExpired(c.now).size(), c.expired ? 1u : 0u) << c.name;
    EXPECT_EQ(d.FlushAll().size(), c.expired ? 0u : 1u) << c.name;
  }
}

// Many groups coming and going over a few fingerprints: merges, counts and release order stay
// those of a plain list of groups in creation order.
TEST(Deduplicator, MatchesAListOfGroupsOverLongRuns) {
  for (const size_t limit : {size_t{1}, size_t{3}, size_t{7}, Deduplicator::kMaxGroups}) {
    SCOPED_TRACE(limit);
    Deduplicator d(true, 30, limit);
    std::deque<std::pair<uint64_t, int64_t>> model;  // (fingerprint, occurrences), oldest first
    std::mt19937_64 rng(limit);
    std::vector<uint64_t> pool;
    // Odd slots are random; even slots differ only in their top six bits.
    for (int i = 0; i < 64; ++i) pool.push_back(i % 2 ? rng() : uint64_t(i) << 58);
    std::vector<std::pair<uint64_t, int64_t>> got, want;
    for (int step = 0; step < 20000; ++step) {
      // With small limits only 12 fingerprints are drawn, so merges and evictions both happen
      // often.
      const uint64_t fp = pool[rng() % (limit < 8 ? 12 : pool.size())];
      auto it = std::find_if(model.begin(), model.end(), [&](auto& g) { return g.first == fp; });
      const bool merges = it != model.end();
      if (merges) ++it->second;
      else model.emplace_back(fp, 1);
      ASSERT_EQ(d.Add(dedupEvent(fp, kT0)), merges);
      // The model drops its oldest groups while over the limit, which is what the releases must
      // match.
      while (model.size() > limit) {
        want.push_back(model.front());
        model.pop_front();
      }
      for (auto& e : releaseOverLimit(d)) got.emplace_back(e.Fingerprint, e.Occurrences);
      // About one step in 997 flushes everything on both sides, so groups are rebuilt from empty.
      if (rng() % 997 == 0) {
        for (auto& g : model) want.push_back(g);
        model.clear();
        for (auto& e : d.FlushAll()) got.emplace_back(e.Fingerprint, e.Occurrences);
      }
    }
    for (auto& e : d.FlushAll()) got.emplace_back(e.Fingerprint, e.Occurrences);
    for (auto& g : model) want.push_back(g);
    // Every group must leave with the same fingerprint and count, in the same order, as in the
    // plain list.
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tamro::logs
