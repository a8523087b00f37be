/*
 * Builds Runners for two paths: the production one and the dry run behind -test. Both go through
 * newClient, which applies the timeout fallback, and through hostCollector, which sets the Docker
 * metadata hook. NewDefaultRunner adds a spool and a real transport carrying the token.
 * NewTestRunner swaps in PrintingTransport: each POST becomes one line on `out` and each GET gets
 * an empty object. It passes no spool, then clears the policy cache path and changesHost on the
 * new Runner.
 */
#include "agent/default_runner.h"

#include <mutex>

#include "backend/client.h"
#include "collectors/docker/container_metadata.h"
#include "config/defaults.h"
#include "runtime/log.h"

namespace tamro::agent {
namespace {

// The transport behind -test: every POST is printed as one line {"path":<path>,"payload":<body>},
// the body exactly as the client would have sent it; every GET answers 200 with {} (an empty policy,
// no tasks).
class PrintingTransport final : public core::HttpTransport {
 public:
  // base_url_ is the prefix removed from each posted URL, so a URL of base_url_ + "/x" prints as
  // the path "/x".
  PrintingTransport(std::string base_url, std::FILE* out) : base_url_(std::move(base_url)), out_(out) {}

  core::Result<core::HttpResponse> get(const Context&, const std::string&, const core::HttpBodyLimits&) override {
    return core::HttpResponse{200, "OK", "{}"};
  }
  core::Result<core::HttpResponse> post(const Context&, const std::string& url, std::string_view body,
                                        const core::HttpBodyLimits&) override {
    std::string_view path = url;
    // A URL that does not start with the base is printed whole.
    if (path.starts_with(base_url_)) path.remove_prefix(base_url_.size());
    std::string line = "{\"path\":";
    // The path goes in as an escaped JSON string, but the body is appended raw, so the line is
    // valid JSON only when the body already is.
    core::append_json_string(line, path);
    line.append(",\"payload\":").append(body).append("}\n");
    // The line is built before the lock is taken, so only the write and flush are serialized;
    // concurrent posts still never interleave within a line.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    // Flushing after each line puts every document in the file as soon as it is posted.
    std::fflush(out_);
    return core::HttpResponse{200, "OK", ""};
  }

 private:
  std::string base_url_;
  std::FILE* out_;
  std::mutex mu_;
};

std::shared_ptr<backend::Client> newClient(const config::Config& cfg, const std::string& token,
                                           std::shared_ptr<core::HttpTransport> transport = nullptr) {
  // A timeout of zero or less falls back to the default server timeout.
  const auto timeout = std::chrono::seconds(cfg.server.timeout_seconds > 0 ? cfg.server.timeout_seconds : config::kDefaultServerTimeoutSeconds);
  return std::make_shared<backend::Client>(cfg.agent.server_url, token, timeout, std::move(transport));
}

}  // namespace

namespace {

SnapshotCollector hostCollector(const config::Config& cfg) {
  auto c = std::make_shared<collectors::HostCollector>(cfg);
  // The hook is set before the collector is wrapped, so every collection through the returned
  // function can resolve container metadata.
  c->resolveDockerContainerMetadata = collectors::resolveDockerContainerMetadata;
  // The lambda holds the shared_ptr, so the collector lives as long as any copy of the function.
  return [c](const Context& ctx) { return c->Collect(ctx); };
}

}  // namespace

core::Result<std::unique_ptr<Runner>> NewDefaultRunner(std::shared_ptr<const config::Config> cfg, const std::string& token,
                                                       const std::string& version) {
  if (!cfg) return core::fail("config is required");
  auto client = newClient(*cfg, token);
  auto collect = hostCollector(*cfg);
  auto spool = std::make_shared<backend::Spool>(cfg->spool.path, cfg->spool.max_size_mb, cfg->spool.max_age_hours);
  // An insecure spool directory is logged, but the runner is still built with that spool.
  if (auto st = spool->CheckDir(); !st) runtime::Error("spool_dir_insecure", st.error(), Json{{"path", spool->dir()}});
  return NewRunner(cfg, client, std::move(collect), std::move(spool), version);
}

core::Result<std::unique_ptr<Runner>> NewTestRunner(std::shared_ptr<const config::Config> cfg, const std::string& version,
                                                    std::FILE* out) {
  if (!cfg) return core::fail("config is required");
  auto collect = hostCollector(*cfg);
  // The real client, so that what is printed is what it would send; it has no token to send.
  auto client = newClient(*cfg, "", std::make_shared<PrintingTransport>(backend::trim_base_url(cfg->agent.server_url), out));
  // With a null spool, enqueue and replaySpool return at once, so nothing is kept on disk.
  auto r = NewRunner(std::move(cfg), std::move(client), std::move(collect), nullptr, version);
  // An empty cache path makes savePolicyCache write nothing and loadPolicyCache fail.
  if (r) {
    (*r)->policyCacheFile.clear();
    (*r)->changesHost = false;
  }
  return r;
}

}  // namespace tamro::agent
