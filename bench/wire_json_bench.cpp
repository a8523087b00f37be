// The wire encoder against nlohmann's own dump() on the same document: a checks report of 40
// results with nested evidence, the largest document a cycle sends.
#include <benchmark/benchmark.h>

#include "core/json.h"

namespace {

// Builds the measured document: 40 check objects, each with an evidence object and a nested
// network summary, under a top-level agent id.
tamro::core::Json sampleDocument() {
  using tamro::core::Json;
  Json checks = Json::array();
  for (int i = 0; i < 40; ++i) {
    Json evidence = Json::object();
    evidence["agent_id"] = "70b814749c66355be4df2347ca82b355";
    evidence["host_ip"] = "10.1.2.3";
    evidence["hostname"] = "web-01.example";
    evidence["mountpoint"] = "/data/" + std::to_string(i);
    evidence["used_percent"] = 42.123456789 + i;
    evidence["total_bytes"] = 1099511627776.0;
    evidence["network"] = Json{{"primary_ip", "10.1.2.3"}, {"primary_interface", "eth0"},
                               {"ips", Json::array({Json{{"interface", "eth0"}, {"address", "10.1.2.3"},
                                                         {"family", "ipv4"}, {"scope", "private"}}})}};
    Json c = Json::object();
    c["source"] = "pexil-agent";
    c["check_name"] = "filesystem_usage";
    // i % 7 is zero only for i = 0, 7, 14, 21, 28, 35, so six results are "critical" and the rest
    // "ok".
    c["state"] = i % 7 ? "ok" : "critical";
    // The text holds <, > and &, so how each encoder handles them is part of what is timed.
    c["output"] = "filesystem usage for /data above 90% <check> & more";
    c["evidence"] = tamro::core::sorted_keys(evidence);
    c["checked_at"] = "2026-12-14T04:19:24.123456789Z";
    checks.push_back(std::move(c));
  }
  return Json{{"agent_id", "70b814749c66355be4df2347ca82b355"}, {"checks", checks}};
}

void BM_WireEncoder(benchmark::State& state) {
  // The document is built outside the timed loop, so only encoding is measured.
  const auto doc = sampleDocument();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tamro::core::encode_json(doc);
    // Only the last size is kept; multiplying it by the iteration count assumes every iteration
    // yields the same output.
    bytes = out->size();
    // Keeps the compiler from dropping an encoding whose result is otherwise unused.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WireEncoder);

void BM_NlohmannDump(benchmark::State& state) {
  const auto doc = sampleDocument();
  size_t bytes = 0;
  for (auto _ : state) {
    // The same document with dump()'s default compact form, so both rates are measured on
    // identical input.
    auto out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
