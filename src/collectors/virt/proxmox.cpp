/*
 * Gathers Proxmox VE state on the local host by running pveversion, pvesh, pvecm and systemctl
 * through runReadonlyCommand, then hands the result to the check and metric builders. Collection
 * owns two nested contexts: one for the whole collection, capped at kCollectionLimit, and an API
 * context ending kServicesShare earlier, under which every step except the services probe runs.
 * run calls the steps in a fixed order, each writing into one proxmoxState, and the node-specific
 * steps need the name found by localNode. asFloat, asBool and asString read loosely typed JSON
 * members and turn missing or malformed values into zero, false or empty text.
 */
#include <charconv>
#include <cmath>

#include <re2/re2.h>

#include "collectors/virt/readonly_command.h"
#include "collectors/virt/virt.h"
#include "core/case_fold.h"
#include "core/strings.h"

namespace tamro::collectors {
namespace {

constexpr auto kCollectionLimit = std::chrono::seconds(10);
// The services probe's own share of the collection's time: the platform's API steps stop this long
// before the collection's end, so a slow pvesh cannot leave the services unasked (an unanswered
// probe would read as every service down). systemctl answers "is-active" in milliseconds.
constexpr auto kServicesShare = std::chrono::seconds(2);
// pveversion gets this fixed limit instead of the configured per-command timeout.
constexpr auto kVersionTimeout = std::chrono::seconds(3);

// Null when obj is not an object or lacks key, so callers can pass the result straight to asFloat,
// asBool or asString.
const core::Json* member(const core::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Decimal text of the whole part of a guest ID.
std::string wholeText(double v) {
  // Truncates toward zero, so 101.7 gives "101". Values inside the int64 range print through the
  // integer; larger ones use fixed notation with no decimals, which fits the 400-byte buffer for
  // any finite double.
  v = std::trunc(v);
  if (v >= -9.2e18 && v <= 9.2e18) return std::to_string(static_cast<int64_t>(v));
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

// Returns the first capture group of re parsed as a decimal; with no match the result is 0, and
// "Expected votes: 3" gives 3.
int64_t firstNumberAfter(const std::string& text, const RE2& re) {
  std::string digits;
  if (!RE2::PartialMatch(text, re, &digits)) return 0;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() ? n : 0;  // more digits than 64 bits hold: no figure
}

// The API gives CPU load as a fraction; a hostile figure near the largest real must not become infinity.
double percentOf(const core::Json* v) {
  // A fraction of 0.25 becomes 25.
  const double p = 100 * asFloat(v);
  return std::isfinite(p) ? p : 0;
}

std::string joinedArgs(std::string_view prefix, const std::vector<std::string>& args) {
  std::string out(prefix);
  for (const auto& a : args) out.append(" ").append(a);
  return out;
}

class Collection {
 public:
  // ctx_ is set first because the API context is derived from it and from its deadline.
  Collection(const core::Context& parent, const config::CollectorRaw& s, const VirtHost& host) : s_(s), host_(host) {
    auto [ctx, release] = core::Context::with_timeout(parent, kCollectionLimit);
    ctx_.emplace(ctx);
    release_ = release;
    // The collection's deadline is its own or an earlier one of the caller's; the share comes off
    // whichever it is.
    const auto end = ctx_->deadline().value_or(core::Context::Clock::now() + kCollectionLimit);
    // With a 10-second collection deadline, the API steps must finish by the eighth second,
    // leaving two seconds for services().
    auto [api, releaseAPI] = core::Context::with_deadline(*ctx_, end - kServicesShare);
    api_.emplace(api);
    releaseAPI_ = releaseAPI;
    // A positive setting is capped at 3600 seconds; zero or a negative value means 5 seconds.
    timeout_ = s.command_timeout_seconds > 0
                   ? std::chrono::nanoseconds(std::chrono::seconds(std::min<int64_t>(s.command_timeout_seconds, 3600)))
                   : std::chrono::nanoseconds(std::chrono::seconds(5));
  }
  // Releases the inner API context before the outer one it was derived from.
  ~Collection() {
    releaseAPI_();
    release_();
  }

  // Order matters. quorate starts equal to standalone and is overwritten only when the cluster
  // status holds a cluster entry. Node-specific steps need the name from localNode and are skipped
  // without one. services runs last because it alone uses the outer context.
  proxmoxState run() {
    version();
    // A host with no corosync configuration is treated as a single standalone node.
    st_.standalone = !host_.exists("/etc/pve/corosync.conf");
    st_.quorate = st_.standalone;
    clusterStatus();
    pvecm();
    const auto node = localNode();
    if (node && s_.collect_cluster) nodeStatus(*node);
    if (s_.collect_ha) haResources();
    if (node && s_.collect_vms) vms(*node);
    if (node && s_.collect_lxc) containers(*node);
    if (node && s_.collect_storage) storages(*node);
    services();
    return std::move(st_);
  }

 private:
  ReadonlyResult command(const core::Context& ctx, std::chrono::nanoseconds timeout, const std::string& name,
                         const std::vector<std::string>& args) {
    return runReadonlyCommand(ctx, timeout, name, args, host_.run);
  }

  // One pvesh run, counted; the decoded answer when it is of the wanted shape.
  std::optional<core::Json> pvesh(const std::vector<std::string>& args, bool wantArray) {
    // Recorded before the deadline test, so a skipped call still appears in the evidence.
    st_.commandsUsed.push_back(joinedArgs("pvesh", args));
    // An expired API context counts as a failure, not a timeout, and no process is started.
    if (api_->done()) {
      ++st_.apiFailures;
      return std::nullopt;
    }
    ++st_.apiCalls;
    auto r = command(*api_, timeout_, "pvesh", args);
    if (r.error) {
      if (isTimedOut(*r.error))
        ++st_.apiTimeouts;
      else
        ++st_.apiFailures;
      return std::nullopt;
    }
    auto doc = core::parse_json(r.output);
    // A document of the wrong shape counts as a failure even though the command itself succeeded.
    if (!doc || (wantArray ? !doc->is_array() : !doc->is_object())) {
      ++st_.apiFailures;
      return std::nullopt;
    }
    return std::move(*doc);
  }

  std::optional<core::Json> pveshGetList(const std::string& path) {
    return pvesh({"get", path, "--output-format", "json"}, true);
  }

  // Unlike pvesh, this step and pvecm below do not count toward apiCalls, and a failure other than
  // a timeout is not counted at all; the version then stays empty.
  void version() {
    st_.commandsUsed.push_back("pveversion");
    auto r = command(*api_, kVersionTimeout, "pveversion", {});
    if (r.ok())
      st_.version = core::trim_space(r.output);
    else if (isTimedOut(*r.error))
      ++st_.apiTimeouts;
  }

  void clusterStatus() {
    auto list = pveshGetList("/cluster/status");
    st_.clusterStatusAnswered = list.has_value();
    if (!list) return;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      const auto type = asString(member(e, "type"));
      if (type == "node") {
        ++st_.nodesTotal;
        if (asBool(member(e, "online")))
          ++st_.nodesOnline;
        else
          st_.offlineNodes.push_back(asString(member(e, "name")));
      } else if (type == "cluster") {
        st_.quorate = asBool(member(e, "quorate"));
      }
    }
  }

  void pvecm() {
    // Both patterns are case-insensitive, and their one group captures the number after the label.
    static const RE2 expected(R"((?i)Expected votes:\s+(\d+))");
    static const RE2 total(R"((?i)Total votes:\s+(\d+))");
    st_.commandsUsed.push_back("pvecm status");
    auto r = command(*api_, timeout_, "pvecm", {"status"});
    if (r.ok()) {
      // If a label is missing from the output, its vote count is set to 0.
      st_.expectedVotes = firstNumberAfter(r.output, expected);
      st_.votes = firstNumberAfter(r.output, total);
    } else if (isTimedOut(*r.error)) {
      ++st_.apiTimeouts;
    }
  }

  std::optional<std::string> localNode() {
    std::string shortName;
    // Keeps the host name up to its first dot, so "pve1.lab" becomes "pve1".
    if (auto h = host_.hostName()) shortName = h->substr(0, h->find('.'));
    auto list = pveshGetList("/nodes");
    if (!list) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      const auto* node = member(e, "node");
      // Compared with simple case folding; when several entries match, the last one is kept.
      if (node && node->is_string() && core::equal_simple_fold(node->get_ref<const std::string&>(), shortName))
        found = node->get<std::string>();
    }
    // Without a match, the first object entry is taken, so a listing still yields a node when the
    // host name differs.
    if (!found)
      for (const auto& e : *list)
        if (e.is_object()) {
          found = asString(member(e, "node"));
          break;
        }
    if (found && found->empty()) return std::nullopt;  // no name to ask about
    return found;
  }

  void nodeStatus(const std::string& node) {
    // A single object is wanted here, not a list.
    auto doc = pvesh({"get", "/nodes/" + node + "/status", "--output-format", "json"}, false);
    if (!doc) return;
    st_.nodeCPUPercent = percentOf(member(*doc, "cpu"));
    if (const auto* m = member(*doc, "memory"); m && m->is_object()) {
      st_.nodeMemUsed = asFloat(member(*m, "used"));
      st_.nodeMemTotal = asFloat(member(*m, "total"));
    }
    // Disk figures come from the root filesystem only.
    if (const auto* d = member(*doc, "rootfs"); d && d->is_object()) {
      st_.nodeDiskUsed = asFloat(member(*d, "used"));
      st_.nodeDiskTotal = asFloat(member(*d, "total"));
    }
    st_.nodeUptime = asFloat(member(*doc, "uptime"));
  }

  // Reads HA state from the cluster-wide resource list, independently of the local node.
  void haResources() {
    auto list = pveshGetList("/cluster/resources");
    if (!list) return;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      const auto ha = asString(member(e, "hastate"));
      // Resources without an HA state are not counted at all.
      if (ha.empty()) continue;
      ++st_.haTotal;
      // "error" and "fence" both count as errors; any state other than "started" keeps the started
      // count below the total.
      if (ha == "error" || ha == "fence") ++st_.haError;
      if (ha == "started") ++st_.haStarted;
      // The API writes guest IDs as numbers here; a text ID is taken as it stands.
      const auto* vmid = member(e, "vmid");
      // The keys match those built in vms() and containers(), which also render numeric IDs
      // through wholeText, so 100 becomes "100" in both places.
      if (vmid && vmid->is_string() && !vmid->get_ref<const std::string&>().empty())
        st_.haStates[vmid->get<std::string>()] = ha;
      else if (vmid && vmid->is_number())
        st_.haStates[wholeText(asFloat(vmid))] = ha;
    }
  }

  void vms(const std::string& node) {
    auto list = pveshGetList("/nodes/" + node + "/qemu");
    if (!list) return;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      proxmoxVM vm;
      // A missing or non-numeric vmid becomes "0".
      vm.id = wholeText(asFloat(member(e, "vmid")));
      vm.name = asString(member(e, "name"));
      vm.status = asString(member(e, "status"));
      vm.tags = asString(member(e, "tags"));
      vm.cpuPercent = percentOf(member(e, "cpu"));
      vm.memUsed = asFloat(member(e, "mem"));
      vm.memTotal = asFloat(member(e, "maxmem"));
      vm.diskRead = asFloat(member(e, "diskread"));
      vm.diskWrite = asFloat(member(e, "diskwrite"));
      vm.netRx = asFloat(member(e, "netin"));
      vm.netTx = asFloat(member(e, "netout"));
      vm.uptime = asFloat(member(e, "uptime"));
      st_.vms.push_back(std::move(vm));
    }
  }

  // Same mapping as vms(), without tags or disk counters.
  void containers(const std::string& node) {
    auto list = pveshGetList("/nodes/" + node + "/lxc");
    if (!list) return;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      proxmoxLXC ct;
      ct.id = wholeText(asFloat(member(e, "vmid")));
      ct.name = asString(member(e, "name"));
      ct.status = asString(member(e, "status"));
      ct.cpuPercent = percentOf(member(e, "cpu"));
      ct.memUsed = asFloat(member(e, "mem"));
      ct.memTotal = asFloat(member(e, "maxmem"));
      ct.netRx = asFloat(member(e, "netin"));
      ct.netTx = asFloat(member(e, "netout"));
      ct.uptime = asFloat(member(e, "uptime"));
      st_.containers.push_back(std::move(ct));
    }
  }

  void storages(const std::string& node) {
    auto list = pveshGetList("/nodes/" + node + "/storage");
    if (!list) return;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      proxmoxStorage sto;
      sto.name = asString(member(e, "storage"));
      sto.kind = asString(member(e, "type"));
      sto.content = asString(member(e, "content"));
      // Flags accept booleans, non-zero numbers, and "1", "true" or "yes" in text.
      sto.active = asBool(member(e, "active"));
      sto.enabled = asBool(member(e, "enabled"));
      sto.total = asFloat(member(e, "total"));
      sto.used = asFloat(member(e, "used"));
      sto.available = asFloat(member(e, "avail"));
      st_.storages.push_back(std::move(sto));
    }
  }

  void services() {
    std::vector<std::string> args{"is-active"};
    // args[0] is "is-active"; each later argument is one unit, the critical ones first.
    for (const auto n : kPVECriticalServices) args.emplace_back(n);
    for (const auto n : kPVEOptionalServices) args.emplace_back(n);
    st_.commandsUsed.push_back(joinedArgs("systemctl", args));
    // Under the whole collection's time, not the API steps' part of it.
    auto r = command(*ctx_, timeout_, "systemctl", args);
    const auto text = core::trim_space(r.output);
    // systemctl exits non-zero whenever a unit is inactive and still prints one line per unit; a run
    // that never ended by itself, or printed nothing, gave no answer.
    if (!r.exited || text.empty()) {
      st_.servicesAnswered = false;
      if (r.error && isTimedOut(*r.error))
        ++st_.apiTimeouts;
      else
        ++st_.apiFailures;
      return;
    }
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (true) {
      const auto nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // Lines pair with units in order, so line i-1 answers args[i]. Units beyond the printed lines
    // stay out of the map, and the checks read them as inactive.
    for (size_t i = 1; i < args.size(); ++i)
      if (i - 1 < lines.size()) st_.services[args[i]] = core::trim_space(lines[i - 1]) == "active";
  }

  // Both references must outlive the Collection, which collectProxmoxState builds and uses within
  // a single call.
  const config::CollectorRaw& s_;
  const VirtHost& host_;
  // Optional so they can be filled in the constructor body after with_timeout and with_deadline
  // return.
  std::optional<core::Context> ctx_, api_;
  std::function<void()> release_, releaseAPI_;
  std::chrono::nanoseconds timeout_{};
  proxmoxState st_;
};

}  // namespace

// Numbers pass through unchanged. Numeric text must be consumed whole after one optional leading
// '+', which from_chars would otherwise reject, so "+1.5" gives 1.5 and "12 MB" gives 0. Null,
// other types and bad text also give 0.
double asFloat(const core::Json* v) {
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return 0;
  std::string_view s = v->get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Out of range or not finite ("1e999", "NaN") would make the whole metric report unencodable.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return 0;
  return d;
}

// Null and any type other than boolean, number or string give false.
bool asBool(const core::Json* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (!v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return s == "1" || core::equal_simple_fold(s, "true") || core::equal_simple_fold(s, "yes");
}

// Non-string values, numbers included, give empty text.
std::string asString(const core::Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

proxmoxState collectProxmoxState(const core::Context& ctx, const config::CollectorRaw& settings, const VirtHost& host) {
  // The temporary Collection is destroyed once run returns, which releases both contexts.
  return Collection(ctx, settings, host).run();
}

core::Result<VirtReport> CollectProxmoxVE(const core::Context& ctx, core::Time t, const config::CollectorRaw& settings,
                                          const VirtHost& host) {
  // A disabled collector returns an empty report without running any command.
  if (settings.enabled != "true") return VirtReport{};
  const auto state = collectProxmoxState(ctx, settings, host);
  return VirtReport{buildProxmoxChecks(t, settings, state), buildProxmoxMetrics(t, state)};
}

}  // namespace tamro::collectors
