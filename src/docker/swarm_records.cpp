#include "docker/swarm_records.h"

#include <string_view>

namespace tamro::docker {
namespace {

using core::Json;
using core::RecordReader;

void boolean(RecordReader& r, std::string_view key, bool& out) {
  if (const Json* v = r.value(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else r.mistyped(*v, key, "bool");
  }
}

void unsigned64(RecordReader& r, std::string_view key, uint64_t& out) {
  if (const Json* v = r.value(key)) {
    if (v->is_number_unsigned()) out = v->get<uint64_t>();
    else r.mistyped(*v, key, "uint64");
  }
}

void labels(RecordReader& r, std::string_view key, std::optional<LabelMap>& out) {
  const Json* v = r.value(key);
  if (!v) return;
  if (!v->is_object()) {
    r.mistyped(*v, key, "map[string]string");
    return;
  }
  LabelMap m;
  for (const auto& [k, val] : v->items()) {
    if (val.is_null()) {
      m.emplace(k, "");
    } else if (val.is_string()) {
      m.emplace(k, val.get<std::string>());
    } else {
      r.mistyped(val, key, "string");
      return;
    }
  }
  out = std::move(m);
}

// A key whose value is not used: only its type is checked.
void typed(RecordReader& r, std::string_view key, bool (Json::*is)() const noexcept, std::string_view type) {
  if (const Json* v = r.value(key); v && !(v->*is)()) r.mistyped(*v, key, type);
}

// Decodes the nested object at `key` (when present and not null) with `fn`, errors named after
// record.key.
template <class Fn>
void nested(RecordReader& r, std::string_view record, std::string_view key, Fn&& fn) {
  const Json* v = r.value(key);
  if (!v) return;
  RecordReader sub(*v, std::string(record) + "." + std::string(key));
  fn(sub);
  r.take(sub.status());
}

// A list of nested records at `key`; each element decoded with `fn` (element reader, element).
template <class T, class Fn>
void list(RecordReader& r, std::string_view record, std::string_view key, std::vector<T>& out, Fn&& fn) {
  const Json* v = r.value(key);
  if (!v) return;
  if (!v->is_array()) {
    r.mistyped(*v, key, "array");
    return;
  }
  const std::string name = std::string(record) + "." + std::string(key);
  out.clear();
  out.reserve(v->size());
  for (const auto& e : *v) {
    RecordReader sub(e, name);
    fn(sub, out.emplace_back());
    if (!sub.ok()) {
      r.take(sub.status());
      return;
    }
  }
}

template <class T>
core::Status decodeList(const Json& j, std::vector<T>& out, std::string_view what) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return core::fail(RecordReader::type_error(j, "[]" + std::string(what), "array"));
  out.reserve(j.size());
  for (const auto& e : j)
    if (auto st = decode(e, out.emplace_back()); !st) return st;
  return {};
}

}  // namespace

core::Status decode(const Json& j, dockerNode& out) {
  RecordReader r(j, "dockerNode");
  r.string("ID", out.ID);
  nested(r, "dockerNode", "Version", [&](RecordReader& v) { v.integer("Index", out.Version.Index); });
  nested(r, "dockerNode", "Description", [&](RecordReader& d) {
    d.string("Hostname", out.Description.Hostname);
    nested(d, "dockerNode.Description", "Platform",
           [&](RecordReader& p) { p.string("Architecture", out.Description.PlatformArchitecture); });
    nested(d, "dockerNode.Description", "Engine",
           [&](RecordReader& e) { e.string("EngineVersion", out.Description.EngineVersion); });
    typed(d, "Resources", &Json::is_object, "object");
    typed(d, "TLSInfo", &Json::is_object, "object");
  });
  nested(r, "dockerNode", "Spec", [&](RecordReader& s) {
    s.string("Role", out.Spec.Role).string("Availability", out.Spec.Availability);
    labels(s, "Labels", out.Spec.Labels);
  });
  nested(r, "dockerNode", "Status", [&](RecordReader& s) { s.string("State", out.Status.State).string("Addr", out.Status.Addr); });
  nested(r, "dockerNode", "ManagerStatus", [&](RecordReader& m) {
    auto& ms = out.ManagerStatus.emplace();
    boolean(m, "Leader", ms.Leader);
    m.string("Reachability", ms.Reachability).string("Addr", ms.Addr);
  });
  r.string("UpdatedAt", out.UpdatedAt);
  return r.status();
}

core::Status decode(const Json& j, dockerService& out) {
  RecordReader r(j, "dockerService");
  r.string("ID", out.ID);
  const auto networks = [](RecordReader& n, dockerNetworkAttachment& a) { n.string("Target", a.Target); };
  nested(r, "dockerService", "Spec", [&](RecordReader& s) {
    constexpr std::string_view spec = "dockerService.Spec";
    s.string("Name", out.Spec.Name);
    nested(s, spec, "TaskTemplate", [&](RecordReader& t) {
      constexpr std::string_view tmpl = "dockerService.Spec.TaskTemplate";
      nested(t, tmpl, "ContainerSpec", [&](RecordReader& c) { c.string("Image", out.Spec.Image); });
      nested(t, tmpl, "Placement", [&](RecordReader& p) { p.strings("Constraints", out.Spec.Constraints); });
      if (t.value("Networks")) list(t, tmpl, "Networks", out.Spec.TaskNetworks.emplace(), networks);
    });
    nested(s, spec, "Mode", [&](RecordReader& m) {
      nested(m, "dockerService.Spec.Mode", "Replicated",
             [&](RecordReader& rep) { unsigned64(rep, "Replicas", out.Spec.Replicas.emplace()); });
      typed(m, "Global", &Json::is_object, "object");
    });
    list(s, spec, "Networks", out.Spec.Networks, networks);
  });
  nested(r, "dockerService", "UpdateStatus", [&](RecordReader& u) { u.string("State", out.UpdateState.emplace()); });
  nested(r, "dockerService", "Endpoint", [&](RecordReader& e) {
    std::vector<int64_t> ports;
    list(e, "dockerService.Endpoint", "Ports", ports, [](RecordReader& p, int64_t& port) { p.integer("PublishedPort", port); });
    out.PublishedPorts = std::move(ports);
  });
  return r.status();
}

core::Status decode(const Json& j, dockerTask& out) {
  RecordReader r(j, "dockerTask");
  r.string("ID", out.ID).string("ServiceID", out.ServiceID).string("NodeID", out.NodeID);
  r.string("DesiredState", out.DesiredState);
  nested(r, "dockerTask", "Status", [&](RecordReader& s) {
    s.string("State", out.Status.State).string("Err", out.Status.Err).string("Message", out.Status.Message);
    nested(s, "dockerTask.Status", "ContainerStatus",
           [&](RecordReader& c) { c.string("ContainerID", out.Status.ContainerID.emplace()); });
  });
  return r.status();
}

core::Status decode(const Json& j, dockerNetwork& out) {
  RecordReader r(j, "dockerNetwork");
  r.string("Id", out.Id).string("Name", out.Name).string("Driver", out.Driver).string("Scope", out.Scope);
  boolean(r, "Ingress", out.Ingress);
  boolean(r, "Attachable", out.Attachable);
  labels(r, "Labels", out.Labels);
  nested(r, "dockerNetwork", "IPAM", [&](RecordReader& ipam) {
    list(ipam, "dockerNetwork.IPAM", "Config", out.IPAMConfig,
         [](RecordReader& c, dockerIPAMConfig& cfg) { c.string("Subnet", cfg.Subnet).string("Gateway", cfg.Gateway); });
  });
  typed(r, "Containers", &Json::is_object, "object");
  typed(r, "Services", &Json::is_object, "object");
  if (const Json* peers = r.value("Peers")) {
    if (!peers->is_array()) {
      r.mistyped(*peers, "Peers", "array");
    } else {
      for (const auto& p : *peers)
        if (!p.is_object() && !p.is_null()) r.mistyped(p, "Peers", "object");
      out.Peers = peers->size();
    }
  }
  return r.status();
}

core::Status decode(const Json& j, std::vector<dockerNode>& out) { return decodeList(j, out, "dockerNode"); }
core::Status decode(const Json& j, std::vector<dockerService>& out) { return decodeList(j, out, "dockerService"); }
core::Status decode(const Json& j, std::vector<dockerTask>& out) { return decodeList(j, out, "dockerTask"); }
core::Status decode(const Json& j, std::vector<dockerNetwork>& out) { return decodeList(j, out, "dockerNetwork"); }

}  // namespace tamro::docker
