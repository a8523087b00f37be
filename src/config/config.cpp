// Loading: read the file within its bounds, decode it, normalise, fill the defaults and validate.
// Each step has its own file: yaml_tree (reading), decode, defaults, validate.
#include "config/config.h"

#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/decode.h"
#include "config/defaults.h"
#include "config/validate.h"
#include "config/yaml_tree.h"
#include "core/files.h"

namespace tamro::config {

using core::fail;

Result<Config> Load(const std::string& path) {
  // Symbolic links are followed: configurations under /etc are often links.
  auto data = core::read_regular_file(path, kMaxConfigBytes, true);
  if (!data) return fail(data.error().wrap(fmt::format("read config {}", path)));

  auto root = parse_yaml(*data);
  if (!root) return fail(root.error().wrap(fmt::format("parse config {}", path)));
  auto decoded = decode_config(**root);
  if (!decoded) return fail(decoded.error().wrap(fmt::format("parse config {}", path)));
  Config cfg = std::move(*decoded);

  // The same tree answers presence questions.
  const Presence presence(**root);

  normalize(cfg);
  applySectionDefaults(cfg, presence);

  if (cfg.agent.server_url.empty()) return fail("server.url is required");
  if (auto st = check_server_url(cfg.agent.server_url); !st) return fail(st.error());
  if (auto st = check_server_url(cfg.server.url); !st) return fail(st.error());

  applyTopLevelDefaults(cfg);

  if (auto valid = validate(cfg); !valid) return fail(valid.error());
  return cfg;
}

core::Status ApplyEnvOverrides(Config& cfg) {
  for (const char* name : {"TAMRO_SERVER_URL", "PEXIL_SERVER_URL"}) {
    const char* url = std::getenv(name);
    if (!url || !*url) continue;
    if (auto st = check_server_url(url); !st) return fail(st.error().wrap(name));
    cfg.agent.server_url = url;
    cfg.server.url = url;
    return {};
  }
  return {};
}

const CollectorRaw& collector(const Config& cfg, std::string_view name) {
  static const CollectorRaw kAbsent{};
  auto it = cfg.collectors.find(std::string(name));
  return it == cfg.collectors.end() ? kAbsent : it->second;
}

}  // namespace tamro::config
