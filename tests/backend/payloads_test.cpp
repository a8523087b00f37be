#include <gtest/gtest.h>

#include <cmath>

#include "backend/payloads.h"
#include "core/json.h"

namespace {

using namespace tamro::backend;
using tamro::core::Json;
using tamro::core::Time;

// Every expected string below that carries ".5Z" comes from this value; the half second is written
// as a single fractional digit, with no trailing zeros.
const Time kT = Time::from_unix_nano(1781410764500000000);  // 2026-06-14T04:19:24.5Z

// Turns an encoding failure into text so that a table row can still compare it with the wanted
// string. A failure then shows up as a mismatch instead of a crash on a missing value.
std::string enc(const Json& j) {
  auto s = tamro::core::encode_json(j);
  return s ? *s : "ENCODE ERROR: " + s.error().message();
}

// Same as above, for the encode_* helpers that already return serialized text instead of a Json
// value.
std::string enc(const tamro::core::Result<std::string>& s) { return s ? *s : "ENCODE ERROR: " + s.error().message(); }

struct EncodingCase {
  const char* name;
  std::string got;
  const char* want;
};

// Each row encodes at construction time, so the test only compares strings. Some blocks mutate one
// payload between rows, which means a later row inherits every field set by the earlier ones.
std::vector<EncodingCase> encoding_cases() {
  std::vector<EncodingCase> cases;

  {
    RemediationResultPayload r;
    r.action_id = "docker_disk_cleanup";
    r.status = "succeeded";
    r.executed_at = kT;
    // Shows the remediation-result rule: plan_id 0 and the empty optional strings are dropped,
    // while action_id, status and both timestamps are always written, the zero one included.
    cases.push_back({"result with only action, status and time keeps zero started_at", enc(encode_remediation_result(r)),
                     R"({"action_id":"docker_disk_cleanup","status":"succeeded","started_at":"0001-01-01T00:00:00Z",)"
                     R"("executed_at":"2026-06-14T04:19:24.5Z"})"});
  }
  {
    RemediationResultPayload r;
    r.plan_id = 7;
    r.action_id = "a";
    r.action_name = "n";
    r.status = "failed";
    r.reason = "why";
    r.error = "boom";
    r.command_preview = "cmd";
    r.exit_code = 2;
    r.duration_ms = 15;
    r.stdout_summary = "out";
    r.stderr_summary = "err";
    // Inserted as z then a, and expected as a then z: evidence is written with sorted keys.
    r.evidence = Json{{"z", 1}, {"a", 2}};
    r.started_at = kT;
    r.executed_at = kT;
    cases.push_back({"result with every field", enc(encode_remediation_result(r)),
                     R"({"plan_id":7,"action_id":"a","action_name":"n","status":"failed","reason":"why","error":"boom",)"
                     R"("command_preview":"cmd","exit_code":2,"duration_ms":15,"stdout_summary":"out",)"
                     R"("stderr_summary":"err","evidence":{"a":2,"z":1},"started_at":"2026-06-14T04:19:24.5Z",)"
                     R"("executed_at":"2026-06-14T04:19:24.5Z"})"});
  }
  {
    RemediationResultPayload r;
    r.evidence = Json::object();
    // Unlike a check result, an empty evidence object is dropped here, and so are the zero plan_id
    // and the empty strings.
    cases.push_back({"result with empty evidence object leaves it out", enc(encode_remediation_result(r)),
                     R"({"action_id":"","status":"","started_at":"0001-01-01T00:00:00Z","executed_at":"0001-01-01T00:00:00Z"})"});
  }
  {
    // A default Json() is null and is written as null, not omitted. Check evidence is always
    // present.
    CheckResult c{"pexil-agent", "cpu_usage", "ok", "fine", Json(), kT};
    cases.push_back({"check with absent evidence writes null", enc(to_json(c)),
                     R"({"source":"pexil-agent","check_name":"cpu_usage","state":"ok","output":"fine","evidence":null,)"
                     R"("checked_at":"2026-06-14T04:19:24.5Z"})"});
  }
  {
    CheckResult c{"s", "n", "warning", "<x> & y", Json{{"b", "2"}, {"a", Json{{"y", 1}, {"x", 2}}}}, Time()};
    cases.push_back({"check evidence sorted at the top, nested order kept, zero time", enc(to_json(c)),
                     R"({"source":"s","check_name":"n","state":"warning","output":"\u003cx\u003e \u0026 y",)"
                     R"("evidence":{"a":{"y":1,"x":2},"b":"2"},"checked_at":"0001-01-01T00:00:00Z"})"});
  }
  {
    MetricSample m{"cpu_usage_percent", 30.0, "", Json{{"mountpoint", "/"}, {"device", "sda"}}, kT};
    // The value 30.0 is written as 30, with no ".0", and the labels come out sorted, device before
    // mountpoint.
    cases.push_back({"metric with empty unit has no unit key, whole value without fraction", enc(to_json(m)),
                     R"({"name":"cpu_usage_percent","value":30,"labels":{"device":"sda","mountpoint":"/"},)"
                     R"("observed_at":"2026-06-14T04:19:24.5Z"})"});
  }
  {
    MetricSample m{"x_bytes", 0.000001, "bytes", Json(), kT};
    // 0.000001 stays in plain decimal; compare -2.5e-8 and 1e+21 later in the file, which switch
    // to exponent form.
    cases.push_back({"metric with unit and absent labels", enc(to_json(m)),
                     R"({"name":"x_bytes","value":0.000001,"unit":"bytes","labels":null,"observed_at":"2026-06-14T04:19:24.5Z"})"});
  }
  {
    AgentRegisterPayload p;
    p.agent_id = "ab";
    p.name = "h";
    p.hostname = "h";
    p.site = "Local";
    p.environment = "production";
    p.version = "0.1.0";
    p.tags = std::vector<std::string>{};
    // An empty but present tags vector is written as [], while the default metadata, which is
    // null, is written as null. project, host_ip, primary_ip, primary_interface and agent_group
    // are dropped when empty.
    cases.push_back({"register omits empty optional strings, writes [] tags and null metadata", enc(encode_register(p)),
                     R"({"agent_id":"ab","name":"h","hostname":"h","site":"Local","environment":"production",)"
                     R"("version":"0.1.0","tags":[],"metadata":null})"});
    // The rows below reuse p, so the full row keeps the fields set above, and the last row keeps
    // these too.
    p.project = "Default";
    p.host_ip = "10.0.0.1";
    p.primary_ip = "10.0.0.1";
    p.primary_interface = "eth0";
    p.agent_group = "linux";
    p.tags = std::vector<std::string>{"a", "b"};
    p.metadata = Json{{"os", "debian"}, {"arch", "amd64"}};
    cases.push_back({"register with every field", enc(encode_register(p)),
                     R"({"agent_id":"ab","name":"h","hostname":"h","project":"Default","host_ip":"10.0.0.1",)"
                     R"("primary_ip":"10.0.0.1","primary_interface":"eth0","site":"Local","environment":"production",)"
                     R"("agent_group":"linux","version":"0.1.0","tags":["a","b"],"metadata":{"arch":"amd64","os":"debian"}})"});
    // Resetting the optional makes tags absent, which is written as null, not []. An empty object
    // for metadata is written as {}.
    p.tags.reset();
    p.metadata = Json::object();
    // Encodes only the two fields taken from to_json(p), so this row checks their null and {}
    // forms without repeating the whole register document.
    cases.push_back({"register with absent tags writes null, empty metadata {}",
                     enc(Json{{"tags", to_json(p)["tags"]}, {"metadata", to_json(p)["metadata"]}}),
                     R"({"tags":null,"metadata":{}})"});
  }
  {
    HeartbeatPayload h;
    h.agent_id = "ab";
    h.status = "ok";
    h.observed_at = kT;
    // hostname, host_ip, primary_ip and primary_interface are dropped when empty. agent_id,
    // status, observed_at and payload are always written.
    cases.push_back({"heartbeat minimal", enc(encode_heartbeat(h)),
                     R"({"agent_id":"ab","status":"ok","observed_at":"2026-06-14T04:19:24.5Z","payload":null})"});
    h.hostname = "h";
    h.host_ip = "1.2.3.4";
    h.primary_ip = "1.2.3.4";
    h.primary_interface = "eth0";
    // Inserted as uptime then load, written as load then uptime: the heartbeat payload map is
    // sorted.
    h.payload = Json{{"uptime", 5}, {"load", 0.5}};
    cases.push_back({"heartbeat full", enc(encode_heartbeat(h)),
                     R"({"agent_id":"ab","hostname":"h","host_ip":"1.2.3.4","primary_ip":"1.2.3.4","primary_interface":"eth0",)"
                     R"("status":"ok","observed_at":"2026-06-14T04:19:24.5Z","payload":{"load":0.5,"uptime":5}})"});
  }
  {
    InventoryPayload i;
    i.agent_id = "ab";
    i.asset_type = "linux";
    i.criticality = "medium";
    // Inventory keeps hostname, site and environment even when empty. The last test shows that the
    // IP and interface fields are dropped instead.
    cases.push_back({"inventory keeps empty non-omitted strings", enc(encode_inventory(i)),
                     R"({"agent_id":"ab","hostname":"","site":"","environment":"","asset_type":"linux",)"
                     R"("criticality":"medium","metadata":null})"});
  }
  {
    // nullopt means absent and is written as "samples":null; the next row's empty vector is
    // written as [].
    MetricsPayload m{"ab", std::nullopt};
    cases.push_back({"metrics with absent samples", enc(encode_metrics(m)), R"({"agent_id":"ab","samples":null})"});
    m.samples = std::vector<MetricSample>{};
    cases.push_back({"metrics with empty samples", enc(encode_metrics(m)), R"({"agent_id":"ab","samples":[]})"});
    // Here an empty evidence object is kept as {}, unlike the remediation result, which drops it.
    ChecksPayload c{"ab", std::vector<CheckResult>{{"s", "n", "ok", "o", Json::object(), kT}}};
    cases.push_back({"checks list", enc(encode_checks(c)),
                     R"({"agent_id":"ab","checks":[{"source":"s","check_name":"n","state":"ok","output":"o","evidence":{},)"
                     R"("checked_at":"2026-06-14T04:19:24.5Z"}]})"});
  }
  {
    LogsPayload l{"ab", std::vector<Json>{Json{{"message", "m"}, {"attributes", Json{{"z", "1"}, {"a", "2"}}}}}};
    // Log entries are sorted at every depth. "attributes" comes before "message", and its inner
    // map is sorted too, unlike check evidence.
    cases.push_back({"log entries sorted at every level", enc(encode_logs(l)),
                     R"({"agent_id":"ab","entries":[{"attributes":{"a":"2","z":"1"},"message":"m"}]})"});
  }
  {
    DiscoveredServicePayload s;
    s.service_type = "nginx";
    // In the minimal service, confidence 0, null sources and both zero times are still written.
    // The empty ids, lists, evidence and the process are left out.
    cases.push_back({"discovered service minimal keeps confidence 0, null sources and both times", enc(to_json(s)),
                     R"({"service_type":"nginx","confidence":0,"sources":null,"discovered_at":"0001-01-01T00:00:00Z",)"
                     R"("last_seen_at":"0001-01-01T00:00:00Z"})"});
    s.service_id = "nginx:80";
    s.service_name = "nginx";
    s.display_name = "NGINX";
    s.confidence = 90;
    s.confidence_class = "high";
    s.status = "running";
    s.sources = std::vector<std::string>{"process", "port"};
    s.evidence = Json{{"port", 80}, {"binary", "/usr/sbin/nginx"}};
    s.endpoints = {"http://127.0.0.1:80"};
    s.ports = {80, 443};
    s.sockets = {"/run/nginx.sock"};
    s.config_files = {DiscoveredConfigFile{"/etc/nginx/nginx.conf", 1234, kT}};
    s.systemd_unit = "nginx.service";
    // The empty cmdline is dropped from the nested process object, as the expected
    // "process":{"pid":42,"name":"nginx"} shows.
    s.process = DiscoveredProcess{42, "nginx", ""};
    s.orchestrator = "systemd";
    s.collector_name = "nginx";
    s.collector_status = "missing_config";
    s.missing = {"status_url"};
    s.discovered_at = kT;
    s.last_seen_at = kT;
    cases.push_back({"discovered service full, process without cmdline", enc(to_json(s)),
                     R"({"service_id":"nginx:80","service_type":"nginx","service_name":"nginx","display_name":"NGINX",)"
                     R"("confidence":90,"confidence_class":"high","status":"running","sources":["process","port"],)"
                     R"("evidence":{"binary":"/usr/sbin/nginx","port":80},"endpoints":["http://127.0.0.1:80"],)"
                     R"("ports":[80,443],"sockets":["/run/nginx.sock"],)"
                     R"("config_files":[{"path":"/etc/nginx/nginx.conf","size":1234,"mtime":"2026-06-14T04:19:24.5Z"}],)"
                     R"("systemd_unit":"nginx.service","process":{"pid":42,"name":"nginx"},"orchestrator":"systemd",)"
                     R"("collector_name":"nginx","collector_status":"missing_config","missing":["status_url"],)"
                     R"("discovered_at":"2026-06-14T04:19:24.5Z","last_seen_at":"2026-06-14T04:19:24.5Z"})"});
    // A non-empty cmdline is written last, after pid and name.
    cases.push_back({"process with cmdline", enc(to_json(DiscoveredProcess{1, "a", "a -b"})),
                     R"({"pid":1,"name":"a","cmdline":"a -b"})"});
    DiscoveryPayload d;
    d.agent_id = "ab";
    d.timestamp = kT;
    // hostname, host_ip and primary_ip are dropped when empty; timestamp and the service list are
    // always written, null when absent.
    cases.push_back({"discovery minimal", enc(encode_discovery(d)),
                     R"({"agent_id":"ab","timestamp":"2026-06-14T04:19:24.5Z","discovered_services":null})"});
    d.hostname = "h";
    d.host_ip = "1.1.1.1";
    d.primary_ip = "1.1.1.1";
    // Setting an empty vector turns the list from null into [].
    d.discovered_services = std::vector<DiscoveredServicePayload>{};
    cases.push_back({"discovery with empty list", enc(encode_discovery(d)),
                     R"({"agent_id":"ab","hostname":"h","host_ip":"1.1.1.1","primary_ip":"1.1.1.1",)"
                     R"("timestamp":"2026-06-14T04:19:24.5Z","discovered_services":[]})"});
  }
  {
    AgentPolicyPayload p;
    // The policy writes every field, even when it is zero or empty. Absent service lists come out
    // as null.
    cases.push_back({"empty policy", enc(to_json(p)),
                     R"({"agent_id":"","policy_version":0,"systemd":{"ignored_services":null,"monitored_services":null}})"});
    p.agent_id = "ab";
    // A double cannot hold 2^53+1 and would round it to 9007199254740992, so the exact digits in
    // the expected text show that the version never passes through floating point.
    p.policy_version = 9007199254740993;  // beyond a double's exact range
    p.systemd.ignored_services = std::vector<std::string>{"nginx"};
    p.systemd.monitored_services = std::vector<std::string>{};
    cases.push_back({"policy with 64-bit version", enc(to_json(p)),
                     R"({"agent_id":"ab","policy_version":9007199254740993,"systemd":{"ignored_services":["nginx"],"monitored_services":[]}})"});
  }
  {
    RemediationTask t;
    t.id = 3;
    t.action_id = "journald_vacuum";
    t.parameters = Json{{"vacuum_size", "500M"}, {"dry_run", false}};
    RemediationTasksPayload tp{"ab", std::vector<RemediationTask>{t}};
    // Every task field is written even when zero or empty, parameters are sorted, and the default
    // evidence_before is written as null.
    cases.push_back({"tasks", enc(to_json(tp)),
                     R"({"agent_id":"ab","tasks":[{"id":3,"alert_id":0,"action_id":"journald_vacuum","action_name":"",)"
                     R"("action_title":"","status":"","mode":"","execute_after":"","command_preview":"","timeout_seconds":0,)"
                     R"("parameters":{"dry_run":false,"vacuum_size":"500M"},"evidence_before":null}]})"});
  }
  return cases;
}

TEST(BackendPayloads, EncodeInFieldOrderWithOmitEmptyRules) {
  for (const auto& c : encoding_cases()) {
    // The row name is printed with each mismatch, so one failing case does not hide the others.
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(BackendPayloads, NonFiniteMetricMakesThePayloadUnencodable) {
  // A single non-finite sample value fails the whole metrics document, not just that sample.
  MetricsPayload m{"ab", std::vector<MetricSample>{{"x", std::nan(""), "", Json(), kT}}};
  auto s = encode_metrics(m);
  ASSERT_FALSE(s.has_value());
  // The error names the value as NaN; the checks test below shows the wording for the two
  // infinities.
  EXPECT_EQ(s.error().message(), "json: unsupported value: NaN");
}

TEST(BackendPayloads, DecodePolicyStrictly) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;  // re-encoded, or "ERR:<text>"
  };
  // Each target starts with agent_id set to "stale". The cases that expect "" show that decoding
  // zeroes the struct first, so a "null" document or a null field cannot leave an earlier value
  // behind.
  const Case cases[] = {
      {"empty object", "{}", R"({"agent_id":"","policy_version":0,"systemd":{"ignored_services":null,"monitored_services":null}})"},
      {"null", "null", R"({"agent_id":"","policy_version":0,"systemd":{"ignored_services":null,"monitored_services":null}})"},
      {"unknown keys ignored",
       R"({"agent_id":"ab","policy_version":12,"extra":[1],"systemd":{"ignored_services":["a","b"],"other":1}})",
       R"({"agent_id":"ab","policy_version":12,"systemd":{"ignored_services":["a","b"],"monitored_services":null}})"},
      {"empty lists stay lists", R"({"systemd":{"ignored_services":[],"monitored_services":[]}})",
       R"({"agent_id":"","policy_version":0,"systemd":{"ignored_services":[],"monitored_services":[]}})"},
      {"null fields keep zero values", R"({"agent_id":null,"policy_version":null,"systemd":{"ignored_services":null}})",
       R"({"agent_id":"","policy_version":0,"systemd":{"ignored_services":null,"monitored_services":null}})"},
      {"version as a string", R"({"policy_version":"9"})",
       "ERR:json: cannot unmarshal string into AgentPolicyPayload.policy_version of type int64"},
      {"version not whole", R"({"policy_version":1.5})",
       "ERR:json: cannot unmarshal number 1.5 into AgentPolicyPayload.policy_version of type int64"},
      {"version beyond int64", R"({"policy_version":9223372036854775808})",
       "ERR:json: cannot unmarshal number 9223372036854775808 into AgentPolicyPayload.policy_version of type int64"},
      {"agent id a number", R"({"agent_id":5})",
       "ERR:json: cannot unmarshal number 5 into AgentPolicyPayload.agent_id of type string"},
      {"ignored service not a string", R"({"systemd":{"ignored_services":["cron",7]}})",
       "ERR:json: cannot unmarshal number 7 into SystemdPolicyPayload.ignored_services of type string"},
      {"ignored services not a list", R"({"systemd":{"ignored_services":"cron"}})",
       "ERR:json: cannot unmarshal string into SystemdPolicyPayload.ignored_services of type []string"},
      {"large version exact", R"({"policy_version":9223372036854775807})",
       R"({"agent_id":"","policy_version":9223372036854775807,"systemd":{"ignored_services":null,"monitored_services":null}})"},
      {"document not an object", "[1]", "ERR:json: cannot unmarshal array into AgentPolicyPayload"},
      {"systemd not an object", R"({"systemd":"x"})", "ERR:json: cannot unmarshal string into SystemdPolicyPayload"},
  };
  // parse_json is dereferenced without a check, so every doc in the table must be valid JSON; only
  // the type mapping is under test.
  for (const auto& c : cases) {
    AgentPolicyPayload p;
    p.agent_id = "stale";
    auto st = from_json(*tamro::core::parse_json(c.doc), p);
    const std::string want = c.want;
    // A want beginning with "ERR:" is an expected error message, and substr(4) strips that marker
    // before comparing.
    if (want.starts_with("ERR:")) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), want.substr(4)) << c.name;
    } else {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      EXPECT_EQ(enc(to_json(p)), want) << c.name;
    }
  }
}

// Unknown keys such as "unknown" are skipped, parameters and evidence_before are taken as
// free-form Json, and the empty second task decodes to zero values.
TEST(BackendPayloads, DecodeTasksKeepsFreeFormObjects) {
  const char* doc = R"({"agent_id":"ab","tasks":[{"id":11,"alert_id":4,"action_id":"swarm_save_node","action_name":"Save",)"
                    R"("action_title":"T","status":"approved","mode":"execute","execute_after":"2026-01-01T00:00:00Z",)"
                    R"("command_preview":"docker kill x","timeout_seconds":120,"parameters":{"node":"n1","b":[1,2]},)"
                    R"("evidence_before":{"cpu":99.5},"unknown":true},{}]})";
  RemediationTasksPayload tp;
  ASSERT_TRUE(from_json(*tamro::core::parse_json(doc), tp).has_value());
  ASSERT_TRUE(tp.tasks.has_value());
  ASSERT_EQ(tp.tasks->size(), 2u);
  const auto& t = (*tp.tasks)[0];
  EXPECT_EQ(t.id, 11);
  EXPECT_EQ(t.alert_id, 4);
  EXPECT_EQ(t.action_id, "swarm_save_node");
  EXPECT_EQ(t.execute_after, "2026-01-01T00:00:00Z");
  EXPECT_EQ(t.timeout_seconds, 120);
  EXPECT_EQ(t.parameters["node"], "n1");
  EXPECT_EQ(t.evidence_before["cpu"], 99.5);
  // The empty {} task gets id 0 and null parameters, the same as a default-built task.
  EXPECT_EQ((*tp.tasks)[1].id, 0);
  EXPECT_TRUE((*tp.tasks)[1].parameters.is_null());

  RemediationTasksPayload bad;
  // An element that is not an object fails with the bare type name, with no field attached.
  auto st = from_json(*tamro::core::parse_json(R"({"tasks":[1]})"), bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into RemediationTask");

  // Each row breaks one level: the list itself, a scalar inside a task, and a free-form field that
  // has to be an object.
  const std::pair<const char*, const char*> mistyped[] = {
      {R"({"tasks":{}})", "json: cannot unmarshal object into RemediationTasksPayload.tasks of type array"},
      {R"({"tasks":[{"timeout_seconds":"60"}]})",
       "json: cannot unmarshal string into RemediationTask.timeout_seconds of type int64"},
      {R"({"tasks":[{"parameters":[1]}]})", "json: cannot unmarshal array into RemediationTask.parameters of type object"},
  };
  for (const auto& [doc, want] : mistyped) {
    // bad is reused here; every row has to fail, so whatever the struct held before does not
    // matter.
    auto err = from_json(*tamro::core::parse_json(doc), bad);
    ASSERT_FALSE(err.has_value()) << doc;
    EXPECT_EQ(err.error().message(), want);
  }
}

// Each record is decoded from its own encoding and encoded again. Comparing the text checks field
// order, timestamps and evidence together, without needing an equality operator.
TEST(BackendPayloads, RecordsRoundTripThroughTheirDecoders) {
  CheckResult c{"s", "n", "critical", "o", Json{{"k", "v"}}, kT};
  CheckResult c2;
  ASSERT_TRUE(from_json(to_json(c), c2).has_value());
  EXPECT_EQ(enc(to_json(c2)), enc(to_json(c)));

  MetricSample m{"x", 1.25, "u", Json{{"a", "b"}}, kT};
  MetricSample m2;
  ASSERT_TRUE(from_json(to_json(m), m2).has_value());
  EXPECT_EQ(enc(to_json(m2)), enc(to_json(m)));

  RemediationResultPayload r;
  r.plan_id = 5;
  r.action_id = "a";
  r.status = "s";
  r.evidence = Json{{"x", 1}};
  r.started_at = kT;
  RemediationResultPayload r2;
  ASSERT_TRUE(from_json(to_json(r), r2).has_value());
  EXPECT_EQ(enc(to_json(r2)), enc(to_json(r)));
}

}  // namespace

namespace {

// The reports written straight to text, against their recorded wire bytes.
template <class Payload, class Encode>
void expectBytes(const Payload& p, Encode encode, std::string_view want) {
  // ASSERT stops the helper before *got is read when encoding failed, and prints the encoder's
  // message.
  auto got = encode(p);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);
}

TEST(BackendPayloads, MetricsAreWrittenAsRecorded) {
  using tamro::backend::MetricSample;
  using tamro::backend::MetricsPayload;
  using tamro::core::Json;
  // The 0.12-second fraction of this time is written as ".12"; trailing zeros are dropped.
  const auto t = tamro::core::Time::from_unix_nano(1'797'221'964'120'000'000);
  // The keys are inserted as mountpoint, device, nested and expected as device, mountpoint,
  // nested, while the inner {"z","a"} order stays as built.
  Json unsorted = Json::object();
  unsorted["mountpoint"] = "/data <x>";
  unsorted["device"] = "/dev/sda\xff";
  unsorted["nested"] = Json{{"z", 1}, {"a", 2.5}};
  // 33.333333333333336 keeps all 17 digits, 1e21 becomes 1e+21 and -2.5e-8 stays in exponent form.
  // The zero Time is written as 0001-01-01T00:00:00Z, and a null label value is kept.
  const std::vector<std::pair<MetricsPayload, std::string>> cases = {
      {{"id", std::nullopt}, R"({"agent_id":"id","samples":null})"},
      {{"id", std::vector<MetricSample>{}}, R"({"agent_id":"id","samples":[]})"},
      {{"agent \"q\"", std::vector<MetricSample>{{"cpu_usage_percent", 33.333333333333336, "percent", Json::object(), t},
                                                   {"no_unit", 0, "", Json(), tamro::core::Time()},
                                                   {"big", 1e21, "bytes", unsorted, t},
                                                   {"tiny", -2.5e-8, "", Json{{"b", "1"}, {"a", nullptr}}, t}}},
       R"({"agent_id":"agent \"q\"","samples":[{"name":"cpu_usage_percent","value":33.333333333333336,)"
           R"("unit":"percent","labels":{},"observed_at":"2026-12-14T04:19:24.12Z"},{"name":"no_unit","value":0,)"
           R"("labels":null,"observed_at":"0001-01-01T00:00:00Z"},{"name":"big","value":1e+21,"unit":"bytes",)"
           R"("labels":{"device":"/dev/sda\ufffd","mountpoint":"/data \u003cx\u003e","nested":{"z":1,"a":2.5}},)"
           R"("observed_at":"2026-12-14T04:19:24.12Z"},{"name":"tiny","value":-2.5e-8,"labels":{"a":null,"b":"1"},)"
           R"("observed_at":"2026-12-14T04:19:24.12Z"}]})"},
  };
  for (const auto& [p, want] : cases) expectBytes(p, tamro::backend::encode_metrics, want);
  MetricsPayload bad{"id", std::vector<MetricSample>{{"x", std::nan(""), "", Json(), t}}};
  auto r = tamro::backend::encode_metrics(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
}

}  // namespace

namespace {

// Evidence as the collectors build it: free-form, keys in any order, nested records kept in theirs.
TEST(BackendPayloads, ChecksAreWrittenAsRecorded) {
  using tamro::backend::CheckResult;
  using tamro::backend::ChecksPayload;
  using tamro::core::Json;
  // t2 lies on a whole second and is written with no fraction at all.
  const auto t = tamro::core::Time::from_unix_nano(1'797'221'964'120'000'000);
  const auto t2 = tamro::core::Time::from_unix_nano(1'797'221'965'000'000'000);
  // The keys are built out of order on purpose; in the expected text they are sorted, with
  // agent_id first and used_percent last.
  Json host = Json::object();
  host["primary_ip"] = "10.0.0.5";
  host["host_ip"] = "10.0.0.5";
  host["network"] = Json{{"ips", Json::array({"10.0.0.5", "fe80::1"})}, {"interfaces", Json::array({Json{{"z", 1}, {"a", nullptr}}})}};
  host["agent_id"] = "id";
  host["used_percent"] = 12.5;
  host["count"] = -3;
  // The largest uint64, 18446744073709551615, is expected digit for digit, so unsigned values are
  // not narrowed to int64 or double.
  host["big"] = uint64_t{18446744073709551615u};
  host["flag"] = true;
  host["empty_list"] = Json::array();
  host["empty_map"] = Json::object();
  Json wide = Json::object();  // more keys than fit on the stack, in reverse order
  for (int i = 40; i > 0; --i) wide["k" + std::to_string(i)] = i;
  const std::vector<std::pair<ChecksPayload, std::string>> cases = {
      {{"id", std::nullopt}, R"({"agent_id":"id","checks":null})"},
      {{"id", std::vector<CheckResult>{}}, R"({"agent_id":"id","checks":[]})"},
      {{"agent \"q\"",
       std::vector<CheckResult>{
           {"pexil-agent", "cpu_usage", "ok", "CPU em 12.5%", host, t},
           {"s", "no_evidence", "warning", "<x> & y\n", Json(), t},
           {"s", "empty_evidence", "critical", "", Json::object(), t2},
           {"s\xff", "zero_time", "", "\xe2\x80\xa8", Json{{"b", "2"}, {"a", Json{{"y", 1}, {"x", 2}}}}, tamro::core::Time()},
           {"s", "not_an_object", "ok", "", Json::array({3, "x"}), t},
           {"s", "wide", "ok", "", wide, t},
       }},
       R"({"agent_id":"agent \"q\"","checks":[{"source":"pexil-agent","check_name":"cpu_usage","state":"ok",)"
           R"("output":"CPU em 12.5%","evidence":{"agent_id":"id","big":18446744073709551615,"count":-3,)"
           R"("empty_list":[],"empty_map":{},"flag":true,"host_ip":"10.0.0.5","network":{"ips":["10.0.0.5",)"
           R"("fe80::1"],"interfaces":[{"z":1,"a":null}]},"primary_ip":"10.0.0.5","used_percent":12.5},)"
           R"("checked_at":"2026-12-14T04:19:24.12Z"},{"source":"s","check_name":"no_evidence","state":"warning",)"
           R"("output":"\u003cx\u003e \u0026 y\n","evidence":null,"checked_at":"2026-12-14T04:19:24.12Z"},)"
           R"({"source":"s","check_name":"empty_evidence","state":"critical","output":"","evidence":{},)"
           R"("checked_at":"2026-12-14T04:19:25Z"},{"source":"s\ufffd","check_name":"zero_time","state":"",)"
           R"("output":"\u2028","evidence":{"a":{"y":1,"x":2},"b":"2"},"checked_at":"0001-01-01T00:00:00Z"},)"
           R"({"source":"s","check_name":"not_an_object","state":"ok","output":"","evidence":[3,"x"],)"
           R"("checked_at":"2026-12-14T04:19:24.12Z"},{"source":"s","check_name":"wide","state":"ok","output":"",)"
           R"("evidence":{"k1":1,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18,)"
           R"("k19":19,"k2":2,"k20":20,"k21":21,"k22":22,"k23":23,"k24":24,"k25":25,"k26":26,"k27":27,"k28":28,)"
           R"("k29":29,"k3":3,"k30":30,"k31":31,"k32":32,"k33":33,"k34":34,"k35":35,"k36":36,"k37":37,"k38":38,)"
           R"("k39":39,"k4":4,"k40":40,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9},)"
           R"("checked_at":"2026-12-14T04:19:24.12Z"}]})"},
  };
  for (const auto& [p, want] : cases) expectBytes(p, tamro::backend::encode_checks, want);

  // A non-finite number anywhere in the evidence fails the document with the first one in wire
  // order (top-level keys sorted).
  struct Bad {
    // Each row's evidence is placed in the second of two checks, so the failure has to cover the
    // whole list, even though the first check is valid.
    Json evidence;
    const char* want;
  };
  const Bad bad[] = {
      {Json{{"v", std::nan("")}}, "json: unsupported value: NaN"},
      {Json{{"z", std::nan("")}, {"a", Json{{"n", -HUGE_VAL}}}}, "json: unsupported value: -Inf"},
      {Json{{"list", Json::array({1, HUGE_VAL})}}, "json: unsupported value: +Inf"},
  };
  for (const auto& b : bad) {
    ChecksPayload p{"id", std::vector<CheckResult>{{"s", "n", "ok", "", Json{{"fine", 1}}, t}, {"s", "n", "ok", "", b.evidence, t}}};
    auto direct = tamro::backend::encode_checks(p);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message(), b.want);
  }
}

}  // namespace

namespace {

// Omit-empty fields and free-form maps as recorded, and the failure on a non-finite number.
TEST(BackendPayloads, HeartbeatAndInventoryAreWrittenAsRecorded) {
  using namespace tamro::backend;
  using tamro::core::Json;
  const auto t = tamro::core::Time::from_unix_nano(1'797'221'964'120'000'000);
  Json unsorted = Json::object();
  unsorted["uptime"] = 12345.5;
  unsorted["hostname"] = "web<1>";
  unsorted["discovery"] = Json{{"z", Json::array({1, "x"})}, {"a", Json::object()}};
  unsorted["agent_group"] = "";

  // Aggregate order: agent_id, hostname, host_ip, primary_ip, primary_interface, status,
  // observed_at, payload.
  HeartbeatPayload full{"id", "host \"a\"", "10.0.0.1", "10.0.0.2", "eth0", "ok", t, unsorted};
  HeartbeatPayload bare;
  bare.status = "ok";
  // The empty agent_group inside the payload map is kept. Omit-empty applies only to the struct's
  // own fields, not to free-form maps.
  expectBytes(full, encode_heartbeat, R"({"agent_id":"id","hostname":"host \"a\"","host_ip":"10.0.0.1","primary_ip":"10.0.0.2",)"
      R"("primary_interface":"eth0","status":"ok","observed_at":"2026-12-14T04:19:24.12Z",)"
      R"("payload":{"agent_group":"","discovery":{"z":[1,"x"],"a":{}},"hostname":"web\u003c1\u003e",)"
      R"("uptime":12345.5}})");
  expectBytes(bare, encode_heartbeat, R"({"agent_id":"","status":"ok","observed_at":"0001-01-01T00:00:00Z","payload":null})");
  // An empty payload object is written as {}, while the default one in bare is written as null.
  expectBytes(HeartbeatPayload{"id", "", "", "", "", "ok", t, Json::object()}, encode_heartbeat, R"({"agent_id":"id","status":"ok","observed_at":"2026-12-14T04:19:24.12Z","payload":{}})");

  // Aggregate order: agent_id, hostname, host_ip, primary_ip, primary_interface, site,
  // environment, asset_type, criticality, metadata.
  InventoryPayload inv{"id", "h", "10.0.0.1", "10.0.0.1", "eth0", "Local", "production", "linux", "medium", unsorted};
  InventoryPayload inv_bare;
  // Copied before the non-finite values are added further down, so this copy still encodes.
  InventoryPayload inv_list = inv;
  inv_list.host_ip.clear();
  inv_list.metadata = Json::array({"not", "a", "map"});
  expectBytes(inv, encode_inventory, R"({"agent_id":"id","hostname":"h","host_ip":"10.0.0.1","primary_ip":"10.0.0.1",)"
      R"("primary_interface":"eth0","site":"Local","environment":"production","asset_type":"linux",)"
      R"("criticality":"medium","metadata":{"agent_group":"","discovery":{"z":[1,"x"],"a":{}},)"
      R"("hostname":"web\u003c1\u003e","uptime":12345.5}})");
  expectBytes(inv_bare, encode_inventory, R"({"agent_id":"","hostname":"","site":"","environment":"","asset_type":"","criticality":"",)"
      R"("metadata":null})");
  // With host_ip cleared, only that key is gone, and metadata that is not an object is written as
  // the array it is.
  expectBytes(inv_list, encode_inventory, R"({"agent_id":"id","hostname":"h","primary_ip":"10.0.0.1","primary_interface":"eth0","site":"Local",)"
      R"("environment":"production","asset_type":"linux","criticality":"medium","metadata":["not","a","map"]})");

  // Adding the NaN at a nested level of the heartbeat payload and -Inf at the top of the inventory
  // metadata shows that both depths are checked for non-finite values.
  full.payload["load"] = Json{{"m1", std::nan("")}};
  inv.metadata["cpu"] = -HUGE_VAL;
  auto h = encode_heartbeat(full);
  auto i = encode_inventory(inv);
  ASSERT_FALSE(h.has_value());
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(h.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(i.error().message(), "json: unsupported value: -Inf");
}

}  // namespace
