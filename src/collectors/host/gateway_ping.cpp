/*
 * Finds the probe target and turns ping's text output into latency, loss and jitter figures.
 * DetectDefaultGateway reads the kernel route table. CollectGatewayPing uses a configured target
 * or the detected gateway, runs ping for five replies with a one-second wait each, and hands its
 * standard output to parseGatewayPingOutput.
 */
#include "collectors/host/gateway_ping.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/process.h"

namespace tamro::collectors {

namespace {

// Value of a run of hexadecimal digits, most significant first. Any other character makes the
// whole result 0, so a malformed gateway octet prints as 0 rather than failing the lookup.
int hexPair(std::string_view s) {
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

core::Result<std::string> DetectDefaultGateway(const HostPaths& paths) {
  std::string path = paths.proc_root + "/net/route";
  std::string buf;
  if (int err = readHostFile(paths, path, buf)) return core::fail(openError(path, err).wrap("open net route"));
  LineIter lines(buf);
  lines.next();  // header
  while (auto line = lines.next()) {
    std::string_view f[3];
    if (splitFields(*line, f, 3) < 3) continue;
    // Only a default route (destination all zeros) with an eight-digit, non-zero gateway is taken,
    // and the first such line wins.
    if (f[1] != "00000000" || f[2].size() != 8 || f[2] == "00000000") continue;
    // The kernel writes the address as a little-endian hexadecimal word.
    char out[16];
    std::snprintf(out, sizeof out, "%d.%d.%d.%d", hexPair(f[2].substr(6, 2)), hexPair(f[2].substr(4, 2)),
                  hexPair(f[2].substr(2, 2)), hexPair(f[2].substr(0, 2)));
    return std::string(out);
  }
  return core::fail("default gateway not found");
}

GatewayPingInfo parseGatewayPingOutput(std::string target, std::string_view output) {
  static const RE2 kTime(R"(time=([\d\.]+)\s*ms)");
  static const RE2 kLoss(R"((\d+)%\s*packet loss)");
  GatewayPingInfo info;
  info.Target = std::move(target);

  std::vector<double> rtts;
  re2::StringPiece in(output.data(), output.size());
  re2::StringPiece g;
  // Each match consumes the input up to its end, so every reply line adds one round trip in output
  // order. Values that do not parse as numbers are dropped.
  while (RE2::FindAndConsume(&in, kTime, &g)) {
    if (auto v = parseNumber(std::string_view(g.data(), g.size()))) rtts.push_back(*v);
  }
  info.LossPercent = 100;
  if (RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), kLoss, &g)) {
    if (auto v = parseNumber(std::string_view(g.data(), g.size()))) info.LossPercent = *v;
  }
  if (!rtts.empty()) {
    double sum = 0;
    for (double v : rtts) sum += v;
    info.LatencyMs = sum / static_cast<double>(rtts.size());
  }
  // Jitter needs at least two replies. For round trips 1.0, 3.0 and 2.0 the differences are 2.0
  // and 1.0, so jitter is 1.5 ms and mean latency 2.0 ms.
  if (rtts.size() >= 2) {
    double diff = 0;
    for (std::size_t i = 1; i < rtts.size(); ++i) diff += std::fabs(rtts[i] - rtts[i - 1]);
    info.JitterMs = diff / static_cast<double>(rtts.size() - 1);
  }
  return info;
}

core::Result<GatewayPingInfo> CollectGatewayPing(const core::Context& ctx, const config::CollectorRaw& settings,
                                                 const HostPaths& paths) {
  std::string target;
  if (settings.enabled == "true" && settings.target_mode == "manual" && !settings.target_ip.empty()) {
    target = settings.target_ip;
  } else {
    // Without a default route there is nothing to measure; no figures are made up.
    auto gw = DetectDefaultGateway(paths);
    if (!gw) return std::unexpected(gw.error());
    target = std::move(*gw);
  }
  core::CommandOptions opts;
  opts.capture = core::Capture::StdoutOnly;
  // "--" keeps a configured target from ever being read as an option.
  auto res = core::run_command(ctx, "ping", {"-c", "5", "-W", "1", "--", target}, opts);
  // The target is still reported, with zero latency and jitter and full loss.
  if (!res.ok()) return GatewayPingInfo{target, 0, 100, 0};
  return parseGatewayPingOutput(std::move(target), res.output);
}

}  // namespace tamro::collectors
