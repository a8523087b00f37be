/*
 * Chooses which systemd services to check and classifies each one from its unit properties.
 * resolveServiceCandidates merges the OS profile's default and optional services with the
 * operator's extra services and records one policy per name. CollectSystemd drops ignored names,
 * tries one batched show through showUnits, and gives collectSystemd a reader that falls back to a
 * single realSystemctlShow for any name the batch lacks. Each set of properties goes to
 * classifyService, whose decide step turns LoadState and ActiveState into a state, a message and
 * an evidence policy. The first read error stops the pass and keeps the checks made so far.
 */
#include "collectors/systemd/systemd_services.h"

#include "core/glob.h"
#include "core/strings.h"

namespace tamro::collectors {
namespace {

// Every unit read gets this fixed limit; commands_timeout_seconds does not change it.
constexpr auto kShowLimit = std::chrono::seconds(5);

// A missing property reads as an empty string; the static empty string gives the returned
// reference something that outlives the call.
const std::string& property(const UnitProperties& props, std::string_view key) {
  static const std::string empty;
  const auto it = props.find(key);
  return it == props.end() ? empty : it->second;
}

struct Verdict {
  std::string state;
  std::string output;
  std::string policy;  // the evidence's `policy`
};

Verdict decide(const std::string& name, const std::string& load, const std::string& active,
               const std::string& policy, const config::CollectorRaw& s) {
  const bool optional = policy == "optional";
  const bool requiredCritical = s.required_services_are_critical;
  // A result is "critical" only when required_services_are_critical and the matching
  // failed_is_critical or inactive_is_critical setting are both true; otherwise it is "warning".
  const auto severity = [&](bool critical) { return requiredCritical && critical ? "critical" : "warning"; };

  // A not-found unit is settled here for each of the three known policies; any other policy falls
  // through to the checks below.
  if (load == "not-found") {
    if (optional) return {"skipped", "Servico opcional " + name + " nao instalado; ignorado", "optional_not_installed"};
    if (policy == "os_default")
      return {"skipped", "Servico " + name + " nao encontrado para este perfil de OS; ignorado",
              "not_applicable_for_os"};
    if (policy == "extra_service") {
      if (s.alert_on_missing_extra_services)
        return {"warning", "Servico extra " + name + " configurado nao encontrado", "extra_service"};
      return {"skipped", "Servico extra " + name + " nao encontrado; alerta desativado", "extra_service"};
    }
  }
  // Masked is tested before ActiveState, so a masked unit is reported as masked whatever its
  // active state; its severity follows failed_is_critical.
  if (load == "masked") {
    if (optional) return {"skipped", "Servico opcional " + name + " mascarado; ignorado", "optional"};
    return {severity(s.failed_is_critical), "Servico systemd " + name + " mascarado", policy};
  }
  // An active unit is ok under every policy, optional included.
  if (active == "active") return {"ok", "systemd service " + name + " is active", policy};
  if (active == "failed") return {severity(s.failed_is_critical), "Servico systemd em failed", policy};
  if (active == "inactive") {
    // An inactive optional service is skipped and tagged optional_not_installed, the same policy
    // as a missing one.
    if (optional) return {"skipped", "Servico opcional " + name + " inativo; ignorado", "optional_not_installed"};
    return {severity(s.inactive_is_critical), "Servico systemd " + name + " inativo", policy};
  }
  // Any other ActiveState, such as "activating", is a warning that names the state, and is never
  // critical.
  return {"warning", "systemd service " + name + " is " + active, policy};
}

}  // namespace

const serviceSet& serviceSetForProfile(const std::string& profile) {
  // The lambda runs once, on the first call, to build the table. Debian and Ubuntu share one set;
  // Oracle Linux and rhel_like share another.
  static const std::map<std::string, serviceSet, std::less<>> kProfiles = [] {
    const serviceSet debianLike{{"ssh", "systemd-journald", "cron", "rsyslog"},
                                {"sshd", "systemd-resolved", "NetworkManager", "firewalld"}};
    const serviceSet rhelLike{{"sshd", "systemd-journald", "crond", "rsyslog"},
                              {"NetworkManager", "firewalld", "chronyd"}};
    return std::map<std::string, serviceSet, std::less<>>{
        {"debian", debianLike},
        {"ubuntu", debianLike},
        {"oracle_linux", rhelLike},
        {"rhel_like", rhelLike},
        {"unknown", serviceSet{{"systemd-journald"}, {}}},
    };
  }();
  const auto it = kProfiles.find(profile);
  // The table always has the "unknown" row, so this find never returns end.
  return it != kProfiles.end() ? it->second : kProfiles.find("unknown")->second;
}

ServiceCandidates resolveServiceCandidates(const config::CollectorRaw& settings, const runtime::OSProfile& profile) {
  ServiceCandidates c;
  // Names are trimmed and blank ones dropped. A repeated name keeps its first place in names but
  // takes the policy of its last addition: "sshd", optional for Debian and also listed as an extra
  // service, keeps its slot and ends with extra_service.
  const auto add = [&c](std::string_view raw, const char* policy) {
    const std::string_view name = core::trim_space(raw);
    if (name.empty()) return;
    auto [it, added] = c.policy.insert_or_assign(std::string(name), policy);
    // names gets a copy of the key only on first insertion, so it holds no duplicates.
    if (added) c.names.push_back(it->first);
  };
  // Defaults go in before optional services and extras come last, so a name in several lists ends
  // with the latest policy.
  if (settings.use_os_defaults) {
    const serviceSet& set = serviceSetForProfile(profile.Profile);
    for (const auto& n : set.Defaults) add(n, "os_default");
    for (const auto& n : set.Optional) add(n, "optional");
  }
  for (const auto& n : settings.extra_services) add(n, "extra_service");
  return c;
}

CheckResult classifyService(const std::string& name, const UnitProperties& props, const std::string& policy,
                            core::Time checkTime, const config::CollectorRaw& settings,
                            const runtime::OSProfile& profile) {
  const std::string& load = property(props, "LoadState");
  const std::string& active = property(props, "ActiveState");
  Verdict v = decide(name, load, active, policy, settings);

  core::Json ev = core::Json::object();
  ev["service"] = name;
  ev["resource"] = name;
  ev["load_state"] = load;
  ev["active_state"] = active;
  ev["sub_state"] = property(props, "SubState");
  ev["unit_file_state"] = property(props, "UnitFileState");
  ev["os_profile"] = profile.Profile;
  ev["policy"] = std::move(v.policy);
  // Both "os_default" and "extra_service" count as monitored; "optional" does not.
  ev["monitored"] = policy == "os_default" || policy == "extra_service";
  ev["ignored"] = false;
  // process_pid appears only when MainPID or ExecMainPID holds a positive number.
  if (const int64_t pid = parseSystemdPID(props); pid > 0) ev["process_pid"] = pid;

  return CheckResult{"pexil-agent", "systemd_service", std::move(v.state), std::move(v.output), std::move(ev),
                     checkTime};
}

bool isIgnoredService(const config::CollectorRaw& settings, std::string_view name) {
  for (const auto& pattern : settings.ignored_services)
    if (core::path_matches(pattern, name)) return true;
  return false;
}

SystemdServiceChecks collectSystemd(const core::Context& ctx, core::Time checkTime, const UnitPropertyReader& reader,
                                    const config::CollectorRaw& settings, const runtime::OSProfile& profile) {
  SystemdServiceChecks out;
  const ServiceCandidates candidates = resolveServiceCandidates(settings, profile);
  for (const auto& name : candidates.names) {
    // Ignored names get no read and no check, not even a skipped one.
    if (isIgnoredService(settings, name)) continue;
    auto props = reader(ctx, kShowLimit, name);
    if (!props) {
      // A failed read ends the pass; the checks already pushed stay in out.
      out.error = std::move(props.error());
      return out;
    }
    out.checks.push_back(
        classifyService(name, *props, candidates.policy.find(name)->second, checkTime, settings, profile));
  }
  return out;
}

SystemdServiceChecks CollectSystemd(const core::Context& ctx, core::Time checkTime,
                                    const config::CollectorRaw& settings, const runtime::OSProfile& profile,
                                    const Systemctl& sys) {
  if (settings.enabled != "true") return {};
  // Without systemctl the result is no checks plus the error.
  if (auto st = sys.available(); !st) return {{}, st.error()};
  // All services are read with one systemctl when its answer lines up with the names; a service
  // missing from it is read on its own.
  std::vector<std::string> watched;
  // Ignored names are filtered here too, so the batch asks only for names collectSystemd will
  // read; collectSystemd filters them again from a fresh candidate list built the same way.
  for (auto& name : resolveServiceCandidates(settings, profile).names)
    if (!isIgnoredService(settings, name)) watched.push_back(std::move(name));
  // An empty map from showUnits makes every lookup below fall back to one realSystemctlShow per
  // name.
  const auto batch = showUnits(ctx, kShowLimit, watched, sys);
  // The reader captures batch and sys by reference; collectSystemd uses it only within this call,
  // before either goes out of scope.
  const UnitPropertyReader reader = [&](const core::Context& c, std::chrono::nanoseconds limit,
                                        const std::string& name) -> core::Result<UnitProperties> {
    // A batch hit returns a copy of the stored properties; the limit passed in is used only for
    // the fallback.
    if (const auto it = batch.find(name); it != batch.end()) return it->second;
    return realSystemctlShow(c, limit, name, sys);
  };
  return collectSystemd(ctx, checkTime, reader, settings, profile);
}

}  // namespace tamro::collectors
