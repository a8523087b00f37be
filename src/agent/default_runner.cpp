#include "agent/default_runner.h"

#include <mutex>

#include "host/log.h"

namespace tamro::agent {
namespace {

class PrintingSender final : public backend::Sender {
 public:
  explicit PrintingSender(std::FILE* out) : out_(out) {}

  core::Status Register(const Context& c, const backend::AgentRegisterPayload& p) override {
    return Post(c, "/api/v1/agents/register", backend::to_json(p));
  }
  core::Status Heartbeat(const Context& c, const backend::HeartbeatPayload& p) override {
    return Post(c, "/api/v1/agents/heartbeat", backend::to_json(p));
  }
  core::Status Inventory(const Context& c, const backend::InventoryPayload& p) override {
    return Post(c, "/api/v1/ingest/inventory", backend::to_json(p));
  }
  core::Status Metrics(const Context& c, const backend::MetricsPayload& p) override {
    return Post(c, "/api/v1/ingest/metrics", backend::to_json(p));
  }
  core::Status Checks(const Context& c, const backend::ChecksPayload& p) override {
    return Post(c, "/api/v1/ingest/checks", backend::to_json(p));
  }
  core::Status Discovery(const Context& c, const backend::DiscoveryPayload& p) override {
    return Post(c, "/api/v1/ingest/discovery", backend::to_json(p));
  }
  core::Status Logs(const Context& c, const backend::LogsPayload& p) override {
    return Post(c, "/api/v1/ingest/logs", backend::to_json(p));
  }
  core::Result<backend::AgentPolicyPayload> Policy(const Context&, const std::string&) override {
    return backend::AgentPolicyPayload{};
  }
  core::Result<backend::RemediationTasksPayload> RemediationTasks(const Context&, const std::string&) override {
    return backend::RemediationTasksPayload{};
  }
  core::Status RemediationResult(const Context& c, const std::string& agentID,
                                 const backend::RemediationResultPayload& p) override {
    return Post(c, "/api/v1/agents/" + agentID + "/remediation/results", backend::to_json(p));
  }
  core::Status Post(const Context&, const std::string& path, const Json& value) override {
    Json line = Json::object();
    line["path"] = path;
    line["payload"] = value;
    auto text = core::encode_json(line);
    if (!text) return core::fail(text.error().wrap("marshal payload"));
    *text += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(text->data(), 1, text->size(), out_);
    std::fflush(out_);
    return {};
  }

 private:
  std::FILE* out_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<backend::Sender> newPrintingSender(std::FILE* out) { return std::make_shared<PrintingSender>(out); }

namespace {

SnapshotCollector hostCollector(const config::Config& cfg) {
  auto c = std::make_shared<collectors::HostCollector>(cfg);
  return [c](const Context& ctx) { return c->Collect(ctx); };
}

}  // namespace

core::Result<std::unique_ptr<Runner>> NewDefaultRunner(std::shared_ptr<const config::Config> cfg, const std::string& token,
                                                       const std::string& version) {
  if (!cfg) return core::fail("config is required");
  const auto timeout = std::chrono::seconds(cfg->server.timeout_seconds > 0 ? cfg->server.timeout_seconds : 10);
  auto client = std::make_shared<backend::Client>(cfg->agent.server_url, token, timeout);
  auto collect = hostCollector(*cfg);
  auto spool = std::make_shared<backend::Spool>(cfg->spool.path, cfg->spool.max_size_mb, cfg->spool.max_age_hours);
  if (auto st = spool->CheckDir(); !st) host::Error("spool_dir_insecure", st.error(), Json{{"path", spool->dir()}});
  return NewRunner(std::move(cfg), std::move(client), std::move(collect), std::move(spool), version);
}

core::Result<std::unique_ptr<Runner>> NewTestRunner(std::shared_ptr<const config::Config> cfg, const std::string& version,
                                                    std::FILE* out) {
  if (!cfg) return core::fail("config is required");
  auto collect = hostCollector(*cfg);
  auto r = NewRunner(std::move(cfg), newPrintingSender(out), std::move(collect), nullptr, version);
  if (r) (*r)->policyCacheFile.clear();
  return r;
}

}  // namespace tamro::agent
