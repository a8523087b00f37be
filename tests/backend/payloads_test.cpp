#include <gtest/gtest.h>

#include <cmath>

#include "backend/payloads.h"
#include "core/json.h"

namespace {

using namespace tamro::backend;
using tamro::core::Json;
using tamro::core::Time;

const Time kT = Time::from_unix_nano(1781410764500000000);  // 2026-06-14T04:19:24.5Z

std::string enc(const Json& j) {
  auto s = tamro::core::encode_json(j);
  return s ? *s : "ENCODE ERROR: " + s.error().message();
}

struct EncodingCase {
  const char* name;
  Json value;
  const char* want;
};

std::vector<EncodingCase> encoding_cases() {
  std::vector<EncodingCase> cases;

  {
    RemediationResultPayload r;
    r.action_id = "docker_disk_cleanup";
    r.status = "succeeded";
    r.executed_at = kT;
    cases.push_back({"result with only action, status and time keeps zero started_at", to_json(r),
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
    r.evidence = Json{{"z", 1}, {"a", 2}};
    r.started_at = kT;
    r.executed_at = kT;
    cases.push_back({"result with every field", to_json(r),
                     R"({"plan_id":7,"action_id":"a","action_name":"n","status":"failed","reason":"why","error":"boom",)"
                     R"("command_preview":"cmd","exit_code":2,"duration_ms":15,"stdout_summary":"out",)"
                     R"("stderr_summary":"err","evidence":{"a":2,"z":1},"started_at":"2026-06-14T04:19:24.5Z",)"
                     R"("executed_at":"2026-06-14T04:19:24.5Z"})"});
  }
  {
    RemediationResultPayload r;
    r.evidence = Json::object();
    cases.push_back({"result with empty evidence object leaves it out", to_json(r),
                     R"({"action_id":"","status":"","started_at":"0001-01-01T00:00:00Z","executed_at":"0001-01-01T00:00:00Z"})"});
  }
  {
    CheckResult c{"pexil-agent", "cpu_usage", "ok", "fine", Json(), kT};
    cases.push_back({"check with absent evidence writes null", to_json(c),
                     R"({"source":"pexil-agent","check_name":"cpu_usage","state":"ok","output":"fine","evidence":null,)"
                     R"("checked_at":"2026-06-14T04:19:24.5Z"})"});
  }
  {
    CheckResult c{"s", "n", "warning", "<x> & y", Json{{"b", "2"}, {"a", Json{{"y", 1}, {"x", 2}}}}, Time()};
    cases.push_back({"check evidence sorted at the top, nested order kept, zero time", to_json(c),
                     R"({"source":"s","check_name":"n","state":"warning","output":"\u003cx\u003e \u0026 y",)"
                     R"("evidence":{"a":{"y":1,"x":2},"b":"2"},"checked_at":"0001-01-01T00:00:00Z"})"});
  }
  {
    MetricSample m{"cpu_usage_percent", 30.0, "", Json{{"mountpoint", "/"}, {"device", "sda"}}, kT};
    cases.push_back({"metric with empty unit has no unit key, whole value without fraction", to_json(m),
                     R"({"name":"cpu_usage_percent","value":30,"labels":{"device":"sda","mountpoint":"/"},)"
                     R"("observed_at":"2026-06-14T04:19:24.5Z"})"});
  }
  {
    MetricSample m{"x_bytes", 0.000001, "bytes", Json(), kT};
    cases.push_back({"metric with unit and absent labels", to_json(m),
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
    cases.push_back({"register omits empty optional strings, writes [] tags and null metadata", to_json(p),
                     R"({"agent_id":"ab","name":"h","hostname":"h","site":"Local","environment":"production",)"
                     R"("version":"0.1.0","tags":[],"metadata":null})"});
    p.project = "Default";
    p.host_ip = "10.0.0.1";
    p.primary_ip = "10.0.0.1";
    p.primary_interface = "eth0";
    p.agent_group = "linux";
    p.tags = std::vector<std::string>{"a", "b"};
    p.metadata = Json{{"os", "debian"}, {"arch", "amd64"}};
    cases.push_back({"register with every field", to_json(p),
                     R"({"agent_id":"ab","name":"h","hostname":"h","project":"Default","host_ip":"10.0.0.1",)"
                     R"("primary_ip":"10.0.0.1","primary_interface":"eth0","site":"Local","environment":"production",)"
                     R"("agent_group":"linux","version":"0.1.0","tags":["a","b"],"metadata":{"arch":"amd64","os":"debian"}})"});
    p.tags.reset();
    p.metadata = Json::object();
    cases.push_back({"register with absent tags writes null, empty metadata {}",
                     Json{{"tags", to_json(p)["tags"]}, {"metadata", to_json(p)["metadata"]}},
                     R"({"tags":null,"metadata":{}})"});
  }
  {
    HeartbeatPayload h;
    h.agent_id = "ab";
    h.status = "ok";
    h.observed_at = kT;
    cases.push_back({"heartbeat minimal", to_json(h),
                     R"({"agent_id":"ab","status":"ok","observed_at":"2026-06-14T04:19:24.5Z","payload":null})"});
    h.hostname = "h";
    h.host_ip = "1.2.3.4";
    h.primary_ip = "1.2.3.4";
    h.primary_interface = "eth0";
    h.payload = Json{{"uptime", 5}, {"load", 0.5}};
    cases.push_back({"heartbeat full", to_json(h),
                     R"({"agent_id":"ab","hostname":"h","host_ip":"1.2.3.4","primary_ip":"1.2.3.4","primary_interface":"eth0",)"
                     R"("status":"ok","observed_at":"2026-06-14T04:19:24.5Z","payload":{"load":0.5,"uptime":5}})"});
  }
  {
    InventoryPayload i;
    i.agent_id = "ab";
    i.asset_type = "linux";
    i.criticality = "medium";
    cases.push_back({"inventory keeps empty non-omitted strings", to_json(i),
                     R"({"agent_id":"ab","hostname":"","site":"","environment":"","asset_type":"linux",)"
                     R"("criticality":"medium","metadata":null})"});
  }
  {
    MetricsPayload m{"ab", std::nullopt};
    cases.push_back({"metrics with absent samples", to_json(m), R"({"agent_id":"ab","samples":null})"});
    m.samples = std::vector<MetricSample>{};
    cases.push_back({"metrics with empty samples", to_json(m), R"({"agent_id":"ab","samples":[]})"});
    ChecksPayload c{"ab", std::vector<CheckResult>{{"s", "n", "ok", "o", Json::object(), kT}}};
    cases.push_back({"checks list", to_json(c),
                     R"({"agent_id":"ab","checks":[{"source":"s","check_name":"n","state":"ok","output":"o","evidence":{},)"
                     R"("checked_at":"2026-06-14T04:19:24.5Z"}]})"});
  }
  {
    LogsPayload l{"ab", std::vector<Json>{Json{{"message", "m"}, {"attributes", Json{{"z", "1"}, {"a", "2"}}}}}};
    cases.push_back({"log entries sorted at every level", to_json(l),
                     R"({"agent_id":"ab","entries":[{"attributes":{"a":"2","z":"1"},"message":"m"}]})"});
  }
  {
    DiscoveredServicePayload s;
    s.service_type = "nginx";
    cases.push_back({"discovered service minimal keeps confidence 0, null sources and both times", to_json(s),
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
    s.process = DiscoveredProcess{42, "nginx", ""};
    s.orchestrator = "systemd";
    s.collector_name = "nginx";
    s.collector_status = "missing_config";
    s.missing = {"status_url"};
    s.discovered_at = kT;
    s.last_seen_at = kT;
    cases.push_back({"discovered service full, process without cmdline", to_json(s),
                     R"({"service_id":"nginx:80","service_type":"nginx","service_name":"nginx","display_name":"NGINX",)"
                     R"("confidence":90,"confidence_class":"high","status":"running","sources":["process","port"],)"
                     R"("evidence":{"binary":"/usr/sbin/nginx","port":80},"endpoints":["http://127.0.0.1:80"],)"
                     R"("ports":[80,443],"sockets":["/run/nginx.sock"],)"
                     R"("config_files":[{"path":"/etc/nginx/nginx.conf","size":1234,"mtime":"2026-06-14T04:19:24.5Z"}],)"
                     R"("systemd_unit":"nginx.service","process":{"pid":42,"name":"nginx"},"orchestrator":"systemd",)"
                     R"("collector_name":"nginx","collector_status":"missing_config","missing":["status_url"],)"
                     R"("discovered_at":"2026-06-14T04:19:24.5Z","last_seen_at":"2026-06-14T04:19:24.5Z"})"});
    cases.push_back({"process with cmdline", to_json(DiscoveredProcess{1, "a", "a -b"}),
                     R"({"pid":1,"name":"a","cmdline":"a -b"})"});
    DiscoveryPayload d;
    d.agent_id = "ab";
    d.timestamp = kT;
    cases.push_back({"discovery minimal", to_json(d),
                     R"({"agent_id":"ab","timestamp":"2026-06-14T04:19:24.5Z","discovered_services":null})"});
    d.hostname = "h";
    d.host_ip = "1.1.1.1";
    d.primary_ip = "1.1.1.1";
    d.discovered_services = std::vector<DiscoveredServicePayload>{};
    cases.push_back({"discovery with empty list", to_json(d),
                     R"({"agent_id":"ab","hostname":"h","host_ip":"1.1.1.1","primary_ip":"1.1.1.1",)"
                     R"("timestamp":"2026-06-14T04:19:24.5Z","discovered_services":[]})"});
  }
  {
    AgentPolicyPayload p;
    cases.push_back({"empty policy", to_json(p),
                     R"({"agent_id":"","policy_version":0,"systemd":{"ignored_services":null,"monitored_services":null}})"});
    p.agent_id = "ab";
    p.policy_version = 9007199254740993;  // beyond a double's exact range
    p.systemd.ignored_services = std::vector<std::string>{"nginx"};
    p.systemd.monitored_services = std::vector<std::string>{};
    cases.push_back({"policy with 64-bit version", to_json(p),
                     R"({"agent_id":"ab","policy_version":9007199254740993,"systemd":{"ignored_services":["nginx"],"monitored_services":[]}})"});
  }
  {
    RemediationTask t;
    t.id = 3;
    t.action_id = "journald_vacuum";
    t.parameters = Json{{"vacuum_size", "500M"}, {"dry_run", false}};
    RemediationTasksPayload tp{"ab", std::vector<RemediationTask>{t}};
    cases.push_back({"tasks", to_json(tp),
                     R"({"agent_id":"ab","tasks":[{"id":3,"alert_id":0,"action_id":"journald_vacuum","action_name":"",)"
                     R"("action_title":"","status":"","mode":"","execute_after":"","command_preview":"","timeout_seconds":0,)"
                     R"("parameters":{"dry_run":false,"vacuum_size":"500M"},"evidence_before":null}]})"});
  }
  return cases;
}

TEST(BackendPayloads, EncodeInFieldOrderWithOmitEmptyRules) {
  for (const auto& c : encoding_cases()) {
    EXPECT_EQ(enc(c.value), c.want) << c.name;
  }
}

TEST(BackendPayloads, NonFiniteMetricMakesThePayloadUnencodable) {
  MetricsPayload m{"ab", std::vector<MetricSample>{{"x", std::nan(""), "", Json(), kT}}};
  auto s = tamro::core::encode_json(to_json(m));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "json: unsupported value: NaN");
}

TEST(BackendPayloads, DecodePolicyStrictly) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;  // re-encoded, or "ERR:<text>"
  };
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
  for (const auto& c : cases) {
    AgentPolicyPayload p;
    p.agent_id = "stale";
    auto st = from_json(*tamro::core::parse_json(c.doc), p);
    const std::string want = c.want;
    if (want.starts_with("ERR:")) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), want.substr(4)) << c.name;
    } else {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      EXPECT_EQ(enc(to_json(p)), want) << c.name;
    }
  }
}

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
  EXPECT_EQ((*tp.tasks)[1].id, 0);
  EXPECT_TRUE((*tp.tasks)[1].parameters.is_null());

  RemediationTasksPayload bad;
  auto st = from_json(*tamro::core::parse_json(R"({"tasks":[1]})"), bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into RemediationTask");

  const std::pair<const char*, const char*> mistyped[] = {
      {R"({"tasks":{}})", "json: cannot unmarshal object into RemediationTasksPayload.tasks of type array"},
      {R"({"tasks":[{"timeout_seconds":"60"}]})",
       "json: cannot unmarshal string into RemediationTask.timeout_seconds of type int64"},
      {R"({"tasks":[{"parameters":[1]}]})", "json: cannot unmarshal array into RemediationTask.parameters of type object"},
  };
  for (const auto& [doc, want] : mistyped) {
    auto err = from_json(*tamro::core::parse_json(doc), bad);
    ASSERT_FALSE(err.has_value()) << doc;
    EXPECT_EQ(err.error().message(), want);
  }
}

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

// What an encoder writes directly is byte for byte what the tree encoding of to_json writes.
template <class Payload, class Encode>
void expectSameAsTree(const Payload& p, Encode encode) {
  auto direct = encode(p);
  auto tree = tamro::core::encode_json(tamro::backend::to_json(p));
  ASSERT_TRUE(direct.has_value() && tree.has_value());
  EXPECT_EQ(*direct, *tree);
}

TEST(BackendPayloads, DirectMetricsEncodingMatchesTheTreeEncoding) {
  using tamro::backend::MetricSample;
  using tamro::backend::MetricsPayload;
  using tamro::core::Json;
  const auto t = tamro::core::Time::from_unix_nano(1'797'221'964'120'000'000);
  Json unsorted = Json::object();
  unsorted["mountpoint"] = "/data <x>";
  unsorted["device"] = "/dev/sda\xff";
  unsorted["nested"] = Json{{"z", 1}, {"a", 2.5}};
  const std::vector<MetricsPayload> cases = {
      {"id", std::nullopt},
      {"id", std::vector<MetricSample>{}},
      {"agent \"q\"", std::vector<MetricSample>{{"cpu_usage_percent", 33.333333333333336, "percent", Json::object(), t},
                                                  {"no_unit", 0, "", Json(), tamro::core::Time()},
                                                  {"big", 1e21, "bytes", unsorted, t},
                                                  {"tiny", -2.5e-8, "", Json{{"b", "1"}, {"a", nullptr}}, t}}},
  };
  for (const auto& p : cases) expectSameAsTree(p, tamro::backend::encode_metrics);
  MetricsPayload bad{"id", std::vector<MetricSample>{{"x", std::nan(""), "", Json(), t}}};
  auto r = tamro::backend::encode_metrics(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
}

}  // namespace

namespace {

// Evidence as the collectors build it: free-form, keys in any order, nested records kept in theirs.
TEST(BackendPayloads, DirectChecksEncodingMatchesTheTreeEncoding) {
  using tamro::backend::CheckResult;
  using tamro::backend::ChecksPayload;
  using tamro::core::Json;
  const auto t = tamro::core::Time::from_unix_nano(1'797'221'964'120'000'000);
  const auto t2 = tamro::core::Time::from_unix_nano(1'797'221'965'000'000'000);
  Json host = Json::object();
  host["primary_ip"] = "10.0.0.5";
  host["host_ip"] = "10.0.0.5";
  host["network"] = Json{{"ips", Json::array({"10.0.0.5", "fe80::1"})}, {"interfaces", Json::array({Json{{"z", 1}, {"a", nullptr}}})}};
  host["agent_id"] = "id";
  host["used_percent"] = 12.5;
  host["count"] = -3;
  host["big"] = uint64_t{18446744073709551615u};
  host["flag"] = true;
  host["empty_list"] = Json::array();
  host["empty_map"] = Json::object();
  Json wide = Json::object();  // more keys than fit on the stack, in reverse order
  for (int i = 40; i > 0; --i) wide["k" + std::to_string(i)] = i;
  const std::vector<ChecksPayload> cases = {
      {"id", std::nullopt},
      {"id", std::vector<CheckResult>{}},
      {"agent \"q\"",
       std::vector<CheckResult>{
           {"pexil-agent", "cpu_usage", "ok", "CPU em 12.5%", host, t},
           {"s", "no_evidence", "warning", "<x> & y\n", Json(), t},
           {"s", "empty_evidence", "critical", "", Json::object(), t2},
           {"s\xff", "zero_time", "", "\xe2\x80\xa8", Json{{"b", "2"}, {"a", Json{{"y", 1}, {"x", 2}}}}, tamro::core::Time()},
           {"s", "not_an_object", "ok", "", Json::array({3, "x"}), t},
           {"s", "wide", "ok", "", wide, t},
       }},
  };
  for (const auto& p : cases) expectSameAsTree(p, tamro::backend::encode_checks);

  // A non-finite number anywhere in the evidence fails the document with the first one in wire
  // order (top-level keys sorted), as the tree encoding reports it.
  struct Bad {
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
    auto tree = tamro::core::encode_json(tamro::backend::to_json(p));
    ASSERT_FALSE(direct.has_value());
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(direct.error().message(), b.want);
    EXPECT_EQ(tree.error().message(), b.want);
  }
}

}  // namespace

namespace {

// The per-cycle records written directly agree with the tree encoding, omit-empty fields and
// free-form maps included, and fail the same way on a non-finite number.
TEST(BackendPayloads, DirectHeartbeatAndInventoryEncodingMatchTheTreeEncoding) {
  using namespace tamro::backend;
  using tamro::core::Json;
  const auto t = tamro::core::Time::from_unix_nano(1'797'221'964'120'000'000);
  Json unsorted = Json::object();
  unsorted["uptime"] = 12345.5;
  unsorted["hostname"] = "web<1>";
  unsorted["discovery"] = Json{{"z", Json::array({1, "x"})}, {"a", Json::object()}};
  unsorted["agent_group"] = "";

  HeartbeatPayload full{"id", "host \"a\"", "10.0.0.1", "10.0.0.2", "eth0", "ok", t, unsorted};
  HeartbeatPayload bare;
  bare.status = "ok";
  const HeartbeatPayload heartbeats[] = {full, bare, {"id", "", "", "", "", "ok", t, Json::object()}};
  for (const auto& h : heartbeats) expectSameAsTree(h, encode_heartbeat);

  InventoryPayload inv{"id", "h", "10.0.0.1", "10.0.0.1", "eth0", "Local", "production", "linux", "medium", unsorted};
  InventoryPayload inv_bare;
  InventoryPayload inv_list = inv;
  inv_list.host_ip.clear();
  inv_list.metadata = Json::array({"not", "a", "map"});
  for (const auto& p : {inv, inv_bare, inv_list}) expectSameAsTree(p, encode_inventory);

  full.payload["load"] = Json{{"m1", std::nan("")}};
  inv.metadata["cpu"] = -HUGE_VAL;
  auto h = encode_heartbeat(full);
  auto i = encode_inventory(inv);
  ASSERT_FALSE(h.has_value());
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(h.error().message(), tamro::core::encode_json(to_json(full)).error().message());
  EXPECT_EQ(i.error().message(), "json: unsupported value: -Inf");
}

}  // namespace
