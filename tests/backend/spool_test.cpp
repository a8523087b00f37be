/*
 * Tests the on-disk spool of backend requests, where Enqueue writes one JSON file per request and
 * Replay later sends them through a caller-supplied send function. Each test builds a Spool over a
 * temporary directory, often writes item files by hand in the layout Enqueue produces, and then
 * checks file names, modes, what was sent and which files remain. An injected clock makes names
 * and created_at values predictable. Limits on size and age, cancellation, the next-cycle deadline
 * and how send failures are sorted are each covered by their own test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "backend/client.h"
#include "backend/payloads.h"
#include "backend/spool.h"
#include "core/files.h"

namespace {

namespace fs = std::filesystem;
using tamro::backend::Spool;
using tamro::core::Context;
using tamro::core::Json;
using tamro::core::Time;

// Builds the error a failed backend request returns, so replay can be handed HTTP failures with a
// real status code.
tamro::core::Error status_error(std::string path, int code, std::string status, std::string body) {
  tamro::backend::StatusError se;
  se.path = std::move(path);
  se.status_code = code;
  se.status = std::move(status);
  se.body = std::move(body);
  return tamro::backend::status_error(std::move(se));
}

constexpr int64_t kBase = 1781410764000000000;  // 2026-06-14T04:19:24Z
// One hour in nanoseconds, the unit of kBase and of the spool's item names.
constexpr int64_t kHour = 3600LL * 1000000000;
// The largest time point, so Replay never finds the next cycle due and only runs out of items.
constexpr Context::Clock::time_point kNoDeadline = Context::Clock::time_point::max();

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tamro-spool-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place; the directory and all its contents are removed when
    // the TempDir goes out of scope.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A clock that moves 1 µs per reading, or stands still.
struct FakeClock {
  // Shared so that every copy of the lambda returned by fn() advances the same counter.
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(kBase);
  int64_t step = 1000;
  // The step is copied into the lambda when fn() is called, so it must be set before fn(), as the
  // same-tick test does.
  Spool::Clock fn() {
    return [now = now, step = step] {
      const Time t = Time::from_unix_nano(*now);
      *now += step;
      return t;
    };
  }
};

// Sorted by text, not by number, so "0500.json" comes before "2000.json"; the expected lists rely
// on this order.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Builds an item file by hand in the layout Enqueue writes: the request path, the payload as raw
// JSON, and created_at in RFC 3339.
std::string item_text(const std::string& path, const std::string& payload, int64_t ns) {
  return R"({"path":")" + path + R"(","payload":)" + payload + R"(,"created_at":")" + Time::from_unix_nano(ns).rfc3339() +
         R"("})";
}

std::string text(const Json& j) { return *tamro::core::encode_json(j); }

struct Sent {
  std::string path;
  std::string payload;
};

// Every attempt is recorded before acceptance is decided, so refused sends show up in sent too;
// with no accept function every send succeeds, and refused paths get a 422.
Spool::SendFn recorder(std::vector<Sent>& sent, std::function<bool(const std::string&)> accept = nullptr) {
  return [&sent, accept](const Context&, const std::string& path, const std::string& document) -> tamro::core::Status {
    sent.push_back({path, document});
    if (accept && !accept(path))
      return tamro::core::fail(status_error(path, 422, "422 Unprocessable Entity", "refused"));
    return {};
  };
}

TEST(BackendSpool, EnqueuedItemsAreWrittenNormalisedAndReplayedOldestFirst) {
  TempDir tmp;
  const std::string dir = tmp.path + "/a/spool";
  FakeClock clock;
  // The directory is two levels deep and does not exist yet, so the first Enqueue has to create
  // both levels; the zero limits mean nothing is ever dropped.
  Spool spool(dir, 0, 0, clock.fn());

  tamro::backend::HeartbeatPayload hb;
  hb.agent_id = "ab";
  hb.status = "ok";
  hb.observed_at = Time::from_unix_nano(kBase - kHour);
  // The large integer has to come back digit for digit, both in the stored file and in the
  // replayed body.
  hb.payload = Json{{"n", 9007199254740993LL}};
  auto r = spool.Enqueue("/api/v1/agents/heartbeat", *encode_heartbeat(hb));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Enqueue returns how many old items it dropped, which is always zero without limits.
  EXPECT_EQ(*r, 0);
  ASSERT_TRUE(spool.Enqueue("/api/v1/ingest/checks", text(Json{{"agent_id", "ab"}, {"checks", Json::array()}})));
  ASSERT_TRUE(spool.Enqueue("/api/v1/ingest/metrics", text(Json())));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The spool directory is private to its owner, and each item file below is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // created_at from the first clock reading, the name from the second.
  const auto names = names_in(dir);
  // Each Enqueue takes two clock readings and the clock advances 1000 ns per reading, so the names
  // are kBase+1000, kBase+3000 and kBase+5000.
  ASSERT_EQ(names, (std::vector<std::string>{std::to_string(kBase + 1000) + ".json", std::to_string(kBase + 3000) + ".json",
                                             std::to_string(kBase + 5000) + ".json"}));
  ASSERT_EQ(::stat((dir + "/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The payload is stored with its keys sorted, while created_at holds the first clock reading.
  EXPECT_EQ(*tamro::core::read_regular_file(dir + "/" + names[0], 1 << 20, false),
            R"({"path":"/api/v1/agents/heartbeat","payload":{"agent_id":"ab","observed_at":"2026-06-14T03:19:24Z",)"
            R"("payload":{"n":9007199254740993},"status":"ok"},"created_at":"2026-06-14T04:19:24Z"})");

  std::vector<Sent> sent;
  auto n = spool.Replay(Context::background(), recorder(sent), kNoDeadline);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Replay returns how many items it sent, and each file it sent is removed, leaving the directory
  // empty.
  EXPECT_EQ(*n, 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/api/v1/agents/heartbeat");
  // The heartbeat goes out with the time of the cycle that made it.
  EXPECT_EQ(sent[0].payload,
            R"({"agent_id":"ab","observed_at":"2026-06-14T03:19:24Z","payload":{"n":9007199254740993},"status":"ok"})");
  EXPECT_EQ(sent[1].path, "/api/v1/ingest/checks");
  EXPECT_EQ(sent[1].payload, R"({"agent_id":"ab","checks":[]})");
  // A null payload is spooled and replayed as the literal null.
  EXPECT_EQ(sent[2].payload, "null");
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(BackendSpool, ReplayKeepsWhatItCannotSendReadOrDecode) {
  TempDir tmp;
  const std::string d = tmp.path;
  // Only 1000 and 8000 are well-formed items. The files 2000 to 7000 are broken in turn: not JSON,
  // a path that is not a string, no created_at, a created_at that cannot be parsed, and no path.
  // The file 3000 is well-formed but its send is refused.
  write(d + "/1000.json", item_text("/a", R"({"x":1})", 1000));
  write(d + "/2000.json", "{");
  write(d + "/3000.json", item_text("/fails", "{}", 3000));
  write(d + "/4000.json", R"({"path":5,"payload":{}})");
  write(d + "/5000.json", R"({"path":"/b","payload":[1]})");
  write(d + "/6000.json", R"({"path":"/c","payload":{},"created_at":"yesterday"})");
  write(d + "/7000.json", R"({"payload":{"looks":"like state"}})");
  write(d + "/8000.json", item_text("/d", R"({"b":1,"a":{"z":1,"y":2}})", 8000));
  // A directory with an item-like name is never read as an item, and neither is anything inside
  // it.
  fs::create_directory(d + "/0500.json");
  write(d + "/0500.json/9.json", item_text("/inner", "{}", 9));

  Spool spool(d);
  // The second round shows that refused and unreadable items are retried and kept again, not
  // removed after one failure.
  for (int round = 0; round < 2; ++round) {
    std::vector<Sent> sent;
    auto n = spool.Replay(Context::background(), recorder(sent, [](const std::string& p) { return p != "/fails"; }),
                          kNoDeadline);
    ASSERT_TRUE(n.has_value());
    // Only successful sends are counted, so /fails is attempted but leaves the count at 2.
    EXPECT_EQ(*n, round == 0 ? 2 : 0);
    if (round == 0) {
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[0].path, "/a");
      EXPECT_EQ(sent[1].path, "/fails");
      EXPECT_EQ(sent[2].path, "/d");
      // Replay sends the payload with its keys sorted, even when the file on disk holds them in
      // another order.
      EXPECT_EQ(sent[2].payload, R"({"a":{"y":2,"z":1},"b":1})");
    }
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"0500.json", "2000.json", "3000.json", "4000.json", "5000.json",
                                                     "6000.json", "7000.json"}));
  }
  EXPECT_TRUE(fs::exists(d + "/0500.json/9.json"));
}

TEST(BackendSpool, MissingDirectoryIsNothingToDo) {
  TempDir tmp;
  Spool spool(tmp.path + "/never");
  std::vector<Sent> sent;
  auto n = spool.Replay(Context::background(), recorder(sent), kNoDeadline);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(sent.empty());
  // Replay on a missing directory does not create it.
  EXPECT_FALSE(fs::exists(tmp.path + "/never"));
}

TEST(BackendSpool, FailuresCarryTheirStepInTheText) {
  TempDir tmp;
  write(tmp.path + "/file", "x");
  struct Case {
    const char* name;
    std::string dir;
    std::string document;
    std::string want;
  };
  const Case cases[] = {
      {"directory cannot be made", tmp.path + "/file/spool", "{}",
       "create spool dir: mkdir " + tmp.path + "/file: not a directory"},
      {"not an object", tmp.path + "/s", "[1]", "normalize payload: json: cannot unmarshal array into object"},
      {"not JSON", tmp.path + "/s", "{", "normalize payload: "},  // the parser's words follow
  };
  for (const auto& c : cases) {
    Spool spool(c.dir);
    auto r = spool.Enqueue("/x", c.document);
    ASSERT_FALSE(r.has_value()) << c.name;
    // A wanted text ending in ": " marks a prefix-only comparison.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  Spool not_dir(tmp.path + "/file");
  std::vector<Sent> sent;
  auto n = not_dir.Replay(Context::background(), recorder(sent), kNoDeadline);
  ASSERT_FALSE(n.has_value());
  // Replay on a path that is a regular file is an error, not an empty spool.
  EXPECT_EQ(n.error().message(), "read spool dir: open " + tmp.path + "/file: not a directory");
}

TEST(BackendSpool, CancellationStopsBetweenItems) {
  TempDir tmp;
  for (int i = 1; i <= 3; ++i) write(tmp.path + "/" + std::to_string(i) + ".json", item_text("/p" + std::to_string(i), "{}", i));
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  Spool spool(tmp.path);
  int calls = 0;
  auto n = spool.Replay(
      ctx,
      [&, cancel = cancel](const Context&, const std::string&, const std::string&) -> tamro::core::Status {
        ++calls;
        // The send itself succeeds, so the first item is removed. Cancellation is then noticed
        // before the second item, and the result is an error rather than a count.
        cancel();
        return {};
      },
      kNoDeadline);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "context canceled");
  EXPECT_TRUE(n.error().is_canceled());
  EXPECT_EQ(calls, 1);
  // Only the item sent before the cancel is gone.
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"2.json", "3.json"}));

  // A send cut short by the cancellation is reported as the cancellation, not as a backend outage.
  auto [ctx2, cancel2] = Context::with_cancel(Context::background());
  n = spool.Replay(
      ctx2,
      [cancel2 = cancel2](const Context& c, const std::string& path, const std::string&) -> tamro::core::Status {
        cancel2();
        // The send fails with the context's own error, wrapped as the HTTP client would wrap it.
        return tamro::core::fail(c.err()->wrap("post " + path));
      },
      kNoDeadline);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is_canceled());
  // The failed item is kept for the next replay.
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"2.json", "3.json"}));
}

// A failure that shows the backend down or overloaded ends the replay after one request; one item
// refused, or one that could not even be made into a request, does not hold up the others.
TEST(BackendSpool, ReplayStopsAtTheFirstFailureOfTheWholeBackend) {
  using tamro::core::Error;
  auto status = [](int code) { return status_error("/p1", code, std::to_string(code) + " X", "busy"); };
  struct Case {
    const char* name;
    Error failure;
    bool stops;
  };
  const Case cases[] = {
      {"transport error", Error("post /p1: Failed to connect to 127.0.0.1 port 9: Connection refused"), true},
      {"time-out", Error("post /p1: Operation timed out after 1000 milliseconds with 0 bytes received"), true},
      {"deadline", Error::deadline_exceeded().wrap("post /p1"), true},
      {"500", status(500), true},
      {"503", status(503), true},
      {"429", status(429), true},
      {"400", status(400), false},
      {"404", status(404), false},
      {"422", status(422), false},
      {"request not buildable", Error("build request: Malformed input to a URL function"), false},
      {"payload not encodable", Error("marshal payload: json: unsupported value: NaN"), false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (int i = 1; i <= 3; ++i)
      write(tmp.path + "/" + std::to_string(i) + ".json", item_text("/p" + std::to_string(i), "{}", i));
    Spool spool(tmp.path);
    std::vector<std::string> sent;
    auto n = spool.Replay(
        Context::background(),
        [&](const Context&, const std::string& path, const std::string&) -> tamro::core::Status {
          sent.push_back(path);
          if (path == "/p1") return tamro::core::fail(c.failure);
          return {};
        },
        kNoDeadline);
    // Stopping early is not an error: Replay still returns a count in both kinds of case.
    ASSERT_TRUE(n.has_value()) << c.name;
    if (c.stops) {
      EXPECT_EQ(sent, std::vector<std::string>{"/p1"}) << c.name;
      EXPECT_EQ(*n, 0) << c.name;
      // On a backend-wide failure the failing item is kept and none after it is tried.
      EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"1.json", "2.json", "3.json"})) << c.name;
    } else {
      EXPECT_EQ(sent, (std::vector<std::string>{"/p1", "/p2", "/p3"})) << c.name;
      EXPECT_EQ(*n, 2) << c.name;
      // An item-specific failure keeps only that item, and the rest are sent.
      EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"1.json"}) << c.name;
    }
  }
}

// Once the next cycle is due no further item goes out; the first one always does, so that a replay
// that starts late still drains the spool.
TEST(BackendSpool, ReplayEndsWhenTheNextCycleIsDue) {
  TempDir tmp;
  for (int i = 1; i <= 3; ++i)
    write(tmp.path + "/" + std::to_string(i) + ".json", item_text("/p" + std::to_string(i), "{}", i));
  Spool spool(tmp.path);
  std::vector<Sent> sent;
  // A deadline of now is already past once Replay checks it, yet the oldest item is still sent.
  auto n = spool.Replay(Context::background(), recorder(sent), Context::Clock::now());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/p1");
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"2.json", "3.json"}));

  // The next replay starts again with the oldest item left.
  sent.clear();
  ASSERT_EQ(*spool.Replay(Context::background(), recorder(sent), kNoDeadline), 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/p2");
}

TEST(BackendSpool, TemporaryFilesAreNeverItemsAndStaleOnesAreRemoved) {
  TempDir tmp;
  Spool spool(tmp.path);
  ASSERT_TRUE(spool.Enqueue("/x", text(Json::object())));
  // Enqueue leaves no temporary file behind, only the finished .json item.
  for (const auto& n : names_in(tmp.path)) EXPECT_TRUE(n.ends_with(".json")) << n;

  // What a crash mid-write leaves: a complete-looking item under a temporary name.
  write(tmp.path + "/.tmp-99-1-5", item_text("/fresh", "{}", 5));
  write(tmp.path + "/.tmp-99-2-6", item_text("/stale", "{}", 6));
  // The file times are set two hours back, so this temporary file counts as stale while the other
  // one, written just now, does not.
  const timespec old_times[2] = {{::time(nullptr) - 2 * 3600, 0}, {::time(nullptr) - 2 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path + "/.tmp-99-2-6").c_str(), old_times, 0), 0);

  std::vector<Sent> sent;
  auto n = spool.Replay(Context::background(), recorder(sent), kNoDeadline);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/x");
  // Neither temporary file is sent, even though both hold complete items; the stale one is deleted
  // and the fresh one is left.
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{".tmp-99-1-5"});
}

TEST(BackendSpool, ItemsOfTheSameClockTickKeepDistinctNames) {
  TempDir tmp;
  FakeClock clock;
  // With no step every reading is kBase, so names would collide unless the spool moves past a name
  // that is already taken.
  clock.step = 0;
  Spool spool(tmp.path, 0, 0, clock.fn());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool.Enqueue("/p" + std::to_string(i), text(Json::object())));
  // Colliding names count up by one nanosecond, which keeps the replay in enqueue order.
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{std::to_string(kBase) + ".json", std::to_string(kBase + 1) + ".json",
                                                          std::to_string(kBase + 2) + ".json"}));
  std::vector<Sent> sent;
  ASSERT_EQ(*spool.Replay(Context::background(), recorder(sent), kNoDeadline), 3);
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[static_cast<size_t>(i)].path, "/p" + std::to_string(i));
}

TEST(BackendSpool, LimitsDropTheOldestItemsAndReportHowMany) {
  // 400 KiB each: two come to 800 KiB, under 1024 KiB, and three come to 1200 KiB, over it. The
  // JSON wrapper adds only a few bytes per item.
  const std::string big(400 * 1024, 'x');  // three of these exceed 1 MiB, two do not
  struct Case {
    const char* name;
    int64_t max_mb;
    int64_t max_hours;
    std::vector<std::pair<int64_t, size_t>> existing;  // name number, payload size
    size_t incoming;
    int want_dropped;
    std::vector<int64_t> want_left;  // existing items still there
  };
  const Case cases[] = {
      {"no limits", 0, 0, {{kBase - 100 * kHour, 10}, {kBase - 1, big.size()}}, big.size(), 0,
       {kBase - 100 * kHour, kBase - 1}},
      {"age limit", 0, 2, {{kBase - 3 * kHour, 10}, {kBase - 2 * kHour - 1, 10}, {kBase - kHour, 10}}, 10, 2, {kBase - kHour}},
      {"size limit counts the new item", 1, 0, {{kBase - 3, big.size()}, {kBase - 2, big.size()}}, big.size(), 1, {kBase - 2}},
      {"size limit not reached", 1, 0, {{kBase - 3, big.size()}}, big.size(), 0, {kBase - 3}},
      {"new item alone above the limit is kept", 1, 0, {{kBase - 3, 10}, {kBase - 2, 10}}, 3 * big.size(), 2, {}},
      {"both limits", 1, 1, {{kBase - 2 * kHour, 10}, {kBase - 3, big.size()}, {kBase - 2, big.size()}}, big.size(), 2,
       {kBase - 2}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& [ns, size] : c.existing)
      write(tmp.path + "/" + std::to_string(ns) + ".json", item_text("/old", R"({"s":")" + std::string(size, 'x') + R"("})", ns));
    FakeClock clock;
    Spool spool(tmp.path, c.max_mb, c.max_hours, clock.fn());
    auto r = spool.Enqueue("/new", text(Json{{"s", std::string(c.incoming, 'y')}}));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want_dropped) << c.name;
    std::vector<std::string> want;
    for (int64_t ns : c.want_left) want.push_back(std::to_string(ns) + ".json");
    auto got = names_in(tmp.path);
    ASSERT_FALSE(got.empty()) << c.name;
    // All names have the same number of digits, so the sorted list ends with the new item, named
    // from the second clock reading.
    EXPECT_EQ(got.back(), std::to_string(kBase + 1000) + ".json") << c.name;  // the new item
    got.pop_back();
    EXPECT_EQ(got, want) << c.name;
  }
}

// A name whose number is beyond 64 bits and file times past 2262 (beyond nanoseconds in 64 bits)
// are dated without overflow: the age limit keeps them as fresh, the replay sends the items and
// keeps a temporary file from the future.
TEST(BackendSpool, OutOfRangeNamesAndFileTimesAreDatedWithoutOverflow) {
  TempDir tmp;
  // The name's number is above the largest int64 value.
  write(tmp.path + "/9999999999999999999.json", item_text("/huge-name", "{}", kBase));
  write(tmp.path + "/late.json", item_text("/late", "{}", kBase));
  write(tmp.path + "/.tmp-1-1-1", "partial");
  const timespec far[2] = {{13'000'000'000, 0}, {13'000'000'000, 0}};  // year 2381
  for (const char* name : {"/late.json", "/.tmp-1-1-1"})
    if (::utimensat(AT_FDCWD, (tmp.path + name).c_str(), far, 0) != 0) GTEST_SKIP() << "no such file times here";

  FakeClock clock;
  Spool spool(tmp.path, 0, 1, clock.fn());
  auto dropped = spool.Enqueue("/new", text(Json::object()));
  ASSERT_TRUE(dropped.has_value());
  // The one-hour age limit drops nothing: the out-of-range dates count as fresh, not as ancient.
  EXPECT_EQ(*dropped, 0);
  // Two old items, the temporary file and the new item.
  EXPECT_EQ(names_in(tmp.path).size(), 4u);

  std::vector<Sent> sent;
  auto n = spool.Replay(Context::background(), recorder(sent), kNoDeadline);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);
  // The temporary file dated in the future is not stale, so it is kept, while all three items are
  // sent.
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{".tmp-1-1-1"});
}

}  // namespace
