/*
 * Guards and runs the read-only commands. checkReadonlyCommand matches the executable name exactly
 * against the table, so a name with a path matches no entry. It then checks the first argument
 * against the entry's list and tests every folded argument for a denylisted verb.
 * runReadonlyCommand starts nothing when the check refuses. Otherwise it runs under a
 * deadline-bounded context and reports a time-out when that deadline has passed by the time the
 * run returns. Both error kinds carry a detail tag, so they are recognised by type rather than by
 * text.
 */
#include "collectors/virt/readonly_command.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "core/case_fold.h"
#include "core/json.h"

namespace tamro::collectors {
namespace {

// The whole security boundary. An executable and the first arguments it may take (exact, case
// sensitive; an empty list means the command takes no argument at all) ...
struct Allowed {
  std::string_view executable;
  std::array<std::string_view, 6> first;
  // Number of slots of `first` in use; the unused slots hold empty views, so only these may be
  // searched, or an empty first argument would match one.
  size_t count;
};
// The array size and each entry's count must be kept in step with the lists by hand.
constexpr std::array<Allowed, 7> allowedReadonlyCommands = {{
    {"pveversion", {}, 0},
    {"pvecm", {"status"}, 1},
    {"pvesh", {"get"}, 1},
    {"qm", {"list", "config", "status"}, 3},
    {"pct", {"list", "config", "status"}, 3},
    {"virsh", {"list", "nodeinfo", "pool-list", "net-list", "dominfo", "domstats"}, 6},
    {"systemctl", {"is-active", "show", "status"}, 3},
}};

// ... and the verbs no argument may name ("destroy") or flag ("--destroy"), in any letter case.
constexpr std::array<std::string_view, 15> denylistedVerbs = {
    "start",  "stop",     "destroy", "migrate", "create", "set",   "delete", "restart",
    "reboot", "shutdown", "suspend", "resume",  "reset",  "clone", "remove",
};

constexpr auto kDefaultTimeout = std::chrono::seconds(5);

struct NotAllowed : core::ErrorDetail {};
struct TimedOut : core::ErrorDetail {};

core::Error tagged(std::string text, std::shared_ptr<const core::ErrorDetail> detail) {
  return core::Error::with_detail(std::move(text), 0, std::move(detail));
}

core::Error notAllowed(std::string_view what) {
  return tagged(std::string(kErrNotAllowed) + ": " + std::string(what), std::make_shared<NotAllowed>());
}

// Arguments are compared folded, so "RESTART" or a look-alike letter that folds onto the verb's is the verb.
bool namesVerb(const std::u32string& arg, std::string_view verb) {
  // Widens each byte to one code point; the verbs are ASCII, so this is exact.
  const std::u32string v(verb.begin(), verb.end());
  if (arg == v) return true;
  // Refused when the whole argument is the verb or holds "--" plus the verb anywhere; e.g.
  // "--RESTART=1" folds to "--restart=1" and is refused.
  return arg.find(U"--" + v) != std::u32string::npos;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

// The tag detail, not the text, is what isNotAllowed and isTimedOut look for.
core::Error errNotAllowed() { return tagged(kErrNotAllowed, std::make_shared<NotAllowed>()); }
core::Error errTimedOut() { return tagged(kErrTimedOut, std::make_shared<TimedOut>()); }
bool isNotAllowed(const core::Error& e) { return e.detail<NotAllowed>() != nullptr; }
bool isTimedOut(const core::Error& e) { return e.detail<TimedOut>() != nullptr; }

std::optional<core::Error> checkReadonlyCommand(const std::string& name, const std::vector<std::string>& args) {
  const auto entry = std::find_if(allowedReadonlyCommands.begin(), allowedReadonlyCommands.end(),
                                  [&](const Allowed& a) { return a.executable == name; });
  if (entry == allowedReadonlyCommands.end()) return notAllowed("binary " + core::quote(name));

  // With no arguments, "" is used only for the lookup and the message.
  const std::string first = args.empty() ? "" : args[0];
  const auto firsts = std::span(entry->first).first(entry->count);
  // A count of 0 allows no argument at all; e.g. "pveversion -v" is refused.
  const bool firstAllowed = entry->count == 0 ? args.empty() : std::ranges::find(firsts, first) != firsts.end();
  if (!firstAllowed) return notAllowed(name + " " + first);

  // The first argument is tested too, after passing the allow-list.
  for (const auto& arg : args) {
    const auto folded = core::simple_fold_key(arg);
    for (const auto verb : denylistedVerbs)
      if (namesVerb(folded, verb))
        return notAllowed(name + " " + joined(args) + " contains denylisted verb " + core::quote(verb));
  }
  return std::nullopt;
}

ReadonlyResult runReadonlyCommand(const core::Context& ctx, std::chrono::nanoseconds timeout, const std::string& name,
                                  const std::vector<std::string>& args, const core::CommandRunner& run) {
  ReadonlyResult out;
  if (auto refused = checkReadonlyCommand(name, args)) {
    out.error = std::move(refused);
    return out;
  }
  // A zero or negative timeout becomes 5 seconds.
  if (timeout.count() <= 0) timeout = kDefaultTimeout;
  auto [bounded, release] = core::Context::with_timeout(ctx, timeout);
  // The timeout bounds both the context and the command options.
  const core::CommandOptions options{core::Capture::StdoutOnly, timeout};
  auto r = run ? run(bounded, name, args, options) : core::run_command(bounded, name, args, options);
  const auto deadline = bounded.deadline();
  // Read before release(), since the deadline belongs to bounded; a run that returns just as the
  // deadline passes also counts as timed out.
  const bool timedOut = deadline && core::Context::Clock::now() >= *deadline;
  release();
  // Output is kept even when the run timed out.
  out.output = std::move(r.output);
  if (timedOut) {
    out.error = errTimedOut();
    return out;
  }
  // A run with no error text, or with an error text that reports an exit status, answered even if
  // it exited non-zero; any other error text leaves exited false.
  out.exited = r.error_text.empty() || r.error_text.starts_with("exit status ");
  out.error = std::move(r.error);
  return out;
}

}  // namespace tamro::collectors
