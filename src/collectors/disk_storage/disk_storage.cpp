/*
 * Builds the single disk_storage_breakdown check. It reads the usage of "/", asks the Docker
 * engine's /system/df when its socket exists, runs "journalctl --disk-usage", and runs "du" on two
 * fixed directories and up to ten configured ones. Each measurement that succeeds adds keys to one
 * evidence object, and each that fails is left out. Every command goes through run(), which uses
 * the injected runner when one is set and the real process runner otherwise, always with the
 * 10-second limit. The check's state depends only on the usage of "/".
 */
#include "collectors/disk_storage/disk_storage.h"

#include <sys/stat.h>

#include <charconv>

#include <re2/re2.h>

#include "core/files.h"
#include "core/strings.h"
#include "docker/client.h"
#include "docker/records.h"
#include "docker/text.h"

namespace tamro::collectors {
namespace {

constexpr std::chrono::seconds kCommandLimit{10};
// Configured extra paths beyond this count are dropped without notice; the two fixed directories
// do not count towards it.
constexpr size_t kMaxExtraPaths = 10;

core::CommandResult run(const CommandRunner& runner, const core::Context& ctx, const std::string& program,
                        const std::vector<std::string>& args, core::Capture capture) {
  const core::CommandOptions opts{capture, kCommandLimit};
  return runner ? runner(ctx, program, args, opts) : core::run_command(ctx, program, args, opts);
}

// Writes a pair of keys: prefix "size" with 4096 gives size_bytes 4096 and size_human as
// humanBytes formats it.
void putSize(core::Json& obj, const std::string& prefix, int64_t bytes) {
  obj[prefix + "_bytes"] = bytes;
  obj[prefix + "_human"] = docker::humanBytes(bytes);
}


}  // namespace

void collectDockerBreakdown(const core::Context& ctx, core::Json& evidence, docker::Requester& engine) {
  docker::dockerDF df;
  if (!docker::Get(engine, ctx, "/system/df", df)) return;
  int64_t images = 0, volumes = 0;
  // Only images that no container uses count as reclaimable, and likewise only volumes with a zero
  // reference count below.
  for (const auto& img : df.Images)
    if (img.Containers == 0) images = docker::addSizes(images, img.Size);
  for (const auto& v : df.Volumes)
    if (v.UsageData.RefCount == 0) volumes = docker::addSizes(volumes, v.UsageData.Size);
  putSize(evidence, "docker_layers_size", df.LayersSize);
  putSize(evidence, "docker_build_cache", df.BuilderSize);
  putSize(evidence, "docker_images_reclaimable", images);
  putSize(evidence, "docker_volumes_reclaimable", volumes);
}

core::Result<int64_t> parseJournaldDiskUsage(std::string_view text) {
  // Case-insensitive: captures the number (digits and dots) and an optional unit letter, then
  // allows an optional "i" and "B", so "1.5G", "1.5GiB" and "200.0M" all match.
  static const RE2 re(R"((?i)take up\s+([\d.]+)\s*([KMGT]?)i?B?\s+in the file system)");
  std::string number, unit;
  if (!RE2::PartialMatch(text, re, &number, &unit)) return core::fail("journald disk usage not found in output");
  double v = 0;
  // The whole capture must parse: "1.2.3" passes the regex, but from_chars stops at the second
  // dot, so it fails here.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size())
    return core::fail("parse journald disk usage " + core::quote(number));
  double mult = 1;
  // Clearing bit 0x20 upper-cases an ASCII letter, so "k" and "K" match the same case; an empty
  // unit leaves the multiplier at 1 (plain bytes). For "1.5G": 1.5 × 1073741824 = 1610612736.
  switch (unit.empty() ? '\0' : unit[0] & ~0x20) {
    case 'K': mult = 1024.0; break;
    case 'M': mult = 1024.0 * 1024; break;
    case 'G': mult = 1024.0 * 1024 * 1024; break;
    case 'T': mult = 1024.0 * 1024 * 1024 * 1024; break;
    default: break;
  }
  const double bytes = v * mult;
  // Written as a negated comparison so that any value not below the bound, including NaN, is
  // rejected; the bound keeps the cast within int64_t.
  if (!(bytes < 9.2e18)) return core::fail("journald disk usage out of range");
  return static_cast<int64_t>(bytes);
}

core::Result<int64_t> journaldDiskUsageBytes(const core::Context& ctx, const CommandRunner& runner) {
  auto r = run(runner, ctx, "journalctl", {"--disk-usage"}, core::Capture::Combined);
  // A failure to run the command is passed on unchanged, and no parsing is tried.
  if (r.error) return std::unexpected(*r.error);
  return parseJournaldDiskUsage(r.output);
}

core::Result<int64_t> directorySize(const core::Context& ctx, const std::string& path, const CommandRunner& runner) {
  // "--" keeps a configured path that starts with "-" an operand.
  auto r = run(runner, ctx, "du", {"-sx", "-B1", "--", path}, core::Capture::StdoutOnly);
  if (r.error) return std::unexpected(*r.error);
  const auto text = core::trim_space(r.output);
  // The size is the text before the first whitespace: "4096\t/var/log" gives "4096".
  const auto field = text.substr(0, text.find_first_of(core::kSpaces));
  if (field.empty()) return core::fail("du printed no size for " + path);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || end != field.data() + field.size()) return core::fail("parse du size " + core::quote(field));
  return n;
}

core::Json directorySizes(const core::Context& ctx, const std::vector<std::string>& paths, const CommandRunner& runner) {
  core::Json list = core::Json::array();
  for (const auto& path : paths) {
    struct stat st{};
    // A missing path is still listed, with exists false. A path that exists but that du cannot
    // measure gets no size keys.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    core::Json obj{{"exists", exists}, {"path", path}};
    if (exists)
      if (auto size = directorySize(ctx, path, runner)) putSize(obj, "size", *size);
    list.push_back(core::sorted_keys(obj));
  }
  return list;
}

std::vector<core::CheckResult> CollectDiskStorageBreakdown(const core::Context& ctx, core::Time t,
                                                           const config::CollectorRaw& s,
                                                           const DiskStorageOptions& options) {
  // Any value other than exactly "true", including an empty one, disables the collector.
  if (s.enabled != "true") return {};
  auto usage = options.usagePercent ? options.usagePercent("/") : core::filesystemUsagePercent("/");

  core::Json ev{{"resource", "/"}};
  if (usage) ev["root_usage_percent"] = *usage;

  const std::string socket = docker::socketPath(s.socket);
  struct stat st{};
  // The Docker part runs only when the socket path can be stat'ed; an injected engine factory that
  // returns null skips it as well.
  if (::stat(socket.c_str(), &st) == 0) {
    if (options.engine) {
      if (auto engine = options.engine(socket)) collectDockerBreakdown(ctx, ev, *engine);
    } else {
      docker::APIClient engine(socket, std::chrono::seconds(10));
      collectDockerBreakdown(ctx, ev, engine);
    }
  }
  if (auto bytes = journaldDiskUsageBytes(ctx, options.runCommand)) putSize(ev, "journald_usage", *bytes);

  std::vector<std::string> paths = {"/var/lib/postgresql", "/var/log"};
  // Extra paths come after the two defaults, so the directories list keeps that order.
  for (size_t i = 0; i < s.extra_paths.size() && i < kMaxExtraPaths; ++i) paths.push_back(s.extra_paths[i]);
  ev["directories"] = directorySizes(ctx, paths, options.runCommand);

  std::string state, output;
  // The thresholds are inclusive: 90.0 is critical, 87.5 is warning and 84.9 is ok.
  if (!usage) {
    state = "warning";
    output = "Uso de disco raiz nao pode ser lido: " + usage.error().message();
  } else if (*usage >= 90) {
    state = "critical";
    output = "Uso de disco raiz critico";
  } else if (*usage >= 85) {
    state = "warning";
    output = "Uso de disco raiz elevado";
  } else {
    state = "ok";
    output = "Uso de disco raiz dentro do esperado";
  }
  return {core::CheckResult{"pexil-agent", "disk_storage_breakdown", std::move(state), std::move(output), std::move(ev), t}};
}

}  // namespace tamro::collectors
