/*
 * Checks a defaulted Config before the agent starts and returns the first problem as a failed
 * Status. validate runs three checks in turn: required keys of enabled collectors, upper limits on
 * time and size settings, and the spool path; each stops at its first failure, so only one error
 * is reported. check_server_url is public and separate: it takes the URL apart by hand to require
 * an http or https scheme and a host.
 */
#include "config/validate.h"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"

namespace tamro::config {

using core::fail;

namespace {

// Trimming makes a URL of spaces count as empty.
bool blank(std::string_view s) { return core::trim_space(s).empty(); }

// Time settings the agent turns into durations or adds to clock readings, and sizes it turns into
// bytes: beyond these limits the arithmetic overflows (a 2^63-nanosecond clock ends in 2262).
struct Limit {
  int64_t max;
  // Human wording of max, shown in brackets in the error text.
  const char* meaning;
};
// 31536000 is 365 × 86400 seconds; the two 1048576 limits are 2^20 MB in a TiB and 2^20 KB in a
// GiB.
constexpr Limit kYearInSeconds{31536000, "one year"};
constexpr Limit kYearInHours{8760, "one year"};
constexpr Limit kTebibyteInMB{1048576, "1 TiB"};
constexpr Limit kGibibyteInKB{1048576, "1 GiB"};

core::Status validateCollectors(const Config& cfg) {
  for (const auto& [name, c] : cfg.collectors) {
    // Only the exact string "true" triggers the checks; any other value skips the entry.
    if (c.enabled != "true") continue;
    if (name == "mysql" || name == "mariadb" || name == "postgresql" || name == "redis") {
      if (c.service_names.empty()) {
        return fail(fmt::format("collector {0} is enabled but collectors.{0}.service_names is empty", name));
      }
      // Catches both an unset port (zero) and negatives; no upper bound is checked.
      if (c.check_port < 1) {
        return fail(fmt::format("collector {0} is enabled but collectors.{0}.check_port is invalid", name));
      }
    } else if (name == "nginx") {
      if (blank(c.status_url)) return fail("collector nginx is enabled but collectors.nginx.status_url is empty");
    } else if (name == "haproxy") {
      if (blank(c.stats_url)) return fail("collector haproxy is enabled but collectors.haproxy.stats_url is empty");
    } else if (name == "traefik") {
      if (blank(c.metrics_url)) {
        return fail("collector traefik is enabled but collectors.traefik.metrics_url is empty");
      }
    } else if (name == "rke2_server" || name == "rke2_agent") {
      if (c.services.empty()) {
        return fail(fmt::format("collector {0} is enabled but collectors.{0}.services is empty", name));
      }
      if (blank(c.kubeconfig)) {
        return fail(fmt::format("collector {0} is enabled but collectors.{0}.kubeconfig is empty", name));
      }
    }
  }
  return {};
}

core::Status validateLimits(const Config& cfg) {
  struct Setting {
    std::string key;
    int64_t value;
    Limit limit;
  };
  const RemediationConfig& r = cfg.remediation;
  const LogsConfig& l = cfg.logs;
  // Only the upper bound is checked here; values below 1 were already replaced by their defaults
  // for most of these settings.
  std::vector<Setting> settings = {
      {"agent.interval_seconds", cfg.agent.interval_seconds, kYearInSeconds},
      {"server.timeout_seconds", cfg.server.timeout_seconds, kYearInSeconds},
      {"remote_policy.refresh_interval_seconds", cfg.remote_policy.refresh_interval_seconds, kYearInSeconds},
      {"spool.max_size_mb", cfg.spool.max_size_mb, kTebibyteInMB},
      {"spool.max_age_hours", cfg.spool.max_age_hours, kYearInHours},
      {"discovery.scan_interval_seconds", cfg.discovery.scan_interval_seconds, kYearInSeconds},
      {"remediation.docker_disk_cleanup.revalidate_after_seconds", r.docker_disk_cleanup.revalidate_after_seconds,
       kYearInSeconds},
      {"remediation.docker_disk_cleanup.container_log_max_size_mb", r.docker_disk_cleanup.container_log_max_size_mb,
       kTebibyteInMB},
      {"remediation.docker_swarm_save_node.revalidate_after_seconds",
       r.docker_swarm_save_node.revalidate_after_seconds, kYearInSeconds},
      {"remediation.journald_vacuum.revalidate_after_seconds", r.journald_vacuum.revalidate_after_seconds,
       kYearInSeconds},
      {"logs.spool.max_size_mb", l.spool.max_size_mb, kTebibyteInMB},
      {"logs.spool.segment_size_mb", l.spool.segment_size_mb, kTebibyteInMB},
      {"logs.batching.flush_interval_seconds", l.batching.flush_interval_seconds, kYearInSeconds},
      {"logs.multiline.timeout_seconds", l.multiline.timeout_seconds, kYearInSeconds},
      {"logs.multiline.max_bytes_kb", l.multiline.max_bytes_kb, kGibibyteInKB},
      {"logs.limits.max_event_size_kb", l.limits.max_event_size_kb, kGibibyteInKB},
      {"logs.deduplication.window_seconds", l.deduplication.window_seconds, kYearInSeconds},
  };
  // Every entry, enabled or not, is checked for every key in this list, since all share
  // CollectorRaw; an unused key stays zero and passes.
  for (const auto& [name, c] : cfg.collectors) {
    const std::string prefix = "collectors." + name + ".";
    for (const auto& [key, value, limit] : std::initializer_list<Setting>{
             {"sample_seconds", c.sample_seconds, kYearInSeconds},
             {"reset_failed_delay_seconds", c.reset_failed_delay_seconds, kYearInSeconds},
             {"revalidate_after_seconds", c.revalidate_after_seconds, kYearInSeconds},
             {"reset_failed_cooldown_seconds", c.reset_failed_cooldown_seconds, kYearInSeconds},
             {"commands_timeout_seconds", c.commands_timeout_seconds, kYearInSeconds},
             {"unused_images.older_than_hours", c.unused_images.older_than_hours, kYearInHours},
             {"timeout_seconds", c.timeout_seconds, kYearInSeconds},
             {"command_timeout_seconds", c.command_timeout_seconds, kYearInSeconds},
         }) {
      // The key carries its full path: collectors.docker.timeout_seconds of 40000000 fails as
      // "collectors.docker.timeout_seconds is 40000000, above the limit of 31536000 (one year)".
      settings.push_back({prefix + key, value, limit});
    }
  }
  // Top-level settings are checked before collector ones, and the first one over its limit is
  // reported.
  for (const Setting& s : settings) {
    if (s.value > s.limit.max) {
      return fail(fmt::format("{} is {}, above the limit of {} ({})", s.key, s.value, s.limit.max, s.limit.meaning));
    }
  }
  return {};
}

// The spool directory is created when the first report is spooled; a file in its place would only
// show then, as lost reports.
core::Status check_spool_path(const std::string& path) {
  struct stat st {};
  // When stat succeeds, anything but a directory fails. When it fails, only ENOTDIR (a path
  // component is a file) fails; a missing directory passes, since it is created later.
  const bool not_dir = ::stat(path.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : errno == ENOTDIR;
  // The ENOTDIR text is used for both cases, including an existing regular file at the path.
  if (not_dir) return fail(fmt::format("spool.path {}: {}", path, core::errno_text(ENOTDIR)));
  return {};
}

}  // namespace

// The backend's base URL: refused at start rather than failing every request later.
core::Status check_server_url(std::string_view url) {
  const auto sep = url.find("://");
  const std::string scheme = core::to_lower(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  if (scheme != "http" && scheme != "https") {
    return fail(fmt::format("server URL {} is not an http or https URL", core::quote(url)));
  }
  // sep is known to be found here, because an empty scheme already failed above.
  std::string_view authority = url.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', so paths, queries and fragments are dropped.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    if (const auto close = authority.find(']'); close != std::string_view::npos) host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return fail(fmt::format("server URL {} has no host", core::quote(url)));
  return {};
}

// Collectors first, then limits, then the spool path; the first failure is returned unchanged.
core::Status validate(const Config& cfg) {
  if (auto valid = validateCollectors(cfg); !valid) return valid;
  if (auto valid = validateLimits(cfg); !valid) return valid;
  return check_spool_path(cfg.spool.path);
}

}  // namespace tamro::config
