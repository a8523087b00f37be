// An HTTP transport that lets requests to loopback through to the real client and refuses every
// other one unsent, recording each URL it was asked for: tests of the probes see where they went
// without any packet leaving the machine.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"

namespace tamro::discovery::testing {

class GuardedTransport final : public core::HttpTransport {
 public:
  core::Result<core::HttpResponse> get(const core::Context& ctx, const std::string& url,
                                       const core::HttpBodyLimits& limits) override {
    {
      std::lock_guard lock(mu_);
      urls_.push_back(url);
    }
    if (!loopback(url)) return core::fail("refused by the test: " + url);
    return real_.get(ctx, url, limits);
  }
  core::Result<core::HttpResponse> post(const core::Context&, const std::string&, std::string_view,
                                        const core::HttpBodyLimits&) override {
    return core::fail("no posts");
  }

  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  // Every URL asked for names a loopback host.
  bool allLoopback() const {
    const auto all = urls();
    return std::all_of(all.begin(), all.end(), loopback);
  }

  static bool loopback(const std::string& url) {
    const auto o = core::url_origin(url);
    return o && core::is_loopback_host(o->host);
  }

 private:
  core::HttpClient real_{core::HttpClientOptions{}};
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

}  // namespace tamro::discovery::testing
