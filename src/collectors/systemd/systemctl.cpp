#include "collectors/systemd/systemctl.h"

#include "core/json.h"
#include "core/strings.h"

namespace tamro::collectors {
namespace {

constexpr const char* kProgram = "systemctl";
// Bytes of a refusal's text kept in the error: enough for systemd's one-line reasons.
constexpr std::size_t kRefusalTextBytes = 500;

struct LimitedRun {
  core::CommandResult result;
  bool timedOut = false;
};

// One systemctl run under a child context that expires after `limit`.
LimitedRun runLimited(const core::Context& ctx, std::chrono::nanoseconds limit, const std::vector<std::string>& args,
                      core::Capture capture, const Systemctl& sys) {
  auto [child, cancel] = core::Context::with_timeout(ctx, limit);
  LimitedRun r{sys.exec(child, args, capture), false};
  const auto err = child.err();
  r.timedOut = err && err->is_deadline_exceeded();
  cancel();
  return r;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

core::Status Systemctl::available() const {
  auto found = lookPath ? lookPath(kProgram) : core::look_path(kProgram);
  if (!found) return core::fail(found.error().wrap("systemctl not available"));
  return {};
}

core::CommandResult Systemctl::exec(const core::Context& ctx, const std::vector<std::string>& args,
                                    core::Capture capture) const {
  const core::CommandOptions options{capture, {}};
  return run ? run(ctx, kProgram, args, options) : core::run_command(ctx, kProgram, args, options);
}

core::Result<std::string> runSystemctl(const core::Context& ctx, std::chrono::nanoseconds limit,
                                       const std::vector<std::string>& args, core::Capture capture,
                                       const Systemctl& sys) {
  auto r = runLimited(ctx, limit, args, capture, sys);
  if (r.timedOut) return core::fail("systemctl " + joined(args) + " timeout");
  std::string out(core::trim_space(r.result.output));
  if (!out.empty() || r.result.ok()) return out;
  return core::fail("systemctl " + joined(args) + ": " + r.result.error_text);
}

core::Result<std::string> systemdSystemState(const core::Context& ctx, std::chrono::nanoseconds limit,
                                             const Systemctl& sys) {
  auto r = runLimited(ctx, limit, {"is-system-running"}, core::Capture::StdoutOnly, sys);
  if (r.timedOut) return core::fail("systemctl is-system-running timeout");
  std::string state(core::trim_space(r.result.output));
  if (r.result.ok() || isSystemdStateWord(state)) return state;
  std::string msg = "systemctl is-system-running: " + r.result.error_text;
  if (!state.empty()) msg += ": unexpected output " + core::quote(core::utf8_prefix(state, kRefusalTextBytes));
  return core::fail(std::move(msg));
}

core::Result<UnitProperties> realSystemctlShow(const core::Context& ctx, std::chrono::nanoseconds limit,
                                               const std::string& name, const Systemctl& sys) {
  auto r = runLimited(ctx, limit,
                      {"show", "--property=LoadState", "--property=ActiveState", "--property=SubState",
                       "--property=UnitFileState", "--property=MainPID", "--property=ExecMainPID", "--no-pager",
                       "--", name},
                      core::Capture::Combined, sys);
  UnitProperties props = parseSystemctlShowOutput(r.result.output);
  if (!props.empty()) return props;
  if (r.timedOut) return core::fail("systemctl timeout for " + name);
  if (!r.result.ok()) return core::fail("systemctl show " + name + ": " + r.result.error_text);
  return props;
}

std::string unitStatusSummary(const core::Context& ctx, std::chrono::nanoseconds limit, const std::string& unit,
                              const Systemctl& sys) {
  auto out = runSystemctl(ctx, limit, {"status", "--no-pager", "-l", "--", unit}, core::Capture::Combined, sys);
  if (!out) return {};
  return shortenUnitStatus(*out);
}

core::Status ResetFailed(const core::Context& ctx, std::chrono::nanoseconds limit, const Systemctl& sys) {
  if (limit <= std::chrono::nanoseconds::zero()) limit = std::chrono::seconds(5);
  auto r = runLimited(ctx, limit, {"reset-failed"}, core::Capture::Combined, sys);
  if (r.timedOut) return core::fail("systemctl reset-failed timeout");
  if (r.result.ok()) return {};
  std::string msg = "systemctl reset-failed: " + r.result.error_text;
  if (const auto said = core::trim_space(r.result.output); !said.empty())
    msg += ": " + std::string(core::utf8_prefix(said, kRefusalTextBytes));
  return core::fail(std::move(msg));
}

}  // namespace tamro::collectors
