/*
 * Runs the systemctl program and turns its runs into results for the service checks. Every run
 * goes through Systemctl::exec, which uses the object's injected run function when it has one and
 * the core command runner otherwise. runLimited gives each run its own child context with a time
 * limit, so the callers can tell a timeout apart from a failed exit. The callers are lenient in
 * different ways: they accept usable output even when the exit status is non-zero, and they only
 * report an error when nothing usable came back.
 */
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
  // Set only when the child context ended because its deadline passed, not when the caller's
  // context was cancelled for some other reason.
  bool timedOut = false;
};

// One systemctl run under a child context that expires after `limit`.
LimitedRun runLimited(const core::Context& ctx, std::chrono::nanoseconds limit, const std::vector<std::string>& args,
                      core::Capture capture, const Systemctl& sys) {
  auto [child, cancel] = core::Context::with_timeout(ctx, limit);
  LimitedRun r{sys.exec(child, args, capture), false};
  // Read before cancel(), because cancelling ends the child context and a later read could no
  // longer show that the deadline was the cause.
  const auto err = child.err();
  r.timedOut = err && err->is_deadline_exceeded();
  cancel();
  return r;
}

// The unit properties the service checks read.
const std::vector<std::string>& propertyArgs() {
  // Built once on first use and shared by both show calls, so single-unit and batched results
  // carry the same properties.
  static const std::vector<std::string> kArgs = {"--property=LoadState",     "--property=ActiveState",
                                                 "--property=SubState",      "--property=UnitFileState",
                                                 "--property=MainPID",       "--property=ExecMainPID"};
  return kArgs;
}

// True when a block of a multi-unit show is the one of the unit `name` stands for.
bool blockIsFor(const UnitProperties& block, const std::string& name) {
  // The block's Id is compared first, then each space-separated alias in Names; with Names
  // "a.service b.service" and unit "b.service", the second token, taken up to npos, matches.
  const std::string unit = unitNameFor(name);
  if (const auto id = block.find("Id"); id != block.end() && id->second == unit) return true;
  const auto names = block.find("Names");
  if (names == block.end()) return false;
  std::string_view rest = names->second;
  while (!rest.empty()) {
    const auto sp = rest.find(' ');
    if (rest.substr(0, sp) == unit) return true;
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
  }
  return false;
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
  // An injected lookPath replaces the PATH search; a failed lookup is wrapped with its cause.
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
  // A non-zero exit with some output still returns that output; only a failure with empty output
  // becomes an error.
  if (!out.empty() || r.result.ok()) return out;
  return core::fail("systemctl " + joined(args) + ": " + r.result.error_text);
}

core::Result<std::string> systemdSystemState(const core::Context& ctx, std::chrono::nanoseconds limit,
                                             const Systemctl& sys) {
  auto r = runLimited(ctx, limit, {"is-system-running"}, core::Capture::StdoutOnly, sys);
  if (r.timedOut) return core::fail("systemctl is-system-running timeout");
  std::string state(core::trim_space(r.result.output));
  // is-system-running may exit non-zero while still printing a valid state, so a known state word
  // is accepted whatever the exit status.
  if (r.result.ok() || isSystemdStateWord(state)) return state;
  std::string msg = "systemctl is-system-running: " + r.result.error_text;
  // Unrecognised output is quoted into the error, cut to at most kRefusalTextBytes bytes on a
  // UTF-8 boundary.
  if (!state.empty()) msg += ": unexpected output " + core::quote(core::utf8_prefix(state, kRefusalTextBytes));
  return core::fail(std::move(msg));
}

core::Result<UnitProperties> realSystemctlShow(const core::Context& ctx, std::chrono::nanoseconds limit,
                                               const std::string& name, const Systemctl& sys) {
  std::vector<std::string> args = {"show"};
  args.insert(args.end(), propertyArgs().begin(), propertyArgs().end());
  // "--" ends option parsing, so a unit name beginning with '-' is read as a unit and not as an
  // option.
  args.insert(args.end(), {"--no-pager", "--", name});
  auto r = runLimited(ctx, limit, args, core::Capture::Combined, sys);
  UnitProperties props = parseSystemctlShowOutput(r.result.output);
  // Properties that were parsed win even over a timeout or a failed exit; an error is reported
  // only when nothing parsed.
  if (!props.empty()) return props;
  if (r.timedOut) return core::fail("systemctl timeout for " + name);
  if (!r.result.ok()) return core::fail("systemctl show " + name + ": " + r.result.error_text);
  return props;
}

std::map<std::string, UnitProperties, std::less<>> showUnits(const core::Context& ctx, std::chrono::nanoseconds limit,
                                                             const std::vector<std::string>& names,
                                                             const Systemctl& sys) {
  std::map<std::string, UnitProperties, std::less<>> found;
  // With no names, systemctl is not run at all.
  if (names.empty()) return found;
  std::vector<std::string> args = {"show", "--property=Id", "--property=Names"};
  args.insert(args.end(), propertyArgs().begin(), propertyArgs().end());
  args.insert(args.end(), {"--no-pager", "--"});
  args.insert(args.end(), names.begin(), names.end());
  auto r = runLimited(ctx, limit, args, core::Capture::StdoutOnly, sys);
  // All or nothing: a timeout, a failed exit or unexpected blocks all yield an empty map, never a
  // partial one.
  if (r.timedOut || !r.result.ok()) return found;
  auto blocks = parseSystemctlShowUnits(r.result.output);
  // Blocks are matched to names by position, so both the count and each block's identity must
  // agree before anything is kept.
  if (blocks.size() != names.size()) return found;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!blockIsFor(blocks[i], names[i])) return found;
  // When a name is repeated, insert_or_assign keeps the block from its later position.
  for (std::size_t i = 0; i < names.size(); ++i) found.insert_or_assign(names[i], std::move(blocks[i]));
  return found;
}

std::string unitStatusSummary(const core::Context& ctx, std::chrono::nanoseconds limit, const std::string& unit,
                              const Systemctl& sys) {
  auto out = runSystemctl(ctx, limit, {"status", "--no-pager", "-l", "--", unit}, core::Capture::Combined, sys);
  // Any failure, timeout included, gives an empty summary and no error.
  if (!out) return {};
  return shortenUnitStatus(*out);
}

core::Status ResetFailed(const core::Context& ctx, std::chrono::nanoseconds limit, const Systemctl& sys) {
  // A zero or negative limit falls back to 5 seconds.
  if (limit <= std::chrono::nanoseconds::zero()) limit = std::chrono::seconds(5);
  auto r = runLimited(ctx, limit, {"reset-failed"}, core::Capture::Combined, sys);
  if (r.timedOut) return core::fail("systemctl reset-failed timeout");
  if (r.result.ok()) return {};
  std::string msg = "systemctl reset-failed: " + r.result.error_text;
  // Whatever systemctl said, trimmed and cut to kRefusalTextBytes, follows the error text.
  if (const auto said = core::trim_space(r.result.output); !said.empty())
    msg += ": " + std::string(core::utf8_prefix(said, kRefusalTextBytes));
  return core::fail(std::move(msg));
}

}  // namespace tamro::collectors
