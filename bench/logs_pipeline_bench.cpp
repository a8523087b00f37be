// The log pipeline in one thread, without the tailer's reads and the network: lines of about 120
// bytes (a fifth carrying a credential) through handleRawLines (multi-line, normaliser, redaction,
// filters, dedup, spool writes) and, every 500 lines, the full segments taken, "sent" to a sender that
// drops it, and acknowledged (segment files created, renamed and deleted as in production). Lines
// are handed on in groups, with one read time per group, as the file tailer does.
//
//   build/tamro_bench --benchmark_filter=LogPipeline
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/sender.h"
#include "logs/collector.h"

namespace {

using namespace tamro;

class DropSender : public backend::Sender {
 public:
  core::Status Post(const core::Context&, std::string_view, std::string_view document) override {
    bytes += document.size();
    return {};
  }
  core::Status Get(const core::Context&, std::string_view, const BodyReader&) override { return {}; }
  size_t bytes = 0;
};

std::vector<std::string> sampleLines(size_t n) {
  static const char* kLevels[] = {"INFO", "WARN", "ERROR", "DEBUG", "INFO", "INFO", "NOTICE"};
  static const char* kSecrets[] = {"password=secret123", "token: abc123def", "api_key=AKIA0123456789",
                                   "Authorization: Bearer eyJhbGciOi.x.y", "passwd: hunter2"};
  std::vector<std::string> out;
  char buf[256];
  for (size_t i = 0; i < n; ++i) {
    std::string extra = i % 5 == 0 ? kSecrets[(i / 5) % 5] : "path=/api/v1/items/" + std::to_string(i % 977) + " user=alice";
    std::snprintf(buf, sizeof buf, "2026-12-14T17:%02zu:%02zu.%06zuZ web01 app[%zu]: %s request %09zu done in %zu ms %s",
                  (i / 60000) % 60, (i / 1000) % 60, i % 1000000, 1000 + i % 97, kLevels[i % 7], i, i % 450,
                  extra.c_str());
    out.emplace_back(buf);
  }
  return out;
}

void BM_LogPipeline(benchmark::State& state) {
  char tmpl[] = "/tmp/tamro-logbench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  config::LogsConfig c;
  c.enabled = true;
  c.minimum_severity = "info";
  c.spool = {dir + "/spool", 4096, 50};
  c.batching = {500, 1};
  c.multiline = {50, 32, 1};
  c.limits = {32, 100000000, 100000000};
  c.deduplication = {true, 30};
  c.redaction.enabled = true;
  auto sender = std::make_shared<DropSender>();
  auto col = logs::Collector::New("proj-7f3a9c2e-5b1d-4e8f-a6c4-1234567890ab", "bench-agent-0123456789abcdef",
                                  "web01.prod.example.com", "production", c, sender);
  if (!col) {
    state.SkipWithError("collector");
    return;
  }
  const auto lines = sampleLines(100000);
  const std::string path = dir + "/app.log";
  const std::string* source = logs::internSource("file:" + path);
  const core::Context ctx = core::Context::background();
  size_t i = 0;
  int64_t offset = 0;
  std::vector<logs::RawLine> group;  // handed on in groups of 256, as the file tailer does
  const core::Time readAt = core::Time::now();
  for (auto _ : state) {
    logs::RawLine& raw = group.emplace_back();
    raw.SourceName = "file";
    raw.FilePath = path;
    raw.Message = lines[i % lines.size()];
    raw.ReadAt = readAt;
    raw.origin = {source, offset};
    offset += int64_t(raw.Message.size() + 1);
    if (group.size() == 256) {
      (*col)->handleRawLines(group);
      group.clear();
    }
    if (++i % 500 == 0) (*col)->flushSpool(ctx, false);
  }
  (*col)->handleRawLines(group);
  (*col)->flushTick(ctx);
  state.SetItemsProcessed(int64_t(i));
  state.counters["sent"] = double((*col)->counters().sent);
  col->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogPipeline)->Iterations(300000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
