/*
 * Produces the Docker checks. collectDocker first confirms the socket exists and the engine
 * answers a ping. It then reads /version and /info, and also /system/df when any collection flag
 * asks for it. It emits docker_engine, followed by the image and volume checks from the df record.
 * The image and volume severities are computed against GB thresholds but forced to "ok" while the
 * filesystem holding Docker's data is below 80% used. Every evidence map passes through check(),
 * which sorts keys throughout. CollectDocker builds a real API client; the lower-case functions
 * take a requester or records, and the image checks can also take an explicit time.
 */
#include "collectors/docker/docker.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/files.h"
#include "core/strings.h"
#include "docker/client.h"
#include "docker/text.h"

namespace tamro::collectors {
namespace {

// 2^30 bytes: the thresholds named in GB are applied as binary gigabytes.
constexpr double kGiB = 1073741824.0;
// Below this host disk usage no image or volume check raises an alert, whatever its size.
constexpr double kHostDiskAlertPercent = 80;
// An image carrying this repo tag counts as dangling; firstImageTag passes over it when looking
// for a real tag.
constexpr const char* kNone = "<none>:<none>";

// The evidence and every object in it are free-form maps: keys sorted throughout.
core::CheckResult check(core::Time t, std::string name, std::string state, std::string output, core::Json evidence) {
  core::sort_keys_deep(evidence);
  return core::CheckResult{"pexil-agent", std::move(name), std::move(state), std::move(output), std::move(evidence), t};
}

// The two usage checks: by size against thresholds in GB, compared as reals.
std::string usageSeverity(int64_t total, double warnGB, double critGB, double hostPct) {
  const double t = static_cast<double>(total);
  std::string state = "ok";
  // A threshold of 0 or less disables its level, and critical is tested first. With total 12 GiB,
  // warn 10 and crit 20 the result is "warning", which becomes "ok" if hostPct is 70.
  if (critGB > 0 && t >= critGB * kGiB) state = "critical";
  else if (warnGB > 0 && t >= warnGB * kGiB) state = "warning";
  return hostPct < kHostDiskAlertPercent ? "ok" : state;
}

// Whole bytes of a threshold in GB, cut towards zero and kept within range.
int64_t thresholdBytes(double gb) {
  // A NaN or very negative product gives INT64_MIN, and a huge one gives INT64_MAX. For example,
  // 1.5 GB gives 1610612736.
  const double b = gb * kGiB;
  if (!(b > -9.2e18)) return INT64_MIN;
  if (b >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(b);
}

// The two reclaim checks: reclaimable bytes against the thresholds in whole bytes.
std::string reclaimSeverity(int64_t reclaimable, double warnGB, double critGB, double hostPct) {
  std::string state = "ok";
  // Unlike usageSeverity, a threshold of 0 or less is not skipped: 0 GB gives 0 bytes, which any
  // non-negative reclaimable amount reaches.
  if (reclaimable >= thresholdBytes(critGB)) state = "critical";
  else if (reclaimable >= thresholdBytes(warnGB)) state = "warning";
  return hostPct < kHostDiskAlertPercent ? "ok" : state;
}


// The usage of the filesystem that holds the engine's data, or of "/" when that cannot be read.
double hostDiskUsagePercent(const std::string& dockerRootDir) {
  // A blank root dir falls back to /var/lib/docker. If neither that path nor "/" can be read, the
  // result is 0, which keeps every image and volume check at "ok".
  const std::string dir = core::trim_space(dockerRootDir).empty() ? "/var/lib/docker" : dockerRootDir;
  if (auto pct = core::filesystemUsagePercent(dir)) return *pct;
  if (auto pct = core::filesystemUsagePercent("/")) return *pct;
  return 0;
}

core::Json engineEvidence(const std::string& socket) {
  // Evidence for the two failing docker_engine checks, where the ping is recorded as false.
  return core::Json{{"resource", "docker"}, {"socket", socket}, {"docker_api_ping", false}};
}

}  // namespace

bool isDanglingImage(const docker::dockerImage& image) {
  // An image with no tags, or with any tag equal to the placeholder, counts as dangling.
  if (image.RepoTags.empty()) return true;
  return std::find(image.RepoTags.begin(), image.RepoTags.end(), kNone) != image.RepoTags.end();
}

std::string firstImageTag(const docker::dockerImage& image) {
  // The first real tag wins. Otherwise the first tag is used as it is (possibly empty or the
  // placeholder), and the image ID only when there are no tags at all.
  for (const auto& tag : image.RepoTags)
    if (!tag.empty() && tag != kNone) return tag;
  if (!image.RepoTags.empty()) return image.RepoTags.front();
  return image.Id;
}

std::vector<core::CheckResult> dockerImageChecks(core::Time t, const std::vector<docker::dockerImage>& images,
                                                 double hostPct, const config::CollectorRaw& s) {
  // Ages are measured from the current time.
  return dockerImageChecks(t, images, hostPct, s, core::Time::now());
}

std::vector<core::CheckResult> dockerImageChecks(core::Time t, const std::vector<docker::dockerImage>& images,
                                                 double hostPct, const config::CollectorRaw& s, core::Time now) {
  // Clamping to ±2^40 hours keeps hours × 3600 far inside int64_t.
  const int64_t hours = std::clamp<int64_t>(s.unused_images.older_than_hours, -(int64_t{1} << 40), int64_t{1} << 40);
  // With now at 1,000,000 s and 24 hours, the cutoff is 913,600; images created at or before that
  // time are old enough.
  const int64_t cutoff = now.unix_seconds() - hours * 3600;
  int64_t total = 0, reclaimable = 0;
  std::vector<const docker::dockerImage*> candidates;
  for (const auto& img : images) {
    // A zero Size falls back to VirtualSize for the totals.
    const int64_t size = img.Size != 0 ? img.Size : img.VirtualSize;
    total = docker::addSizes(total, size);
    // Images that containers use count only towards the total. Every unused image counts as
    // reclaimable, whatever its age, but only old or dangling ones (when included) become
    // candidates.
    if (img.Containers != 0) continue;
    reclaimable = docker::addSizes(reclaimable, size);
    if (img.Created <= cutoff || (s.unused_images.include_dangling && isDanglingImage(img))) candidates.push_back(&img);
  }

  std::vector<core::CheckResult> out;
  out.push_back(check(t, "docker_images_usage",
                      usageSeverity(total, s.image_usage_warning_gb, s.image_usage_critical_gb, hostPct),
                      "Uso de imagens Docker em " + docker::humanBytes(total),
                      core::Json{{"resource", "docker_images"},
                                 {"images_total_count", images.size()},
                                 {"images_size_bytes", total},
                                 {"images_size_human", docker::humanBytes(total)},
                                 {"images_reclaimable_bytes", reclaimable},
                                 {"images_reclaimable_human", docker::humanBytes(reclaimable)},
                                 {"threshold_warning_gb", s.image_usage_warning_gb},
                                 {"threshold_critical_gb", s.image_usage_critical_gb},
                                 {"cleanup_enabled", s.cleanup.enabled},
                                 {"cleanup_dry_run", s.cleanup.dry_run},
                                 {"cleanup_images_enabled", s.cleanup.images.enabled},
                                 {"host_disk_usage_percent", hostPct}}));
  // The usage check is always emitted; the unused-images check only when it is enabled.
  if (!s.unused_images.enabled) return out;

  // Largest first; equal sizes keep the engine's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const docker::dockerImage* a, const docker::dockerImage* b) { return a->Size > b->Size; });
  core::Json top = core::Json::array();
  // At most 10 candidates are listed.
  for (size_t i = 0; i < candidates.size() && i < 10; ++i) {
    const auto& img = *candidates[i];
    top.push_back(core::Json{{"id", img.Id},
                             {"tag", firstImageTag(img)},
                             {"size_bytes", img.Size},
                             {"size_human", docker::humanBytes(img.Size)},
                             {"created_at", core::Time::from_unix_nano(core::seconds_duration(img.Created).count()).rfc3339()}});
  }
  out.push_back(check(t, "docker_unused_images",
                      reclaimSeverity(reclaimable, s.image_usage_warning_gb, s.image_usage_critical_gb, hostPct),
                      "Imagens Docker nao usadas podem liberar " + docker::humanBytes(reclaimable),
                      core::Json{{"resource", "docker_unused_images"},
                                 {"unused_images_count", candidates.size()},
                                 {"unused_images_size_bytes", reclaimable},
                                 {"unused_images_size_human", docker::humanBytes(reclaimable)},
                                 {"older_than_hours", s.unused_images.older_than_hours},
                                 {"top_unused_images", std::move(top)},
                                 {"cleanup_enabled", s.cleanup.enabled},
                                 {"cleanup_dry_run", s.cleanup.dry_run},
                                 {"cleanup_images_enabled", s.cleanup.images.enabled},
                                 {"host_disk_usage_percent", hostPct}}));
  return out;
}

std::vector<core::CheckResult> dockerVolumeChecks(core::Time t, const std::vector<docker::dockerVolume>& volumes,
                                                  const std::vector<docker::dockerContainer>& containers,
                                                  double hostPct, const config::CollectorRaw& s) {
  // Names of volumes mounted by any container, sorted for binary_search. The views point into
  // `containers`, which outlives this function.
  std::vector<std::string_view> inUse;
  for (const auto& c : containers)
    for (const auto& m : c.Mounts)
      if (m.Type == "volume" && !m.Name.empty()) inUse.push_back(m.Name);
  std::sort(inUse.begin(), inUse.end());

  int64_t total = 0, unusedSize = 0;
  size_t unusedCount = 0;
  core::Json unused = core::Json::array();
  for (const auto& v : volumes) {
    total = docker::addSizes(total, v.UsageData.Size);
    // A volume is unused when no container mount names it. Unlike images, there is no age filter.
    if (std::binary_search(inUse.begin(), inUse.end(), std::string_view(v.Name))) continue;
    ++unusedCount;
    unusedSize = docker::addSizes(unusedSize, v.UsageData.Size);
    unused.push_back(core::Json{{"name", v.Name},
                                {"driver", v.Driver},
                                {"mountpoint", v.Mountpoint},
                                {"labels", v.Labels},
                                {"size_bytes", v.UsageData.Size},
                                {"size_human", docker::humanBytes(v.UsageData.Size)},
                                {"used_by_containers", core::Json::array()}});
  }

  std::vector<core::CheckResult> out;
  out.push_back(check(t, "docker_volumes_usage",
                      usageSeverity(total, s.volume_usage_warning_gb, s.volume_usage_critical_gb, hostPct),
                      "Uso de volumes Docker em " + docker::humanBytes(total),
                      core::Json{{"resource", "docker_volumes"},
                                 {"local_volumes_count", volumes.size()},
                                 {"local_volumes_size_bytes", total},
                                 {"local_volumes_size_human", docker::humanBytes(total)},
                                 {"unused_volumes_count", unusedCount},
                                 {"unused_volumes_size_bytes", unusedSize},
                                 {"unused_volumes_size_human", docker::humanBytes(unusedSize)},
                                 {"threshold_warning_gb", s.volume_usage_warning_gb},
                                 {"threshold_critical_gb", s.volume_usage_critical_gb},
                                 {"cleanup_enabled", s.cleanup.enabled},
                                 {"cleanup_dry_run", s.cleanup.dry_run},
                                 {"cleanup_volumes_enabled", false},
                                 {"cleanup_allowed_label", s.unused_volumes.allowed_cleanup_label},
                                 {"host_disk_usage_percent", hostPct}}));
  // The usage check is always emitted; the unused-volumes check only when it is enabled.
  if (!s.unused_volumes.enabled) return out;
  out.push_back(check(t, "docker_unused_volumes",
                      reclaimSeverity(unusedSize, s.volume_usage_warning_gb, s.volume_usage_critical_gb, hostPct),
                      "Volumes Docker nao usados somam " + docker::humanBytes(unusedSize),
                      core::Json{{"resource", "docker_unused_volumes"},
                                 {"unused_volumes_count", unusedCount},
                                 {"unused_volumes_size_bytes", unusedSize},
                                 {"unused_volumes_size_human", docker::humanBytes(unusedSize)},
                                 {"unused_volumes", std::move(unused)},
                                 {"cleanup_enabled", s.cleanup.enabled},
                                 {"cleanup_dry_run", s.cleanup.dry_run},
                                 {"cleanup_volumes_enabled", false},
                                 {"require_label_for_auto_cleanup", true},
                                 {"allowed_cleanup_label", s.unused_volumes.allowed_cleanup_label},
                                 {"host_disk_usage_percent", hostPct}}));
  return out;
}

std::vector<core::CheckResult> collectDocker(const core::Context& ctx, core::Time t, docker::Requester& engine,
                                             const config::CollectorRaw& s) {
  const std::string socket = docker::socketAsWritten(s.socket);
  struct stat st{};
  if (::stat(socket.c_str(), &st) != 0)
    return {check(t, "docker_engine", "warning", "Docker socket nao encontrado", engineEvidence(socket))};
  // A failed ping gives one critical check carrying the error, and nothing else is asked.
  if (auto ping = engine.Ping(ctx); !ping) {
    auto ev = engineEvidence(socket);
    ev["error"] = ping.error().message();
    return {check(t, "docker_engine", "critical", "Docker API nao respondeu no socket configurado", std::move(ev))};
  }

  // A failed /version or /info leaves its record empty; the engine check still reports the ping.
  docker::dockerVersion version;
  docker::dockerInfo info;
  // Each record is reset to empty on failure, so nothing reported comes from a failed request.
  if (!docker::Get(engine, ctx, "/version", version)) version = {};
  if (!docker::Get(engine, ctx, "/info", info)) info = {};
  const bool images = s.collect_df || s.collect_images;
  const bool volumes = s.collect_df || s.collect_volumes;
  docker::dockerDF df;
  std::optional<core::Error> dfError;
  // collect_containers alone still triggers the request, but no image or volume check follows from
  // it, and a failure is not recorded in the evidence.
  if (s.collect_df || s.collect_images || s.collect_volumes || s.collect_containers) {
    if (auto got = docker::Get(engine, ctx, "/system/df", df); !got) dfError = got.error();
  }

  // Values from /info are preferred, with /version filling in those that are empty.
  core::Json ev{{"resource", "docker"},
                {"docker_api_ping", true},
                {"server_version", docker::firstNonEmpty({info.ServerVersion, version.Version})},
                {"api_version", version.ApiVersion},
                {"operating_system", docker::firstNonEmpty({info.OperatingSystem, version.Os})},
                {"architecture", docker::firstNonEmpty({info.Architecture, version.Arch})},
                {"cgroup_driver", info.CgroupDriver},
                {"storage_driver", info.Driver},
                {"logging_driver", info.LoggingDriver},
                {"swarm_local_node_state", info.Swarm.LocalNodeState},
                {"swarm_control_available", info.Swarm.ControlAvailable},
                {"docker_root_dir", info.DockerRootDir}};
  if (dfError && (images || volumes)) ev["error"] = dfError->message();
  std::vector<core::CheckResult> out;
  out.push_back(check(t, "docker_engine", "ok", "Docker Engine API respondendo", std::move(ev)));
  // A failed df leaves only the engine check, whose evidence carries the error when images or
  // volumes were wanted.
  if (dfError || !(images || volumes)) return out;

  // The host usage is read only when at least one image or volume check will be built.
  const double hostPct = hostDiskUsagePercent(info.DockerRootDir);
  if (images)
    for (auto& c : dockerImageChecks(t, df.Images, hostPct, s)) out.push_back(std::move(c));
  if (volumes)
    for (auto& c : dockerVolumeChecks(t, df.Volumes, df.Containers, hostPct, s)) out.push_back(std::move(c));
  return out;
}

std::vector<core::CheckResult> CollectDocker(const core::Context& ctx, core::Time t, const config::CollectorRaw& s) {
  if (s.enabled != "true") return {};
  // The request timeout comes from the configured timeout_seconds through requestTimeout.
  docker::APIClient client(docker::socketAsWritten(s.socket), docker::requestTimeout(s.timeout_seconds));
  return collectDocker(ctx, t, client, s);
}

}  // namespace tamro::collectors
