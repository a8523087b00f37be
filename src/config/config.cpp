#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <spanstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"

namespace tamro::config {

namespace {

using core::Error;
using core::fail;

// Raised while decoding and caught in Load: the decoder is deep recursion over records, and a
// single failure abandons the whole file, so unwinding to Load is the simplest correct path.
struct DecodeFailure {
  std::string text;
};

// A configuration is small; anything near these limits is a mistake or an attack.
constexpr size_t kMaxConfigBytes = 16 << 20;
// Nodes the document stands for with every alias and merge key expanded: a few aliased mappings
// merged into each other double at every level, so a kilobyte can stand for billions of nodes.
constexpr size_t kMaxDocumentNodes = 100000;
constexpr size_t kMaxNesting = 64;

// ---------------------------------------------------------------------------------------------
// The document tree, built once from the parser's events with aliases resolved and merge keys
// applied; decoding and the presence questions both read it. An alias shares the node it names
// instead of copying it, so memory follows the file rather than its expansion.

struct Node;
using NodeRef = std::shared_ptr<const Node>;

struct Node {
  enum class Kind : uint8_t { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  bool quoted = false;  // a scalar written in quotes or tagged !!str: always a string
  int line = 0;         // 1-based; 0 when unknown
  std::string text;     // of a scalar
  std::vector<NodeRef> items;  // of a sequence
  // Of a mapping: the written keys in order, then the merged keys it does not write itself.
  // Keys that are not scalars are left out.
  std::vector<std::pair<NodeRef, NodeRef>> entries;
  size_t expanded = 1;  // nodes it stands for with its aliases and merges expanded

  bool is_null() const { return kind == Kind::Null; }
  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_map() const { return kind == Kind::Mapping; }

  const Node* find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k->text == key) return v.get();
    }
    return nullptr;
  }
};

std::string at_line(int line, std::string_view what) {
  return line > 0 ? fmt::format("yaml: line {}: {}", line, what) : fmt::format("yaml: {}", what);
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  // The first document's root; a null node for an empty file.
  NodeRef root() const { return root_ ? root_ : std::make_shared<const Node>(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { finish(make(mark, Node::Kind::Null), anchor); }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = make(mark, Node::Kind::Scalar);
    n->quoted = tag == "!" || tag == "tag:yaml.org,2002:str";
    n->text = value;
    finish(std::move(n), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The anchor is known to the parser but its node is still open: it would contain itself.
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      throw DecodeFailure{at_line(mark.line + 1, "anchor value contains itself")};
    }
    NodeRef target = anchors_[anchor];
    count(mark, target->expanded);
    attach(std::move(target));
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor, Node::Kind::Sequence);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor, Node::Kind::Mapping);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor = 0;
    size_t counted_before = 0;
    NodeRef key;                  // of a mapping: the key whose value comes next
    std::vector<NodeRef> merges;  // of a mapping: values of its "<<" keys, in order
  };

  static bool is_merge_key(const Node& key) { return key.is_scalar() && key.text == "<<" && !key.quoted; }

  void count(const YAML::Mark& mark, size_t nodes) {
    counted_ += nodes;
    if (counted_ > kMaxDocumentNodes) {
      throw DecodeFailure{at_line(mark.line + 1, fmt::format("document too large: more than {} nodes with "
                                                             "aliases and merge keys expanded",
                                                             kMaxDocumentNodes))};
    }
  }

  std::shared_ptr<Node> make(const YAML::Mark& mark, Node::Kind kind) {
    count(mark, 1);
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->line = mark.is_null() ? 0 : mark.line + 1;
    return n;
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor, Node::Kind kind) {
    if (frames_.size() >= kMaxNesting) throw DecodeFailure{at_line(mark.line + 1, "nesting too deep")};
    auto n = make(mark, kind);
    frames_.push_back(Frame{std::move(n), anchor, counted_, nullptr, {}});
  }

  void close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.node->is_map()) apply_merges(f);
    f.node->expanded = counted_ - f.counted_before + 1;
    finish(std::move(f.node), f.anchor);
  }

  // A key written twice is ambiguous: refused rather than silently keeping one of the values.
  // Written keys win over merged ones, and among several merged mappings the earlier one wins.
  static void apply_merges(Frame& f) {
    Node& n = *f.node;
    std::unordered_map<std::string_view, int> seen;
    for (const auto& [k, v] : n.entries) {
      if (auto [it, fresh] = seen.emplace(k->text, k->line); !fresh) {
        throw DecodeFailure{at_line(k->line, fmt::format("mapping key {} already defined at line {}",
                                                         core::quote(k->text), it->second))};
      }
    }
    auto merge_one = [&](const NodeRef& source) {
      if (!source->is_map()) {
        throw DecodeFailure{at_line(source->line, "map merge requires map or sequence of maps as the value")};
      }
      for (const auto& entry : source->entries) {
        if (seen.emplace(entry.first->text, 0).second) n.entries.push_back(entry);
      }
    };
    for (const NodeRef& m : f.merges) {
      if (m->is_sequence()) {
        for (const NodeRef& item : m->items) merge_one(item);
      } else {
        merge_one(m);
      }
    }
  }

  void finish(NodeRef n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = n;
    }
    attach(std::move(n));
  }

  void attach(NodeRef n) {
    if (frames_.empty()) {
      if (!root_) root_ = std::move(n);
      return;
    }
    Frame& f = frames_.back();
    if (f.node->is_sequence()) {
      f.node->items.push_back(std::move(n));
    } else if (!f.key) {
      f.key = std::move(n);
    } else if (is_merge_key(*f.key)) {
      f.key = nullptr;
      f.merges.push_back(std::move(n));
    } else if (f.key->is_scalar()) {
      f.node->entries.emplace_back(std::move(f.key), std::move(n));
      f.key = nullptr;
    } else {
      f.key = nullptr;
    }
  }

  std::vector<Frame> frames_;
  std::vector<NodeRef> anchors_;  // by the parser's anchor number; empty while the node is open
  NodeRef root_;
  size_t counted_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Scalar resolution, close to a YAML 1.2 core-schema reader: quoted scalars are always strings,
// plain ones resolve to null, bool, int, float or string by their text.

bool plain_bool(std::string_view s, bool& out) {
  if (s == "true" || s == "True" || s == "TRUE") { out = true; return true; }
  if (s == "false" || s == "False" || s == "FALSE") { out = false; return true; }
  return false;
}

// The YAML 1.1 words accepted for fields declared boolean.
bool legacy_bool(std::string_view s, bool& out) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) { out = true; return true; }
  }
  for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) { out = false; return true; }
  }
  return false;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal integer with an optional sign; false also on overflow.
bool plain_int(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return false;
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool looks_integer(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all_digits(s);
}

bool special_float(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  for (std::string_view w : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (s == w) return true;
  }
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool plain_float(std::string_view s, double& out) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++int_digits; }
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++frac_digits; }
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!all_digits(body.substr(i))) return false;
    i = body.size();
  }
  if (i != body.size()) return false;
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::string short_tag(const Node& n) {
  if (n.is_map()) return "!!map";
  if (n.is_sequence()) return "!!seq";
  if (n.is_null()) return "!!null";
  if (n.quoted) return "!!str";
  const std::string& s = n.text;
  bool b = false;
  double d = 0;
  if (plain_bool(s, b)) return "!!bool";
  if (looks_integer(s)) return "!!int";
  if (special_float(s) || plain_float(s, d)) return "!!float";
  return "!!str";
}

[[noreturn]] void type_error(const Node& n, const std::string& path, std::string_view into) {
  std::string what;
  if (n.is_scalar()) {
    what = fmt::format("cannot unmarshal {} `{}` into {}", short_tag(n), n.text, into);
  } else {
    what = fmt::format("cannot unmarshal {} into {}", short_tag(n), into);
  }
  throw DecodeFailure{at_line(n.line, path.empty() ? what : path + ": " + what)};
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// ---------------------------------------------------------------------------------------------
// Typed decoding. A null value leaves the zero value; keys the schema does not name are ignored.

void decode(const Node& n, const std::string& path, std::string& out) {
  if (n.is_null()) { out.clear(); return; }
  if (!n.is_scalar()) type_error(n, path, "string");
  out = n.text;
}

void decode(const Node& n, const std::string& path, int64_t& out) {
  if (n.is_null()) { out = 0; return; }
  if (!n.is_scalar() || n.quoted || !plain_int(n.text, out)) type_error(n, path, "int64");
}

void decode(const Node& n, const std::string& path, double& out) {
  if (n.is_null()) { out = 0; return; }
  if (!n.is_scalar() || n.quoted) type_error(n, path, "float64");
  if (special_float(n.text)) {
    // A NaN or infinite threshold would compare false everywhere and could not be sent as JSON.
    throw DecodeFailure{at_line(n.line, fmt::format("{}: {} is not a finite number", path, n.text))};
  }
  if (!plain_float(n.text, out)) type_error(n, path, "float64");
}

void decode(const Node& n, const std::string& path, bool& out) {
  if (n.is_null()) { out = false; return; }
  if (!n.is_scalar()) type_error(n, path, "bool");
  if (!n.quoted && plain_bool(n.text, out)) return;
  if (legacy_bool(n.text, out)) return;
  type_error(n, path, "bool");
}

void decode(const Node& n, const std::string& path, StringList& out) {
  out.clear();
  if (n.is_null()) return;
  if (!n.is_sequence()) type_error(n, path, "[]string");
  out.reserve(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    std::string s;
    decode(*n.items[i], fmt::format("{}[{}]", path, i), s);
    out.push_back(std::move(s));
  }
}

template <class F>
void decode_mapping(const Node& n, const std::string& path, std::string_view type, F&& field) {
  if (n.is_null()) return;
  if (!n.is_map()) type_error(n, path, type);
  for (const auto& [k, v] : n.entries) field(k->text, *v, join(path, k->text));
}

#define TAMRO_FIELD(field)           \
  if (key == #field) {               \
    decode(value, child, out.field); \
    return;                          \
  }

// Records. Each lists its keys; the order follows the record.
#define TAMRO_RECORD(Type, ...)                                                                    \
  void decode(const Node& n, const std::string& path, Type& out) {                                 \
    decode_mapping(n, path, #Type,                                                                 \
                   [&](const std::string& key, const Node& value, const std::string& child) {       \
                     __VA_ARGS__                                                                   \
                   });                                                                             \
  }

TAMRO_RECORD(AgentConfig, TAMRO_FIELD(name) TAMRO_FIELD(project) TAMRO_FIELD(environment) TAMRO_FIELD(site)
                              TAMRO_FIELD(agent_group) TAMRO_FIELD(tags) TAMRO_FIELD(server_url)
                                  TAMRO_FIELD(token_env) TAMRO_FIELD(interval_seconds)
                                      TAMRO_FIELD(spool_dir) TAMRO_FIELD(log_level))

TAMRO_RECORD(ServerConfig,
             TAMRO_FIELD(url) TAMRO_FIELD(token) TAMRO_FIELD(token_env) TAMRO_FIELD(timeout_seconds))

TAMRO_RECORD(RemotePolicyConfig,
             TAMRO_FIELD(enabled) TAMRO_FIELD(refresh_interval_seconds) TAMRO_FIELD(cache_file))

TAMRO_RECORD(IdentityConfig, TAMRO_FIELD(hostname_override) TAMRO_FIELD(ip_detection) TAMRO_FIELD(ip_override)
                                 TAMRO_FIELD(ip_detection_interface) TAMRO_FIELD(prefer_ipv4)
                                     TAMRO_FIELD(ignore_interfaces) TAMRO_FIELD(tags))

TAMRO_RECORD(SpoolConfig,
             TAMRO_FIELD(enabled) TAMRO_FIELD(path) TAMRO_FIELD(max_size_mb) TAMRO_FIELD(max_age_hours))

TAMRO_RECORD(DiscoveryConfig,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(scan_interval_seconds)
                 TAMRO_FIELD(deep_scan_interval_seconds) TAMRO_FIELD(local_only) TAMRO_FIELD(network_scan_enabled)
                     TAMRO_FIELD(max_ports_to_probe) TAMRO_FIELD(auto_enable_collectors)
                         TAMRO_FIELD(auto_enable_safe_collectors) TAMRO_FIELD(auto_enable_requires_credentials)
                             TAMRO_FIELD(send_discovered_services) TAMRO_FIELD(send_discovery_evidence)
                                 TAMRO_FIELD(ignore_services) TAMRO_FIELD(include_services))

TAMRO_RECORD(DockerDiskCleanupRemediation,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(partition) TAMRO_FIELD(threshold_percent)
                 TAMRO_FIELD(critical_threshold_percent) TAMRO_FIELD(action_delay_seconds)
                     TAMRO_FIELD(cooldown_seconds) TAMRO_FIELD(revalidate_after_seconds) TAMRO_FIELD(prune_images)
                         TAMRO_FIELD(prune_build_cache) TAMRO_FIELD(prune_containers) TAMRO_FIELD(prune_volumes)
                             TAMRO_FIELD(allow_volume_prune) TAMRO_FIELD(truncate_container_logs)
                                 TAMRO_FIELD(container_log_max_size_mb)
                                     TAMRO_FIELD(truncate_only_if_disk_above_threshold)
                                         TAMRO_FIELD(protected_labels))

TAMRO_RECORD(DockerSwarmSaveNodeRemediation,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(cpu_threshold_percent)
                 TAMRO_FIELD(memory_threshold_percent) TAMRO_FIELD(sustained_for_seconds)
                     TAMRO_FIELD(sample_interval_seconds) TAMRO_FIELD(offender_must_repeat)
                         TAMRO_FIELD(action_delay_seconds) TAMRO_FIELD(cooldown_seconds)
                             TAMRO_FIELD(revalidate_after_seconds) TAMRO_FIELD(allow_kill_container)
                                 TAMRO_FIELD(allow_kill_only_if_swarm_task) TAMRO_FIELD(require_service_replicas_gt)
                                     TAMRO_FIELD(require_container_label_allow)
                                         TAMRO_FIELD(protected_container_names) TAMRO_FIELD(protected_labels))

TAMRO_RECORD(JournaldVacuumRemediation,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(partition) TAMRO_FIELD(threshold_percent)
                 TAMRO_FIELD(action_delay_seconds) TAMRO_FIELD(cooldown_seconds)
                     TAMRO_FIELD(revalidate_after_seconds) TAMRO_FIELD(vacuum_time_days)
                         TAMRO_FIELD(vacuum_size_mb))

TAMRO_RECORD(RemediationConfig,
             TAMRO_FIELD(enabled) TAMRO_FIELD(mode) TAMRO_FIELD(default_mode) TAMRO_FIELD(allow_arbitrary_commands)
                 TAMRO_FIELD(allowed_actions) TAMRO_FIELD(docker_disk_cleanup) TAMRO_FIELD(docker_swarm_save_node)
                     TAMRO_FIELD(journald_vacuum))

TAMRO_RECORD(LogsJournaldConfig, TAMRO_FIELD(enabled))
TAMRO_RECORD(LogsFilesConfig, TAMRO_FIELD(enabled) TAMRO_FIELD(paths))
TAMRO_RECORD(LogsSpoolConfig, TAMRO_FIELD(dir) TAMRO_FIELD(max_size_mb) TAMRO_FIELD(segment_size_mb))
TAMRO_RECORD(LogsBatchingConfig, TAMRO_FIELD(max_events) TAMRO_FIELD(flush_interval_seconds))
TAMRO_RECORD(LogsMultilineConfig, TAMRO_FIELD(max_lines) TAMRO_FIELD(timeout_seconds) TAMRO_FIELD(max_bytes_kb))
TAMRO_RECORD(LogsLimitsConfig,
             TAMRO_FIELD(max_event_size_kb) TAMRO_FIELD(max_events_per_second) TAMRO_FIELD(burst))
TAMRO_RECORD(LogsDeduplicationConfig, TAMRO_FIELD(enabled) TAMRO_FIELD(window_seconds))
TAMRO_RECORD(LogsRedactionConfig, TAMRO_FIELD(enabled))

TAMRO_RECORD(LogsConfig, TAMRO_FIELD(enabled) TAMRO_FIELD(journald) TAMRO_FIELD(files) TAMRO_FIELD(minimum_severity)
                             TAMRO_FIELD(spool) TAMRO_FIELD(batching) TAMRO_FIELD(multiline) TAMRO_FIELD(limits)
                                 TAMRO_FIELD(deduplication) TAMRO_FIELD(redaction))

TAMRO_RECORD(CollectorUnusedImages,
             TAMRO_FIELD(enabled) TAMRO_FIELD(older_than_hours) TAMRO_FIELD(include_dangling))
TAMRO_RECORD(CollectorUnusedVolumes,
             TAMRO_FIELD(enabled) TAMRO_FIELD(protect_named_volumes) TAMRO_FIELD(require_label_for_auto_cleanup)
                 TAMRO_FIELD(allowed_cleanup_label))
TAMRO_RECORD(CollectorCleanupImages,
             TAMRO_FIELD(enabled) TAMRO_FIELD(remove_unused) TAMRO_FIELD(remove_dangling)
                 TAMRO_FIELD(older_than_hours) TAMRO_FIELD(max_reclaim_gb))
TAMRO_RECORD(CollectorCleanupVolumes,
             TAMRO_FIELD(enabled) TAMRO_FIELD(remove_unused) TAMRO_FIELD(require_label) TAMRO_FIELD(allowed_label)
                 TAMRO_FIELD(max_reclaim_gb))
TAMRO_RECORD(CollectorCleanup,
             TAMRO_FIELD(enabled) TAMRO_FIELD(dry_run) TAMRO_FIELD(notify_before_cleanup)
                 TAMRO_FIELD(cleanup_delay_seconds) TAMRO_FIELD(cooldown_seconds) TAMRO_FIELD(images)
                     TAMRO_FIELD(volumes))

CollectorEnabledMode decode_enabled(const Node& n) {
  // A null value means the key says nothing: the mode stays empty (off).
  if (n.is_null()) return {};
  // A sequence or mapping has no text of its own; the error quotes an empty one.
  if (!n.is_scalar()) {
    throw DecodeFailure{"invalid collector enabled value \"\": expected true, false, or auto"};
  }
  auto mode = ParseCollectorEnabledMode(n.text);
  if (!mode) throw DecodeFailure{mode.error().message()};
  return *mode;
}

void decode(const Node& n, const std::string& path, CollectorRaw& out) {
  decode_mapping(n, path, "CollectorRaw", [&](const std::string& key, const Node& value,
                                              const std::string& child) {
    if (key == "enabled") {
      out.enabled = decode_enabled(value);
      return;
    }
    TAMRO_FIELD(services)
    TAMRO_FIELD(ignored_services)
    TAMRO_FIELD(ignored_nodes)
    TAMRO_FIELD(ignored_networks)
    TAMRO_FIELD(service_profile)
    TAMRO_FIELD(use_os_defaults)
    TAMRO_FIELD(extra_services)
    TAMRO_FIELD(alert_on_missing_extra_services)
    TAMRO_FIELD(missing_default_service_state)
    TAMRO_FIELD(inactive_is_critical)
    TAMRO_FIELD(failed_is_critical)
    TAMRO_FIELD(required_services_are_critical)
    TAMRO_FIELD(collect_uptime)
    TAMRO_FIELD(collect_load_average)
    TAMRO_FIELD(collect_os_release)
    TAMRO_FIELD(collect_kernel)
    TAMRO_FIELD(interval_seconds)
    TAMRO_FIELD(warning_percent)
    TAMRO_FIELD(critical_percent)
    TAMRO_FIELD(sample_seconds)
    TAMRO_FIELD(include_mountpoints)
    TAMRO_FIELD(exclude_filesystem_types)
    TAMRO_FIELD(exclude_mountpoints)
    TAMRO_FIELD(extra_paths)
    TAMRO_FIELD(check_interval_seconds)
    TAMRO_FIELD(check_degraded)
    TAMRO_FIELD(auto_reset_failed)
    TAMRO_FIELD(reset_failed_after_notify)
    TAMRO_FIELD(reset_failed_delay_seconds)
    TAMRO_FIELD(revalidate_after_seconds)
    TAMRO_FIELD(reset_failed_cooldown_seconds)
    TAMRO_FIELD(collect_failed_units)
    TAMRO_FIELD(max_failed_units)
    TAMRO_FIELD(include_unit_status)
    TAMRO_FIELD(commands_timeout_seconds)
    TAMRO_FIELD(ignored_units)
    TAMRO_FIELD(critical_services)
    TAMRO_FIELD(socket)
    TAMRO_FIELD(collect_engine)
    TAMRO_FIELD(collect_df)
    TAMRO_FIELD(collect_containers)
    TAMRO_FIELD(collect_container_stats)
    TAMRO_FIELD(collect_images)
    TAMRO_FIELD(collect_volumes)
    TAMRO_FIELD(image_usage_warning_gb)
    TAMRO_FIELD(image_usage_critical_gb)
    TAMRO_FIELD(volume_usage_warning_gb)
    TAMRO_FIELD(volume_usage_critical_gb)
    TAMRO_FIELD(unused_images)
    TAMRO_FIELD(unused_volumes)
    TAMRO_FIELD(cleanup)
    TAMRO_FIELD(manager_only_checks)
    TAMRO_FIELD(collect_nodes)
    TAMRO_FIELD(collect_services)
    TAMRO_FIELD(collect_tasks)
    TAMRO_FIELD(collect_networks)
    TAMRO_FIELD(collect_overlay_networks)
    TAMRO_FIELD(collect_manager_quorum)
    TAMRO_FIELD(api_ping_interval_seconds)
    TAMRO_FIELD(swarm_check_interval_seconds)
    TAMRO_FIELD(expected_managers_min)
    TAMRO_FIELD(manager_quorum_required)
    TAMRO_FIELD(alert_on_node_down)
    TAMRO_FIELD(alert_on_node_availability_drain)
    TAMRO_FIELD(alert_on_node_availability_pause)
    TAMRO_FIELD(alert_on_service_replica_mismatch)
    TAMRO_FIELD(alert_on_task_failed)
    TAMRO_FIELD(alert_on_overlay_network_issue)
    TAMRO_FIELD(stats_url)
    TAMRO_FIELD(metrics_url)
    TAMRO_FIELD(status_url)
    TAMRO_FIELD(kubeconfig)
    TAMRO_FIELD(service_names)
    TAMRO_FIELD(check_port)
    TAMRO_FIELD(require_credentials)
    TAMRO_FIELD(dsn_env)
    TAMRO_FIELD(password_env)
    TAMRO_FIELD(stats_socket_paths)
    TAMRO_FIELD(stats_http_endpoints)
    TAMRO_FIELD(endpoints)
    TAMRO_FIELD(queue_command)
    TAMRO_FIELD(mode)
    TAMRO_FIELD(top_n)
    TAMRO_FIELD(min_cpu_percent)
    TAMRO_FIELD(min_memory_percent)
    TAMRO_FIELD(collect_processes)
    TAMRO_FIELD(collect_systemd_units)
    TAMRO_FIELD(collect_docker_containers)
    TAMRO_FIELD(collect_cpu)
    TAMRO_FIELD(collect_memory)
    TAMRO_FIELD(collect_io)
    TAMRO_FIELD(include_cmdline)
    TAMRO_FIELD(cmdline_max_length)
    TAMRO_FIELD(aggregate_by_systemd_unit)
    TAMRO_FIELD(aggregate_by_container)
    TAMRO_FIELD(aggregate_by_user)
    TAMRO_FIELD(ignore_kernel_threads)
    TAMRO_FIELD(ignore_processes)
    TAMRO_FIELD(alert_cpu_process_percent)
    TAMRO_FIELD(alert_memory_process_percent)
    TAMRO_FIELD(send_even_without_alert)
    TAMRO_FIELD(only_when_filesystem_usage_gte)
    TAMRO_FIELD(max_depth)
    TAMRO_FIELD(timeout_seconds)
    TAMRO_FIELD(min_interval_seconds)
    TAMRO_FIELD(same_filesystem_only)
    TAMRO_FIELD(exclude_paths)
    TAMRO_FIELD(target_mode)
    TAMRO_FIELD(target_ip)
    TAMRO_FIELD(target_name)
    TAMRO_FIELD(ping_enabled)
    TAMRO_FIELD(mtr_enabled)
    TAMRO_FIELD(traceroute_enabled)
    TAMRO_FIELD(collect_dev_kvm)
    TAMRO_FIELD(collect_modules)
    TAMRO_FIELD(collect_vm_process_stats)
    TAMRO_FIELD(use_virsh)
    TAMRO_FIELD(socket_paths)
    TAMRO_FIELD(command_timeout_seconds)
    TAMRO_FIELD(use_pvesh)
    TAMRO_FIELD(use_qm)
    TAMRO_FIELD(use_pct)
    TAMRO_FIELD(collect_vms)
    TAMRO_FIELD(collect_lxc)
    TAMRO_FIELD(collect_storage)
    TAMRO_FIELD(collect_cluster)
    TAMRO_FIELD(collect_ha)
    TAMRO_FIELD(collect_backups)
    TAMRO_FIELD(ignore_stopped_vms_alerts)
    TAMRO_FIELD(alert_on_required_vm_stopped)
    TAMRO_FIELD(alert_on_cluster_no_quorum)
    TAMRO_FIELD(storage_warning_percent)
    TAMRO_FIELD(storage_critical_percent)
    TAMRO_FIELD(required_vms)
    TAMRO_FIELD(required_lxc)
  });
}

void decode(const Node& n, const std::string& path, std::map<std::string, CollectorRaw>& out) {
  out.clear();
  decode_mapping(n, path, "map[string]CollectorRaw",
                 [&](const std::string& key, const Node& value, const std::string& child) {
                   CollectorRaw raw;
                   decode(value, child, raw);
                   out[key] = std::move(raw);
                 });
}

TAMRO_RECORD(Config, TAMRO_FIELD(agent) TAMRO_FIELD(server) TAMRO_FIELD(remote_policy) TAMRO_FIELD(identity)
                         TAMRO_FIELD(spool) TAMRO_FIELD(discovery) TAMRO_FIELD(remediation) TAMRO_FIELD(logs)
                             TAMRO_FIELD(collectors))

#undef TAMRO_RECORD
#undef TAMRO_FIELD

// ---------------------------------------------------------------------------------------------
// The presence tree: answers whether a key occurs at a path of the file. A step whose value is
// not a mapping ends the walk, and every key below it counts as absent.

class Presence {
 public:
  explicit Presence(const Node& root) : root_(root) {}

  bool has(std::initializer_list<std::string_view> path) const {
    const Node* node = &root_;
    for (std::string_view step : path) {
      if (!node->is_map()) return false;
      node = node->find(step);
      if (!node) return false;
    }
    return true;
  }

 private:
  const Node& root_;
};

// Default rules shared by every section.
void default_string(std::string& v, std::string_view d) {
  if (v.empty()) v = d;
}
void default_int(int64_t& v, int64_t d) {
  if (v < 1) v = d;
}
void default_real(double& v, double d) {
  if (v <= 0) v = d;
}
void default_list(StringList& v, std::initializer_list<const char*> d) {
  if (v.empty()) v.assign(d.begin(), d.end());
}

// Boolean defaults that are true apply only when the key is missing at its own path.
class TrueWhenAbsent {
 public:
  TrueWhenAbsent(const Presence& p, std::string_view a, std::string_view b = {}, std::string_view c = {})
      : p_(p), a_(a), b_(b), c_(c) {}

  void operator()(bool& v, std::string_view key) const {
    bool present = false;
    if (b_.empty()) {
      present = p_.has({a_, key});
    } else if (c_.empty()) {
      present = p_.has({a_, b_, key});
    } else {
      present = p_.has({a_, b_, c_, key});
    }
    if (!present) v = true;
  }

 private:
  const Presence& p_;
  std::string_view a_, b_, c_;
};

// ---------------------------------------------------------------------------------------------
// Collector entries. An entry missing from the file gets no defaults and stays all-zero.

template <class F>
void with_entry(Config& cfg, const std::string& name, F&& fill) {
  auto it = cfg.collectors.find(name);
  if (it == cfg.collectors.end()) return;
  fill(it->second);
}

#define TAMRO_TRUE(field) when_absent(c.field, #field)

void applySystemdCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "systemd", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "systemd");
    TAMRO_TRUE(use_os_defaults);
    TAMRO_TRUE(failed_is_critical);
    TAMRO_TRUE(required_services_are_critical);
    default_string(c.missing_default_service_state, "skipped");
    default_string(c.service_profile, "auto");
    if (c.extra_services.empty() && !c.services.empty()) c.extra_services = c.services;
  });
}

void applySystemdHealthCollectorDefaults(Config& cfg, const Presence&) {
  with_entry(cfg, "systemd_health", [&](CollectorRaw& c) {
    default_int(c.reset_failed_delay_seconds, 30);
    default_int(c.revalidate_after_seconds, 10);
  });
}

void applyResourceTopCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "resource_top", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "resource_top");
    default_int(c.top_n, 10);
    default_int(c.sample_seconds, 2);
    default_real(c.min_cpu_percent, 1);
    default_real(c.min_memory_percent, 1);
    default_int(c.cmdline_max_length, 180);
    TAMRO_TRUE(collect_processes);
    TAMRO_TRUE(collect_systemd_units);
    TAMRO_TRUE(collect_docker_containers);
    TAMRO_TRUE(collect_cpu);
    TAMRO_TRUE(collect_memory);
    TAMRO_TRUE(collect_io);
    TAMRO_TRUE(include_cmdline);
    TAMRO_TRUE(aggregate_by_systemd_unit);
    TAMRO_TRUE(aggregate_by_container);
    TAMRO_TRUE(aggregate_by_user);
    TAMRO_TRUE(ignore_kernel_threads);
    default_list(c.ignore_processes, {"kthreadd", "kworker/*", "ksoftirqd/*", "rcu_*"});
    default_real(c.alert_cpu_process_percent, 80);
    default_real(c.alert_memory_process_percent, 50);
    TAMRO_TRUE(send_even_without_alert);
  });
}

// The collect switches form a group: all false (written or absent) means "collect everything".
void default_switch_group(std::initializer_list<bool*> group) {
  for (bool* b : group) {
    if (*b) return;
  }
  for (bool* b : group) *b = true;
}

void applyDockerCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "docker", [&](CollectorRaw& c) {
    default_string(c.socket, "/var/run/docker.sock");
    default_int(c.timeout_seconds, 10);
    default_switch_group({&c.collect_engine, &c.collect_df, &c.collect_containers, &c.collect_container_stats,
                          &c.collect_images, &c.collect_volumes});
    default_real(c.image_usage_warning_gb, 10);
    default_real(c.image_usage_critical_gb, 20);
    default_real(c.volume_usage_warning_gb, 20);
    default_real(c.volume_usage_critical_gb, 50);

    default_int(c.unused_images.older_than_hours, 168);
    TrueWhenAbsent images(p, "collectors", "docker", "unused_images");
    images(c.unused_images.enabled, "enabled");
    images(c.unused_images.include_dangling, "include_dangling");

    TrueWhenAbsent volumes(p, "collectors", "docker", "unused_volumes");
    volumes(c.unused_volumes.enabled, "enabled");
    volumes(c.unused_volumes.protect_named_volumes, "protect_named_volumes");
    volumes(c.unused_volumes.require_label_for_auto_cleanup, "require_label_for_auto_cleanup");
    default_string(c.unused_volumes.allowed_cleanup_label, "tamro.cleanup=true");

    default_int(c.cleanup.cleanup_delay_seconds, 30);
    default_int(c.cleanup.cooldown_seconds, 86400);
    TrueWhenAbsent cleanup(p, "collectors", "docker", "cleanup");
    cleanup(c.cleanup.dry_run, "dry_run");
    default_int(c.cleanup.images.older_than_hours, 168);
    default_real(c.cleanup.images.max_reclaim_gb, 10);
    default_real(c.cleanup.volumes.max_reclaim_gb, 10);
    default_string(c.cleanup.volumes.allowed_label, "tamro.cleanup=true");
    // cleanup.volumes.remove_unused defaults to false: nothing to fill.
    if (!p.has({"collectors", "docker", "cleanup", "volumes", "require_label"})) {
      c.cleanup.volumes.require_label = true;
    }
  });
}

void applyDockerSwarmCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "docker_swarm", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "docker_swarm");
    default_string(c.socket, "/var/run/docker.sock");
    default_int(c.timeout_seconds, 10);
    TAMRO_TRUE(manager_only_checks);
    default_switch_group({&c.collect_nodes, &c.collect_services, &c.collect_tasks, &c.collect_networks,
                          &c.collect_overlay_networks, &c.collect_manager_quorum});
    default_int(c.api_ping_interval_seconds, 30);
    default_int(c.swarm_check_interval_seconds, 60);
    default_int(c.expected_managers_min, 3);
    TAMRO_TRUE(manager_quorum_required);
    TAMRO_TRUE(alert_on_node_down);
    TAMRO_TRUE(alert_on_node_availability_drain);
    TAMRO_TRUE(alert_on_node_availability_pause);
    TAMRO_TRUE(alert_on_service_replica_mismatch);
    TAMRO_TRUE(alert_on_task_failed);
    TAMRO_TRUE(alert_on_overlay_network_issue);
  });
}

void applyKVMCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "kvm", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "kvm");
    TAMRO_TRUE(collect_dev_kvm);
    TAMRO_TRUE(collect_modules);
  });
}

void applyQEMUCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "qemu", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "qemu");
    TAMRO_TRUE(collect_processes);
    TAMRO_TRUE(collect_vm_process_stats);
  });
}

void applyLibvirtCollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "libvirt", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "libvirt");
    TAMRO_TRUE(use_virsh);
    default_list(c.socket_paths, {"/run/libvirt/libvirt-sock", "/var/run/libvirt/libvirt-sock"});
    default_int(c.command_timeout_seconds, 5);
  });
}

void applyProxmoxVECollectorDefaults(Config& cfg, const Presence& p) {
  with_entry(cfg, "proxmox_ve", [&](CollectorRaw& c) {
    TrueWhenAbsent when_absent(p, "collectors", "proxmox_ve");
    default_string(c.mode, "local_readonly");
    TAMRO_TRUE(use_pvesh);
    TAMRO_TRUE(use_qm);
    TAMRO_TRUE(use_pct);
    default_int(c.command_timeout_seconds, 5);
    TAMRO_TRUE(collect_vms);
    TAMRO_TRUE(collect_lxc);
    TAMRO_TRUE(collect_storage);
    TAMRO_TRUE(collect_cluster);
    TAMRO_TRUE(collect_ha);
    TAMRO_TRUE(ignore_stopped_vms_alerts);
    TAMRO_TRUE(alert_on_required_vm_stopped);
    TAMRO_TRUE(alert_on_cluster_no_quorum);
    default_real(c.storage_warning_percent, 80);
    default_real(c.storage_critical_percent, 90);
    // required_vms and required_lxc: an absent list is already the empty list.
  });
}

#undef TAMRO_TRUE

// ---------------------------------------------------------------------------------------------
// Sections.

void normalize(Config& cfg) {
  if (cfg.server.url.empty()) cfg.server.url = cfg.agent.server_url;
  if (cfg.agent.server_url.empty()) cfg.agent.server_url = cfg.server.url;
  if (cfg.server.token_env.empty()) cfg.server.token_env = cfg.agent.token_env;
  if (cfg.agent.token_env.empty()) cfg.agent.token_env = cfg.server.token_env;
  if (!cfg.agent.spool_dir.empty() && cfg.spool.path.empty()) cfg.spool.path = cfg.agent.spool_dir;
  if (cfg.agent.tags.empty() && !cfg.identity.tags.empty()) cfg.agent.tags = cfg.identity.tags;
  if (!cfg.identity.hostname_override.empty() && cfg.agent.name.empty()) {
    cfg.agent.name = cfg.identity.hostname_override;
  }
  // A missing collectors map and a missing allowed_actions list are already empty here.
}

void applyIdentityDefaults(Config& cfg, const Presence& p) {
  IdentityConfig& id = cfg.identity;
  default_string(id.ip_detection, "auto");
  if (!p.has({"identity", "prefer_ipv4"})) id.prefer_ipv4 = true;
  default_list(id.ignore_interfaces, {"lo", "docker0", "br-*", "veth*", "cni*", "flannel*", "cali*"});
}

void applyDiscoveryDefaults(Config& cfg, const Presence& p) {
  DiscoveryConfig& d = cfg.discovery;
  TrueWhenAbsent when_absent(p, "discovery");
  when_absent(d.enabled, "enabled");
  default_string(d.mode, "safe");
  default_int(d.scan_interval_seconds, 300);
  default_int(d.deep_scan_interval_seconds, 1800);
  when_absent(d.local_only, "local_only");
  default_int(d.max_ports_to_probe, 50);
  when_absent(d.auto_enable_collectors, "auto_enable_collectors");
  when_absent(d.auto_enable_safe_collectors, "auto_enable_safe_collectors");
  when_absent(d.send_discovered_services, "send_discovered_services");
  when_absent(d.send_discovery_evidence, "send_discovery_evidence");
}

void applyRemediationDefaults(Config& cfg, const Presence& p) {
  RemediationConfig& r = cfg.remediation;
  if (!p.has({"remediation", "enabled"})) r.enabled = true;
  if (r.mode.empty()) r.mode = r.default_mode.empty() ? "notify_only" : r.default_mode;
  default_string(r.default_mode, r.mode);

  DockerDiskCleanupRemediation& dc = r.docker_disk_cleanup;
  TrueWhenAbsent disk(p, "remediation", "docker_disk_cleanup");
  default_string(dc.partition, "/");
  default_real(dc.threshold_percent, 90);
  default_real(dc.critical_threshold_percent, 95);
  default_int(dc.action_delay_seconds, 30);
  default_int(dc.cooldown_seconds, 86400);
  default_int(dc.revalidate_after_seconds, 10);
  disk(dc.prune_images, "prune_images");
  disk(dc.prune_build_cache, "prune_build_cache");
  disk(dc.prune_containers, "prune_containers");
  disk(dc.truncate_container_logs, "truncate_container_logs");
  disk(dc.truncate_only_if_disk_above_threshold, "truncate_only_if_disk_above_threshold");
  default_int(dc.container_log_max_size_mb, 100);
  default_string(dc.mode, "safe_auto");

  DockerSwarmSaveNodeRemediation& sn = r.docker_swarm_save_node;
  TrueWhenAbsent save(p, "remediation", "docker_swarm_save_node");
  default_string(sn.mode, "approval_required");
  default_real(sn.cpu_threshold_percent, 90);
  default_real(sn.memory_threshold_percent, 90);
  default_int(sn.sustained_for_seconds, 180);
  default_int(sn.sample_interval_seconds, 30);
  save(sn.offender_must_repeat, "offender_must_repeat");
  default_int(sn.action_delay_seconds, 180);
  default_int(sn.cooldown_seconds, 3600);
  default_int(sn.revalidate_after_seconds, 60);
  save(sn.allow_kill_only_if_swarm_task, "allow_kill_only_if_swarm_task");
  default_int(sn.require_service_replicas_gt, 1);

  JournaldVacuumRemediation& jv = r.journald_vacuum;
  default_string(jv.partition, "/");
  default_real(jv.threshold_percent, 85);
  default_int(jv.action_delay_seconds, 30);
  default_int(jv.cooldown_seconds, 86400);
  default_int(jv.revalidate_after_seconds, 10);
  default_string(jv.mode, "approval_required");
  default_int(jv.vacuum_time_days, 7);
  default_int(jv.vacuum_size_mb, 500);
}

void applyLogsDefaults(Config& cfg, const Presence& p) {
  LogsConfig& l = cfg.logs;
  if (!p.has({"logs", "journald", "enabled"})) l.journald.enabled = true;
  if (!p.has({"logs", "files", "enabled"})) l.files.enabled = true;
  // Only an absent list gets the defaults: an explicitly empty one means "follow no file".
  if (!p.has({"logs", "files", "paths"})) {
    l.files.paths = {"/var/log/syslog", "/var/log/messages", "/var/log/auth.log", "/var/log/secure"};
  }
  default_string(l.minimum_severity, "info");
  default_string(l.spool.dir, "/var/lib/tamro-agent/logs-spool");
  default_int(l.spool.max_size_mb, 500);
  default_int(l.spool.segment_size_mb, 50);
  default_int(l.batching.max_events, 500);
  default_int(l.batching.flush_interval_seconds, 1);
  default_int(l.multiline.max_lines, 50);
  default_int(l.multiline.timeout_seconds, 2);
  default_int(l.multiline.max_bytes_kb, 32);
  default_int(l.limits.max_event_size_kb, 32);
  default_int(l.limits.max_events_per_second, 1000);
  default_int(l.limits.burst, 2000);
  if (!p.has({"logs", "deduplication", "enabled"})) l.deduplication.enabled = true;
  default_int(l.deduplication.window_seconds, 30);
  if (!p.has({"logs", "redaction", "enabled"})) l.redaction.enabled = true;
}

void applyTopLevelDefaults(Config& cfg) {
  default_string(cfg.agent.token_env, "TAMRO_AGENT_TOKEN");
  default_string(cfg.agent.environment, "production");
  default_string(cfg.agent.project, "Default");
  default_string(cfg.agent.site, "Local");
  default_string(cfg.agent.agent_group, "linux");
  default_int(cfg.agent.interval_seconds, 30);
  default_string(cfg.spool.path, "/var/lib/tamro-agent/spool");
  cfg.spool.enabled = true;
  default_int(cfg.server.timeout_seconds, 10);
  default_int(cfg.remote_policy.refresh_interval_seconds, 60);
  default_string(cfg.remote_policy.cache_file, "/var/lib/tamro-agent/policy-cache.json");
}

bool blank(std::string_view s) { return core::trim_space(s).empty(); }

core::Status validateCollectors(const Config& cfg) {
  for (const auto& [name, c] : cfg.collectors) {
    if (c.enabled != "true") continue;
    if (name == "mysql" || name == "mariadb" || name == "postgresql" || name == "redis") {
      if (c.service_names.empty()) {
        return fail(fmt::format("collector {0} is enabled but collectors.{0}.service_names is empty", name));
      }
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

// The backend's base URL: refused at start rather than failing every request later.
core::Status check_server_url(std::string_view url) {
  const auto sep = url.find("://");
  const std::string scheme = core::to_lower(url.substr(0, sep == std::string_view::npos ? 0 : sep));
  if (scheme != "http" && scheme != "https") {
    return fail(fmt::format("server URL {} is not an http or https URL", core::quote(url)));
  }
  std::string_view authority = url.substr(sep + 3);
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

// Time settings the agent turns into durations or adds to clock readings, and sizes it turns into
// bytes: beyond these limits the arithmetic overflows (a 2^63-nanosecond clock ends in 2262).
struct Limit {
  int64_t max;
  const char* meaning;
};
constexpr Limit kYearInSeconds{31536000, "one year"};
constexpr Limit kYearInHours{8760, "one year"};
constexpr Limit kTebibyteInMB{1048576, "1 TiB"};
constexpr Limit kGibibyteInKB{1048576, "1 GiB"};

core::Status validateLimits(const Config& cfg) {
  struct Setting {
    std::string key;
    int64_t value;
    Limit limit;
  };
  const RemediationConfig& r = cfg.remediation;
  const LogsConfig& l = cfg.logs;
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
      settings.push_back({prefix + key, value, limit});
    }
  }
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
  const bool not_dir = ::stat(path.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : errno == ENOTDIR;
  if (not_dir) return fail(fmt::format("spool.path {}: {}", path, core::errno_text(ENOTDIR)));
  return {};
}

// Only the first document is read.
Result<NodeRef> parse_yaml(std::string_view text) {
  try {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    YAML::Parser parser(in);
    TreeBuilder tree;
    parser.HandleNextDocument(tree);
    return tree.root();
  } catch (const DecodeFailure& f) {
    return fail(f.text);
  } catch (const YAML::DeepRecursion& e) {
    return fail(at_line(e.mark.line + 1, "nesting too deep"));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail("yaml: " + e.msg);
    return fail(at_line(e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

Result<Config> decode_config(const Node& root) {
  try {
    Config cfg;
    decode(root, "", cfg);
    return cfg;
  } catch (const DecodeFailure& f) {
    return fail(f.text);
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace

Result<CollectorEnabledMode> ParseCollectorEnabledMode(std::string_view text) {
  const std::string mode = core::to_lower(core::trim_space(text));
  if (mode.empty()) return CollectorEnabledMode("false");
  if (mode == "true" || mode == "false" || mode == "auto") return CollectorEnabledMode(mode);
  return fail(fmt::format("invalid collector enabled value {}: expected true, false, or auto", core::quote(text)));
}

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

  applyIdentityDefaults(cfg, presence);
  applySystemdCollectorDefaults(cfg, presence);
  applySystemdHealthCollectorDefaults(cfg, presence);
  applyResourceTopCollectorDefaults(cfg, presence);
  applyDockerCollectorDefaults(cfg, presence);
  applyDockerSwarmCollectorDefaults(cfg, presence);
  applyKVMCollectorDefaults(cfg, presence);
  applyQEMUCollectorDefaults(cfg, presence);
  applyLibvirtCollectorDefaults(cfg, presence);
  applyProxmoxVECollectorDefaults(cfg, presence);
  applyDiscoveryDefaults(cfg, presence);
  applyRemediationDefaults(cfg, presence);
  applyLogsDefaults(cfg, presence);

  if (cfg.agent.server_url.empty()) return fail("server.url is required");
  if (auto st = check_server_url(cfg.agent.server_url); !st) return fail(st.error());
  if (auto st = check_server_url(cfg.server.url); !st) return fail(st.error());

  applyTopLevelDefaults(cfg);

  if (auto valid = validateCollectors(cfg); !valid) return fail(valid.error());
  if (auto valid = validateLimits(cfg); !valid) return fail(valid.error());
  if (auto valid = check_spool_path(cfg.spool.path); !valid) return fail(valid.error());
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
