// Web servers and load balancers: HAProxy, Nginx, Apache.
#include "discovery/detectors.h"

namespace tamro::discovery {

DiscoveredService detectHAProxy(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "haproxy");
  draft.process({"haproxy"});
  draft.unit({"haproxy.service"});
  draft.ports({80, 443, 8404});
  draft.configFiles({"/etc/haproxy/haproxy.cfg"});
  std::vector<std::string> sockets = draft.settings.stats_socket_paths;
  // Configured stats socket paths replace the defaults entirely; the defaults are used only when
  // none are configured.
  if (sockets.empty()) sockets = {"/run/haproxy/admin.sock", "/var/lib/haproxy/stats", "/var/run/haproxy.sock"};
  // Both the socket check and the endpoint check run, each can add its points, and either one
  // makes the collector available.
  if (draft.sockets(sockets)) draft.available();
  if (draft.endpoint(statsEndpoints(draft.settings))) draft.available();
  return draft.finish(true);
}

DiscoveredService detectNginx(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "nginx");
  draft.process({"nginx"});
  draft.unit({"nginx.service"});
  draft.ports({80, 443});
  draft.configFiles({"/etc/nginx/nginx.conf"});
  // Only a candidate answering with 2xx or 3xx scores the endpoint and marks the collector
  // available. endpointCandidates builds the candidates from the default URL and the settings.
  if (draft.endpoint(endpointCandidates({"http://127.0.0.1/nginx_status"}, draft.settings))) draft.available();
  return draft.finish(true);
}

DiscoveredService detectApache(const Scanner& s, const HostFacts& f) {
  Draft draft(s, f, "apache");
  draft.process({"apache2", "httpd"});
  draft.unit({"apache2.service", "httpd.service"});
  draft.ports({80, 443, 8080});
  draft.configFiles({"/etc/apache2/apache2.conf", "/etc/httpd/conf/httpd.conf"});
  // The "?auto" query asks Apache's status page for its machine-readable form.
  if (draft.endpoint(endpointCandidates({"http://127.0.0.1/server-status?auto"}, draft.settings))) draft.available();
  return draft.finish(true);
}

}  // namespace tamro::discovery
