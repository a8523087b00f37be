// The real tamro-agent binary end to end: command line and exit statuses, token sources, signals,
// the documents it sends to a fake backend on 127.0.0.1, the spool when the backend is down,
// re-registration after a 404, TLS verification, and the -once / -test modes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include "core/time.h"
#include "integration/agent_process.h"
#include "support/fake_backend.h"

namespace {

using namespace std::chrono_literals;
using tamro::testing::AgentConfig;
using tamro::testing::AgentProcess;
using tamro::testing::closed_port;
using tamro::testing::FakeBackend;
using tamro::testing::Gate;
using tamro::testing::RecordedRequest;
using tamro::testing::SelfSignedCert;
using tamro::testing::TempDir;
using OJson = tamro::core::Json;  // keeps key order as received
using nlohmann::json;

// The five endpoints the agent posts to; each test matches recorded requests against these exact
// strings.
constexpr const char* kRegister = "/api/v1/agents/register";
constexpr const char* kHeartbeat = "/api/v1/agents/heartbeat";
constexpr const char* kInventory = "/api/v1/ingest/inventory";
constexpr const char* kMetrics = "/api/v1/ingest/metrics";
constexpr const char* kChecks = "/api/v1/ingest/checks";
// Listed in the order a single -once run sends them: the registration, then one cycle's heartbeat,
// inventory, metrics and checks. paths_of keeps only these, so any other request, such as the
// policy fetch, drops out of comparisons with this list.
const std::vector<std::string> kReportPaths{kRegister, kHeartbeat, kInventory, kMetrics, kChecks};

// The generator is static and seeded once per process, so successive calls keep drawing new
// digits. Each character is rng() % 16 looked up in the digit table; n = 24 gives 24 hex digits,
// enough that a token can be found in a log by plain substring search.
std::string random_hex(size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += hex[rng() % 16];
  return s;
}

// The buffer is zeroed and one byte larger than HOST_NAME_MAX, so the result stays terminated even
// when gethostname truncates without writing a NUL. The return value is not checked; on failure
// the zeroed buffer yields an empty string.
std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf);
  return buf;
}

// First 16 bytes of SHA-256("<site>:<host>" trimmed and lower-cased), in hex.
std::string expected_agent_id(const std::string& site, const std::string& host) {
  // Trimming applies only to the two ends of the joined text, so spaces next to the colon stay.
  // Site "Local" and host "Web1" become "local:web1" before hashing.
  std::string text = site + ":" + host;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The buffer is sized for the largest digest; SHA-256 fills 32 bytes of it and sets len to 32,
  // which is not checked.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Only the first 16 digest bytes are kept, each written high nibble first; a byte 0xA7 becomes
  // "a7". The 32-character result is what the registration checks match with [0-9a-f]{32}.
  for (unsigned i = 0; i < 16; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 0xF];
  }
  return out;
}

// Yields the keys in the order the OJson holds them, so tests can compare a document's key order
// with the agent's record order. Anything that is not an object gives an empty list, which then
// fails such a comparison.
std::vector<std::string> keys_of(const OJson& o) {
  std::vector<std::string> k;
  if (o.is_object())
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Order-insensitive view of a document, for comparing a replayed body with the original.
json plain(const std::string& body) { return json::parse(body, nullptr, false); }

// Keeps order and duplicates but drops every path outside kReportPaths. The resulting lists can
// then be compared whole with an expected sequence of sends.
std::vector<std::string> paths_of(const std::vector<RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs)
    if (std::find(kReportPaths.begin(), kReportPaths.end(), r.path) != kReportPaths.end()) out.push_back(r.path);
  return out;
}

// Spool items (names of the regular, non-hidden files), oldest first.
std::vector<std::string> spool_items(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload makes a missing directory yield no entries instead of throwing, so a
  // spool that was never created reads as empty.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Directories and names beginning with a dot are left out, so only regular, visible files
    // count as items.
    if (e.is_regular_file() && !name.starts_with(".")) out.push_back(name);
  }
  // Sorting by name gives the order the tests treat as oldest first; with the fixed 19-digit names
  // used here, lexical order equals numeric order.
  std::sort(out.begin(), out.end());
  return out;
}

// Every path below dir (relative), with directories marked by a trailing "/".
std::set<std::string> tree_of(const std::string& dir) {
  // Iteration stops at the first error instead of throwing. Directories carry a trailing "/" so
  // that a file and a directory of the same name differ. The set is compared before and after a
  // dry run to show that no path appeared or vanished.
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_directory()) rel += "/";
    out.insert(std::move(rel));
  }
  return out;
}

// Both stamps are parsed as RFC 3339 and the nanosecond difference is divided by 1e9; "12:00:00Z"
// to "12:00:01.5Z" gives 1.5. Either parse failing returns -1, which makes every "greater than
// zero" expectation below fail.
double seconds_between(const std::string& a, const std::string& b) {
  auto ta = tamro::core::Time::parse_rfc3339(a), tb = tamro::core::Time::parse_rfc3339(b);
  if (!ta || !tb) return -1;
  return static_cast<double>(tb->unix_nano() - ta->unix_nano()) / 1e9;
}

// Used to find "certificate" in TLS errors whatever case the TLS library writes it in.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The fixture owns every spawned agent and a temporary directory. It registers each token it hands
// out, so TearDown can search all output for them.
class AgentTest : public ::testing::Test {
 protected:
  // Any agent still running is killed and awaited first, so its captured output is complete before
  // it is searched.
  void TearDown() override {
    for (auto& a : agents_) {
      if (!a->exited()) {
        a->kill();
        a->wait_exit(10s);
      }
      // The token must never reach the log or the documents, whatever its source.
      for (const auto& secret : secrets_) {
        // Both the stderr log lines and the stdout lines are searched, against every secret the
        // test made, including tokens that were never meant to be used.
        for (const auto& line : a->lines()) EXPECT_EQ(line.find(secret), std::string::npos) << "token logged: " << line;
        for (const auto& line : a->stdout_lines())
          EXPECT_EQ(line.find(secret), std::string::npos) << "token printed: " << line;
      }
    }
  }

  // Agents are held through unique_ptr, so the returned reference stays valid when the vector
  // grows and moves its pointers.
  AgentProcess& spawn() {
    agents_.push_back(std::make_unique<AgentProcess>());
    return *agents_.back();
  }

  // A token value that is never printed anywhere (checked in TearDown).
  std::string secret(const std::string& tag = "") {
    // Gives "tok" + tag + "-" + 24 hex digits, such as "tok-main-" followed by the digits. The
    // value is recorded before it is returned, so TearDown checks it even when the test stops
    // early.
    std::string s = "tok" + tag + "-" + random_hex(24);
    secrets_.push_back(s);
    return s;
  }

  // The agent's directory defaults to the fixture's temporary directory; a test that needs a
  // separate state replaces c.dir.
  AgentConfig config(const std::string& url) {
    AgentConfig c;
    c.server_url = url;
    c.dir = dir_.path();
    return c;
  }

  // Wraps the testing helper that turns the variables into the environment list given to the agent
  // process.
  std::vector<std::string> env(const std::map<std::string, std::string>& vars) {
    return tamro::testing::agent_environment(vars);
  }
  std::vector<std::string> token_env() { return env({{"TAMRO_AGENT_TOKEN", token_}}); }

  // Runs "-once" with `cfg` and returns its exit status.
  int run_once(AgentProcess& a, const AgentConfig& cfg) {
    // Writes the configuration, runs the agent with -once and the main token in TAMRO_AGENT_TOKEN,
    // and returns the exit status that run gives back.
    return a.run({"-config", cfg.write(), "-once"}, token_env());
  }

  TempDir dir_;
  // secrets_ must be declared before token_: token_'s initialiser calls secret(), which appends to
  // secrets_, and members are initialised in declaration order.
  std::vector<std::string> secrets_;
  std::string token_ = secret("-main");
  // Declared last, so it is destroyed first, before dir_, since members are destroyed in reverse
  // order.
  std::vector<std::unique_ptr<AgentProcess>> agents_;
};

// ---------------------------------------------------------------------------------------------
// Command line, start-up failures and token sources

TEST_F(AgentTest, HelpExitsZeroWithUsage) {
  // -h runs with an empty environment, so the usage must not depend on a token. Usage goes to
  // stderr and no start event may appear.
  auto& a = spawn();
  EXPECT_EQ(a.run({"-h"}, env({})), 0);
  const std::string err = a.stderr_text();
  EXPECT_NE(err.find("-config"), std::string::npos) << err;
  EXPECT_NE(err.find("path to YAML config"), std::string::npos) << err;
  EXPECT_EQ(a.count("tamro_agent_started"), 0u);
}

TEST_F(AgentTest, MalformedCommandLineExitsTwoWithUsage) {
  // An unknown flag and a -config with no value both count as a malformed command line: exit
  // status 2, usage on stderr, nothing started.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-no-such-flag"}, {"-config"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto& a = spawn();
    EXPECT_EQ(a.run(args, token_env()), 2);
    EXPECT_NE(a.stderr_text().find("-config"), std::string::npos) << a.stderr_text();
    EXPECT_EQ(a.count("tamro_agent_started"), 0u);
  }
}

TEST_F(AgentTest, MissingConfigFileIsOneFatalLine) {
  // absent.yml is only named, never created.
  const std::string path = dir_.file("absent.yml");
  auto& a = spawn();
  EXPECT_EQ(a.run({"-config", path}, token_env()), 1);
  const auto lines = a.lines();
  // Exactly one line: the load failure is logged as a single JSON event and the process ends with
  // status 1.
  ASSERT_EQ(lines.size(), 1u) << a.stderr_text();
  const auto e = json::parse(lines[0], nullptr, false);
  ASSERT_TRUE(e.is_object()) << lines[0];
  EXPECT_EQ(e.value("level", ""), "ERROR");
  EXPECT_EQ(e.value("message", ""), "load_config_failed");
  EXPECT_EQ(e.value("config", ""), path);
  // Only the prefix is fixed; the operating system's error text after the colon may vary.
  EXPECT_TRUE(e.value("error", "").starts_with("read config " + path + ":")) << lines[0];
  EXPECT_TRUE(e.contains("timestamp"));
}

TEST_F(AgentTest, UnusableConfigFilesAreFatal) {
  // Twenty-six mappings that each merge the one before twice: a kilobyte that stands for 2^26 nodes.
  std::string bomb = "m0: &m0 {a: 1}\n";
  // Each level doubles the expanded size, so the count passes the expected 100000-node cap long
  // before m26 (2^17 = 131072 already exceeds it).
  for (int i = 1; i <= 26; ++i) bomb += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [*m" +
                                        std::to_string(i - 1) + ", *m" + std::to_string(i - 1) + "]}\n";
  // The agent section merges m26, so the expansion is actually reached. server_url is present so
  // that the failure comes from the size, not from a missing URL.
  bomb += "agent:\n  <<: *m26\n  server_url: http://127.0.0.1:9\n";
  const std::string fifo = dir_.file("fifo.yml");  // no writer: a plain open would wait for ever
  // The FIFO is created with mode 0600 and nothing ever writes to it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string spool_file = dir_.file("spool-file");
  // A regular file, named later as spool.path where a directory is required.
  tamro::testing::write_text_file(spool_file, "not a directory\n");
  // A minimal agent section with a URL, used as the base of the cases whose failure must come from
  // another key.
  const std::string url = "agent:\n  server_url: http://127.0.0.1:9\n";

  // error_prefix must start the logged error; each "<path>" in it is replaced with the file's
  // path. error_part, when set, must appear anywhere in the error. path, when set, is used instead
  // of writing bad.yml; vars are extra environment variables.
  struct Case {
    const char* name;
    std::string yaml;          // written to bad.yml unless `path` is set
    std::string error_prefix;  // with <path> for the file's path
    std::string error_part = "";
    std::string path = "";
    std::map<std::string, std::string> vars = {};
  };
  const std::vector<Case> cases{
      {"not YAML", "agent: [server_url\n", "parse config <path>:"},
      {"no backend URL", "agent:\n  interval_seconds: 1\n", "server.url is required"},
      {"bad enabled value", url + "collectors:\n  cpu:\n    enabled: Yes\n", "parse config <path>:",
       "invalid collector enabled value \"Yes\": expected true, false, or auto"},
      {"merge bomb", bomb, "parse config <path>: yaml: line ",
       "document too large: more than 100000 nodes with aliases and merge keys expanded"},
      {"endless device", "", "read config <path>: read <path>: not a regular file", "", "/dev/zero"},
      {"FIFO", "", "read config <path>: read <path>: not a regular file", "", fifo},
      {"overflowing interval", url + "  interval_seconds: 9223372037\n",
       "agent.interval_seconds is 9223372037, above the limit of 31536000 (one year)"},
      {"spool path is a file", url + "spool:\n  path: " + spool_file + "\n",
       "spool.path " + spool_file + ": not a directory"},
      {"backend URL not http", "agent:\n  server_url: ftp://127.0.0.1:9\n",
       "server URL \"ftp://127.0.0.1:9\" is not an http or https URL"},
      {"backend URL from the environment without a host", url, "TAMRO_SERVER_URL: server URL \"http://\" has no host",
       "", "", {{"TAMRO_SERVER_URL", "http://"}}},
  };
  // Each case writes bad.yml again over the previous one, unless it names its own path, such as
  // /dev/zero or the FIFO.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (path.empty()) {
      path = dir_.file("bad.yml");
      tamro::testing::write_text_file(path, c.yaml);
    }
    auto vars = c.vars;
    // The token is always supplied, so the configuration is the only possible reason for the start
    // to fail.
    vars["TAMRO_AGENT_TOKEN"] = token_;
    auto& a = spawn();
    EXPECT_EQ(a.run({"-config", path}, env(vars)), 1);
    const auto lines = a.lines();
    // Every case must end in exactly one fatal line, whatever the cause.
    ASSERT_EQ(lines.size(), 1u) << a.stderr_text();
    const auto e = json::parse(lines[0], nullptr, false);
    EXPECT_EQ(e.value("message", ""), "load_config_failed");
    EXPECT_EQ(e.value("level", ""), "ERROR");
    EXPECT_EQ(e.value("config", ""), path);
    std::string prefix = c.error_prefix;
    // Replaces every "<path>"; 6 is that placeholder's length. The "endless device" prefix has
    // two, so both become /dev/zero.
    for (auto at = prefix.find("<path>"); at != std::string::npos; at = prefix.find("<path>")) prefix.replace(at, 6, path);
    const std::string error = e.value("error", "");
    EXPECT_TRUE(error.starts_with(prefix)) << error;
    if (!c.error_part.empty()) {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}

TEST_F(AgentTest, NoTokenAnywhereIsFatal) {
  struct Case {
    std::string agent_extra;
    std::string expected_env;
  };
  // The first case relies on the default variable name, the second on a configured token_env; the
  // fatal event must name whichever variable the agent looked for.
  for (const Case& c : {Case{"", "TAMRO_AGENT_TOKEN"}, Case{"  token_env: SITE_AGENT_TOKEN\n", "SITE_AGENT_TOKEN"}}) {
    SCOPED_TRACE(c.expected_env);
    FakeBackend backend;
    auto cfg = config(backend.url());
    cfg.agent_extra = c.agent_extra;
    auto& a = spawn();
    // The variables exist but are empty: an empty value is no token.
    EXPECT_EQ(a.run({"-config", cfg.write()}, env({{"TAMRO_AGENT_TOKEN", ""}, {"PEXIL_AGENT_TOKEN", ""}})), 1);
    const auto lines = a.lines();
    ASSERT_EQ(lines.size(), 1u) << a.stderr_text();
    const auto e = json::parse(lines[0], nullptr, false);
    EXPECT_EQ(e.value("level", ""), "ERROR");
    EXPECT_EQ(e.value("message", ""), "missing_agent_token");
    // With token_env configured, the event names that variable instead of the default one.
    EXPECT_EQ(e.value("token_env", ""), c.expected_env);
    // A missing token is reported by the event's name alone, with no error field.
    EXPECT_FALSE(e.contains("error")) << lines[0];
    // The agent must stop before any request.
    EXPECT_EQ(backend.request_count(), 0u);
  }
}

// One token-source scenario. vars maps each environment variable to a token label, or to "" for a
// variable that is present but empty. expected_source is the token_env value of the start event;
// expected_label picks the token the registration must carry.
struct TokenCase {
  const char* name;
  std::string agent_extra;                     // YAML under agent:
  bool server_token = false;                   // server.token set to the "file" token
  std::map<std::string, std::string> vars;     // variable → which token ("" empty, else a label)
  std::string expected_source;
  std::string expected_label;                  // label of the token that must be used
};

class TokenSourceTest : public AgentTest, public ::testing::WithParamInterface<TokenCase> {};

// Four distinct tokens are made, all registered as secrets, so TearDown also checks that the
// unused ones never leak.
TEST_P(TokenSourceTest, StartedEventNamesTheSourceAndItsTokenIsSent) {
  const TokenCase& tc = GetParam();
  std::map<std::string, std::string> tokens;  // label → value
  for (const char* label : {"configured", "tamro", "pexil", "file"}) tokens[label] = secret(std::string("-") + label);

  FakeBackend backend;
  auto cfg = config(backend.url());
  cfg.agent_extra = tc.agent_extra;
  // The "file" token goes under server: in the YAML itself.
  if (tc.server_token) cfg.server_extra = "  token: " + tokens["file"] + "\n";
  std::map<std::string, std::string> vars;
  // A "" label gives the variable an empty value instead of leaving it out.
  for (const auto& [name, label] : tc.vars) vars[name] = label.empty() ? "" : tokens[label];

  auto& a = spawn();
  const std::string path = cfg.write();
  a.start({"-config", path}, env(vars));
  // The start event reports which source won and the configuration in force; interval must be the
  // integer 1 for the configuration written here.
  const auto started = a.wait_for_log("tamro_agent_started");
  ASSERT_TRUE(started) << a.stderr_text();
  EXPECT_EQ(started->value("level", ""), "INFO");
  EXPECT_EQ(started->value("token_env", ""), tc.expected_source);
  EXPECT_EQ(started->value("config", ""), path);
  EXPECT_EQ(started->value("server_url", ""), backend.url());
  ASSERT_TRUE(started->contains("interval"));
  EXPECT_TRUE((*started)["interval"].is_number_integer());
  EXPECT_EQ((*started)["interval"], 1);

  // The first request is the registration; its bearer token shows which source was actually used,
  // not only which one was logged.
  ASSERT_TRUE(backend.wait_for_requests(1, 30s)) << a.stderr_text();
  const auto reg = backend.requests().front();
  EXPECT_EQ(reg.path, kRegister);
  EXPECT_EQ(reg.header("Authorization"), "Bearer " + tokens[tc.expected_label]);

  // A plain SIGTERM after start must end the agent with status 0.
  a.terminate();
  EXPECT_EQ(a.wait_exit(10s), 0);
}

// Together the cases fix this precedence: the configured token_env variable first, then
// TAMRO_AGENT_TOKEN, then PEXIL_AGENT_TOKEN, each skipped when empty; a variable wins over
// server.token, which is used when no variable holds a token.
INSTANTIATE_TEST_SUITE_P(
    Sources, TokenSourceTest,
    ::testing::Values(
        TokenCase{"PexilOnly", "", false, {{"PEXIL_AGENT_TOKEN", "pexil"}}, "PEXIL_AGENT_TOKEN", "pexil"},
        TokenCase{"ConfiguredVariableWins",
                  "  token_env: SITE_AGENT_TOKEN\n",
                  true,
                  {{"SITE_AGENT_TOKEN", "configured"}, {"TAMRO_AGENT_TOKEN", "tamro"}, {"PEXIL_AGENT_TOKEN", "pexil"}},
                  "SITE_AGENT_TOKEN",
                  "configured"},
        TokenCase{"TamroBeforePexil",
                  "",
                  false,
                  {{"TAMRO_AGENT_TOKEN", "tamro"}, {"PEXIL_AGENT_TOKEN", "pexil"}},
                  "TAMRO_AGENT_TOKEN",
                  "tamro"},
        TokenCase{"EmptyConfiguredVariableIsSkipped",
                  "  token_env: SITE_AGENT_TOKEN\n",
                  false,
                  {{"SITE_AGENT_TOKEN", ""}, {"PEXIL_AGENT_TOKEN", "pexil"}},
                  "PEXIL_AGENT_TOKEN",
                  "pexil"},
        TokenCase{"ServerTokenOnly", "", true, {}, "server.token", "file"},
        TokenCase{"VariableBeforeServerToken", "", true, {{"TAMRO_AGENT_TOKEN", "tamro"}}, "TAMRO_AGENT_TOKEN",
                  "tamro"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTest, ServerUrlFromEnvironmentReplacesTheFile) {
  FakeBackend backend;
  // The file points at a closed port, so only the environment's URL can reach the backend.
  auto cfg = config("http://127.0.0.1:" + std::to_string(closed_port()));
  auto& a = spawn();
  // TAMRO_SERVER_URL names the backend and PEXIL_SERVER_URL another closed port; success shows
  // that TAMRO_SERVER_URL wins over both the file and PEXIL_SERVER_URL.
  a.start({"-config", cfg.write()},
          env({{"TAMRO_AGENT_TOKEN", token_},
               {"TAMRO_SERVER_URL", backend.url()},
               {"PEXIL_SERVER_URL", "http://127.0.0.1:" + std::to_string(closed_port())}}));
  const auto started = a.wait_for_log("tamro_agent_started");
  ASSERT_TRUE(started) << a.stderr_text();
  EXPECT_EQ(started->value("server_url", ""), backend.url());
  ASSERT_TRUE(backend.wait_for_requests(1, 30s)) << a.stderr_text();
  EXPECT_EQ(backend.requests().front().path, kRegister);
  // Stop only after the first cycle, so that the signal cannot cut the registration short.
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed", 60s)) << a.stderr_text();
  a.terminate();
  EXPECT_EQ(a.wait_exit(10s), 0);
  // No failed registration means the closed ports were never tried.
  EXPECT_EQ(a.count("tamro_agent_register_failed"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Signals

class SignalTest : public AgentTest, public ::testing::WithParamInterface<int> {};

// A 60-second interval keeps the agent waiting after its first cycle, so the signal meets it
// between cycles and the 5-second bound can only hold if the wait ends at once.
TEST_P(SignalTest, WhileWaitingBetweenCyclesEndsPromptlyWithStatusZero) {
  FakeBackend backend;
  auto cfg = config(backend.url());
  cfg.interval_seconds = 60;
  auto& a = spawn();
  a.start({"-config", cfg.write()}, token_env());
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed")) << a.stderr_text();

  a.signal(GetParam());
  const auto status = a.wait_exit(5s);
  ASSERT_TRUE(status) << "still running 5 s after the signal; log:\n" << a.stderr_text();
  EXPECT_EQ(*status, 0);
  const auto events = a.events();
  ASSERT_FALSE(events.empty());
  const auto& last = events.back();
  EXPECT_EQ(last.value("message", ""), "tamro_agent_shutdown") << a.stderr_text();
  EXPECT_EQ(last.value("level", ""), "INFO");
  // SIGTERM and SIGINT are both reported with the same reason.
  EXPECT_EQ(last.value("reason", ""), "context canceled");
  EXPECT_EQ(a.count("tamro_agent_shutdown"), 1u);
  // The signal ended the wait; no further cycle ran.
  EXPECT_EQ(a.count("pexil_agent_cycle_completed"), 1u);
  // One heartbeat, the first cycle's, confirms that no second cycle started.
  EXPECT_EQ(backend.request_count(kHeartbeat), 1u);
}

// SIGHUP reads the configuration file again between cycles: one that does not load is logged once and
// the running configuration goes on; one that loads changes what the next cycles send.
TEST_F(AgentTest, SighupReloadsTheConfigurationAndKeepsTheOldOneWhenTheNewDoesNotLoad) {
  // The project setting shows up in every heartbeat's payload, so it marks which configuration the
  // agent is running.
  FakeBackend backend;
  auto cfg = config(backend.url());
  cfg.agent_extra = "  project: before\n";
  const std::string path = cfg.write();
  auto& a = spawn();
  a.start({"-config", path}, token_env());
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed")) << a.stderr_text();
  // Returns the project of the latest heartbeat, or "" when none has arrived yet.
  auto lastProject = [&] {
    const auto beats = backend.requests_to(kHeartbeat);
    return beats.empty() ? std::string() : beats.back().json()["payload"].value("project", "");
  };

  // Writes unparsable YAML over the running configuration's file.
  tamro::testing::write_text_file(path, "agent: [\n");
  a.signal(SIGHUP);
  const auto failed = a.wait_for_log("reload_config_failed");
  ASSERT_TRUE(failed) << a.stderr_text();
  EXPECT_EQ(failed->value("config", ""), path);
  EXPECT_NE(failed->value("error", ""), "");
  // Two more completions ensure that at least one whole cycle began after the failed reload, and
  // that the failure is not logged again on later cycles.
  const size_t cycles = a.count("pexil_agent_cycle_completed");
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed", 30s, cycles + 2)) << a.stderr_text();
  EXPECT_EQ(a.count("reload_config_failed"), 1u);
  EXPECT_EQ(lastProject(), "before");

  // Writing the same AgentConfig again is relied on to replace the file at path.
  cfg.agent_extra = "  project: after\n";
  cfg.write();
  a.signal(SIGHUP);
  ASSERT_TRUE(a.wait_for_log("tamro_agent_config_reloaded")) << a.stderr_text();
  // The next completion after the reload event must already carry the new project.
  const size_t after = a.count("pexil_agent_cycle_completed");
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed", 30s, after + 1)) << a.stderr_text();
  EXPECT_EQ(lastProject(), "after");

  a.terminate();
  const auto status = a.wait_exit(10s);
  ASSERT_TRUE(status) << a.stderr_text();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(a.count("tamro_agent_shutdown"), 1u);
  // A reload does not restart the agent: it starts once and shuts down once.
  EXPECT_EQ(a.count("tamro_agent_started"), 1u);
}

TEST_F(AgentTest, VersionPrintsTheBuildAndLibrariesAndStartsNothing) {
  // -version runs with an empty environment and must not start the agent.
  auto& a = spawn();
  EXPECT_EQ(a.run({"-version"}, env({})), 0);
  const auto out = a.stdout_lines();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out[0].starts_with("tamro-agent 0.1.0 (")) << out[0];
  std::string all;
  for (const auto& l : out) all += l + "\n";
  // Each library name is followed by a space, where its version must come next.
  for (const char* lib : {"libcurl ", "OpenSSL ", "yaml-cpp ", "re2 ", "fmt ", "nlohmann_json "})
    EXPECT_NE(all.find(lib), std::string::npos) << lib << " in\n" << all;
  EXPECT_EQ(a.count("tamro_agent_started"), 0u);
}

// A backend that does not answer must not hold the agent up once it is told to stop.
TEST_F(AgentTest, SigtermDuringAHangingRequestEndsPromptly) {
  // The gate outlives the backend's threads; the opener lets a waiting handler go before the
  // backend stops.
  Gate gate;
  // The Gate is declared before the backend and so outlives its threads.
  FakeBackend backend;
  struct Opener {
    Gate& g;
    ~Opener() { g.release(); }
  } opener{gate};
  // The heartbeat handler blocks on the gate, so the agent's heartbeat never gets an answer while
  // the test runs.
  backend.handle(kHeartbeat, [&gate](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.status = 200;
  });
  auto cfg = config(backend.url());
  // A 60-second timeout cannot end the request within the 5-second window checked below; only the
  // stop signal can.
  cfg.timeout_seconds = 60;
  auto& a = spawn();
  a.start({"-config", cfg.write()}, token_env());
  ASSERT_TRUE(backend.wait_for_requests(2, 30s)) << a.stderr_text();  // registration, then the stuck heartbeat
  ASSERT_EQ(backend.requests().back().path, kHeartbeat);

  a.terminate();
  const auto status = a.wait_exit(5s);
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM; log:\n" << a.stderr_text();
  EXPECT_EQ(*status, 0);
  const auto events = a.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("message", ""), "tamro_agent_shutdown");
  EXPECT_EQ(events.back().value("reason", ""), "context canceled");
  const auto failed = a.events("send_heartbeat_failed");
  ASSERT_EQ(failed.size(), 1u) << a.stderr_text();
  // The cancelled post is logged once, naming the method and path, with the cancellation as its
  // cause.
  EXPECT_EQ(failed[0].value("error", ""), "post /api/v1/agents/heartbeat: context canceled");
}

// Resource top's pause between its two samples gives way to the stop signal.
TEST_F(AgentTest, SigtermDuringTheResourceSamplingPauseEndsTheAgent) {
  FakeBackend backend;
  auto cfg = config(backend.url());
  cfg.resource_top = "true";
  // A one-hour pause between samples; only the signal can end it within the test.
  cfg.resource_top_sample_seconds = 3600;
  auto& a = spawn();
  a.start({"-config", cfg.write()}, token_env());
  // The registration's host snapshot is the first to sample.
  ASSERT_TRUE(a.wait_for_log("tamro_agent_started")) << a.stderr_text();
  // Two seconds without any request show that the registration is held by the snapshot's pause.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(backend.request_count(), 0u) << "the snapshot did not pause";

  a.terminate();
  const auto status = a.wait_exit();
  ASSERT_TRUE(status) << "still running after SIGTERM; log:\n" << a.stderr_text();
  EXPECT_EQ(*status, 0);
  const auto events = a.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("message", ""), "tamro_agent_shutdown") << a.stderr_text();
  // The pause happened before the first cycle, and the stop ended it before any cycle could
  // finish.
  EXPECT_EQ(a.count("pexil_agent_cycle_completed"), 0u);
}

// Each signal value is named in the test list.
INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// ---------------------------------------------------------------------------------------------
// Registration

void expect_common_registration(const RecordedRequest& reg, const std::string& token) {
  // Checks shared by every registration: method, bearer token and JSON content type.
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(reg.header("Content-Type"), "application/json");

  OJson body = reg.json();
  ASSERT_TRUE(body.is_object()) << reg.body;
  // Record order; the optional keys drop out only when empty.
  std::vector<std::string> order{"agent_id", "name",   "hostname",    "project", "host_ip", "primary_ip",
                                 "primary_interface", "site", "environment", "agent_group", "version", "tags",
                                 "metadata"};
  // expected is the record order filtered by which keys are present, so an extra key or a key out
  // of place makes keys_of differ.
  std::vector<std::string> expected;
  for (const auto& k : order)
    if (body.contains(k)) expected.push_back(k);
  EXPECT_EQ(keys_of(body), expected) << reg.body;
  // These keys are required; the others in order may be missing.
  for (const char* k : {"agent_id", "name", "hostname", "site", "environment", "version", "tags", "metadata"})
    EXPECT_TRUE(body.contains(k)) << "missing " << k << " in " << reg.body;

  // The id is 32 lowercase hex digits, the length expected_agent_id produces.
  EXPECT_TRUE(std::regex_match(body.value("agent_id", ""), std::regex("[0-9a-f]{32}"))) << body.value("agent_id", "");
  EXPECT_EQ(body.value("hostname", ""), host_name());
  EXPECT_EQ(body.value("version", ""), "0.1.0");
  ASSERT_TRUE(body["tags"].is_array()) << reg.body;

  OJson m = body["metadata"];
  ASSERT_TRUE(m.is_object());
  // Metadata keys come in alphabetical order.
  const std::vector<std::string> mkeys{"agent_group", "arch", "host_ip", "ip", "network",
                                       "os", "primary_interface", "primary_ip", "project"};
  EXPECT_EQ(keys_of(m), mkeys) << m.dump();
  // Nested in a free-form object, so its keys are sorted too.
  EXPECT_EQ(keys_of(m["os"]), (std::vector<std::string>{"id", "id_like", "pretty_name", "profile", "version_id"}));
  EXPECT_TRUE(m["network"].contains("primary_ip") && m["network"].contains("primary_interface") &&
              m["network"].contains("ips"))
      << m["network"].dump();
  // All the IP fields name the same primary address, at top level, in metadata and under network.
  EXPECT_EQ(m["ip"], m["primary_ip"]);
  EXPECT_EQ(m["host_ip"], m["primary_ip"]);
  EXPECT_EQ(m["network"]["primary_ip"], m["primary_ip"]);
  EXPECT_EQ(m["network"]["primary_interface"], m["primary_interface"]);
  EXPECT_EQ(body.value("host_ip", ""), m.value("primary_ip", ""));
  EXPECT_EQ(body.value("primary_ip", ""), m.value("primary_ip", ""));
  EXPECT_EQ(body.value("primary_interface", ""), m.value("primary_interface", ""));
  // With the default "x", metadata must hold project, equal to the body's; when the body omits
  // project, metadata's value must be "".
  EXPECT_EQ(m.value("project", "x"), body.value("project", ""));
  EXPECT_EQ(m.value("agent_group", "x"), body.value("agent_group", ""));

  // The architecture is checked only on x86_64 (reported as amd64) and aarch64 (reported as
  // arm64); other machines skip the check.
  utsname u{};
  ::uname(&u);
  if (std::string(u.machine) == "x86_64") {
    EXPECT_EQ(m.value("arch", ""), "amd64");
  } else if (std::string(u.machine) == "aarch64") {
    EXPECT_EQ(m.value("arch", ""), "arm64");
  }
  const std::string os_release = tamro::testing::read_text_file("/etc/os-release");
  std::smatch id;
  // Finds the line starting with ID=, with or without quotes; group 2 is the value, so ID="abc"
  // gives abc. Without a match nothing is checked.
  if (std::regex_search(os_release, id, std::regex("(^|\\n)ID=\"?([^\"\\n]*)\"?"))) {
    EXPECT_EQ(m["os"].value("id", ""), id[2].str());
  }
}

TEST_F(AgentTest, RegistrationWithDefaults) {
  FakeBackend backend;
  auto& a = spawn();
  a.start({"-config", config(backend.url()).write()}, token_env());
  ASSERT_TRUE(backend.wait_for_requests(1, 30s)) << a.stderr_text();
  // The first request is already the registration, so the agent can be stopped at once.
  a.terminate();
  EXPECT_EQ(a.wait_exit(10s), 0);

  const auto regs = backend.requests_to(kRegister);
  ASSERT_GE(regs.size(), 1u);
  expect_common_registration(regs[0], token_);
  OJson body = regs[0].json();
  // The default identity is site "Local" with this host's name.
  EXPECT_EQ(body.value("agent_id", ""), expected_agent_id("Local", host_name()));
  EXPECT_EQ(body.value("name", ""), host_name());
  EXPECT_EQ(body.value("site", ""), "Local");
  EXPECT_EQ(body.value("environment", ""), "production");
  EXPECT_EQ(body.value("project", ""), "Default");
  EXPECT_EQ(body.value("agent_group", ""), "linux");
  // With no tags configured the list is sent as an empty array, not left out.
  EXPECT_EQ(body["tags"], OJson::array()) << regs[0].body;
}

TEST_F(AgentTest, RegistrationWithConfiguredIdentity) {
  FakeBackend backend;
  auto cfg = config(backend.url());
  // Every identity field is configured; tags use a YAML flow list.
  cfg.agent_extra =
      "  name: edge-gw-01\n"
      "  site: Lab-East\n"
      "  environment: staging\n"
      "  project: Payments\n"
      "  agent_group: edge\n"
      "  tags: [blue, canary]\n";
  auto& a = spawn();
  a.start({"-config", cfg.write()}, token_env());
  ASSERT_TRUE(backend.wait_for_requests(1, 30s)) << a.stderr_text();
  a.terminate();
  EXPECT_EQ(a.wait_exit(10s), 0);

  const auto regs = backend.requests_to(kRegister);
  ASSERT_GE(regs.size(), 1u);
  expect_common_registration(regs[0], token_);
  OJson body = regs[0].json();
  // The site is part of the identity; the display name is not.
  EXPECT_EQ(body.value("agent_id", ""), expected_agent_id("Lab-East", host_name()));
  // A different site gives a different id, so the default site's id must not appear.
  EXPECT_NE(body.value("agent_id", ""), expected_agent_id("Local", host_name()));
  EXPECT_EQ(body.value("name", ""), "edge-gw-01");
  EXPECT_EQ(body.value("hostname", ""), host_name());
  EXPECT_EQ(body.value("site", ""), "Lab-East");
  EXPECT_EQ(body.value("environment", ""), "staging");
  EXPECT_EQ(body.value("project", ""), "Payments");
  EXPECT_EQ(body.value("agent_group", ""), "edge");
  EXPECT_EQ(body["tags"], (OJson{"blue", "canary"}));
  EXPECT_EQ(body["metadata"].value("project", ""), "Payments");
  EXPECT_EQ(body["metadata"].value("agent_group", ""), "edge");
}

// ---------------------------------------------------------------------------------------------
// The cycle

TEST_F(AgentTest, OneSetOfReportsPerCycle) {
  FakeBackend backend;
  auto& a = spawn();
  a.start({"-config", config(backend.url()).write()}, token_env());
  // Waits for three completed cycles.
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed", 60s, 3)) << a.stderr_text();
  // Counted while it runs: at least one per completed cycle, at most one more for a cycle in progress.
  std::map<std::string, size_t> sent;
  for (const char* p : {kHeartbeat, kInventory, kMetrics, kChecks}) sent[p] = backend.request_count(p);
  const size_t completed = a.count("pexil_agent_cycle_completed");
  a.terminate();
  EXPECT_EQ(a.wait_exit(10s), 0);

  for (const auto& [path, n] : sent) {
    // At least one per cycle, and at most one more for a cycle cut short by the stop.
    EXPECT_GE(n, 3u) << path;
    EXPECT_LE(n, completed + 1) << path;
  }
  // Registration happens once, however many cycles run.
  EXPECT_EQ(backend.request_count(kRegister), 1u);

  const auto hbs = backend.requests_to(kHeartbeat);
  ASSERT_GE(hbs.size(), 3u);
  const std::string agent_id = expected_agent_id("Local", host_name());
  std::vector<std::string> observed;
  for (const auto& hb : hbs) {
    OJson body = hb.json();
    EXPECT_EQ(hb.header("Authorization"), "Bearer " + token_);
    EXPECT_EQ(hb.header("Content-Type"), "application/json");
    EXPECT_EQ(body.value("agent_id", ""), agent_id);
    EXPECT_EQ(body.value("status", ""), "ok");
    EXPECT_EQ(body.value("hostname", ""), host_name());
    // The heartbeat payload's keys come in alphabetical order.
    EXPECT_EQ(keys_of(body["payload"]), (std::vector<std::string>{"agent_group", "host_ip", "hostname",
                                                                  "primary_interface", "primary_ip", "project",
                                                                  "site", "uptime"}))
        << hb.body;
    observed.push_back(body.value("observed_at", ""));
  }
  // Every cycle stamps its own time, later than the one before.
  for (size_t i = 1; i < observed.size(); ++i) EXPECT_GT(seconds_between(observed[i - 1], observed[i]), 0) << i;
  // Three cycles with a one-second period span at least two periods: no burst of cycles.
  EXPECT_GE(seconds_between(observed[0], observed[2]), 1.5);

  // Each cycle's completion names this agent and backend.
  for (const auto& e : a.events("pexil_agent_cycle_completed")) {
    EXPECT_EQ(e.value("agent_id", ""), agent_id);
    EXPECT_EQ(e.value("server_url", ""), backend.url());
  }
  // A working backend never causes a re-registration.
  EXPECT_EQ(a.count("agent_not_registered_reregistering"), 0u);
}

// Backend down: every failed send leaves one spool file; once it is back, everything arrives oldest
// first, after each cycle's fresh reports (in one replay when the cycle leaves the time for it).
TEST_F(AgentTest, BackendDownThenBackDeliversSpoolOldestFirst) {
  // Declared before the backend so that its threads never outlive what the handler touches.
  std::mutex mu;
  // up and the fields below are shared with the handler, which runs on the backend's threads; mu
  // guards them.
  bool up = false;
  std::set<std::string> fresh_heartbeats;      // distinct observed_at values seen
  std::vector<std::string> spool_at_recovery;  // item files when the backend came back
  std::vector<json> spool_docs_at_recovery;
  // Index in backend.requests() of the heartbeat that first got a 200.
  size_t recovery_index = 0;                   // index of the first request answered 200

  FakeBackend backend;
  auto cfg = config(backend.url());
  const std::string spool = cfg.spool_dir();

  // While down, each heartbeat's observed_at goes into a set, so a repeated time (a replay) does
  // not count as a new cycle.
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (!up && req.path == kHeartbeat) {
      auto body = json::parse(req.body, nullptr, false);
      fresh_heartbeats.insert(body.value("observed_at", ""));
      // A fourth cycle time is the fourth cycle's own heartbeat: the first three cycles failed.
      if (fresh_heartbeats.size() == 4) {
        up = true;
        // The count already includes this request, so count - 1 is its index.
        recovery_index = backend.request_count() - 1;
        // The spool is read inside the handler, before this first 200 goes back to the agent.
        spool_at_recovery = spool_items(spool);
        for (const auto& name : spool_at_recovery)
          spool_docs_at_recovery.push_back(json::parse(tamro::testing::read_text_file(spool + "/" + name), nullptr, false));
      }
    }
    if (up) {
      res.status = 200;
      res.set_content("{}", "application/json");
    } else {
      res.status = 503;
      res.set_content("down for maintenance\n", "text/plain");
    }
  };
  // The same handler serves all five paths; other requests, such as a policy fetch, get the
  // backend's default answer.
  for (const auto& p : kReportPaths) backend.handle(p, handler);

  auto& a = spawn();
  a.start({"-config", cfg.write()}, token_env());
  // Replays from the fourth cycle on, until the thirteen items are through; one more cycle shows
  // that nothing was left. Everything is read before the stop, which may cut a cycle short (and
  // spool what it could not send).
  int64_t replayed_count = 0;
  // Adds up the count of the first, second and later replay events until the thirteen items are
  // through.
  for (size_t n = 1; replayed_count < 13; ++n) {
    const auto replayed = a.wait_for_log("replayed_spool_items", 90s, n);
    ASSERT_TRUE(replayed) << a.stderr_text();
    EXPECT_EQ(replayed->value("level", ""), "INFO");
    replayed_count += replayed->value("count", int64_t{0});
  }
  // The number of replay lines is kept, then one more cycle runs; an unchanged number afterwards
  // shows that nothing was left to replay.
  const size_t replayed_lines = a.count("replayed_spool_items");
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed", 30s, a.count("pexil_agent_cycle_completed") + 1))
      << a.stderr_text();
  const auto spool_after = spool_items(spool);
  const size_t replayed_lines_after = a.count("replayed_spool_items");
  std::map<std::string, size_t> failures;
  for (const char* e : {"send_heartbeat_failed", "send_inventory_failed", "send_metrics_failed", "send_checks_failed",
                        "tamro_agent_register_failed", "agent_not_registered_reregistering"})
    failures[e] = a.count(e);
  const auto hb_failed = a.events("send_heartbeat_failed");
  a.terminate();
  EXPECT_EQ(a.wait_exit(10s), 0);

  // Locks before reading the handler's fields.
  std::lock_guard lock(mu);
  // Registration plus heartbeat, inventory, metrics and checks of each of the three failed cycles.
  const std::vector<std::string> expected_paths{kRegister, kHeartbeat, kInventory, kMetrics, kChecks,
                                                kHeartbeat, kInventory, kMetrics, kChecks,
                                                kHeartbeat, kInventory, kMetrics, kChecks};
  ASSERT_EQ(spool_at_recovery.size(), expected_paths.size()) << ::testing::PrintToString(spool_at_recovery);
  for (size_t i = 0; i < spool_at_recovery.size(); ++i) {
    // Item files have 19-digit names ending in .json.
    EXPECT_TRUE(std::regex_match(spool_at_recovery[i], std::regex("[0-9]{19}\\.json"))) << spool_at_recovery[i];
    const json& item = spool_docs_at_recovery[i];
    ASSERT_TRUE(item.is_object()) << spool_at_recovery[i];
    EXPECT_EQ(item.value("path", ""), expected_paths[i]) << i;
    EXPECT_TRUE(item.contains("payload") && item["payload"].is_object());
    EXPECT_TRUE(tamro::core::Time::parse_rfc3339(item.value("created_at", ""))) << item.value("created_at", "");
  }

  const auto all = backend.requests();
  ASSERT_GT(all.size(), recovery_index);
  // The failed originals: the first registration, then each failed cycle's four reports, which
  // follow its heartbeat (a heartbeat with a cycle time not seen before; replays repeat old ones).
  std::vector<RecordedRequest> originals{all[0]};
  {
    std::set<std::string> seen;
    // Relies on each cycle's four reports being sent one after another from its heartbeat; j stops
    // at recovery_index so only failed sends are taken.
    for (size_t i = 0; i < recovery_index; ++i) {
      if (all[i].path != kHeartbeat || !seen.insert(plain(all[i].body).value("observed_at", "")).second) continue;
      for (size_t j = i; j < i + 4 && j < recovery_index; ++j) originals.push_back(all[j]);
    }
  }
  ASSERT_EQ(paths_of(originals), expected_paths);

  // After recovery, cycle by cycle (each begins with a heartbeat of a new cycle time): the cycle's
  // four fresh reports, then replayed items. Together the replays are the thirteen items, oldest
  // first, each with the body that failed.
  std::vector<std::vector<RecordedRequest>> cycles;
  {
    std::set<std::string> seen;
    for (size_t i = 0; i < all.size(); ++i) {
      // The observed_at is inserted even before recovery, so a replayed heartbeat after recovery
      // repeats a known time and does not start a new cycle.
      const bool fresh_heartbeat =
          all[i].path == kHeartbeat && seen.insert(plain(all[i].body).value("observed_at", "")).second;
      if (i < recovery_index) continue;
      if (fresh_heartbeat) cycles.emplace_back();
      if (!cycles.empty()) cycles.back().push_back(all[i]);
    }
  }
  ASSERT_FALSE(cycles.empty());
  std::vector<RecordedRequest> replays;
  for (const auto& cycle : cycles) {
    if (cycle.size() < 4) continue;  // cut short by the stop
    EXPECT_EQ(paths_of(std::vector<RecordedRequest>(cycle.begin(), cycle.begin() + 4)),
              (std::vector<std::string>{kHeartbeat, kInventory, kMetrics, kChecks}));
    // Whatever follows a cycle's first four requests is replay.
    replays.insert(replays.end(), cycle.begin() + 4, cycle.end());
  }
  ASSERT_EQ(replays.size(), expected_paths.size()) << ::testing::PrintToString(paths_of(replays));
  for (size_t i = 0; i < expected_paths.size(); ++i) {
    const RecordedRequest& r = replays[i];
    EXPECT_EQ(r.path, expected_paths[i]) << i;
    // The comparison ignores key order: the replayed body must be the same document that failed.
    EXPECT_EQ(plain(r.body), plain(originals[i].body)) << "replayed item " << i << " differs from what failed";
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token_);
  }
  std::vector<std::string> replayed_hb_times;
  for (const auto& r : replays)
    if (r.path == kHeartbeat) replayed_hb_times.push_back(plain(r.body).value("observed_at", ""));
  // Three replayed heartbeats, one per failed cycle, in increasing time.
  ASSERT_EQ(replayed_hb_times.size(), 3u);
  EXPECT_GT(seconds_between(replayed_hb_times[0], replayed_hb_times[1]), 0);
  EXPECT_GT(seconds_between(replayed_hb_times[1], replayed_hb_times[2]), 0);

  EXPECT_EQ(replayed_count, 13);
  EXPECT_EQ(replayed_lines_after, replayed_lines);
  EXPECT_TRUE(spool_after.empty()) << ::testing::PrintToString(spool_after);

  // The failures were logged with the backend's answer, and a 503 is no reason to re-register.
  ASSERT_EQ(hb_failed.size(), 3u) << a.stderr_text();
  EXPECT_EQ(hb_failed[0].value("error", ""),
            "/api/v1/agents/heartbeat returned 503 Service Unavailable: down for maintenance");
  EXPECT_EQ(failures["send_inventory_failed"], 3u);
  EXPECT_EQ(failures["send_metrics_failed"], 3u);
  EXPECT_EQ(failures["send_checks_failed"], 3u);
  // The registration failed once and was not retried while down; it arrives only through the
  // spool.
  EXPECT_EQ(failures["tamro_agent_register_failed"], 1u);
  EXPECT_EQ(failures["agent_not_registered_reregistering"], 0u);

  struct stat st {};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);
  // The spool directory has mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The path that answers 404 and the event its failure must log.
struct NotFoundCase {
  const char* name;
  std::string path;
  std::string failed_event;
};

class NotFoundTest : public AgentTest, public ::testing::WithParamInterface<NotFoundCase> {};

// A 404 means the backend forgot the agent: it registers again right after that send, in the same
// cycle, and the failed report is spooled.
TEST_P(NotFoundTest, ReregistersInTheSameCycle) {
  const NotFoundCase& c = GetParam();
  FakeBackend backend;
  // Only this path answers 404; the others get the backend's default answer.
  backend.respond(c.path, 404, "agent unknown");
  auto cfg = config(backend.url());
  auto& a = spawn();
  EXPECT_EQ(run_once(a, cfg), 0);

  // Sends in cycle order, with the registration right after the refused one; the spooled report is
  // replayed at the end and refused again without another registration.
  std::vector<std::string> expected{kRegister};
  for (const char* p : {kHeartbeat, kInventory, kMetrics, kChecks}) {
    expected.push_back(p);
    if (p == c.path) expected.push_back(kRegister);
  }
  expected.push_back(c.path);
  EXPECT_EQ(paths_of(backend.requests()), expected);

  const auto events = a.events();
  // Index of the first event with that message, or -1 when absent.
  auto index_of = [&](const std::string& message) {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].value("message", "") == message) return static_cast<long>(i);
    return -1L;
  };
  const long failed = index_of(c.failed_event), rereg = index_of("agent_not_registered_reregistering"),
             completed = index_of("pexil_agent_cycle_completed");
  ASSERT_GE(failed, 0) << a.stderr_text();
  ASSERT_GE(rereg, 0) << a.stderr_text();
  ASSERT_GE(completed, 0) << a.stderr_text();
  EXPECT_LT(failed, rereg);
  EXPECT_LT(rereg, completed);
  // The error gives the path, status line and the backend's body.
  EXPECT_EQ(events[failed].value("error", ""), c.path + " returned 404 Not Found: agent unknown");
  EXPECT_EQ(events[rereg].value("level", ""), "INFO");
  EXPECT_EQ(events[rereg].value("agent_id", ""), expected_agent_id("Local", host_name()));
  EXPECT_EQ(a.count("agent_not_registered_reregistering"), 1u);
  EXPECT_EQ(a.count("re_register_failed"), 0u);

  // Both registrations carry the same document (apart from the snapshot's moving parts).
  const auto regs = backend.requests_to(kRegister);
  // Exactly two registrations: the replayed 404 at the end does not cause a third.
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].json().value("agent_id", ""), regs[1].json().value("agent_id", ""));

  const auto items = spool_items(cfg.spool_dir());
  // The refused report stays spooled, because its replay was refused again.
  ASSERT_EQ(items.size(), 1u);
  const auto item = json::parse(tamro::testing::read_text_file(cfg.spool_dir() + "/" + items[0]), nullptr, false);
  EXPECT_EQ(item.value("path", ""), c.path);
}

INSTANTIATE_TEST_SUITE_P(Sends, NotFoundTest,
                         ::testing::Values(NotFoundCase{"Heartbeat", kHeartbeat, "send_heartbeat_failed"},
                                           NotFoundCase{"Inventory", kInventory, "send_inventory_failed"},
                                           NotFoundCase{"Metrics", kMetrics, "send_metrics_failed"},
                                           NotFoundCase{"Checks", kChecks, "send_checks_failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Reports of this host

std::set<std::string> names_in(const OJson& list, const char* key) {
  std::set<std::string> out;
  if (list.is_array())
    for (const auto& e : list) out.insert(e.value(key, ""));
  return out;
}

TEST_F(AgentTest, InventoryMetricsAndChecksDescribeThisHost) {
  FakeBackend backend;
  auto& a = spawn();
  EXPECT_EQ(run_once(a, config(backend.url())), 0);
  const std::string agent_id = expected_agent_id("Local", host_name());

  ASSERT_EQ(backend.request_count(kHeartbeat), 1u);
  ASSERT_EQ(backend.request_count(kInventory), 1u);
  ASSERT_EQ(backend.request_count(kMetrics), 1u);
  ASSERT_EQ(backend.request_count(kChecks), 1u);
  // The heartbeat's observed_at is the cycle time that metrics and checks must repeat.
  const std::string cycle_time = backend.requests_to(kHeartbeat)[0].json().value("observed_at", "");
  ASSERT_TRUE(tamro::core::Time::parse_rfc3339(cycle_time)) << cycle_time;
  // The time is in UTC, with the Z suffix.
  EXPECT_TRUE(cycle_time.ends_with("Z")) << cycle_time;

  for (const char* p : {kInventory, kMetrics, kChecks}) {
    const auto r = backend.requests_to(p)[0];
    EXPECT_EQ(r.method, "POST") << p;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token_) << p;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << p;
  }

  OJson inv = backend.requests_to(kInventory)[0].json();
  // Inventory's own record order; keys absent from the document are left out of the expectation.
  std::vector<std::string> inv_order{"agent_id", "hostname",    "host_ip",   "primary_ip", "primary_interface",
                                     "site",     "environment", "asset_type", "criticality", "metadata"};
  std::vector<std::string> inv_expected;
  for (const auto& k : inv_order)
    if (inv.contains(k)) inv_expected.push_back(k);
  EXPECT_EQ(keys_of(inv), inv_expected);
  EXPECT_EQ(inv.value("agent_id", ""), agent_id);
  EXPECT_EQ(inv.value("hostname", ""), host_name());
  EXPECT_EQ(inv.value("site", ""), "Local");
  EXPECT_EQ(inv.value("environment", ""), "production");
  EXPECT_EQ(inv.value("asset_type", ""), "linux");
  EXPECT_EQ(inv.value("criticality", ""), "medium");
  // Inventory metadata keys are alphabetical and add discovery and hostname to the registration's
  // set.
  const std::vector<std::string> meta_keys{"agent_group", "arch",    "discovery",         "host_ip",    "hostname",
                                           "ip",          "network", "os",                "primary_interface",
                                           "primary_ip",  "project"};
  EXPECT_EQ(keys_of(inv["metadata"]), meta_keys);
  EXPECT_EQ(inv["metadata"].value("hostname", ""), host_name());
  // With discovery not configured, only enabled: false is sent.
  EXPECT_EQ(inv["metadata"]["discovery"], (OJson{{"enabled", false}}));

  OJson met = backend.requests_to(kMetrics)[0].json();
  EXPECT_EQ(keys_of(met), (std::vector<std::string>{"agent_id", "samples"}));
  EXPECT_EQ(met.value("agent_id", ""), agent_id);
  ASSERT_TRUE(met["samples"].is_array() && !met["samples"].empty()) << met.dump();
  for (auto s : met["samples"]) {
    std::vector<std::string> k = keys_of(s);
    // unit is optional and may sit anywhere; the other four keys must follow this order.
    k.erase(std::remove(k.begin(), k.end(), "unit"), k.end());
    EXPECT_EQ(k, (std::vector<std::string>{"name", "value", "labels", "observed_at"})) << s.dump();
    EXPECT_TRUE(s["labels"].is_object()) << s.dump();
    EXPECT_TRUE(s["value"].is_number()) << s.dump();
    EXPECT_EQ(s.value("observed_at", ""), cycle_time) << s.dump();
  }
  const auto samples = names_in(met["samples"], "name");
  for (const char* n : {"host_uptime_seconds", "cpu_usage_percent", "memory_total_bytes", "memory_usage_percent"})
    EXPECT_TRUE(samples.contains(n)) << n;

  OJson chk = backend.requests_to(kChecks)[0].json();
  EXPECT_EQ(keys_of(chk), (std::vector<std::string>{"agent_id", "checks"}));
  EXPECT_EQ(chk.value("agent_id", ""), agent_id);
  ASSERT_TRUE(chk["checks"].is_array() && !chk["checks"].empty()) << chk.dump();
  for (auto c : chk["checks"]) {
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{"source", "check_name", "state", "output", "evidence", "checked_at"}))
        << c.dump();
    EXPECT_EQ(c.value("source", ""), "pexil-agent");
    EXPECT_EQ(c.value("checked_at", ""), cycle_time);
    OJson ev = c["evidence"];
    ASSERT_TRUE(ev.is_object()) << c.dump();
    EXPECT_EQ(ev.value("hostname", ""), host_name());
    EXPECT_EQ(ev.value("agent_id", ""), agent_id);
    for (const char* k : {"host_ip", "primary_ip", "primary_interface"}) EXPECT_TRUE(ev.contains(k)) << k;
    // A check may only be in one of these states.
    const std::set<std::string> states{"ok", "warning", "critical", "degraded", "skipped", "info"};
    EXPECT_TRUE(states.contains(c.value("state", ""))) << c.dump();
  }
  const auto checks = names_in(chk["checks"], "check_name");
  EXPECT_TRUE(checks.contains("cpu_usage"));
  EXPECT_TRUE(checks.contains("memory_usage"));
  // A working backend leaves nothing in the spool.
  EXPECT_TRUE(spool_items(dir_.file("spool")).empty());
}

TEST_F(AgentTest, CpuCollectorOffRemovesOnlyCpuUsage) {
  // Each run gets its own backend and directory, so no spool or state carries over between the
  // three runs.
  auto checks_and_samples = [&](const std::string& collectors_extra) {
    FakeBackend backend;
    TempDir dir;
    AgentConfig cfg = config(backend.url());
    cfg.dir = dir.path();
    cfg.collectors_extra = collectors_extra;
    auto& a = spawn();
    EXPECT_EQ(run_once(a, cfg), 0);
    std::pair<std::set<std::string>, std::set<std::string>> out;
    // A set is filled only when exactly one such report arrived; otherwise it stays empty and the
    // assertions below fail.
    if (backend.request_count(kChecks) == 1) out.first = names_in(backend.requests_to(kChecks)[0].json()["checks"], "check_name");
    if (backend.request_count(kMetrics) == 1) out.second = names_in(backend.requests_to(kMetrics)[0].json()["samples"], "name");
    return out;
  };
  const auto [checks_on, samples_on] = checks_and_samples("");
  // enabled is given as the quoted string "false".
  const auto [checks_off, samples_off] = checks_and_samples("  cpu:\n    enabled: \"false\"\n");
  // An entry without `enabled` is off as well.
  const auto [checks_unset, samples_unset] = checks_and_samples("  cpu:\n    warning_percent: 90\n");
  EXPECT_EQ(checks_unset, checks_off);
  EXPECT_EQ(samples_unset, samples_off);

  ASSERT_TRUE(checks_on.contains("cpu_usage"));
  ASSERT_TRUE(samples_on.contains("cpu_usage_percent"));
  EXPECT_FALSE(checks_off.contains("cpu_usage"));
  EXPECT_FALSE(samples_off.contains("cpu_usage_percent"));
  EXPECT_TRUE(checks_off.contains("memory_usage"));
  EXPECT_TRUE(samples_off.contains("memory_usage_percent"));

  auto without = [](std::set<std::string> s, const std::string& name) {
    s.erase(name);
    return s;
  };
  // Turning cpu off removes exactly cpu_usage and cpu_usage_percent and nothing else.
  EXPECT_EQ(checks_off, without(checks_on, "cpu_usage"));
  EXPECT_EQ(samples_off, without(samples_on, "cpu_usage_percent"));
}

TEST_F(AgentTest, ChecksRefusedWith503AreSpooled) {
  FakeBackend backend;
  // Only checks is refused; the other paths get the backend's default answer.
  backend.respond(kChecks, 503, "busy");
  auto cfg = config(backend.url());
  auto& a = spawn();
  EXPECT_EQ(run_once(a, cfg), 0);

  const auto failed = a.events("send_checks_failed");
  ASSERT_EQ(failed.size(), 1u) << a.stderr_text();
  EXPECT_EQ(failed[0].value("level", ""), "ERROR");
  EXPECT_EQ(failed[0].value("error", ""), "/api/v1/ingest/checks returned 503 Service Unavailable: busy");
  // Only the checks send failed: no other failure, no re-registration, and no replay that
  // succeeded.
  for (const char* e : {"send_heartbeat_failed", "send_inventory_failed", "send_metrics_failed",
                        "tamro_agent_register_failed", "agent_not_registered_reregistering", "replayed_spool_items"})
    EXPECT_EQ(a.count(e), 0u) << e;

  const auto items = spool_items(cfg.spool_dir());
  ASSERT_EQ(items.size(), 1u) << ::testing::PrintToString(items);
  const std::string file = cfg.spool_dir() + "/" + items[0];
  const auto item = json::parse(tamro::testing::read_text_file(file), nullptr, false);
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item.value("path", ""), kChecks);
  const auto sent = backend.requests_to(kChecks);
  ASSERT_GE(sent.size(), 1u);
  // The spooled payload is the document that was posted.
  EXPECT_EQ(item["payload"], plain(sent[0].body));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Item files have mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A redirect is not followed (the report would arrive as a body-less GET): the send fails and the
// report is kept in the spool.
TEST_F(AgentTest, RedirectedReportIsSpooled) {
  FakeBackend backend;
  // The checks answer is a 301 pointing at /moved on the same backend.
  backend.handle(kChecks, [&backend](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", backend.url() + "/moved");
    res.set_content("moved", "text/plain");
  });
  auto cfg = config(backend.url());
  auto& a = spawn();
  EXPECT_EQ(run_once(a, cfg), 0);

  const auto failed = a.events("send_checks_failed");
  ASSERT_EQ(failed.size(), 1u) << a.stderr_text();
  EXPECT_EQ(failed[0].value("error", ""), "/api/v1/ingest/checks returned 301 Moved Permanently: moved");
  // /moved was never requested, so the redirect was not followed.
  EXPECT_EQ(backend.request_count("/moved"), 0u);
  const auto items = spool_items(cfg.spool_dir());
  ASSERT_EQ(items.size(), 1u) << ::testing::PrintToString(items);
  const auto item = json::parse(tamro::testing::read_text_file(cfg.spool_dir() + "/" + items[0]), nullptr, false);
  EXPECT_EQ(item.value("path", ""), kChecks);
  EXPECT_EQ(item["payload"], plain(backend.requests_to(kChecks)[0].body));
}

// A backend that echoes the request's credentials in its refusal: the logged error keeps the rest
// of the answer, never the token (TearDown checks every line).
TEST_F(AgentTest, TokenEchoedByTheBackendIsNotLogged) {
  FakeBackend backend;
  for (const auto& p : kReportPaths) {
    // Every path answers 401, echoing the request's Authorization header in its body.
    backend.handle(p, [](const httplib::Request& req, httplib::Response& res) {
      res.status = 401;
      res.set_content("denied: Authorization: " + req.get_header_value("Authorization"), "text/plain");
    });
  }
  auto& a = spawn();
  EXPECT_EQ(run_once(a, config(backend.url())), 0);
  const auto failed = a.events("send_heartbeat_failed");
  ASSERT_EQ(failed.size(), 1u) << a.stderr_text();
  // The logged error keeps the answer but replaces the token after "Bearer" with [REDACTED].
  EXPECT_EQ(failed[0].value("error", ""),
            "/api/v1/agents/heartbeat returned 401 Unauthorized: denied: Authorization: Bearer [REDACTED]");
  EXPECT_EQ(a.stderr_text().find(token_), std::string::npos);
}

// Peak resident memory of a running process, in KiB; 0 when unknown.
long peak_rss_kib(pid_t pid) {
  // Reads the VmHWM line of the process status, such as "VmHWM:\t 12345 kB"; atol skips the
  // whitespace and stops at " kB", giving 12345. Without such a line the result is 0.
  std::istringstream status(tamro::testing::read_text_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// A policy answer of 1 GiB is refused after 8 MiB without being held; the cycle goes on and so does
// the agent.
TEST_F(AgentTest, HugePolicyAnswerFailsAndTheAgentKeepsRunning) {
  FakeBackend backend;
  // The policy URL embeds the default agent id.
  const std::string policy_path = "/api/v1/agents/" + expected_agent_id("Local", host_name()) + "/policy";
  backend.handle(policy_path, [](const httplib::Request&, httplib::Response& res) {
    // The answer streams 1 << 30 bytes, 1 GiB.
    tamro::testing::stream_body(res, 200, size_t{1} << 30);
  });
  auto cfg = config(backend.url());
  cfg.remote_policy = true;
  auto& a = spawn();
  a.start({"-config", cfg.write()}, token_env());
  const auto failed = a.wait_for_log("remote_policy_fetch_failed", 60s);
  ASSERT_TRUE(failed) << a.stderr_text();
  // 8388608 bytes is 8 MiB.
  EXPECT_EQ(failed->value("error", ""), "get " + policy_path + ": answer body exceeds 8388608 bytes");
  // Two completed cycles show that the failed fetch did not stop the agent.
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed", 60s, 2)) << a.stderr_text();
  // Read before the stop, while the process's status file still exists.
  const long peak = peak_rss_kib(a.pid());
  a.terminate();
  EXPECT_EQ(a.wait_exit(10s), 0);
  EXPECT_GT(peak, 0);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks in its quarantine (256 MiB by default) instead of reusing
  // them, so every failed fetch's buffers add up; the bound then only rules out the whole answer.
  constexpr long kPeakLimitKiB = 512 * 1024;
#else
  // 128 MiB, 131072 KiB, is far below the 1048576 KiB that holding the whole answer would take.
  constexpr long kPeakLimitKiB = 128 * 1024;
#endif
  EXPECT_LT(peak, kPeakLimitKiB) << "peak RSS " << peak << " KiB";
  // Heartbeats went on being sent across the cycles.
  EXPECT_GE(backend.request_count(kHeartbeat), 2u);
}

// Items left by an earlier run are delivered; what does not read back as an item stays.
TEST_F(AgentTest, SpoolLeftByAnEarlierRunIsReplayed) {
  FakeBackend backend;
  auto cfg = config(backend.url());
  const std::string spool = cfg.spool_dir();
  // A directory with an item's name must be skipped and left alone.
  std::filesystem::create_directories(spool + "/1700000000000000002.json");  // a directory, not an item
  // A file that does not parse must stay in place and not count as replayed.
  tamro::testing::write_text_file(spool + "/1700000000000000001.json", "{");
  tamro::testing::write_text_file(
      spool + "/1700000000000000003.json",
      R"({"path":"/api/v1/agents/heartbeat","payload":{"agent_id":"0123456789abcdef0123456789abcdef",)"
      R"("observed_at":"2023-11-14T22:13:20Z","status":"ok"},"created_at":"2023-11-14T22:13:20.000000003Z"})");
  // A second valid item, named after the heartbeat item and so replayed after it.
  tamro::testing::write_text_file(
      spool + "/1700000000000000004.json",
      R"({"path":"/api/v1/ingest/checks","payload":{"agent_id":"0123456789abcdef0123456789abcdef","checks":[]},)"
      R"("created_at":"2023-11-14T22:13:20.000000004Z"})");

  auto& a = spawn();
  EXPECT_EQ(run_once(a, cfg), 0);

  const auto replayed = a.events("replayed_spool_items");
  ASSERT_EQ(replayed.size(), 1u) << a.stderr_text();
  // Only the two valid items count, and the unreadable entries cause no replay failure.
  EXPECT_EQ(replayed[0].value("count", -1), 2);
  EXPECT_EQ(a.count("replay_spool_failed"), 0u);

  const auto hbs = backend.requests_to(kHeartbeat);
  ASSERT_EQ(hbs.size(), 2u);  // this cycle's, then the old one
  EXPECT_EQ(plain(hbs[1].body), json::parse(R"({"agent_id":"0123456789abcdef0123456789abcdef",)"
                                            R"("observed_at":"2023-11-14T22:13:20Z","status":"ok"})"));
  EXPECT_EQ(hbs[1].header("Authorization"), "Bearer " + token_);
  const auto chks = backend.requests_to(kChecks);
  ASSERT_EQ(chks.size(), 2u);
  EXPECT_EQ(plain(chks[1].body), json::parse(R"({"agent_id":"0123456789abcdef0123456789abcdef","checks":[]})"));
  // Oldest first: the heartbeat item before the checks item.
  const auto all = backend.requests();
  // Index of the first request with the same path and body, or all.size() when none matches.
  const auto pos = [&](const RecordedRequest& r) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].path == r.path && all[i].body == r.body) return i;
    return all.size();
  };
  EXPECT_LT(pos(hbs[1]), pos(chks[1]));

  // The broken file stays with its content unchanged, and the directory stays too.
  EXPECT_EQ(spool_items(spool), (std::vector<std::string>{"1700000000000000001.json"}));
  EXPECT_EQ(tamro::testing::read_text_file(spool + "/1700000000000000001.json"), "{");
  EXPECT_TRUE(std::filesystem::is_directory(spool + "/1700000000000000002.json"));
}

// A backend that fails as a whole gets one replayed item per cycle, not the whole spool.
TEST_F(AgentTest, ReplayDuringAnOutageStopsAtTheFirstFailure) {
  FakeBackend backend;
  // Every path answers 503.
  backend.respond_default(503, "down");
  auto cfg = config(backend.url());
  const std::string spool = cfg.spool_dir();
  std::filesystem::create_directories(spool);
  const std::string old_agent = "0123456789abcdef0123456789abcdef";
  // Five checks items of an old agent id, numbered 1 to 5 in their payloads and names.
  for (int i = 1; i <= 5; ++i) {
    tamro::testing::write_text_file(
        spool + "/170000000000000000" + std::to_string(i) + ".json",
        R"({"path":"/api/v1/ingest/checks","payload":{"agent_id":")" + old_agent + R"(","checks":[],"n":)" +
            std::to_string(i) + R"(},"created_at":"2023-11-14T22:13:20Z"})");
  }
  auto& a = spawn();
  a.start({"-config", cfg.write()}, token_env());
  ASSERT_TRUE(a.wait_for_log("pexil_agent_cycle_completed", 30s, 3)) << a.stderr_text();
  const size_t replay_failures = a.count("replay_spool_failed");
  a.terminate();
  EXPECT_EQ(a.wait_exit(10s), 0);

  // Each cycle, from its heartbeat on: its four reports, then one replayed item, the oldest.
  std::vector<std::vector<RecordedRequest>> cycles;
  // Cycles are split at heartbeats; none of the replayed items here is a heartbeat.
  for (const auto& r : backend.requests()) {
    if (r.path == kHeartbeat) cycles.emplace_back();
    if (!cycles.empty()) cycles.back().push_back(r);
  }
  ASSERT_GE(cycles.size(), 3u);
  for (size_t i = 0; i + 1 < cycles.size(); ++i) {  // the last one may be cut short by the stop
    std::vector<RecordedRequest> replays;
    for (const auto& r : cycles[i])
      if (plain(r.body).value("agent_id", "") == old_agent) replays.push_back(r);
    ASSERT_EQ(replays.size(), 1u) << "cycle " << i << ": " << ::testing::PrintToString(paths_of(cycles[i]));
    // Each cycle retries the oldest item, number 1, and stops when it fails.
    EXPECT_EQ(plain(replays[0].body).value("n", 0), 1) << i;
  }
  EXPECT_EQ(a.count("replayed_spool_items"), 0u);
  EXPECT_EQ(replay_failures, 0u);
  // No item is removed while the backend is down.
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(std::filesystem::exists(spool + "/170000000000000000" + std::to_string(i) + ".json")) << i;
}

// ---------------------------------------------------------------------------------------------
// TLS

TEST_F(AgentTest, SelfSignedBackendIsRefusedAndNothingIsSent) {
  SelfSignedCert cert;
  // The certificate must be made before the backend can serve TLS.
  ASSERT_TRUE(cert.ok());
  FakeBackend backend(cert);
  ASSERT_TRUE(backend.url().starts_with("https://127.0.0.1:"));
  auto cfg = config(backend.url());
  auto& a = spawn();
  // Failed deliveries do not change -once's exit status.
  EXPECT_EQ(run_once(a, cfg), 0);

  const auto reg = a.events("tamro_agent_register_failed");
  ASSERT_EQ(reg.size(), 1u) << a.stderr_text();
  EXPECT_EQ(reg[0].value("server_url", ""), backend.url());
  // Failure in the TLS handshake is recognised by the word certificate, in any case.
  EXPECT_NE(lower(reg[0].value("error", "")).find("certificate"), std::string::npos) << reg[0].dump();
  const auto hb = a.events("send_heartbeat_failed");
  ASSERT_EQ(hb.size(), 1u) << a.stderr_text();
  const std::string err = hb[0].value("error", "");
  EXPECT_TRUE(err.starts_with("post /api/v1/agents/heartbeat: ")) << err;
  EXPECT_NE(lower(err).find("certificate"), std::string::npos) << err;
  // The handshake failed before any HTTP request reached the backend.
  EXPECT_EQ(backend.request_count(), 0u);
  // Everything undelivered is kept for later.
  EXPECT_EQ(spool_items(cfg.spool_dir()).size(), 5u);

  // The token stays out of every log line even when TLS fails.
  for (const auto& line : a.lines()) EXPECT_EQ(line.find(token_), std::string::npos) << line;
}

// ---------------------------------------------------------------------------------------------
// -test and -once

TEST_F(AgentTest, TestModePrintsEveryDocumentAndSendsNothing) {
  FakeBackend backend;
  auto cfg = config(backend.url());
  auto& a = spawn();
  // -test runs one cycle and prints its documents to stdout.
  EXPECT_EQ(a.run({"-config", cfg.write(), "-test"}, token_env()), 0);

  const auto out = a.stdout_lines();
  std::vector<std::string> paths;
  std::string agent_id;
  for (const auto& line : out) {
    OJson doc = OJson::parse(line, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << line;
    // Each line has exactly the keys path and payload, in that order.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"path", "payload"})) << line;
    paths.push_back(doc.value("path", ""));
    EXPECT_TRUE(doc["payload"].is_object());
    // The first payload's agent_id becomes the reference that all the others must match.
    if (agent_id.empty()) agent_id = doc["payload"].value("agent_id", "");
    EXPECT_EQ(doc["payload"].value("agent_id", ""), agent_id);
  }
  // The printed paths are exactly the registration followed by one cycle, in order.
  EXPECT_EQ(paths, kReportPaths) << ::testing::PrintToString(out);
  EXPECT_EQ(agent_id, expected_agent_id("Local", host_name()));
  EXPECT_EQ(backend.request_count(), 0u);
  EXPECT_TRUE(spool_items(cfg.spool_dir()).empty());
  EXPECT_EQ(a.count("pexil_agent_cycle_completed"), 1u);
  // A dry run logs no ERROR event.
  for (const auto& e : a.events()) EXPECT_NE(e.value("level", ""), "ERROR") << e.dump();
}

// A dry run leaves the agent's files as they were: the policy cache is neither replaced by the empty
// policy the dry run sees nor joined by a spool or any other file.
TEST_F(AgentTest, TestModeWritesNoFile) {
  FakeBackend backend;
  auto cfg = config(backend.url());
  cfg.remote_policy = true;
  // A cached policy for this agent, with policy_version 7 and one ignored service.
  const std::string cache =
      "{\n  \"agent_id\": \"" + expected_agent_id("Local", host_name()) +
      "\",\n  \"policy_version\": 7,\n  \"systemd\": {\n    \"ignored_services\": [\n      \"nginx\"\n    ],\n"
      "    \"monitored_services\": []\n  }\n}";
  tamro::testing::write_text_file(cfg.policy_cache_file(), cache);
  const std::string config_path = cfg.write();
  // The snapshot is taken after the configuration is written, so it includes every file present
  // before the run.
  const auto before = tree_of(dir_.path());

  auto& a = spawn();
  EXPECT_EQ(a.run({"-config", config_path, "-test"}, token_env()), 0);
  EXPECT_EQ(a.count("pexil_agent_cycle_completed"), 1u) << a.stderr_text();
  EXPECT_EQ(backend.request_count(), 0u);
  EXPECT_EQ(tamro::testing::read_text_file(cfg.policy_cache_file()), cache);
  // Any new, missing or retyped path under the directory would change the set.
  EXPECT_EQ(tree_of(dir_.path()), before);
}

// The shape of a document: every record's keys in order, every list's length, every leaf's type;
// free-form objects only as objects, since what they hold follows the host's load. Two cycles agree
// in it even where the host's readings (times, usage, uptime) differ.
OJson skeleton(const OJson& v) {
  // Keys named here keep only their type name, such as "object"; numbers all become "number", so
  // an integer and a float agree; other leaves become their type name, such as "string". {"value":
  // 3.5, "labels": {"a": "b"}} becomes {"value": "number", "labels": "object"}. Arrays keep their
  // length, since each element maps to one entry.
  static const std::set<std::string> freeform = {"evidence", "labels", "payload", "metadata"};
  if (v.is_object()) {
    OJson o = OJson::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      o[it.key()] = freeform.contains(it.key()) ? OJson(it.value().type_name()) : skeleton(it.value());
    return o;
  }
  if (v.is_array()) {
    OJson a = OJson::array();
    for (const auto& e : v) a.push_back(skeleton(e));
    return a;
  }
  return v.is_number() ? "number" : v.type_name();
}

// -test prints what the real client sends: the same documents, in the same order, each one line
// {"path":<path>,"payload":<the body as posted>}. The documents that hold no reading of the moment
// (registration, inventory) are byte for byte the same; the others have the same shape.
TEST_F(AgentTest, TestModePrintsTheBytesTheClientSends) {
  // The two runs read the live host one after the other; the test engine of the suite may add a
  // container link or bridge address in between. Such a pair is run again (at most three pairs);
  // the last pair's differences fail the test.
  for (int attempt = 1;; ++attempt) {
    // Each attempt uses a new backend and configuration, so the -once run's requests are the only
    // ones recorded.
    FakeBackend backend;
    auto cfg = config(backend.url());
    const std::string config_path = cfg.write();
    auto& dry = spawn();
    ASSERT_EQ(dry.run({"-config", config_path, "-test"}, token_env()), 0);
    auto& once = spawn();
    ASSERT_EQ(once.run({"-config", config_path, "-once"}, token_env()), 0);

    const auto out = dry.stdout_lines();
    const auto reqs = backend.requests();
    // The dry run prints one line per request the real run sends.
    ASSERT_EQ(out.size(), reqs.size()) << ::testing::PrintToString(out);
    std::vector<std::string> printed;
    bool agree = true;
    for (size_t i = 0; i < out.size(); ++i) {
      // The prefix is built from the recorded request's path, so the printed order must match the
      // sent order.
      const std::string prefix = R"({"path":")" + reqs[i].path + R"(","payload":)";
      ASSERT_TRUE(out[i].starts_with(prefix) && out[i].ends_with("}")) << out[i];
      // The payload text is what lies between the prefix and the final brace.
      printed.push_back(out[i].substr(prefix.size(), out[i].size() - prefix.size() - 1));
      // Registration and inventory must match byte for byte; the other documents hold readings of
      // the moment and only need the same skeleton.
      agree = agree && (reqs[i].path == kRegister || reqs[i].path == kInventory
                            ? printed[i] == reqs[i].body
                            : skeleton(OJson::parse(printed[i])) == skeleton(OJson::parse(reqs[i].body)));
    }
    if (agree) return;
    // Up to three pairs are tried; only the last pair's differences are reported.
    if (attempt < 3) continue;
    for (size_t i = 0; i < out.size(); ++i) {
      if (reqs[i].path == kRegister || reqs[i].path == kInventory) {
        EXPECT_EQ(printed[i], reqs[i].body) << reqs[i].path;
      } else {
        EXPECT_EQ(skeleton(OJson::parse(printed[i])), skeleton(OJson::parse(reqs[i].body))) << reqs[i].path;
      }
    }
    return;
  }
}

TEST_F(AgentTest, OnceSendsOneCycleAndExits) {
  FakeBackend backend;
  auto cfg = config(backend.url());
  auto& a = spawn();
  EXPECT_EQ(run_once(a, cfg), 0);
  // Exactly the registration and one cycle, in order.
  EXPECT_EQ(paths_of(backend.requests()), kReportPaths);
  for (const auto& r : backend.requests()) {
    EXPECT_EQ(r.method, "POST") << r.path;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token_) << r.path;
  }
  EXPECT_EQ(a.count("pexil_agent_cycle_completed"), 1u);
  // -once prints nothing to stdout.
  EXPECT_TRUE(a.stdout_lines().empty());
  EXPECT_TRUE(spool_items(cfg.spool_dir()).empty());
  for (const auto& e : a.events()) EXPECT_NE(e.value("level", ""), "ERROR") << e.dump();
}

}  // namespace

// The agent's token variables stay with the agent: a program it runs (here the gateway probe's ping)
// sees the rest of the environment but none of them.
TEST_F(AgentTest, ChildrenDoNotSeeTheTokenVariables) {
  FakeBackend backend;
  auto cfg = config(backend.url());
  cfg.agent_extra = "  token_env: SITE_AGENT_TOKEN\n";
  // A bin directory for the wrapper ping, and the file it writes the environment it saw to.
  const std::string bin = dir_.path() + "/bin", seen = dir_.path() + "/ping.env";
  ::mkdir(bin.c_str(), 0755);
  // The wrapper writes its environment to ping.env, then runs the test data's ping with the same
  // arguments.
  tamro::testing::write_text_file(bin + "/ping", "#!/bin/sh\nenv > '" + seen + "'\nexec '" +
                                                      std::string(TAMRO_TEST_DATA) + "/bin/ping' \"$@\"\n");
  ::chmod((bin + "/ping").c_str(), 0755);
  // Three token variables, all registered as secrets, and one ordinary variable that must reach
  // the child.
  auto vars = env({{"SITE_AGENT_TOKEN", token_},
                   {"TAMRO_AGENT_TOKEN", secret("-default")},
                   {"PEXIL_AGENT_TOKEN", secret("-legacy")},
                   {"SITE_NOTE", "kept"}});
  // Treats the first entry as the PATH= entry, keeps its value after the five-character prefix and
  // puts bin in front, so the agent finds the wrapper first.
  vars[0] = "PATH=" + bin + ":" + vars[0].substr(5);

  auto& a = spawn();
  EXPECT_EQ(a.run({"-config", cfg.write(), "-once"}, vars), 0) << a.stderr_text();
  const std::string childEnv = tamro::testing::read_text_file(seen);
  // SITE_NOTE shows that the child's environment was captured.
  EXPECT_NE(childEnv.find("SITE_NOTE=kept\n"), std::string::npos) << childEnv;
  // None of the three variable names may appear at all, whether or not it holds a value.
  for (const char* name : {"SITE_AGENT_TOKEN=", "TAMRO_AGENT_TOKEN=", "PEXIL_AGENT_TOKEN="})
    EXPECT_EQ(childEnv.find(name), std::string::npos) << name << " in\n" << childEnv;
}
