// The log redactor alone, per line: ordinary application lines of about 120 bytes, a fifth of them
// carrying a credential of a common shape, and JSON log lines (a container runtime's dump) with
// keys and colons everywhere, the worst case for the screen of which rules can match.
//
//   build-bench/tamro_bench --benchmark_filter=Redact
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/redact.h"

namespace {

std::vector<std::string> plainLines(size_t n) {
  static const char* kLevels[] = {"INFO", "WARN", "ERROR", "DEBUG", "INFO", "INFO", "NOTICE"};
  static const char* kSecrets[] = {"password=secret123", "token: abc123def", "api_key=AKIA0123456789",
                                   "Authorization: Bearer eyJhbGciOi.x.y", "passwd: hunter2"};
  std::vector<std::string> out;
  char buf[256];
  for (size_t i = 0; i < n; ++i) {
    std::string extra =
        i % 5 == 0 ? kSecrets[(i / 5) % 5] : "path=/api/v1/items/" + std::to_string(i % 977) + " user=alice";
    std::snprintf(buf, sizeof buf, "2026-12-14T17:%02zu:%02zu.%06zuZ web01 app[%zu]: %s request %09zu done in %zu ms %s",
                  (i / 60000) % 60, (i / 1000) % 60, i % 1000000, 1000 + i % 97, kLevels[i % 7], i, i % 450,
                  extra.c_str());
    out.emplace_back(buf);
  }
  return out;
}

std::vector<std::string> jsonLines(size_t n) {
  std::vector<std::string> out;
  char buf[512];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf,
                  R"({"log":"{\"level\":\"info\",\"msg\":\"request %zu done\",\"path\":\"/api/v1/items/%zu\",)"
                  R"(\"status\":200,\"ms\":%zu}\n","stream":"stdout","time":"2026-12-14T17:00:%02zu.%06zuZ"})",
                  i, i % 977, i % 450, i % 60, i % 1000000);
    out.emplace_back(buf);
  }
  return out;
}

void run(benchmark::State& state, const std::vector<std::string>& lines) {
  const tamro::core::Redactor r(true);
  size_t i = 0;
  std::string text;
  for (auto _ : state) {
    text = lines[i++ % lines.size()];
    r.RedactInPlace(text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_RedactPlainLines(benchmark::State& state) { run(state, plainLines(10000)); }
BENCHMARK(BM_RedactPlainLines);

void BM_RedactJsonLines(benchmark::State& state) { run(state, jsonLines(10000)); }
BENCHMARK(BM_RedactJsonLines);

}  // namespace
