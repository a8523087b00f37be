/*
 * Probes a host for libvirt and turns what it finds into health checks and count samples.
 * CollectLibvirt asks systemctl which known daemon is active and looks for the first existing
 * control socket. When enabled and virsh is on the path, it then runs four read-only virsh
 * listings, whose text goes through fieldsOf and eachLine into parseVirshDomains and
 * countVirshTableRows. Every command runs through runReadonlyCommand under one context capped at
 * kCollectionLimit. Each attempted command's text is recorded in the evidence that all five checks
 * share.
 */
#include <array>

#include "collectors/virt/readonly_command.h"
#include "collectors/virt/virt.h"
#include "core/strings.h"

namespace tamro::collectors {
namespace {

// Tried in this order; the first unit that systemctl reports as active is the one named in the
// report.
constexpr std::array<std::string_view, 4> kLibvirtDaemons = {"libvirtd", "virtqemud", "virtlogd", "virtlockd"};
// Default socket locations, consulted only when the settings list no socket paths of their own.
constexpr std::array<std::string_view, 2> kLibvirtSockets = {"/run/libvirt/libvirt-sock",
                                                             "/var/run/libvirt/libvirt-sock"};
// Upper bound for the whole collection; the caller's own deadline still applies when it is
// earlier.
constexpr auto kCollectionLimit = std::chrono::seconds(10);

// The white-space separated fields of one line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  // Splits on runs of the characters in core::kSpaces, so "  a  b " gives {"a", "b"} and an empty
  // or all-space line gives an empty vector; the views point into the caller's text.
  std::vector<std::string_view> out;
  while (true) {
    const auto b = line.find_first_not_of(core::kSpaces);
    if (b == std::string_view::npos) return out;
    line.remove_prefix(b);
    const auto e = line.find_first_of(core::kSpaces);
    out.push_back(line.substr(0, e));
    if (e == std::string_view::npos) return out;
    line.remove_prefix(e);
  }
}

template <class F>
void eachLine(std::string_view text, F f) {
  // Calls f once per '\n'-separated piece, including a final empty piece after a trailing newline
  // ("a\n" gives "a" then ""), and once with "" for empty text; callers skip blank pieces
  // themselves.
  while (true) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::string decimal(int64_t n) { return std::to_string(n); }

}  // namespace

// Counts rows of `virsh list --all`. Fields from the third on are rejoined with single spaces so a
// two-word state survives: " 3   web   shut off" gives fields {"3","web","shut","off"} and state
// "shut off", adding one to total and to shutoff. The "Id" header, the dashed separator and rows
// with fewer than three fields are skipped.
VirshDomains parseVirshDomains(std::string_view text) {
  VirshDomains d;
  eachLine(text, [&](std::string_view line) {
    const auto f = fieldsOf(line);
    if (f.size() < 3 || f[0] == "Id" || f[0].starts_with("---")) return;
    std::string state(f[2]);
    for (size_t i = 3; i < f.size(); ++i) state.append(" ").append(f[i]);
    ++d.total;
    if (state == "running") ++d.running;
    if (state == "shut off") ++d.shutoff;
  });
  return d;
}

// Counts data rows of a virsh table, skipping blank lines, the header whose first field is "Name"
// and the dashed separator.
int64_t countVirshTableRows(std::string_view text) {
  int64_t rows = 0;
  eachLine(text, [&](std::string_view line) {
    const auto f = fieldsOf(line);
    if (!f.empty() && f[0] != "Name" && !f[0].starts_with("---")) ++rows;
  });
  return rows;
}

core::Result<VirtReport> CollectLibvirt(const core::Context& parent, core::Time t, const config::CollectorRaw& s,
                                        const VirtHost& host) {
  // A disabled collector yields an empty report, not an error.
  if (s.enabled != "true") return VirtReport{};
  auto [ctx, release] = core::Context::with_timeout(parent, kCollectionLimit);
  // Per-command timeout: a positive setting is capped at 3600 seconds, and zero or a negative
  // value falls back to 5 seconds.
  const std::chrono::nanoseconds timeout =
      s.command_timeout_seconds > 0
          ? std::chrono::nanoseconds(std::chrono::seconds(std::min<int64_t>(s.command_timeout_seconds, 3600)))
          : std::chrono::seconds(5);
  std::vector<std::string> commands;
  auto run = [&](const std::string& name, std::vector<std::string> args) {
    return runReadonlyCommand(ctx, timeout, name, args, host.run);
  };

  std::string daemon;
  for (const auto name : kLibvirtDaemons) {
    const std::string unit = std::string(name) + ".service";
    auto r = run("systemctl", {"is-active", unit});
    // Recorded whether or not the probe succeeded, so the evidence lists every unit that was asked
    // about.
    commands.push_back("systemctl is-active " + unit);
    if (r.ok() && core::trim_space(r.output) == "active") {
      daemon = name;
      break;
    }
  }

  std::string socket;
  // Configured paths replace the defaults rather than adding to them; the first one that exists
  // wins.
  if (!s.socket_paths.empty()) {
    for (const auto& p : s.socket_paths)
      if (host.exists(p)) {
        socket = p;
        break;
      }
  } else {
    for (const auto p : kLibvirtSockets)
      if (host.exists(p)) {
        socket = p;
        break;
      }
  }

  VirshDomains domains;
  int64_t pools = 0, networks = 0;
  bool partial = false;
  // Each virsh step is skipped once the collection context is done, and a skipped step is not
  // added to commands_used.
  if (s.use_virsh && host.findExecutable("virsh")) {
    if (!ctx.done()) {
      auto r = run("virsh", {"list", "--all"});
      if (r.ok())
        domains = parseVirshDomains(r.output);
      else
        partial = true;
      commands.push_back("virsh list --all");
    }
    if (!ctx.done()) {
      // Only success matters here; the output is not parsed.
      if (!run("virsh", {"nodeinfo"}).ok()) partial = true;
      commands.push_back("virsh nodeinfo");
    }
    if (!ctx.done()) {
      auto r = run("virsh", {"pool-list", "--all"});
      if (r.ok())
        pools = countVirshTableRows(r.output);
      else
        partial = true;
      commands.push_back("virsh pool-list --all");
    }
    if (!ctx.done()) {
      auto r = run("virsh", {"net-list", "--all"});
      if (r.ok())
        networks = countVirshTableRows(r.output);
      else
        partial = true;
      commands.push_back("virsh net-list --all");
    } else {
      partial = true;
    }
  }
  // Frees the collection context before the report is built; no command runs after this point.
  release();

  // One evidence object, copied into every check below.
  core::Json ev = core::Json::object();
  ev["resource"] = "libvirt";
  ev["service"] = daemon;
  ev["active"] = !daemon.empty();
  ev["socket"] = socket;
  ev["domains_total"] = domains.total;
  ev["domains_running"] = domains.running;
  ev["domains_shutoff"] = domains.shutoff;
  ev["storage_pools"] = pools;
  ev["networks"] = networks;
  ev["commands_used"] = commands;
  ev["partial"] = partial;

  auto check = [&](const char* name, const char* state, std::string output) {
    return core::CheckResult{"pexil-agent", name, state, std::move(output), ev, t};
  };
  VirtReport out;
  // Pools and networks are always reported "ok"; only the daemon, the socket and a partial
  // collection lead to other states.
  out.checks = {
      daemon.empty() ? check("libvirt_daemon_active", "warning", "Nenhum daemon libvirt (libvirtd/virtqemud) ativo")
                     : check("libvirt_daemon_active", "ok", "Daemon libvirt (" + daemon + ") ativo"),
      socket.empty() ? check("libvirt_socket_available", "warning", "Nenhum socket libvirt encontrado")
                     : check("libvirt_socket_available", "ok", "Socket libvirt encontrado em " + socket),
      partial
          ? check("libvirt_domains_health", "degraded", "Coleta parcial de dominios libvirt (virsh falhou ou expirou)")
          : check(
                "libvirt_domains_health", "ok",
                "Dominios libvirt: " + decimal(domains.total) + " total, " + decimal(domains.running) + " em execucao"),
      check("libvirt_storage_pools_health", "ok", "Storage pools libvirt: " + decimal(pools)),
      check("libvirt_networks_health", "ok", "Redes libvirt: " + decimal(networks)),
  };
  const core::Json labels = {{"resource", "libvirt"}};
  // Each count becomes a sample with unit "count" and the single label resource=libvirt.
  for (const auto& [name, value] :
       std::initializer_list<std::pair<const char*, int64_t>>{{"libvirt_domains_total", domains.total},
                                                              {"libvirt_domains_running", domains.running},
                                                              {"libvirt_domains_shutoff", domains.shutoff},
                                                              {"libvirt_storage_pools_total", pools},
                                                              {"libvirt_networks_total", networks}})
    out.samples.push_back({name, static_cast<double>(value), "count", labels, t});
  return out;
}

}  // namespace tamro::collectors
